#!/usr/bin/env bash
# scripts/install-deps.sh on a machine where nothing is installed yet, run as a user who is not
# root: without sudo it names the packages of each kit and stops before apt-get; with sudo it
# installs exactly those. The kit of scripts/run.sh holds no test tool and, with everything it
# depends on, no sound server (the desktop has one already).
# Usage: install_deps_test.sh SOURCE_FOLDER
set -euo pipefail
script=$1/scripts/install-deps.sh

fail() {
  echo "install_deps: $*" >&2
  exit 1
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
# The only programs the script finds: id and grep, a dpkg-query that knows no installed package,
# and an apt-get (and, in one case, a sudo) that only writes down how it was called.
bin=$scratch/bin
mkdir "$bin"
ln -s "$(command -v id)" "$bin/id"
ln -s "$(command -v grep)" "$bin/grep"
printf '#!/bin/sh\nexit 1\n' >"$bin/dpkg-query"
printf '#!/bin/sh\necho "apt-get $*" >>"%s/calls"\n' "$scratch" >"$bin/apt-get"
printf '#!/bin/sh\necho "sudo $*" >>"%s/calls"\n' "$scratch" >"$scratch/sudo"
chmod 755 "$bin"/* "$scratch/sudo"
touch "$scratch/calls"
chmod 666 "$scratch/calls"

# Runs the script as a user other than root (nobody when the test runs as root), with PATH=$bin.
run_script() {
  local as_user=()
  [ "$(id -u)" -ne 0 ] || as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  "${as_user[@]}" /usr/bin/env -i PATH="$bin" /bin/bash "$script" "$@"
}

# The packages a kit names without sudo, one a line.
kit() {
  local status=0
  run_script "$@" >"$scratch/out" 2>&1 || status=$?
  [ "$status" = 1 ] || fail "without sudo, '$*' exited $status: $(cat "$scratch/out")"
  [ ! -s "$scratch/calls" ] || fail "without sudo, '$*' ran $(cat "$scratch/calls")"
  grep -q 'Install them as root' "$scratch/out" || fail "'$*' did not say what to do"
  sed -n 's/^  apt-get install --no-install-recommends //p' "$scratch/out" | tr ' ' '\n'
}
has() { grep -qx -- "$2" <<<"$1"; }

run_kit=$(kit)
package_kit=$(kit --package)
test_kit=$(kit --test)
for p in qt6-base-dev qt6-wayland libpulse-dev libopenh264-dev libcanberra0 \
  sound-theme-freedesktop shared-mime-info libpipewire-0.3-dev libsystemd-dev; do
  has "$run_kit" "$p" || fail "the run kit lacks $p"
done
for p in pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber xvfb libgtest-dev \
  libbenchmark-dev clang-format libclang-rt-14-dev lintian strace sway xdg-desktop-portal; do
  if has "$run_kit" "$p"; then fail "the run kit installs $p"; fi
done
for p in $run_kit dpkg-dev desktop-file-utils appstream lintian; do
  has "$package_kit" "$p" || fail "the package kit lacks $p"
done
for p in pulseaudio pipewire xvfb libgtest-dev; do
  if has "$package_kit" "$p"; then fail "the package kit installs $p"; fi
done
for p in $package_kit pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber \
  dbus-daemon xvfb xauth x11-utils libgtest-dev libbenchmark-dev clang libclang-rt-14-dev clang-format \
  python3 iproute2 nftables strace sway dbus xdg-desktop-portal xdg-desktop-portal-wlr; do
  has "$test_kit" "$p" || fail "the test kit lacks $p"
done

# With sudo, the same kit is installed through it, and nothing but apt-get runs.
ln -s "$scratch/sudo" "$bin/sudo"
run_script >"$scratch/out" 2>&1 || fail "with sudo: $(cat "$scratch/out")"
expected="sudo apt-get update -q
sudo apt-get install -y -q --no-install-recommends $(tr '\n' ' ' <<<"$run_kit" | sed 's/ $//')"
[ "$(cat "$scratch/calls")" = "$expected" ] || fail "with sudo it ran: $(cat "$scratch/calls")"

status=0
run_script --tests >/dev/null 2>&1 || status=$?
[ "$status" = 2 ] || fail "an unknown option exited $status"

# Everything the run kit pulls in, recommendations left out as the script leaves them out, holds
# no sound server. Needs the package lists (scripts/install-deps.sh fetches them).
if apt-cache show cmake >/dev/null 2>&1; then
  # shellcheck disable=SC2086 # one package a word
  apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances $run_kit >"$scratch/closure" || fail "apt-cache depends failed"
  servers=$(grep -E '^(pulseaudio|pipewire[a-z0-9-]*|jackd[0-9]*)$' "$scratch/closure" || true)
  [ -z "$servers" ] || fail "the run kit pulls in $(tr '\n' ' ' <<<"$servers")"
else
  echo "install_deps: no package lists; the run kit's dependencies were not followed"
fi
echo "install_deps: run, package and test kits checked"
