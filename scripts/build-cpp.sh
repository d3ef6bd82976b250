#!/usr/bin/env bash
# Builds the project and the GoogleTest binary in a CMake tree of its own
# with the tools in .venv (scripts/setup.sh makes it).
# Run: scripts/build-cpp.sh [DIR [CMAKE_OPTION...]]; DIR defaults to
# build/cpp (Release); the options go to cmake after the defaults.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/cpp}
(($#)) && shift
py=.venv/bin/python

.venv/bin/cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVANE_BUILD_TESTS=ON \
  -DPython_EXECUTABLE="$PWD/$py" -Dpybind11_DIR="$($py -m pybind11 --cmakedir)" "$@" >/dev/null
.venv/bin/cmake --build "$dir"
