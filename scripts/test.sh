#!/usr/bin/env bash
# Sets everything up, then runs every test: the GoogleTest binary and the
# pytest suite (window tests start their own Xvfb), also against a build
# with AddressSanitizer and UBSan, and the C++ tests under valgrind.
# Each part also runs on its own: scripts/setup.sh; scripts/build-cpp.sh
# and ctest; scripts/check-memory.sh; pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"  # the editable install rebuilds with this cmake

echo "test: building and running the C++ tests"
scripts/build-cpp.sh build/cpp
.venv/bin/ctest --test-dir build/cpp --output-on-failure --no-tests=error

echo "test: memory checks (sanitizers, valgrind)"
scripts/check-memory.sh

echo "test: pytest"
.venv/bin/python -m pytest "$@"
