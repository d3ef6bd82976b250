#!/usr/bin/env bash
# Sets up what the demo needs (no test tools), then runs the edge-detection
# demo; arguments go to examples/demo.py (try --help). When nothing
# changed, setup installs and rebuilds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --demo
.venv/bin/python examples/demo.py "$@"
