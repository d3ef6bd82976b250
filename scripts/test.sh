#!/usr/bin/env bash
# Sets everything up, then runs every test: the GoogleTest binary and the
# pytest suite (window tests start their own Xvfb), also against a build
# with AddressSanitizer and UBSan, and the C++ tests under valgrind.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

py=.venv/bin/python
echo "test: building the C++ tests"
.venv/bin/cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DHALVANE_BUILD_TESTS=ON -DPython_EXECUTABLE="$PWD/$py" \
  -Dpybind11_DIR="$($py -m pybind11 --cmakedir)" >/dev/null
.venv/bin/cmake --build build/cpp
.venv/bin/ctest --test-dir build/cpp --output-on-failure --no-tests=error

echo "test: memory checks (sanitizers, valgrind)"
scripts/check-memory.sh

echo "test: pytest"
$py -m pytest "$@"
