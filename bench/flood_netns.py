#!/usr/bin/env python3
"""Two whole-process figures of a receiving and a sending client, in network namespaces.

Usage (as root; use a Release build, see README "Benchmarks"):
    bench/flood_netns.py build/bench/app/orlix-deru build/bench/bench/text_flood
        [--flood 4000] [--connections 8] [--flood-rounds 2] [--backlog 100] [--drain-rounds 3]
        [--data-folder-parent /dev/shm] [--handshake-ref build/bench/bench/tls_file_ref]

Figures:
  flood  text_flood (a second client with an identity of its own, in bravo's namespace) keeps
         CONNECTIONS mutually authenticated connections open at once to alpha, each carrying one
         "text" request with a new id and reading the reply, until FLOOD texts are acknowledged.
         Figure: acknowledged texts per second over the whole run (target >= 1000 with 8
         connections). Afterwards alpha's conversation with the generator (--messages) must hold
         every acknowledged id exactly once and nothing else. Both processes share the machine's
         cores, so the CPU time of each per text is printed beside the figure.
         With --handshake-ref (bench/tls_file_ref), the receiver's CPU time per acknowledged
         text is also given against the CPU time of the server side of a mutual TLS 1.2
         handshake with OpenSSL alone (target <= 1.3x): every text arrives on a connection of
         its own, so that connection and its handshake are the part of a text's cost no
         receiver can avoid. The reference is served like the flood: a process in alpha's
         namespace serves CONNECTIONS connections at a time from a dialling process in bravo's,
         each carrying one request of a text's size and one short reply, and its whole CPU time
         is divided by the connections, as the receiver's is by the texts. It is measured
         before and after every round, and each round is compared with the mean of its two
         neighbours, since the machine's speed drifts during a run; the figure is the median of
         those ratios. One handshake at a time over loopback (the server thread's CPU from
         accept to close) and over a local socket pair are printed beside it.
  drain  BACKLOG texts queued at alpha for bravo while bravo's link is cut (alpha already
         counts bravo as offline). The clock starts when the link is back AND alpha first lists
         bravo as online again: that is the moment bravo's next announcement reached alpha,
         which starts an outbox pass at once. It stops when alpha shows the last of the texts
         as "delivered". The wait for that announcement (0-4 s after the link comes back) is
         reported separately and is not part of the figure (target <= 0.5 s). Afterwards
         bravo must hold every text, in order.

Commands go straight over each client's command socket, polled every 2 ms, so the start of the
drain is known to within one poll. Reference row: one synced file replace where the data lives
(the stores make one for every stored text and every state change).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "netns"))
sys.path.insert(0, HERE)
import deru_netns  # noqa: E402
from deru_netns import Harness, wait_for, cpu_seconds, online_at  # noqa: E402
from protocol_netns import ok, sync_reference  # noqa: E402

POLL = 0.002
REFERENCE_COUNT = 1200  # connections of one served reference


def bench_flood(binary, generator, parent, count, connections, rounds, between_rounds=None):
    """(acknowledged texts per second, receiver CPU seconds per text) of each round (a fresh
    generator identity per round); between_rounds(harness), when given, runs before each round
    and after the last."""
    rates, cpu_per_text = [], []
    with Harness(binary, hosts=("a", "b"), parent=parent) as h:
        a = h.clients["a"]
        a.start()
        for r in range(rounds):
            if between_rounds:
                between_rounds(h)
            folder = tempfile.mkdtemp(prefix="flood-%d-" % r, dir=h.root)
            ids_file = os.path.join(folder, "ids.txt")
            cpu0 = cpu_seconds(a.proc.pid)
            run = subprocess.run(
                ["ip", "netns", "exec", h.network.ns("b"), os.path.abspath(generator), folder,
                 a.ip, a.status["id"], str(count), str(connections), ids_file],
                capture_output=True, text=True, timeout=600)
            if run.returncode != 0:
                raise AssertionError("text_flood failed (%d): %s %s" %
                                     (run.returncode, run.stdout, run.stderr))
            receiver_cpu = cpu_seconds(a.proc.pid) - cpu0
            result = json.loads(run.stdout.strip().splitlines()[-1])
            with open(ids_file) as f:
                acked = [line.strip() for line in f if line.strip()]
            stored = [m["id"] for m in ok(a, "messages", result["id"])]
            if len(acked) != count or sorted(stored) != sorted(acked):
                raise AssertionError(
                    "round %d: %d acknowledged, %d stored, %d distinct stored" %
                    (r, len(acked), len(stored), len(set(stored))))
            rates.append(result["per_second"])
            cpu_per_text.append(receiver_cpu / count)
            print("flood round %d: %d texts in %.2f s, %.0f per second (%d retries); every id "
                  "stored exactly once; CPU per text: receiver %.2f ms, generator %.2f ms" %
                  (r + 1, count, result["seconds"], result["per_second"], result["retries"],
                   receiver_cpu * 1000 / count, result["cpu_ms"] / count))
        if between_rounds:
            between_rounds(h)
    return rates, cpu_per_text


def handshake_reference(path, count=200):
    """CPU milliseconds of the server side of one mutual TLS 1.2 handshake (OpenSSL alone): on a
    new TCP connection over loopback from accept to close, and over a local socket pair."""
    run = subprocess.run([os.path.abspath(path), "handshakes", str(count)], capture_output=True,
                         text=True, timeout=600)
    if run.returncode != 0:
        raise AssertionError("tls_file_ref handshakes failed: %s" % run.stderr)
    fields = dict(x.split("=", 1) for x in run.stdout.split())
    return float(fields["server_cpu_ms"]), float(fields["socketpair_cpu_ms"]), fields["cipher"]


REFERENCE_PORT = 45990


def served_reference(h, path, connections, count):
    """CPU milliseconds per connection of a process that serves mutual TLS 1.2 handshakes with
    OpenSSL alone under the flood's own conditions: in alpha's namespace, CONNECTIONS at a time
    from a dialling process in bravo's, each connection carrying one request of a text's size
    and one short reply."""
    path = os.path.abspath(path)
    server = subprocess.Popen(["ip", "netns", "exec", h.network.ns("a"), path, "serve-handshakes",
                               str(REFERENCE_PORT), str(connections), str(count)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if server.stdout.readline().strip() != "ready":
            raise AssertionError("tls_file_ref serve-handshakes did not start: %s" %
                                 server.stderr.read())
        dial = subprocess.run(["ip", "netns", "exec", h.network.ns("b"), path, "dial-handshakes",
                               h.clients["a"].ip, str(REFERENCE_PORT), str(connections),
                               str(count)], capture_output=True, text=True, timeout=600)
        out, err = server.communicate(timeout=60)
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
    if dial.returncode != 0 or server.returncode != 0:
        raise AssertionError("served handshakes failed: %s %s" % (dial.stderr, err))
    fields = dict(x.split("=", 1) for x in out.split())
    return float(fields["server_cpu_ms"])


def bench_drain(binary, parent, count, rounds):
    """(figure, wait for the announcement) of each round, in seconds."""
    figures, waits = [], []
    with Harness(binary, hosts=("a", "b"), parent=parent) as h:
        a, b = h.clients["a"], h.clients["b"]
        for x in (a, b):
            x.start()
        b_id = b.status["id"]
        for x, y in ((a, b), (b, a)):
            wait_for("online", lambda x=x, y=y: online_at(x, y.status["id"]), 20, 0.05)
        for r in range(rounds):
            h.network.link("b", False)
            wait_for("bravo offline at alpha", lambda: not online_at(a, b_id), 30, 0.2)
            ids = [ok(a, "send", b_id, "drain %d %d" % (r, i))[0]["id"] for i in range(count)]
            t_link = time.perf_counter()
            h.network.link("b", True)
            while not online_at(a, b_id):
                if time.perf_counter() - t_link > 30:
                    raise AssertionError("bravo not back online at alpha after 30 s")
                time.sleep(POLL)
            t0 = time.perf_counter()
            pending = set(ids)
            while pending:
                states = {m["id"]: m["state"] for m in ok(a, "messages", b_id)}
                pending = {i for i in pending if states.get(i) != "delivered"}
                if time.perf_counter() - t0 > 60:
                    raise AssertionError("%d of %d still queued after 60 s" %
                                         (len(pending), count))
                if pending:
                    time.sleep(POLL)
            t1 = time.perf_counter()
            wanted = set(ids)
            received = [m["id"] for m in ok(b, "messages", a.status["id"]) if m["id"] in wanted]
            if received != ids:
                raise AssertionError("round %d: backlog arrived out of order or incomplete" % r)
            figures.append(t1 - t0)
            waits.append(t0 - t_link)
            print("drain round %d: %d texts delivered %.3f s after bravo was online again "
                  "(its announcement came %.2f s after the link)" % (r + 1, count, t1 - t0,
                                                                     t0 - t_link))
    return figures, waits


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("generator", help="path to bench/text_flood")
    parser.add_argument("--flood", type=int, default=4000)
    parser.add_argument("--connections", type=int, default=8)
    parser.add_argument("--flood-rounds", type=int, default=2)
    parser.add_argument("--backlog", type=int, default=100)
    parser.add_argument("--drain-rounds", type=int, default=3)
    parser.add_argument("--only", choices=("flood", "drain"), default=None)
    parser.add_argument("--handshake-ref", default=None,
                        help="path to bench/tls_file_ref: CPU per text against one handshake")
    args = deru_netns.bench_arguments(parser, data_folder=True)
    if args is None:
        return 1
    if args.flood * args.flood_rounds > 10000:
        print("the receiver keeps at most 10000 items: lower --flood or --flood-rounds")
        return 2
    sync = sync_reference(args.data_folder_parent)
    print("data folders under %s; one synced file replace (write, fsync, rename, fsync folder) "
          "median %.2f ms" % (args.data_folder_parent or tempfile.gettempdir(), sync * 1000))
    if args.only in (None, "flood"):
        served, loopback = [], []

        def references(h):
            served.append(served_reference(h, args.handshake_ref, args.connections,
                                           REFERENCE_COUNT))
            loopback.append(handshake_reference(args.handshake_ref))

        rates, cpu = bench_flood(args.binary, args.generator, args.data_folder_parent,
                                 args.flood, args.connections, args.flood_rounds,
                                 references if args.handshake_ref else None)
        print("flood, %d connections, %d texts per round: median %.0f acknowledged texts per "
              "second (min %.0f, max %.0f)" %
              (args.connections, args.flood, statistics.median(rates), min(rates), max(rates)))
        if args.handshake_ref:
            per_text = [c * 1000 for c in cpu]
            # Each round against the references taken right before and right after it: the
            # machine's speed drifts over a run, and a neighbour tracks it best.
            def ratios(refs):
                return [t / ((refs[i] + refs[i + 1]) / 2) for i, t in enumerate(per_text)]
            served_ratios = ratios(served)
            loopback_ratios = ratios([r[0] for r in loopback])
            print("receiver CPU per acknowledged text median %.3f ms (%s)" %
                  (statistics.median(per_text), " ".join("%.3f" % t for t in per_text)))
            print("server side of mutual TLS 1.2 handshakes with OpenSSL alone (%s), measured "
                  "before and after each round:" % loopback[0][2])
            print("  served like the flood (a process in alpha's namespace serving %d connections "
                  "at a time from bravo's, one request and one reply each, the whole process's "
                  "CPU per connection): median %.3f ms (%s); per round %s: median %.2fx "
                  "(target <= 1.3x)" %
                  (args.connections, statistics.median(served),
                   " ".join("%.3f" % r for r in served),
                   " ".join("%.2fx" % r for r in served_ratios),
                   statistics.median(served_ratios)))
            print("  one at a time over loopback (accept to close, the server thread's CPU): "
                  "median %.3f ms (%s); per round %s: median %.2fx; over a socket pair median "
                  "%.3f ms" %
                  (statistics.median(r[0] for r in loopback),
                   " ".join("%.3f" % r[0] for r in loopback),
                   " ".join("%.2fx" % r for r in loopback_ratios),
                   statistics.median(loopback_ratios),
                   statistics.median(r[1] for r in loopback)))
    if args.only in (None, "drain"):
        figures, waits = bench_drain(args.binary, args.data_folder_parent, args.backlog,
                                     args.drain_rounds)
        print("drain of %d texts: last delivered median %.3f s (max %.3f s) after alpha saw "
              "bravo online again (target <= 0.5 s); the announcement itself came median %.2f s "
              "after the link" % (args.backlog, statistics.median(figures), max(figures),
                                  statistics.median(waits)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
