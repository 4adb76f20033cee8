#!/usr/bin/env python3
"""Screen sharing from a Wayland desktop: the sharer's CPU and the portal's set-up time.

Usage (as root; use a Release build of the client for meaningful figures):
    bench/wayland_share_netns.py build/release/app/orlix-deru [--seconds 20]

The set-up of tests/netns/wayland_screen_test.py with bravo's screen settings at their defaults
(the screen's own size, 4 pictures per second) on a headless Wayland desktop of 1280 x 800 whose
colour changes 4 times a second, so that every picture differs. Alpha places a "screen" call to
bravo; figures:
  - the portal's set-up as bravo logs it (CreateSession to the stream's agreed format), and the
    time from bravo's answer to alpha's first decoded picture;
  - bravo's CPU (user + system, all threads) over --seconds of sharing, in % of one core;
  - the pictures alpha decoded in its last 5-second window.
"""

import argparse
import os
import re
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "netns"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "wayland"))
import deru_netns  # noqa: E402
import desktop  # noqa: E402
from calls_test import wait_call  # noqa: E402
from deru_netns import ok, ok_line  # noqa: E402
from wayland_screen_test import WaylandHarness  # noqa: E402

COLOURS = ("#336699", "#996633", "#669933", "#339966")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--seconds", type=float, default=20.0)
    args = deru_netns.bench_arguments(parser, missing=desktop.missing)
    if args is None:
        return 1
    import wayland_screen_test
    wayland_screen_test.WIDTH, wayland_screen_test.HEIGHT = 1280, 800
    with WaylandHarness(os.path.abspath(args.binary), settings="") as s:
        s.stop_painting.set()  # the colour changes below repaint the screen
        s.painter.join()
        stop = threading.Event()

        def change():
            i = 0
            while not stop.wait(0.25):
                i += 1
                s.desktop.swaymsg("output * bg %s solid_color" % COLOURS[i % len(COLOURS)])
        changer = threading.Thread(target=change, daemon=True)
        changer.start()
        try:
            a, b = s.a, s.b
            call_id = ok_line(a, "call", b.status["id"], "screen")["id"]
            wait_call(b, "incoming call", lambda c: c["id"] == call_id)
            t0 = time.monotonic()
            ok(b, "answer")
            wait_call(a, "a picture", lambda c: c["received"][2] > 0, timeout=15.0)
            first = time.monotonic() - t0
            log = b.debug_log()
            m = re.search(r"portal cast open in (\d+) ms", log)
            size = re.search(r"SCREEN source=(\d+x\d+) encode=(\d+x\d+) fps=(\d+)", log)
            time.sleep(2.0)  # past the encoder's start
            pid = b.proc.pid
            c0, w0 = deru_netns.cpu_seconds(pid), time.monotonic()
            time.sleep(args.seconds)
            c1, w1 = deru_netns.cpu_seconds(pid), time.monotonic()
            c = ok_line(a, "call-status")
            ok(a, "hangup")
        finally:
            stop.set()
            changer.join()
    print("portal set-up (CreateSession to the stream's format): %s ms" %
          (m.group(1) if m else "?"))
    print("answer -> first picture decoded at the viewer: %.0f ms" % (first * 1000))
    print("sharer CPU (source %s, encoded %s at %s pictures/s, changing content) over %.0f s: "
          "%.1f %% of a core" % (size.group(1), size.group(2), size.group(3), w1 - w0,
                                 100.0 * (c1 - c0) / (w1 - w0)))
    print("pictures decoded in the viewer's last 5 s: %s" % c.get("pictures5s"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
