#!/usr/bin/env python3
"""Screen sharing with control from a Wayland desktop between two clients in network namespaces.

Usage: wayland_screen_test.py ORLIX_DERU_BINARY WAYLAND_INPUT_LOG_BINARY
Exits 77 (reported as skipped) when not root, when ip netns is unavailable or when the packages
of the headless Wayland desktop are missing.

Bravo runs on the headless Wayland desktop of tests/wayland/desktop.py (640 x 480, one colour)
with a test window in its middle (wayland_input_log: 320 x 240 of grey at 160, 120, logging the
input it receives); alpha places a "screen" call to bravo, bravo answers and shares its screen
through the desktop portal, stretched to 320 x 240 at 10 pictures per second. Sway has no
RemoteDesktop portal: bravo's input goes through the compositor's virtual pointer and keyboard.

Checks:
  - alpha decodes pictures of 320 x 240 that show the desktop's colour around the test window's
    grey;
  - bravo logged the share's sizes and kept the portal's restore token in its settings;
  - alpha's --control move, clicks, right button, wheel and horizontal wheel arrive in the test
    window at the right pixels, typed keys (with Shift) give "Hi 42", the Windows key gives Super;
  - a button held when alpha hangs up is released on bravo, which logs the safety line;
  - a second share after the hang-up hands the token back and shows the desktop again.
"""

import json
import os
import re
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "wayland"))
import deru_netns  # noqa: E402
import desktop  # noqa: E402
from calls_test import connect_call, wait_call, wait_no_call  # noqa: E402
from deru_netns import ServiceHarness, ok, ok_line, wait_for  # noqa: E402
from screen_test import (check_release_on_hang_up, expect_events, pixel,  # noqa: E402
                         send_clicks_and_wheel, type_keys)

WIDTH, HEIGHT = 640, 480
ENCODE = (320, 240)
COLOUR = "#336699"
DESKTOP = (0x99, 0x66, 0x33)  # blue, green, red
COLOUR_TOLERANCE = 24
# The test window: where it floats on the output, and its grey.
WINDOW = (160, 120, 320, 240)
GREY = (0x80, 0x80, 0x80)
# Points of the shared picture and what shows there: the desktop around the window, the window
# in its middle (off the centre, where the cast draws the pointer at first).
POINTS = [((0.1, 0.1), DESKTOP), ((0.9, 0.1), DESKTOP), ((0.35, 0.65), GREY),
          ((0.1, 0.9), DESKTOP), ((0.9, 0.9), DESKTOP)]


class InputWindow:
    """wayland_input_log on the desktop, floating at WINDOW; lines() are the events it logged
    (the stamp of each line in stamped())."""

    def __init__(self, binary, d, folder):
        self.path = os.path.join(folder, "wayland_input_log.log")
        self.out = open(self.path, "w")
        # A Wayland client needs no network: it runs beside the namespaces, on the desktop's
        # socket.
        self.proc = subprocess.Popen([binary, "--stamp"], env=d.env, stdout=self.out,
                                     stderr=subprocess.DEVNULL,
                                     preexec_fn=deru_netns.die_with_parent)
        wait_for("the test window", lambda: self.find("ready"), 10.0)
        x, y, w, h = WINDOW
        d.swaymsg('[title="input log"] floating enable, resize set %d %d, '
                  'move absolute position %d %d' % (w, h, x, y))
        wait_for("the test window at its place", lambda: self.placed(d), 5.0)

    @staticmethod
    def placed(d):
        def rects(node):
            if node.get("name") == "input log":
                yield node["rect"]
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                yield from rects(child)
        x, y, w, h = WINDOW
        want = {"x": x, "y": y, "width": w, "height": h}
        return any(r == want for r in rects(json.loads(d.swaymsg("-t", "get_tree")))) or None

    def stamped(self):
        """(monotonic seconds, event) of each line so far."""
        try:
            with open(self.path) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        out = []
        for line in lines:
            stamp, _, event = line.partition(" ")
            if event:
                out.append((float(stamp), event))
        return out

    def lines(self):
        return [event for _, event in self.stamped()]

    def find(self, prefix, after=0):
        """Index of the first line from after on that starts with prefix, plus one (never 0, so
        that wait_for takes it); None when none does."""
        for i, line in enumerate(self.lines()[after:], after):
            if line.startswith(prefix):
                return i + 1
        return None

    def stop(self):
        deru_netns.stop_process(self.proc)
        self.out.close()


class WaylandHarness(ServiceHarness):
    """Alpha and bravo; bravo on the headless Wayland desktop, with the test window when a binary
    for it is given. The desktop is repainted now and then so that a cast started on a still
    screen gets pictures too; the painting pauses while control is tested (the workspace switch
    that repaints takes the window's focus for a moment)."""

    def __init__(self, binary, settings, window_binary=None):
        super().__init__(binary)
        self.settings = settings
        self.window_binary = window_binary
        self.desktop = None
        self.window = None
        self.stop_painting = threading.Event()
        self.painting = threading.Event()
        self.painting.set()
        self.painter = None

    def start_services(self, h):
        self.desktop = desktop.Desktop(WIDTH, HEIGHT, COLOUR)
        self.desktop.__enter__()
        if self.window_binary:
            self.window = InputWindow(self.window_binary, self.desktop, h.root)
        b = h.clients["b"]
        b.extra_env = self.desktop.client_env(os.path.join(b.home, "run"))
        with open(os.path.join(b.data_folder(), "settings.ini"), "a") as f:
            f.write(self.settings)

        def paint():
            while not self.stop_painting.wait(0.5):
                if not self.painting.is_set():
                    continue
                try:
                    self.desktop.repaint()
                except Exception:
                    pass
        self.painter = threading.Thread(target=paint, daemon=True)
        self.painter.start()

    def stop_services(self):
        self.stop_painting.set()
        if self.painter:
            self.painter.join()
        if self.window:
            self.window.stop()
        if self.desktop:
            self.desktop.stop()


def check_pictures(a, b):
    c = wait_call(a, "decoded pictures", lambda c: c["pictures5s"] > 0, timeout=15.0)
    print("alpha decoded %d pictures of bravo's Wayland screen in 5 s" % c["pictures5s"])
    for (x, y), want in POINTS:
        # The window may come into the cast's pictures a moment after the first ones.
        def matches():
            p = ok_line(a, "remote-pixel", str(x), str(y))
            assert (p["width"], p["height"]) == ENCODE, p
            got = (p["blue"], p["green"], p["red"])
            close = all(abs(g - w) <= COLOUR_TOLERANCE for g, w in zip(got, want))
            return got if close else None
        try:
            wait_for("the colour at %.2f, %.2f" % (x, y), matches, 5.0)
        except AssertionError:
            p = ok_line(a, "remote-pixel", str(x), str(y))
            raise AssertionError("pixel at %.2f, %.2f is %s, bravo shows %s" %
                                 (x, y, (p["blue"], p["green"], p["red"]), want))
    log = b.debug_log()
    assert "SCREEN source=%dx%d encode=%dx%d fps=10" % ((WIDTH, HEIGHT) + ENCODE) in log, \
        log[-2000:]
    print("the decoded pictures show the desktop's colour around the test window's grey")


def in_window(fx, fy):
    """The test window's pixel that an absolute move to the fractions fx, fy lands on."""
    return pixel(fx, WIDTH) - WINDOW[0], pixel(fy, HEIGHT) - WINDOW[1]


def check_pointer(a, window):
    # The virtual keyboard that the share made gives the window the keyboard focus.
    wait_for("the keyboard's focus in the test window", lambda: window.find("keyboard"), 5.0)
    start = len(window.lines())
    ok(a, "control", "move", "0.6", "0.4")
    wait_for("the move in the test window",
             lambda: window.find("motion %d %d" % in_window(0.6, 0.4), start), 5.0)

    start = len(window.lines())
    send_clicks_and_wheel(a, ("0.4", "0.6"), ("0.5", "0.5"))
    expect_events(window, start, [
        "button 272 1", "button 272 0", "button 272 1", "button 272 0",
        "button 273 1", "button 273 0",
        "discrete 0 1", "discrete 1 2", "discrete 0 -1",
    ], skip=("motion", "keyboard", "devices"))
    motions = [line for line in window.lines()[start:] if line.startswith("motion")]
    for fx, fy in ((0.4, 0.6), (0.5, 0.5)):
        assert "motion %d %d" % in_window(fx, fy) in motions, (fx, fy, motions)
    print("clicks, right button and wheel steps arrived in the test window at the right pixels")


def check_keys(a, window):
    start = len(window.lines())
    type_keys(a)

    def typed():
        presses = [line.split()[1] for line in window.lines()[start:]
                   if line.startswith("key ") and line.endswith(" 1")]
        return presses if len(presses) >= 7 else None
    # Shift, H, i, space, 4, 2, the Windows key.
    presses = wait_for("the keys in the test window", typed, 5.0)
    text = "".join(" " if name == "space" else name for name in presses[1:6])
    assert presses[0] == "Shift_L" and text == "Hi 42", "typed %r (%s)" % (text, presses)
    assert presses[6] == "Super_L", presses
    print("typed text arrived as %r; the Windows key arrived as Super" % text)


def restore_token(b):
    with open(os.path.join(b.data_folder(), "settings.ini")) as f:
        m = re.search(r"^screen_restore_token=(\S+)$", f.read(), re.M)
    return m.group(1) if m else None


def run_checks(binary, window_binary):
    settings = "screen_width=%d\nscreen_height=%d\nscreen_fps=10\n" % ENCODE
    with WaylandHarness(binary, settings, window_binary) as s:
        connect_call(s.a, s.b, "screen")
        check_pictures(s.a, s.b)
        token = wait_for("the restore token in bravo's settings", lambda: restore_token(s.b), 5.0)
        print("bravo kept the portal's restore token")
        s.painting.clear()
        check_pointer(s.a, s.window)
        check_keys(s.a, s.window)
        check_release_on_hang_up(s.a, s.b, s.window, "button 272 1", "button 272 0")
        assert "SCREEN_ERROR input" not in s.b.debug_log(), s.b.debug_log()[-2000:]
        s.painting.set()

        connect_call(s.a, s.b, "screen")
        check_pictures(s.a, s.b)
        log = s.b.debug_log()
        assert "SCREEN_ERROR capture" not in log, log[-2000:]
        assert "restore token handed back" in log, log[-2000:]
        print("a second share with the token (%s...) showed the desktop again" % token[:8])
        ok(s.a, "hangup")
    print("all Wayland screen checks passed")
    return 0


def packages_missing():
    reason = desktop.missing()
    return ("the headless Wayland desktop cannot start, " + reason) if reason else None


if __name__ == "__main__":
    sys.exit(deru_netns.script_main(__doc__, run_checks, binaries=2, skip=packages_missing))
