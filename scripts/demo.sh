#!/usr/bin/env bash
# Sets everything up, then runs the edge-detection demo; arguments go to
# examples/demo.py (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
.venv/bin/python examples/demo.py "$@"
