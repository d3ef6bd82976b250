#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian machine, then
# builds and installs the module into .venv. Safe to run again: it only
# installs what is missing and rebuilds incrementally.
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
echo "setup: building and installing the module"
.venv/bin/python -m pip install -q ".[test]"
