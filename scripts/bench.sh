#!/usr/bin/env bash
# Times the library against OpenCV on one core. Uses its own venv
# (.venv-bench) with the project installed from source (incrementally, in
# build/bench-*), OpenCV as the opponent and scikit-image for its sample
# photograph.
# Run: scripts/bench.sh [--halvane] [--quick] [--case TEXT] [--chain] [--no-child]
#   default:   the _ombrix stages and their chain (bench/bench_filters.py)
#   --halvane: hv.canny, file to file, copies, threads (bench/bench_halvane.py)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -x .venv-bench/bin/python ]; then
  python3 -m venv .venv-bench
  .venv-bench/bin/python -m pip install -q --upgrade pip
fi
.venv-bench/bin/python -m pip install -q opencv-python-headless numpy scikit-image \
  scikit-build-core "pybind11>=3.0.1,<4" cmake ninja
echo "bench: building and installing the module into .venv-bench"
.venv-bench/bin/python -m pip install -q --no-build-isolation -C build-dir="build/bench-{wheel_tag}" .

script=bench/bench_filters.py
args=()
for arg in "$@"; do
  if [ "$arg" = --halvane ]; then script=bench/bench_halvane.py; else args+=("$arg"); fi
done
.venv-bench/bin/python "$script" "${args[@]}"
