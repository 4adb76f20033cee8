#!/usr/bin/env python3
"""Control latency of screen sharing from a Wayland desktop, between two clients in network
namespaces.

Usage (as root; use a Release build of the client for meaningful figures):
    bench/wayland_control_netns.py build/bench/app/orlix-deru \
        build/test/platform/wayland_input_log [--rounds 100]

The set-up of tests/netns/wayland_screen_test.py with bravo's screen settings at their defaults
(the screen's own size, 4 pictures per second) on a headless Wayland desktop of 1280 x 800, with
the test window (wayland_input_log --stamp, which stamps each event with the machine's monotonic
clock) floating on it. Alpha places a "screen" call to bravo, bravo answers and shares; its input
goes through sway's virtual pointer and keyboard. Each round: `control down` in the test window's
middle goes over alpha's command socket, and the latency runs from just before the request is
written to the stamp of the window's button press; `control up` and its release end the round.
Then as many rounds of `control key` (the A key, pressed and released by one command) to the
window's key press. Figures per kind: median, 90th percentile, min and max, and the count; as the
reference, the median round trip of one command on alpha's socket, and the machine's load.
"""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "netns"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "wayland"))
import deru_netns  # noqa: E402
import desktop  # noqa: E402
import wayland_screen_test  # noqa: E402
from calls_test import connect_call, wait_call  # noqa: E402
from deru_netns import ok, wait_for  # noqa: E402
from screen_netns import wait_event  # noqa: E402

WIDTH, HEIGHT = 1280, 800
PAUSE = 0.05  # between rounds, so that one round's events never overlap the next one's


def figures(name, seconds):
    ms = sorted(s * 1000 for s in seconds)
    p90 = ms[min(len(ms) - 1, int(0.9 * len(ms)))]
    print("%s, %d rounds: median %.2f ms   90th percentile %.2f ms   min %.2f ms   max %.2f ms" %
          (name, len(ms), statistics.median(ms), p90, ms[0], ms[-1]))


def load():
    return "load average %.2f %.2f %.2f on %d cores" % (os.getloadavg() + (os.cpu_count(),))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("window")
    parser.add_argument("--rounds", type=int, default=100)
    args = deru_netns.bench_arguments(parser, missing=desktop.missing)
    if args is None:
        return 1
    wayland_screen_test.WIDTH, wayland_screen_test.HEIGHT = WIDTH, HEIGHT
    x, y, w, h = wayland_screen_test.WINDOW
    middle = ("%.4f" % ((x + w / 2) / WIDTH), "%.4f" % ((y + h / 2) / HEIGHT))
    print("before: " + load())
    with wayland_screen_test.WaylandHarness(os.path.abspath(args.binary), "",
                                            os.path.abspath(args.window)) as s:
        a, window = s.a, s.window
        connect_call(a, s.b, "screen")
        wait_call(a, "pictures", lambda c: c["received"][2] > 0, timeout=15.0)
        s.painting.clear()  # a workspace switch would take the window's focus for a moment
        wait_for("the keyboard's focus in the test window", lambda: window.find("keyboard"), 5.0)
        trips = []
        for _ in range(50):
            t0 = time.monotonic()
            ok(a, "call-status")
            trips.append(time.monotonic() - t0)
        seen = len(window.lines())  # the stamped file has the same lines
        clicks, keys = [], []
        for i in range(args.rounds + 1):
            t0 = time.monotonic()
            ok(a, "control", "down", *middle)
            seen, t_press = wait_event(window.path, seen, "button 272 1")
            ok(a, "control", "up", *middle)
            seen, _ = wait_event(window.path, seen, "button 272 0")
            if i:  # the first round warms the paths up
                clicks.append(t_press - t0)
            time.sleep(PAUSE)
        for i in range(args.rounds + 1):
            t0 = time.monotonic()
            ok(a, "control", "key", "0x41")
            seen, t_press = wait_event(window.path, seen, "key a 1")
            seen, _ = wait_event(window.path, seen, "key a 0")
            if i:
                keys.append(t_press - t0)
            time.sleep(PAUSE)
        during = load()
        ok(a, "hangup")
    print("during: " + during)
    print("reference: command round trip median %.2f ms" % (statistics.median(trips) * 1000))
    figures("control down -> button press in the Wayland test window", clicks)
    figures("control key -> key press in the Wayland test window", keys)
    return 0


if __name__ == "__main__":
    sys.exit(main())
