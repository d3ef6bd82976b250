#!/usr/bin/env bash
# Sets everything up, then runs the edge-detection demo; arguments go to
# examples/demo.py (try --help). When nothing changed, setup installs and
# rebuilds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"  # the editable install rebuilds with this cmake
.venv/bin/python examples/demo.py "$@"
