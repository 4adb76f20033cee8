#!/usr/bin/env python3
"""Screen sharing from a Wayland desktop between two clients in network namespaces.

Usage: wayland_screen_test.py ORLIX_DERU_BINARY
Exits 77 (reported as skipped) when not root, when ip netns is unavailable or when the packages
of the headless Wayland desktop are missing.

Bravo runs on the headless Wayland desktop of tests/wayland/desktop.py (640 x 480, one colour);
alpha places a "screen" call to bravo, bravo answers and shares its screen through the desktop
portal, stretched to 320 x 240 at 10 pictures per second.

Checks:
  - alpha decodes pictures of 320 x 240 that show the desktop's colour everywhere;
  - bravo logged the share's sizes and kept the portal's restore token in its settings;
  - a second share after a hang-up hands that token back and shows the colour again.
"""

import os
import re
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "wayland"))
import deru_netns  # noqa: E402
import desktop  # noqa: E402
from calls_test import connect_call, wait_call, wait_no_call  # noqa: E402
from deru_netns import ServiceHarness, ok, ok_line  # noqa: E402

WIDTH, HEIGHT = 640, 480
ENCODE = (320, 240)
COLOUR = "#336699"
WANT = (0x99, 0x66, 0x33)  # blue, green, red
COLOUR_TOLERANCE = 24
POINTS = [(0.1, 0.1), (0.9, 0.1), (0.5, 0.5), (0.1, 0.9), (0.9, 0.9)]


class WaylandHarness(ServiceHarness):
    """Alpha and bravo; bravo on the headless Wayland desktop, which is repainted now and then so
    that a cast started on a still screen gets pictures too."""

    def __init__(self, binary, settings):
        super().__init__(binary)
        self.settings = settings
        self.desktop = None
        self.stop_painting = threading.Event()
        self.painter = None

    def start_services(self, h):
        self.desktop = desktop.Desktop(WIDTH, HEIGHT, COLOUR)
        self.desktop.__enter__()
        b = h.clients["b"]
        b.extra_env = self.desktop.client_env(os.path.join(b.home, "run"))
        with open(os.path.join(b.data_folder(), "settings.ini"), "a") as f:
            f.write(self.settings)

        def paint():
            while not self.stop_painting.wait(0.5):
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
        if self.desktop:
            self.desktop.stop()


def check_pictures(a, b):
    c = wait_call(a, "decoded pictures", lambda c: c["pictures5s"] > 0, timeout=15.0)
    print("alpha decoded %d pictures of bravo's Wayland screen in 5 s" % c["pictures5s"])
    for x, y in POINTS:
        p = ok_line(a, "remote-pixel", str(x), str(y))
        assert (p["width"], p["height"]) == ENCODE, p
        got = (p["blue"], p["green"], p["red"])
        assert all(abs(g - w) <= COLOUR_TOLERANCE for g, w in zip(got, WANT)), \
            "pixel at %.2f, %.2f is %s, the desktop shows %s" % (x, y, got, WANT)
    log = b.debug_log()
    assert "SCREEN source=%dx%d encode=%dx%d fps=10" % ((WIDTH, HEIGHT) + ENCODE) in log, \
        log[-2000:]
    print("the decoded pictures show the desktop's colour")


def restore_token(b):
    with open(os.path.join(b.data_folder(), "settings.ini")) as f:
        m = re.search(r"^screen_restore_token=(\S+)$", f.read(), re.M)
    return m.group(1) if m else None


def run_checks(binary):
    settings = "screen_width=%d\nscreen_height=%d\nscreen_fps=10\n" % ENCODE
    with WaylandHarness(binary, settings) as s:
        connect_call(s.a, s.b, "screen")
        check_pictures(s.a, s.b)
        token = deru_netns.wait_for("the restore token in bravo's settings",
                                    lambda: restore_token(s.b), 5.0)
        print("bravo kept the portal's restore token")
        ok(s.a, "hangup")
        for side in (s.a, s.b):
            wait_no_call(side)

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
    sys.exit(deru_netns.script_main(__doc__, run_checks, binaries=1, skip=packages_missing))
