#!/usr/bin/env python3
"""Control latency of screen sharing between two clients in network namespaces.

Usage (as root; use a Release build of the client for meaningful figures):
    bench/screen_netns.py build/release/app/orlix-deru build/tests/x_target [--rounds 50]

The set-up of tests/netns/screen_test.py with bravo's screen settings at their defaults (the
screen's own size, 4 pictures per second): alpha places a "screen" call to bravo, bravo answers
and shares its Xvfb screen, on which x_target logs the input it receives with the machine's
monotonic clock. Each round: `control down` goes over alpha's command socket, and the latency
runs from just before the request is written to the time x_target logged the button press;
then `control up` and its release end the round. Figures: median, min and max of the rounds,
and, as the reference, the median round trip of one command on alpha's socket.
"""

import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "netns"))
import deru_netns  # noqa: E402
from calls_test import connect_call, wait_call  # noqa: E402
from deru_netns import ok  # noqa: E402
from screen_test import ScreenHarness  # noqa: E402

POLL = 0.001
LIMIT = 10.0


def event_time(path, start, prefix):
    """(line count, monotonic time) of the first line from line start on whose event starts with
    prefix, or None."""
    with open(path) as f:
        lines = f.read().splitlines()
    for i in range(start, len(lines)):
        stamp, _, event = lines[i].partition(" ")
        if event.startswith(prefix):
            return i + 1, float(stamp)
    return None


def wait_event(path, start, prefix):
    t0 = time.monotonic()
    while True:
        found = event_time(path, start, prefix)
        if found:
            return found
        if time.monotonic() - t0 > LIMIT:
            raise AssertionError("no %r in x_target within %.0f s" % (prefix, LIMIT))
        time.sleep(POLL)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("x_target")
    parser.add_argument("--rounds", type=int, default=50)
    args = deru_netns.bench_arguments(parser)
    if args is None:
        return 1
    with ScreenHarness(args.binary, args.x_target, settings="") as s:
        a, target = s.a, s.target
        connect_call(a, s.b, "screen")
        wait_call(a, "pictures", lambda c: c["received"][2] > 0, timeout=10.0)
        trips = []
        for _ in range(50):
            t0 = time.monotonic()
            ok(a, "call-status")
            trips.append(time.monotonic() - t0)
        seen = len(target.lines())  # the timestamped file has the same lines
        latencies = []
        for i in range(args.rounds + 1):
            t0 = time.monotonic()
            ok(a, "control", "down", "0.5", "0.5")
            seen, t_press = wait_event(target.path, seen, "press 1")
            ok(a, "control", "up", "0.5", "0.5")
            seen, _ = wait_event(target.path, seen, "release 1")
            if i:  # the first round warms the paths up
                latencies.append(t_press - t0)
            time.sleep(0.05)
    print("reference: command round trip median %.2f ms" % (statistics.median(trips) * 1000))
    print("control down -> press in x_target, %d rounds: median %.2f ms   min %.2f ms   "
          "max %.2f ms" % (len(latencies), statistics.median(latencies) * 1000,
                           min(latencies) * 1000, max(latencies) * 1000))
    return 0


if __name__ == "__main__":
    sys.exit(main())
