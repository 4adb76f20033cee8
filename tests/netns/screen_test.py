#!/usr/bin/env python3
"""Screen sharing and remote control end to end between two clients in network namespaces.

Usage: screen_test.py ORLIX_DERU_BINARY X_TARGET_BINARY
Exits 77 (reported as skipped) when not root, when ip netns is unavailable or when Xvfb is
missing.

Each client has an X display of its own: an Xvfb started here inside the client's namespace (and
stopped here, also on failure). Bravo's display shows x_target, a test window of ours that covers
the screen with four coloured quarters and logs the input it receives. Alpha places a "screen"
call to bravo, bravo answers; bravo shares its 640 x 480 screen stretched to 320 x 240 at 10
pictures per second.

Checks:
  - alpha decodes pictures (--call-status) of 320 x 240 whose quarters have x_target's colours
    (--remote-pixel, within the codec's tolerance);
  - alpha's --control move, down/up, tap, right button, wheel and horizontal wheel arrive in
    x_target at the right pixels, and typed keys (with Shift) give the text "Hi 42";
  - the Windows key (syskey 2) arrives as Super;
  - a button held when alpha hangs up is released on bravo, which logs the safety line.
"""

import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import deru_netns  # noqa: E402
from calls_test import connect_call, wait_call, wait_no_call  # noqa: E402
from deru_netns import ServiceHarness, die_with_parent, ok, ok_line, wait_for  # noqa: E402

WIDTH, HEIGHT = 640, 480
ENCODE = (320, 240)
# The quarters of x_target as (blue, green, red), at fractions of the screen.
QUARTERS = {
    (0.25, 0.25): (0, 0, 255),
    (0.75, 0.25): (0, 255, 0),
    (0.25, 0.75): (255, 0, 0),
    (0.75, 0.75): (255, 255, 255),
}
COLOUR_TOLERANCE = 24


def pixel(fraction, extent):
    """Where an absolute move to fraction lands: fraction x 65535 truncated, mapped onto the
    output as the sharer does."""
    return int(fraction * 65535) * extent >> 16


class Xvfb:
    """An X server of its own inside a namespace; it picks a free display number itself."""

    def __init__(self, namespace, folder, size=None, extra=()):
        """size: (width, height), WIDTH x HEIGHT by default; extra: more arguments of Xvfb."""
        width, height = size or (WIDTH, HEIGHT)
        self.log = open(os.path.join(folder, "xvfb-%s.log" % namespace), "wb")
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", namespace, "Xvfb", "-displayfd", str(write_end), "-screen",
             "0", "%dx%dx24" % (width, height), "-nolisten", "tcp", "-noreset", *extra],
            pass_fds=(write_end,), stdout=self.log, stderr=subprocess.STDOUT,
            preexec_fn=die_with_parent)
        os.close(write_end)
        # The number comes in pieces; the pipe stays open while the server runs (a write to a
        # closed pipe would stop it).
        self.pipe = read_end
        number = b""
        deadline = time.monotonic() + 20
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        if not number.strip():
            self.stop()
            raise RuntimeError("Xvfb did not start (see %s)" % self.log.name)
        self.display = ":" + number.decode().strip()

    def stop(self):
        deru_netns.stop_process(self.proc)
        self.proc = None
        if self.pipe is not None:
            os.close(self.pipe)
            self.pipe = None
        self.log.close()


class Target:
    """x_target on a display; lines() are the events it logged."""

    def __init__(self, binary, namespace, display, folder):
        self.path = os.path.join(folder, "x_target.log")
        env = dict(os.environ, DISPLAY=display)
        self.proc = subprocess.Popen(["ip", "netns", "exec", namespace, binary, self.path],
                                     env=env, preexec_fn=die_with_parent)
        wait_for("x_target on %s" % display, lambda: self.find("ready"), 10.0)

    def lines(self):
        try:
            with open(self.path) as f:
                return [line.split(None, 1)[1].strip() for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def find(self, prefix, after=0):
        """Index of the first line from after on that starts with prefix, or None."""
        for i, line in enumerate(self.lines()[after:], after):
            if line.startswith(prefix):
                return i + 1  # never 0, so that wait_for takes it
        return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()


class ScreenHarness(ServiceHarness):
    """Two clients, each with its Xvfb; x_target on bravo's."""

    def __init__(self, binary, target_binary, settings=None):
        """settings: lines added to bravo's settings.ini (default: the stretch to ENCODE at 10
        pictures per second)."""
        super().__init__(binary)
        self.settings = settings if settings is not None else \
            "screen_width=%d\nscreen_height=%d\nscreen_fps=10\n" % ENCODE
        self.target_binary = target_binary
        self.servers = {}
        self.target = None

    def start_services(self, h):
        for host in ("a", "b"):
            self.servers[host] = Xvfb(h.network.ns(host), h.root)
            h.clients[host].extra_env = {"DISPLAY": self.servers[host].display}
        with open(os.path.join(h.clients["b"].data_folder(), "settings.ini"), "a") as f:
            f.write(self.settings)
        self.target = Target(self.target_binary, h.network.ns("b"), self.servers["b"].display,
                             h.root)

    def stop_services(self):
        if self.target:
            self.target.stop()
        for server in self.servers.values():
            server.stop()
        self.servers = {}


def check_pictures(a, b):
    c = wait_call(a, "decoded pictures", lambda c: c["pictures5s"] > 0, timeout=15.0)
    print("alpha decoded %d pictures of bravo's screen in 5 s" % c["pictures5s"])
    assert c["received"][1] >= 1, c  # the parameter sets came first
    for (x, y), want in sorted(QUARTERS.items()):
        p = ok_line(a, "remote-pixel", str(x), str(y))
        assert (p["width"], p["height"]) == ENCODE, p
        got = (p["blue"], p["green"], p["red"])
        assert all(abs(g - w) <= COLOUR_TOLERANCE for g, w in zip(got, want)), \
            "pixel at %.2f, %.2f is %s, x_target painted %s" % (x, y, got, want)
    assert "SCREEN source=%dx%d encode=%dx%d fps=10" % ((WIDTH, HEIGHT) + ENCODE) in \
        b.debug_log(), b.debug_log()[-2000:]
    print("the decoded quarters match x_target's colours")


def expect_events(target, start, expected, timeout=5.0, skip=("motion",)):
    """Waits until the lines of target after start that start with none of skip equal expected
    (a list)."""
    def events():
        got = [line for line in target.lines()[start:] if not line.startswith(skip)]
        return got if len(got) >= len(expected) else None
    got = wait_for("%d events in the target" % len(expected), events, timeout)
    assert got[:len(expected)] == expected, "the target got %s, expected %s" % (got, expected)


def send_clicks_and_wheel(a, first, centre):
    """From alpha: a left click at first, and at centre a tap, a right click, a wheel notch
    toward the user, two notches right and half a notch away (one step)."""
    ok(a, "control", "down", *first)
    ok(a, "control", "up", *first)
    ok(a, "control", "tap", *centre)
    ok(a, "control", "rdown", *centre)
    ok(a, "control", "rup", *centre)
    ok(a, "control", "wheel", *centre, "-120")
    ok(a, "control", "hwheel", *centre, "240")
    ok(a, "control", "wheel", *centre, "60")


def type_keys(a):
    """From alpha: "Hi 42" typed with Shift for the capital, then the Windows key (syskey 2)."""
    shift = "160"
    for step in ((shift, "down"), ("0x48",), (shift, "up"), ("73",), ("32",), ("52",),
                 ("0x32",)):
        ok(a, "control", "key", *step)
    ok(a, "control", "syskey", "2")


def check_pointer(a, target):
    start = len(target.lines())
    ok(a, "control", "move", "0.75", "0.25")
    mx, my = pixel(0.75, WIDTH), pixel(0.25, HEIGHT)
    wait_for("the move in x_target",
             lambda: "motion %d %d" % (mx, my) in target.lines()[start:], 5.0)

    start = len(target.lines())
    lx, ly = pixel(0.25, WIDTH), pixel(0.75, HEIGHT)
    cx, cy = pixel(0.5, WIDTH), pixel(0.5, HEIGHT)
    send_clicks_and_wheel(a, ("0.25", "0.75"), ("0.5", "0.5"))
    expect_events(target, start, [
        "press 1 %d %d" % (lx, ly), "release 1 %d %d" % (lx, ly),
        "press 1 %d %d" % (cx, cy), "release 1 %d %d" % (cx, cy),
        "press 3 %d %d" % (cx, cy), "release 3 %d %d" % (cx, cy),
        "press 5 %d %d" % (cx, cy), "release 5 %d %d" % (cx, cy),
        "press 7 %d %d" % (cx, cy), "release 7 %d %d" % (cx, cy),
        "press 7 %d %d" % (cx, cy), "release 7 %d %d" % (cx, cy),
        "press 4 %d %d" % (cx, cy), "release 4 %d %d" % (cx, cy),
    ])
    print("clicks, right button and wheel steps arrived at the right pixels")


def check_keys(a, target):
    start = len(target.lines())
    type_keys(a)

    def typed():
        lines = target.lines()[start:]
        presses = [line for line in lines if line.startswith("key press")]
        return presses if len(presses) >= 7 else None
    # Shift, H, i, space, 4, 2, the Windows key.
    presses = wait_for("the keys in x_target", typed, 5.0)
    text = "".join(line.split('"')[1] for line in presses[1:6])
    assert text == "Hi 42", "typed %r (%s)" % (text, presses)
    assert presses[-1].startswith("key press ffeb"), presses  # Super_L
    print("typed text arrived as %r; the Windows key arrived as Super" % text)


def check_release_on_hang_up(a, b, target, press="press 1", release="release 1"):
    """A left button alpha holds when it hangs up is released on bravo; press and release are
    how the target logs them."""
    start = len(target.lines())
    ok(a, "control", "down", "0.5", "0.5")
    wait_for("the press in the target", lambda: target.find(press, start), 5.0)
    ok(a, "hangup")
    for side in (a, b):
        wait_no_call(side)
    wait_for("the safety release in the target", lambda: target.find(release, start), 5.0)
    log = b.debug_log()
    assert "CTRL_EXEC safety-leftup on session close" in log, log[-2000:]
    print("the button alpha held was released on bravo when alpha hung up")


def run_checks(binary, target_binary):
    with ScreenHarness(binary, target_binary) as s:
        connect_call(s.a, s.b, "screen")
        check_pictures(s.a, s.b)
        check_pointer(s.a, s.target)
        check_keys(s.a, s.target)
        check_release_on_hang_up(s.a, s.b, s.target)
    print("all screen checks passed")
    return 0


def xvfb_missing():
    if shutil.which("Xvfb") is None:
        return "Xvfb is missing (scripts/install-deps.sh installs it)"
    return None


if __name__ == "__main__":
    sys.exit(deru_netns.script_main(__doc__, run_checks, binaries=2, skip=xvfb_missing))
