#!/usr/bin/env bash
# Runs a test inside a fresh network namespace that has only a loopback interface, so nothing
# the test's clients announce or dial can leave this machine. Exits 77 (skipped) when no such
# namespace can be made.
set -u
if [ "${DERU_IN_ISOLATED_NET:-}" != 1 ]; then
  export DERU_IN_ISOLATED_NET=1
  if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
    exec unshare --net -- "$0" "$@"
  elif unshare --user --map-root-user --net true 2>/dev/null; then
    exec unshare --user --map-root-user --net -- "$0" "$@"
  fi
  echo "skipped: cannot create a private network namespace" >&2
  exit 77
fi
ip link set lo up 2>/dev/null || { echo "skipped: no loopback in the namespace" >&2; exit 77; }
exec "$@"
