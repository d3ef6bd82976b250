#!/usr/bin/env bash
# Sets everything up and checks the style (ruff check, clang-format), then
# runs every test: the GoogleTest binary and the pytest suite (window tests
# start their own Xvfb), also against a build with AddressSanitizer and
# UBSan, and the C++ tests under valgrind; then
# the bit-for-bit tests again on each other instruction-set path the CPU
# has (HALVANE_SIMD). Arguments go to pytest.
# Each part also runs on its own: scripts/setup.sh; scripts/build-cpp.sh
# and ctest; scripts/check-memory.sh; pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"  # pytest rebuilds the editable install with this cmake

# Lint only: `ruff format` would undo the continuation lines aligned under
# their open bracket.
echo "test: ruff check"
.venv/bin/ruff check --no-cache .

echo "test: clang-format"
find include src tests -name '*.cpp' -o -name '*.hpp' | xargs .venv/bin/clang-format --dry-run --Werror

echo "test: building and running the C++ tests"
scripts/build-cpp.sh build/cpp
.venv/bin/ctest --test-dir build/cpp --output-on-failure --no-tests=error

echo "test: memory checks (sanitizers, valgrind)"
scripts/check-memory.sh

echo "test: pytest"
.venv/bin/python -m pytest "$@"

# The tests above ran on the best instruction-set path; the bit-for-bit ones
# run again on every other path this CPU has (the C++ tests force each one).
best=$(.venv/bin/python -c 'import halvane; print(halvane.simd())')
for path in sse2 avx2 avx512; do
  [ "$path" = "$best" ] && continue
  if ! HALVANE_SIMD=$path .venv/bin/python -c 'import halvane' 2>/dev/null; then
    echo "test: this CPU has no $path path"
    continue
  fi
  echo "test: pytest -m exact with HALVANE_SIMD=$path"
  # exit status 5: the arguments selected no bit-for-bit test
  HALVANE_SIMD=$path .venv/bin/python -m pytest -m exact "$@" || (($? == 5))
done
