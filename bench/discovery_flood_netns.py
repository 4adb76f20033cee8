#!/usr/bin/env python3
"""A spoofed discovery flood against one client, in network namespaces.

Usage (as root; use a Release build, see README "Benchmarks"):
    bench/discovery_flood_netns.py build/bench/app/orlix-deru [--datagrams 10000] [--rounds 2]
        [--settle 2.0] [--data-folder-parent /dev/shm]

Alpha runs alone in its namespace. From bravo's namespace a sender fires DATAGRAMS discovery
datagrams at alpha's discovery port as fast as one socket sends them, each with a fresh id (a
new contact for alpha every time; once alpha's table is full each one takes the slot of the
contact seen longest ago). Meanwhile, and for SETTLE seconds after the last datagram, the
script asks alpha's window thread for its state (`window` over the command socket) over and
over and records:
  delay    the round trip of each `window` command: the time the window thread took to get to
           it, plus the socket. Figure: the worst (target <= 50 ms).
  pending  the window events alpha's sink holds at that moment (merged keys plus queued
           deliveries, "pending_events"). Figure: the largest (target <= 8).
  memory   alpha's resident set size (VmRSS). Figure: the largest growth over the size measured
           before the first round (target <= 8 MB).
Reference rows measured in the same run: the round trips of `window` sampled the same way for
IDLE seconds without a flood (median and worst: on a machine shared with other work the worst
idle round trip shows how late the scheduler alone makes the window thread), and how fast the
sender sent. Each row also gives the 99th percentile of its round trips.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "netns"))
import deru_netns  # noqa: E402
from deru_netns import Harness, ok_line  # noqa: E402

DISCOVERY_PORT = 45872
DISCOVERY_APP = "ORLIX_VURE"

# Runs in bravo's namespace: sends the datagrams and prints how long that took. Each id is the
# round and the datagram's number in 64 hexadecimal digits, so no two rounds share one.
SENDER = r"""
import json, socket, sys, time
target, count, round_no, app = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
payloads = []
for i in range(count):
    pid = "%032x%032x" % (round_no + 1, i + 1)
    payloads.append(json.dumps({"app": app, "v": 1, "id": pid, "name": "Spoof %d.%d" % (round_no, i),
                                "avatar": "", "cert": ""}, separators=(",", ":")).encode())
sent = 0
t0 = time.perf_counter()
for p in payloads:
    while True:
        try:
            s.sendto(p, (target, PORT))
            sent += 1
            break
        except BlockingIOError:
            continue
        except OSError:
            time.sleep(0.0001)
print(sent, time.perf_counter() - t0)
""".replace("PORT", str(DISCOVERY_PORT))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def window_sample(client):
    """(round trip in seconds, pending_events) of one `window` command."""
    t0 = time.perf_counter()
    answer = ok_line(client, "window")
    return time.perf_counter() - t0, answer.get("pending_events", -1)


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def idle_samples(a, seconds):
    """Round trips of `window` sampled back to back for seconds, without a flood."""
    delays = []
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        delays.append(window_sample(a)[0])
    return delays


def flood_round(h, a, round_no, count, settle, base_rss):
    sender = subprocess.Popen(
        ["ip", "netns", "exec", h.network.ns("b"), sys.executable, "-c", SENDER, a.ip, str(count),
         str(round_no), DISCOVERY_APP],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    delays, pending, rss = [], [], []
    ended = None
    while True:
        d, p = window_sample(a)
        delays.append(d)
        pending.append(p)
        rss.append(rss_kib(a.proc.pid))
        if ended is None and sender.poll() is not None:
            ended = time.perf_counter()
        if ended is not None and time.perf_counter() - ended >= settle:
            break
    out, err = sender.communicate()
    if sender.returncode != 0:
        raise AssertionError("sender failed: %s" % err)
    sent, seconds = out.split()
    contacts = [c for c in deru_netns.ok(a, "contacts") if "id" in c]
    result = {
        "sent": int(sent),
        "send_s": float(seconds),
        "samples": len(delays),
        "worst_ms": max(delays) * 1000,
        "median_ms": statistics.median(delays) * 1000,
        "p99_ms": percentile(delays, 0.99) * 1000,
        "pending_max": max(pending),
        "rss_growth_mb": (max(rss) - base_rss) / 1024,
        "contacts": len(contacts),
    }
    print("round %d: %d datagrams sent in %.2f s (%.0f per second); %d window samples: worst "
          "%.1f ms, 99th percentile %.2f ms, median %.2f ms; pending events at most %d; RSS "
          "growth at most %.2f MB over the start; %d contacts listed" %
          (round_no + 1, result["sent"], result["send_s"], result["sent"] / result["send_s"],
           result["samples"], result["worst_ms"], result["p99_ms"], result["median_ms"],
           result["pending_max"], result["rss_growth_mb"], result["contacts"]))
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--datagrams", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--settle", type=float, default=2.0,
                        help="seconds of sampling after the last datagram")
    parser.add_argument("--idle", type=float, default=3.0,
                        help="seconds of sampling without a flood, for the reference row")
    args = deru_netns.bench_arguments(parser, data_folder=True)
    if args is None:
        return 1
    with Harness(args.binary, hosts=("a", "b"), parent=args.data_folder_parent) as h:
        a = h.clients["a"]
        a.start()
        time.sleep(1.0)  # past the start-up work
        idle = idle_samples(a, args.idle)
        base_rss = rss_kib(a.proc.pid)
        print("idle: %d window samples: worst %.1f ms, 99th percentile %.2f ms, median %.2f ms; "
              "RSS %.1f MB" % (len(idle), max(idle) * 1000, percentile(idle, 0.99) * 1000,
                               statistics.median(idle) * 1000, base_rss / 1024))
        results = [flood_round(h, a, r, args.datagrams, args.settle, base_rss)
                   for r in range(args.rounds)]
        if a.proc.poll() is not None:
            raise AssertionError("alpha exited during the flood")
    worst = max(r["worst_ms"] for r in results)
    pending = max(r["pending_max"] for r in results)
    growth = max(r["rss_growth_mb"] for r in results)
    print("figure: window-thread worst delay %.1f ms (target <= 50), pending window events at "
          "most %d (target <= 8), memory growth %.2f MB (target <= 8); reference: worst idle "
          "round trip %.1f ms" % (worst, pending, growth, max(idle) * 1000))
    return 0


if __name__ == "__main__":
    sys.exit(main())
