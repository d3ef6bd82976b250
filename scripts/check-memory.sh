#!/usr/bin/env bash
# Memory checks: builds the module and the C++ tests with AddressSanitizer
# and UBSan (no recovery: any report fails the run) and runs both test
# suites against them, then builds the C++ tests without them and runs
# them under valgrind memcheck. Arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
py=.venv/bin/python

echo "memory: building with AddressSanitizer and UBSan"
scripts/build-cpp.sh build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVANE_SANITIZE=ON

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
echo "memory: C++ tests under the sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 build/asan/tests/cpp/halvane_tests --gtest_brief=1

# The sanitized modules laid out as a wheel installs them: _ombrix, and
# the halvane package with its Python files and subpackages linked from python/.
site=build/asan/site
rm -rf "$site"
.venv/bin/cmake --install build/asan --prefix "$site" >/dev/null
for file in python/halvane/*; do
  [ "${file##*/}" = __pycache__ ] && continue
  [ -e "$file" ] && ln -s "$PWD/$file" "$site/halvane/"
done

# The interpreter itself is not instrumented, so the runtime is preloaded
# (with libstdc++, whose __cxa_throw it must find at start-up);
# CPython keeps memory until exit by design, so leaks are checked by the
# C++ run above and by valgrind below, not here. The editable install's
# finder would put its own modules (build/dev) ahead of PYTHONPATH:
# SKBUILD_EDITABLE_SKIP turns it off.
sanitized=(env HALVANE_SANITIZED=1
  LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 PYTHONPATH="$PWD/$site"
  SKBUILD_EDITABLE_SKIP="$(pwd -P)/build/dev")
"${sanitized[@]}" $py -c 'import sys, _ombrix, halvane._core
for module in _ombrix, halvane._core:
    if "/build/asan/" not in module.__file__:
        sys.exit(f"memory: pytest would load {module.__file__}, not the sanitized module")'
echo "memory: pytest under the sanitizers"
# The Dask tests run the same kernels as the array tests, through worker
# processes and a scheduler; the plain pytest run covers them.
"${sanitized[@]}" $py -m pytest -q -p no:cacheprovider --ignore=tests/python/test_dask.py --ignore=tests/python/test_dask_files.py "$@"

echo "memory: building the C++ tests"
scripts/build-cpp.sh build/cpp
echo "memory: C++ tests under valgrind memcheck"
valgrind --quiet --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
  build/cpp/tests/cpp/halvane_tests --gtest_brief=1
