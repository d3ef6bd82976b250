#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian machine, then
# installs the project into .venv as an editable install built in
# build/dev. Safe to run again: it only installs what is missing and
# rebuilds what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

debian_packages=(
  g++
  libopencv-core-dev libopencv-imgcodecs-dev libopencv-highgui-dev
  libgtest-dev valgrind
  xvfb xdotool x11-apps imagemagick
)
missing=()
for pkg in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ ! -x .venv/bin/python ]; then
  python3 -m venv .venv
  .venv/bin/python -m pip install -q --upgrade pip
fi

# The editable install rebuilds what changed whenever the module is
# imported (with the cmake it finds on PATH); looking the module up is
# enough. Installing again is needed only when the build description
# changed, as it decides what gets installed.
export PATH="$PWD/.venv/bin:$PATH"
stamp=.venv/halvane-installed
changed=$(find . \( -path ./.git -o -path ./build -o -path './.venv*' \) -prune -o \
  \( -name pyproject.toml -o -name CMakeLists.txt -o -name '*.cmake' \) -newer "$stamp" -print -quit \
  2>/dev/null || echo "$stamp")
built=""
if [ -z "$changed" ]; then
  echo "setup: rebuilding what changed (build/dev)"
  built=$(.venv/bin/python -c \
    'import importlib.util as u; s = u.find_spec("_ombrix"); print(s.origin if s else "")' | tail -n 1)
fi
if [[ $built != "$(pwd -P)/build/dev/"* ]]; then
  echo "setup: installing the build tools and the project (editable, built in build/dev)"
  rm -f "$stamp"
  .venv/bin/python -m pip install -q --group build
  .venv/bin/python -m pip install -q --no-build-isolation -e ".[test]"
  touch "$stamp"
fi
