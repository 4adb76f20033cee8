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
# own, and libpulse talks to PipeWire's PulseAudio service as well. On Wayland, full-screen
# keyboard capture binds a protocol Qt leaves alone, on Qt's own connection (its platform native
# interface is in the private headers); sd-bus (libsystemd) speaks to the desktop portal,
# PipeWire's client library and the modules a stream needs (not the daemon) carry the shared
# screen, and wayland-client with libxkbcommon speak to the virtual input devices of wlroots
# compositors.
PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-wayland libgl-dev shared-mime-info
  libssl-dev
  libpng-dev libjpeg62-turbo-dev
  libopenh264-dev libpulse-dev libv4l-dev libyuv-dev
  libx11-dev libxext-dev libxtst-dev libxrandr-dev
  libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev libxcb-xtest0-dev
  libwayland-dev wayland-protocols qt6-base-private-dev
  libsystemd-dev libxkbcommon-dev libpipewire-0.3-dev libpipewire-0.3-modules
  libcanberra0 sound-theme-freedesktop fonts-noto-color-emoji
)
# The Debian package: dpkg-shlibdeps for its dependencies, the validators of its desktop entry
# and metainfo, and lintian.
PACKAGE_KIT=(dpkg-dev desktop-file-utils appstream lintian)
# The tests: clang with its sanitizer runtime (thread-safety build, fuzzing), the formatter,
# GoogleTest and Benchmark, Python and the network tools of the multi-process tests and
# benchmarks, Xvfb for the screen tests (and xwininfo of x11-utils, which finds the call window on
# it for the screenshot of a Wayland share), a D-Bus daemon for the private session buses of the
# notification and portal tests, the two sound servers the sound tests run calls on (each started
# privately, never as the desktop's server): a PulseAudio daemon, and PipeWire with its session
# manager and PulseAudio service on a D-Bus bus of their own; Python's D-Bus and GLib bindings
# for the stand-in desktop portal; and a headless Wayland desktop (sway) with its session bus,
# PipeWire and the screen-cast portal (tests/wayland/desktop.py); nftables for the firewall
# rules of the connection doctor's namespace test.
TEST_KIT=(
  clang libclang-rt-14-dev clang-format
  libgtest-dev libbenchmark-dev
  openssl python3 iproute2 nftables procps strace xvfb xauth x11-utils dbus-daemon
  pulseaudio pulseaudio-utils
  pipewire pipewire-pulse wireplumber dbus python3-dbus python3-gi
  sway xdg-desktop-portal xdg-desktop-portal-wlr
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
