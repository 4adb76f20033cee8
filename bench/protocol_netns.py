#!/usr/bin/env python3
"""Whole-process figures of the peer protocol between clients in network namespaces.

Usage (as root; use a Release build of the client for meaningful figures):
    bench/protocol_netns.py build/release/app/orlix-deru [--texts 200] [--backlog 100]

Figures:
  latency   from the send command to "delivered" at the sender, over N texts to an online peer
            (median and p95; target: median <= 15 ms)
  backlog   M texts queued for an offline peer: from its link coming back to the last one
            delivered (target <= 5 s; includes waiting for the peer's next announcement, 0-4 s)
  discovery from starting a client to it being online at the other two (target <= 4 s plus
            start-up), with start-up (first answer on the command socket) given separately

Commands go straight over each client's command socket (no process start per command), polled
every 2 ms; the reference row "command round trip" is the cost of one such poll, measured in the
same run.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "netns"))
import deru_netns  # noqa: E402
from deru_netns import Harness, wait_for, ok, online_at, command_round_trip  # noqa: E402
from deru_netns import message_state as state  # noqa: E402

POLL = 0.002


def percentile(values, p):
    s = sorted(values)
    k = max(0, min(len(s) - 1, int(round(p / 100.0 * len(s) + 0.5)) - 1))
    return s[k]


def ms(seconds):
    return "%.1f ms" % (seconds * 1000.0)


def sync_reference(parent):
    """Median cost of one durable file replace, as the stores do it, where the data lives."""
    folder = tempfile.mkdtemp(prefix="deru-sync-", dir=parent)
    times = []
    try:
        for _ in range(50):
            t0 = time.perf_counter()
            tmp = os.path.join(folder, "x.tmp")
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            os.write(fd, b"x" * 300)
            os.fsync(fd)
            os.close(fd)
            os.rename(tmp, os.path.join(folder, "x"))
            dfd = os.open(folder, os.O_RDONLY)
            os.fsync(dfd)
            os.close(dfd)
            times.append(time.perf_counter() - t0)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return statistics.median(times)


def bench_latency(a, b, count):
    b_id = b.status["id"]
    times = []
    for i in range(count):
        t0 = time.perf_counter()
        mid = ok(a, "send", b_id, "latency probe %d" % i)[0]["id"]
        # Only the newest item matters: read the conversation until it is delivered.
        while state(a, b_id, mid) != "delivered":
            if time.perf_counter() - t0 > 10:
                raise AssertionError("text %d not delivered within 10 s" % i)
            time.sleep(POLL)
        times.append(time.perf_counter() - t0)
    return times


def bench_backlog(net, a, b, count):
    b_id = b.status["id"]
    net.link("b", False)
    # Wait until alpha counts bravo as offline, so that nothing is tried while it is away.
    wait_for("bravo offline at alpha", lambda: not online_at(a, b_id), 30, 0.2)
    ids = [ok(a, "send", b_id, "backlog %d" % i)[0]["id"] for i in range(count)]
    t0 = time.perf_counter()
    net.link("b", True)
    pending = set(ids)
    while pending:
        states = {m["id"]: m["state"] for m in ok(a, "messages", b_id)}
        pending = {i for i in pending if states.get(i) != "delivered"}
        if time.perf_counter() - t0 > 60:
            raise AssertionError("%d of %d still queued after 60 s" % (len(pending), count))
        time.sleep(POLL)
    elapsed = time.perf_counter() - t0
    received = [m["id"] for m in ok(b, "messages", a.status["id"]) if m["id"] in set(ids)]
    if received != ids:
        raise AssertionError("backlog arrived out of order or incomplete")
    return elapsed


def bench_discovery(h, rounds):
    a, b, c = (h.clients[x] for x in "abc")
    total, startup = [], []
    for _ in range(rounds):
        c.stop()
        # Forget c at a and b so that only a fresh announcement can bring it back.
        for x in (a, b):
            wait_for("charlie offline at %s" % x.host,
                     lambda x=x: not online_at(x, c.status["id"]), 30, 0.2)
        t0 = time.perf_counter()
        c.start_process()
        while True:
            try:
                good, out = c.request("status")
                if good and out[0].get("networking"):
                    break
            except OSError:
                pass
            time.sleep(POLL)
        t_up = time.perf_counter() - t0
        while not (online_at(a, c.status["id"]) and online_at(b, c.status["id"])):
            time.sleep(POLL)
        total.append(time.perf_counter() - t0)
        startup.append(t_up)
    return total, startup


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--texts", type=int, default=200)
    parser.add_argument("--backlog", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=5)
    args = deru_netns.bench_arguments(parser, data_folder=True)
    if args is None:
        return 1
    sync = sync_reference(args.data_folder_parent)
    with Harness(args.binary, parent=args.data_folder_parent) as h:
        a, b, c = (h.clients[x] for x in "abc")
        for x in (a, b, c):
            x.start()
        for x in (a, b, c):
            for y in (a, b, c):
                if x is not y:
                    wait_for("online", lambda x=x, y=y: online_at(x, y.status["id"]), 20, 0.05)

        rt = command_round_trip(a, "status")
        lat = bench_latency(a, b, args.texts)
        backlog = bench_backlog(h.network, a, b, args.backlog)
        disc, startup = bench_discovery(h, args.rounds)

    print("data folders under %s" % (args.data_folder_parent or tempfile.gettempdir()))
    print("reference: command round trip median %s; one synced file replace (write, fsync, "
          "rename, fsync folder) median %s" % (ms(rt), ms(sync)))
    print("latency send -> delivered, %d texts: median %s, p95 %s, max %s (target median <= 15 ms)"
          % (len(lat), ms(statistics.median(lat)), ms(percentile(lat, 95)), ms(max(lat))))
    print("backlog of %d texts: last delivered %.2f s after the link came back (target <= 5 s)"
          % (args.backlog, backlog))
    print("discovery, %d starts: online at both others after median %.2f s (max %.2f s); "
          "start-up alone median %.2f s; so %.2f s after start-up (target <= 4 s plus start-up)"
          % (len(disc), statistics.median(disc), max(disc), statistics.median(startup),
             statistics.median([d - s for d, s in zip(disc, startup)])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
