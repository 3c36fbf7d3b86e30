#!/usr/bin/env bash
# Installs what the project needs on a fresh machine: Debian packages for the
# C++ side and PyPI packages for the build and the tests. Idempotent and quick
# when everything is already there.
set -euo pipefail

APT_PACKAGES=(
  build-essential pkg-config ninja-build
  libopencv-dev
  libavformat-dev libavcodec-dev libavutil-dev libavdevice-dev libswscale-dev
  libcurl4-openssl-dev
  libgtest-dev libbenchmark-dev
  openssl
  ffmpeg mkvtoolnix
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

PY=${PYTHON:-python3}
$PY -m pip install -q --disable-pip-version-check -r "$(dirname "$0")/requirements.txt"
