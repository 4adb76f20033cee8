#!/usr/bin/env bash
# Installs the Debian 12 packages that are missing, without their recommendations:
#   scripts/install-deps.sh            what building and running the client need (scripts/run.sh)
#   scripts/install-deps.sh --package  and what making and checking its package needs
#   scripts/install-deps.sh --test     and the test kit (scripts/test.sh)
# Non-interactive and idempotent; uses sudo when not run as root. Without root and without sudo
# it prints the packages to install and exits 1, having changed nothing.
set -euo pipefail

# Building, and what the client loads at run time (the codec library comes with its -dev
# package; the ring's sound library and theme and the emoji font are the package's
# recommendations; the shared MIME database tells "Open" which received files are programs; Qt's
# Wayland platform draws the windows in Wayland sessions). No sound server: the desktop has its
# own, and libpulse talks to PipeWire's PulseAudio service as well.
PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-wayland libgl-dev shared-mime-info
  libssl-dev
  libpng-dev libjpeg62-turbo-dev
  libopenh264-dev libpulse-dev libv4l-dev libyuv-dev
  libx11-dev libxext-dev libxtst-dev libxrandr-dev
  libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev libxcb-xtest0-dev
  libcanberra0 sound-theme-freedesktop fonts-noto-color-emoji
)
# The Debian package: dpkg-shlibdeps for its dependencies, the validators of its desktop entry
# and metainfo, and lintian.
PACKAGE_KIT=(dpkg-dev desktop-file-utils appstream lintian)
# The tests: clang with its sanitizer runtime (thread-safety build, fuzzing), the formatter,
# GoogleTest and Benchmark, Python and the network tools of the multi-process tests and
# benchmarks, Xvfb for the screen tests, a D-Bus daemon for the private session buses of the
# notification tests, and a PulseAudio daemon (started privately, never as the desktop's server)
# for the sound tests.
TEST_KIT=(
  clang libclang-rt-14-dev clang-format
  libgtest-dev libbenchmark-dev
  openssl python3 iproute2 procps strace xvfb xauth dbus-daemon
  pulseaudio pulseaudio-utils
)

case "${1:-}" in
  "") ;;
  --package) PACKAGES+=("${PACKAGE_KIT[@]}") ;;
  --test) PACKAGES+=("${PACKAGE_KIT[@]}" "${TEST_KIT[@]}") ;;
  *)
    echo "usage: $0 [--package | --test]" >&2
    exit 2
    ;;
esac
[ $# -le 1 ] || {
  echo "usage: $0 [--package | --test]" >&2
  exit 2
}

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "These packages are missing. Install them as root, then run this again:" >&2
    echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
