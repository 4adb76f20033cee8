#!/usr/bin/env python3
"""A headless Wayland desktop for tests and benchmarks, removed again when done.

sway (headless, software rendering, one output HEADLESS-1 of a chosen size showing one solid
colour, no XWayland) under an unprivileged user, since sway refuses root; a private D-Bus
session bus whose configuration names no service folder, so nothing starts by itself; and on it
pipewire, wireplumber, xdg-desktop-portal-wlr (casting HEADLESS-1 without asking) and
xdg-desktop-portal. Clients run as root with Desktop.env: their runtime folder holds a link to
sway's socket.

As a module:
    with Desktop(width=1280, height=800, bg="#336699") as d:
        subprocess.run(cmd, env=d.env)
As a program (exit status 77 with the reason when a package is missing):
    desktop.py [--size 1280x800] [--bg '#336699'] [--no-portal] -- COMMAND [ARGS...]
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
PORTAL = "/usr/libexec/xdg-desktop-portal"
PORTAL_WLR = "/usr/libexec/xdg-desktop-portal-wlr"
PERMISSION_STORE = "/usr/libexec/xdg-permission-store"
# The unprivileged user sway runs as (nobody).
SWAY_UID = 65534
SWAY_GID = 65534


def missing():
    """Why the desktop cannot start here (a package not installed, no root), as a sentence;
    empty when it can."""
    programs = ("sway", "swaymsg", "pipewire", "wireplumber", "dbus-daemon", "dbus-send",
                "setpriv", "cc")
    absent = [p for p in programs if not shutil.which(p)]
    absent += [p for p in (PORTAL, PORTAL_WLR, PERMISSION_STORE) if not os.access(p, os.X_OK)]
    if absent:
        return "not installed: " + ", ".join(absent)
    if os.geteuid() != 0:
        return "not usable without root (sway is started as another user)"
    return ""


def write_bus_config(path, socket):
    """A private session bus's configuration: listening on socket, with no service folders, so
    that nothing starts on it by itself; everyone may talk to everyone (the eavesdrop rules keep
    clients that ask for them from waiting on an answer that never comes)."""
    with open(path, "w") as f:
        f.write(f"""<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
""")

class Desktop:
    def __init__(self, width=1280, height=800, bg="#336699", portal=True, log=None):
        self.width, self.height, self.bg = width, height, bg
        self.portal = portal
        self.procs = []  # (name, Popen), started in order, stopped in reverse
        self.dir = None
        self.env = None
        self.swaysock = None
        self.log_path = log

    # ---- start --------------------------------------------------------------------------------
    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        reason = missing()
        if reason:
            raise RuntimeError(reason)
        t0 = time.monotonic()
        self.dir = tempfile.mkdtemp(prefix="deru-wayland-")
        os.chmod(self.dir, 0o755)
        self.log = open(self.log_path or os.path.join(self.dir, "desktop.log"), "ab")
        sway_run = os.path.join(self.dir, "sway-run")
        client_run = os.path.join(self.dir, "run")
        os.mkdir(sway_run, 0o700)
        os.chown(sway_run, SWAY_UID, SWAY_GID)
        os.mkdir(client_run, 0o700)
        preload = self._build_preload()

        config = os.path.join(self.dir, "sway.conf")
        with open(config, "w") as f:
            f.write(f"output HEADLESS-1 mode {self.width}x{self.height} position 0 0\n"
                    f"output * bg {self.bg} solid_color\n"
                    "xwayland disable\n"
                    "default_border none\n")
        os.chmod(config, 0o644)
        sway_env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": sway_run,
            "XDG_RUNTIME_DIR": sway_run,
            "WLR_BACKENDS": "headless",
            "WLR_LIBINPUT_NO_DEVICES": "1",
            "WLR_RENDERER": "pixman",
            "WLR_HEADLESS_OUTPUTS": "1",
            "LD_PRELOAD": preload,
        }
        self._spawn("sway", ["setpriv", f"--reuid={SWAY_UID}", f"--regid={SWAY_GID}",
                             "--clear-groups", "sway", "-c", config], sway_env)

        def named(prefix):
            return next((n for n in sorted(os.listdir(sway_run))
                         if n.startswith(prefix) and not n.endswith(".lock")), None)
        socket = self._wait_for(lambda: named("wayland-"), "sway's socket")
        os.symlink(os.path.join(sway_run, socket), os.path.join(client_run, socket))
        ipc = self._wait_for(lambda: named("sway-ipc."), "sway's IPC socket")
        self.swaysock = os.path.join(sway_run, ipc)

        bus = os.path.join(self.dir, "bus")
        bus_config = os.path.join(self.dir, "bus.conf")
        write_bus_config(bus_config, bus)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": os.environ.get("HOME", "/root"),
            "XDG_RUNTIME_DIR": client_run,
            "WAYLAND_DISPLAY": socket,
            "XDG_SESSION_TYPE": "wayland",
            "XDG_CURRENT_DESKTOP": "sway",
            "SWAYSOCK": self.swaysock,
            "DBUS_SESSION_BUS_ADDRESS": f"unix:path={bus}",
            "PIPEWIRE_RUNTIME_DIR": client_run,
            "XDG_CONFIG_HOME": os.path.join(self.dir, "config"),
            "XDG_DATA_HOME": os.path.join(self.dir, "data"),
            "XDG_STATE_HOME": os.path.join(self.dir, "state"),
        }
        self._spawn("dbus-daemon", ["dbus-daemon", "--nofork", "--nopidfile",
                                    f"--config-file={bus_config}"], self.env)
        self._wait_for(lambda: os.path.exists(bus) or None, "the session bus")
        self._spawn("pipewire", ["pipewire"], self.env)
        self._wait_for(lambda: os.path.exists(os.path.join(client_run, "pipewire-0")) or None,
                       "pipewire")
        self._spawn("wireplumber", ["wireplumber"], self.env)
        if self.portal:
            wlr_config = os.path.join(self.dir, "wlr.conf")
            with open(wlr_config, "w") as f:
                f.write("[screencast]\noutput_name=HEADLESS-1\nchooser_type=none\n")
            self._spawn("xdg-permission-store", [PERMISSION_STORE], self.env)
            self._wait_name("org.freedesktop.impl.portal.PermissionStore")
            # DERU_DESKTOP_PORTAL_LOG=DEBUG (or TRACE) tells more, into the desktop's log.
            level = os.environ.get("DERU_DESKTOP_PORTAL_LOG", "WARN")
            self._spawn("xdg-desktop-portal-wlr", [PORTAL_WLR, "-c", wlr_config, "-l", level],
                        self.env)
            self._wait_name("org.freedesktop.impl.portal.desktop.wlr")
            self._spawn("xdg-desktop-portal", [PORTAL], self.env)
            self._wait_name("org.freedesktop.portal.Desktop")
        self.started_in = time.monotonic() - t0

    def _build_preload(self):
        out = os.path.join(self.dir, "dmabuf_offer.so")
        subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", out,
                        os.path.join(HERE, "dmabuf_offer.c")], check=True)
        os.chmod(out, 0o755)
        return out

    def _spawn(self, name, argv, env):
        self.log.write(f"== {name}\n".encode())
        self.log.flush()
        p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=self.log,
                             stderr=self.log, start_new_session=True)
        self.procs.append((name, p))
        return p

    def _check_alive(self):
        for name, p in self.procs:
            if p.poll() is not None:
                raise RuntimeError(f"{name} exited with {p.returncode}:\n" + self.log_tail())

    def _wait_for(self, probe, what, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self._check_alive()
            v = probe()
            if v:
                return v
            time.sleep(0.02)
        raise RuntimeError(f"timed out waiting for {what}:\n" + self.log_tail())

    def _wait_name(self, name):
        def owned():
            r = subprocess.run(["dbus-send", "--session", "--print-reply",
                                "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus.NameHasOwner", f"string:{name}"],
                               env=self.env, capture_output=True, text=True)
            return "boolean true" in r.stdout or None
        self._wait_for(owned, name)

    def log_tail(self, lines=40):
        self.log.flush()
        with open(self.log.name, "rb") as f:
            return b"\n".join(f.read().splitlines()[-lines:]).decode(errors="replace")

    def client_env(self, runtime_dir):
        """What a client whose runtime folder is runtime_dir (its own, e.g. in a namespace test)
        needs to be on this desktop: a link to sway's socket there, and the names of the socket
        and the session bus."""
        socket = self.env["WAYLAND_DISPLAY"]
        link = os.path.join(runtime_dir, socket)
        if not os.path.lexists(link):
            os.symlink(os.path.join(self.dir, "sway-run", socket), link)
        keys = ("WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "SWAYSOCK",
                "DBUS_SESSION_BUS_ADDRESS")
        return {k: self.env[k] for k in keys}

    def repaint(self):
        """Switches the output to an empty workspace and back: the whole output is drawn again
        (the background stays), so a screen cast sends a picture."""
        self.swaymsg("workspace 2; workspace 1")

    def swaymsg(self, *args):
        """Runs swaymsg with args against this desktop; its output."""
        return subprocess.run(["swaymsg", "-s", self.swaysock, *args], capture_output=True,
                              text=True, check=True).stdout

    # ---- stop ---------------------------------------------------------------------------------
    def stop(self):
        for name, p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for name, p in reversed(self.procs):
            try:
                p.wait(timeout=3)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait()
        self.procs = []
        if self.dir:
            if getattr(self, "log", None):
                self.log.close()
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size", default="1280x800")
    ap.add_argument("--bg", default="#336699")
    ap.add_argument("--no-portal", action="store_true")
    ap.add_argument("--log", help="keep the desktop's log in this file")
    ap.add_argument("command", nargs="+")
    a = ap.parse_args()
    reason = missing()
    if reason:
        print(f"skipped: the headless Wayland desktop cannot start, {reason}", file=sys.stderr)
        return SKIP
    w, h = (int(v) for v in a.size.split("x"))
    # A stop of the wrapper (ctest's time-out) removes the desktop as well.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    with Desktop(w, h, a.bg, portal=not a.no_portal, log=a.log) as d:
        print(f"desktop: started in {d.started_in:.2f} s", file=sys.stderr)
        r = subprocess.run(a.command, env={**os.environ, **d.env})
        if r.returncode not in (0, SKIP):
            print("desktop log:\n" + d.log_tail(), file=sys.stderr)
        return r.returncode


if __name__ == "__main__":
    sys.exit(main())
