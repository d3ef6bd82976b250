#!/usr/bin/env bash
# Coverage-guided fuzzing of the image decoders (tests/fuzz/fuzz_decode.cpp)
# with libFuzzer, AddressSanitizer and UBSan, in build/fuzz: the header
# sniffing, our PNG decoder against libpng, the JPEG decoder and end check.
# Run: scripts/fuzz.sh [SECONDS [WORKERS]] (default 60 seconds, 1 worker).
# Needs clang and libFuzzer (scripts/setup.sh --fuzz installs them). The corpus
# grows in build/fuzz/corpus across runs; inputs that fail land in
# build/fuzz/findings, and build/fuzz/fuzz_decode FILE replays one.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
workers=${2:-1}
dir=build/fuzz
cxx=${CXX:-$(command -v clang++-14 || command -v clang++ || true)}
[ -n "$cxx" ] || { echo "fuzz: no clang++; scripts/setup.sh --fuzz installs it" >&2; exit 1; }
mkdir -p "$dir/corpus" "$dir/findings"

# The decoding sources alone (no windows, no X), built again when one changed.
sources=(tests/fuzz/fuzz_decode.cpp src/image/{codec,header,image_file,jpeg_end,jpeg_codec}.cpp
  src/image/png_{codec,chunks,unfilter,whole,deflate}.cpp)
if [ ! -x "$dir/fuzz_decode" ] || [ -n "$(find "${sources[@]}" src/image/*.hpp include -newer "$dir/fuzz_decode")" ]; then
  echo "fuzz: building $dir/fuzz_decode with $cxx"
  "$cxx" -std=c++20 -g -O1 -Wall -Wextra -Werror -ffp-contract=off -fno-fast-math -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -Iinclude -Isrc/image -I/usr/include/opencv4 -I/usr/include/x86_64-linux-gnu/opencv4 \
    "${sources[@]}" -o "$dir/fuzz_decode" -lopencv_imgcodecs -lopencv_core -lpng -ljpeg -ldeflate -lpthread
fi

rm -rf "$dir/seeds"
.venv/bin/python tests/fuzz/make_seeds.py "$dir/seeds"

# A decode of a few seconds is a hang; the pixel limit keeps a valid image
# well under the memory limit. Several workers run as forks of one process,
# which goes on after a finding (one alone stops at the first).
parallel=()
((workers > 1)) && parallel=(-fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
cd "$dir"
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ASAN_OPTIONS=detect_leaks=1 \
  ./fuzz_decode -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -max_len=16384 \
  -dict=../../tests/fuzz/decode.dict -artifact_prefix=findings/ -print_final_stats=1 "${parallel[@]}" corpus seeds
