#!/usr/bin/env bash
# Times the filters against OpenCV on one core. Uses its own venv
# (.venv-bench) with the project installed from source, OpenCV as the
# opponent and scikit-image for its sample photograph.
# Run: scripts/bench.sh [--quick] [--case TEXT]
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -x .venv-bench/bin/python ]; then
  python3 -m venv .venv-bench
  .venv-bench/bin/python -m pip install -q --upgrade pip
  .venv-bench/bin/python -m pip install -q opencv-python-headless numpy scikit-image
fi
echo "bench: building and installing the module into .venv-bench"
.venv-bench/bin/python -m pip install -q .
.venv-bench/bin/python bench/bench_filters.py "$@"
