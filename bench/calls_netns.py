#!/usr/bin/env python3
"""Call set-up time between two clients in network namespaces.

Usage (as root; use a Release build of the client for meaningful figures):
    bench/calls_netns.py build/release/app/orlix-deru [--rounds 20] [--kind audio]

Each round: alpha places a call to bravo; as soon as bravo shows it ringing, bravo answers; the
round ends when both sides show the media connection. Figures (median, min, max):
  set-up    from the call command to media connected on both sides (the whole of it)
  ringing   from the call command to the incoming call showing at the callee
  connect   from the answer command to media connected on both sides
After each round alpha hangs up and both sides are waited on to drop the call.

Commands go straight over each client's command socket, polled every 2 ms; the reference row
"command round trip" is the cost of one such poll, measured in the same run.
"""

import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "netns"))
import deru_netns  # noqa: E402
from deru_netns import Harness, ok_line as ok, call_of, command_round_trip  # noqa: E402

POLL = 0.002
LIMIT = 20.0  # seconds any one step may take before the run is given up


def until(what, predicate):
    t0 = time.perf_counter()
    while True:
        value = predicate()
        if value:
            return value
        if time.perf_counter() - t0 > LIMIT:
            raise AssertionError("no %s within %.0f s" % (what, LIMIT))
        time.sleep(POLL)


def one_round(a, b, kind):
    t0 = time.perf_counter()
    call_id = ok(a, "call", b.status["id"], kind)["id"]
    until("incoming call", lambda: (call_of(b) or {}).get("id") == call_id)
    t_ring = time.perf_counter()
    ok(b, "answer")
    media_at = {}
    while len(media_at) < 2:
        for side in (a, b):
            if side.host not in media_at and (call_of(side) or {}).get("media"):
                media_at[side.host] = time.perf_counter()
        if time.perf_counter() - t_ring > LIMIT:
            raise AssertionError("media not connected within %.0f s" % LIMIT)
        if len(media_at) < 2:
            time.sleep(POLL)
    t_media = max(media_at.values())
    ok(a, "hangup")
    for side in (a, b):
        until("end of the call at %s" % side.host, lambda side=side: call_of(side) is None)
    return t_media - t0, t_ring - t0, t_media - t_ring


def row(name, values):
    return "%-8s median %7.1f ms   min %7.1f ms   max %7.1f ms" % (
        name, statistics.median(values) * 1000, min(values) * 1000, max(values) * 1000)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--kind", default="audio", choices=("audio", "video"))
    args = deru_netns.bench_arguments(parser)
    if args is None:
        return 1
    with Harness(args.binary, hosts=("a", "b")) as h:
        a, b = h.clients["a"], h.clients["b"]
        for x in (a, b):
            x.start()
        deru_netns.wait_all_online((a, b), 20, 0.05)
        rt = command_round_trip(a, "call-status")
        one_round(a, b, args.kind)  # warm-up: first use of the codec library, peer lookups
        rounds = [one_round(a, b, args.kind) for _ in range(args.rounds)]

    print("reference: command round trip median %.2f ms" % (rt * 1000))
    print("%s calls, %d rounds:" % (args.kind, len(rounds)))
    print(row("set-up", [r[0] for r in rounds]))
    print(row("ringing", [r[1] for r in rounds]))
    print(row("connect", [r[2] for r in rounds]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
