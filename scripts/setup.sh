#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian machine, then
# installs the project into .venv as an editable install built in
# build/dev. Safe to run again: it only installs what is missing and
# rebuilds what changed.
# Run: scripts/setup.sh [--demo] [--fuzz]
#   default: what the tests need too (GoogleTest, valgrind, Xvfb, the test extra)
#   --demo:  only what building and running the demo needs (scripts/demo.sh)
#   --fuzz:  also clang and libFuzzer, for scripts/fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/.."

want=test
fuzz=""
for arg in "$@"; do
  case $arg in
    --demo) want=demo ;;
    --fuzz) fuzz=1 ;;
    *) echo "setup: unknown argument $arg (use --demo, --fuzz or nothing)" >&2; exit 2 ;;
  esac
done

# libpng and libjpeg: the PNG and JPEG codecs of the halvane layer stream rows through them;
# libdeflate: plain PNG files inflated whole, and edge maps deflated
debian_packages=(g++ libopencv-core-dev libopencv-imgcodecs-dev libopencv-highgui-dev libpng-dev libjpeg-dev libdeflate-dev)
[ "$want" = test ] && debian_packages+=(libgtest-dev valgrind xvfb xdotool x11-apps imagemagick)
[ -n "$fuzz" ] && debian_packages+=(clang-14 libfuzzer-14-dev)
# Debian's own Python needs its packages to make a venv and build a module;
# another Python (pyenv, /usr/local) comes with both.
[ "$(readlink -f "$(command -v python3)")" = "$(readlink -f /usr/bin/python3)" ] &&
  debian_packages+=(python3-venv python3-dev)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# apt-get waits for dpkg's lock itself (DPkg::Lock::Timeout) but gives up at
# once on the package lists' and the archives' locks, which another apt-get
# holds while it downloads: those are waited for here, as long.
apt_get() {
  local out status waited=0
  while true; do
    status=0
    out=$($sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@" 2>&1) || status=$?
    if ((status == 0)) || ! grep -q "Could not get lock" <<<"$out" || ((waited >= 600)); then
      break
    fi
    ((waited)) || echo "setup: another apt-get holds its lock; waiting for it (10 min at most)"
    sleep 5
    waited=$((waited + 5))
  done
  [ -z "$out" ] || printf '%s\n' "$out"
  return "$status"
}

missing=()
for pkg in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ ! -x .venv/bin/python ]; then
  python3 -m venv .venv
  .venv/bin/python -m pip install -q --upgrade pip
fi

# The editable install (built in build/dev) is rebuilt here and when pytest
# starts, with the cmake on PATH. Installing again is needed only when the
# build description changed, as it decides what gets installed, or when
# the test extra is wanted and missing. The stamp names what was installed.
export PATH="$PWD/.venv/bin:$PATH"
stamp=.venv/halvane-installed
have=$(cat "$stamp" 2>/dev/null || true)
changed=$(find . \( -path ./.git -o -path ./build -o -path './.venv*' \) -prune -o \
  \( -name pyproject.toml -o -name CMakeLists.txt -o -name '*.cmake' \) -newer "$stamp" -print -quit \
  2>/dev/null || echo "$stamp")
[ "$want" = test ] && [ "$have" != test ] && changed="the test extra"
status=3
if [ -z "$changed" ]; then
  echo "setup: rebuilding what changed (build/dev)"
  status=0
  .venv/bin/python -c 'import importlib.util, sys
spec = importlib.util.find_spec("_ombrix")
if not hasattr(getattr(spec, "loader", None), "rebuild"):
    sys.exit(3)  # not the editable install
spec.loader.rebuild()' || status=$?
fi
if ((status == 3)); then
  # A venv that has the test extra keeps it.
  [ "$have" = test ] && want=test
  target=".[test]" note=""
  [ "$want" = demo ] && target=. note=", without the test tools"
  echo "setup: installing the build tools and the project (editable, built in build/dev$note)"
  rm -f "$stamp"
  .venv/bin/python -m pip install -q --group build
  .venv/bin/python -m pip install -q --no-build-isolation -e "$target"
  echo "$want" >"$stamp"
elif ((status != 0)); then
  exit "$status"
fi
