#!/usr/bin/env bash
# Installs the Debian 12 packages the client needs to build, run and be tested.
# Non-interactive and idempotent; uses sudo when not run as root.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libssl-dev openssl
  libpng-dev libjpeg62-turbo-dev
  libopenh264-dev libpulse-dev libv4l-dev libcanberra-dev libyuv-dev
  libx11-dev libxext-dev libxtst-dev libxrandr-dev
  libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev libxcb-xtest0-dev
  libgtest-dev libbenchmark-dev
  python3 iproute2 procps xvfb xauth strace
  pulseaudio pulseaudio-utils
  # The Debian package: dpkg-shlibdeps for its dependencies, and the validators of its desktop
  # entry and metainfo.
  dpkg-dev desktop-file-utils appstream
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
