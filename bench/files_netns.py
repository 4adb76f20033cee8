#!/usr/bin/env python3
"""Download figure: a 100 MB file between two clients in network namespaces, against OpenSSL alone.

Usage (as root; use a Release build for meaningful figures):
    bench/files_netns.py build/release/app/orlix-deru build/release/bench/tls_file_ref [--rounds 5]

Ours: alpha offers a 100 MB random file to bravo; the clock runs from the download command to
"downloaded" at bravo (command socket polled every 2 ms). CPU is the growth of both client
processes' user + system time from the command until alpha has marked the item "transferred".

Reference, in the same run and between the same namespaces: tls_file_ref (OpenSSL only) sends the
same file over TLS 1.2 with mutual RSA-2048 certificates; its client receives it into a file in
bravo's "received" folder and hashes the file (the irreducible work of a download). Its wall
time runs from connect to the finished hash, its CPU is both processes' from the connection on.

Target: ours at most 1.5x the reference (wall and CPU). Rounds alternate ours and the reference;
medians are reported.
"""

import argparse
import hashlib
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "netns"))
import deru_netns  # noqa: E402
from deru_netns import Harness, wait_for, ok, cpu_seconds, message_state  # noqa: E402

BIG = 100 * 1024 * 1024
POLL = 0.002
REF_PORT = 45999


def round_ours(a, b, path):
    message_id = ok(a, "send-file", b.status["id"], path)[0]["id"]
    wait_for("offer at bravo",
             lambda: message_state(b, a.status["id"], message_id) == "offered", 20, 0.05)
    cpu0 = cpu_seconds(a.proc.pid) + cpu_seconds(b.proc.pid)
    t0 = time.perf_counter()
    ok(b, "download", message_id)
    while True:
        s = message_state(b, a.status["id"], message_id)
        if s == "downloaded":
            break
        if s == "retry download" or time.perf_counter() - t0 > 120:
            raise AssertionError("download ended in %r" % s)
        time.sleep(POLL)
    wall = time.perf_counter() - t0
    wait_for("transferred",
             lambda: message_state(a, b.status["id"], message_id) == "transferred", 10, POLL)
    cpu = cpu_seconds(a.proc.pid) + cpu_seconds(b.proc.pid) - cpu0
    for m in ok(b, "messages", a.status["id"]):
        if m.get("id") == message_id:
            os.unlink(m["path"])
    return wall, cpu


def round_reference(h, a, b, ref, path, expected):
    out = os.path.join(b.data_folder(), "received", "reference.bin")
    server = subprocess.Popen(["ip", "netns", "exec", h.network.ns("a"), ref, "serve",
                               str(REF_PORT), path], stdout=subprocess.PIPE, text=True)
    try:
        if server.stdout.readline().strip() != "ready":
            raise AssertionError("reference server did not start")
        r = subprocess.run(["ip", "netns", "exec", h.network.ns("b"), ref, "fetch", a.ip,
                            str(REF_PORT), out, str(BIG)], capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise AssertionError("reference client failed: " + r.stderr)
        fields = dict(x.split("=") for x in r.stdout.split())
        server_out = server.communicate(timeout=30)[0]
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
    if fields["sha256"] != expected or int(fields["bytes"]) != BIG:
        raise AssertionError("reference received other bytes")
    server_cpu = float(server_out.split("=")[1]) / 1000.0
    os.unlink(out)
    return float(fields["wall_ms"]) / 1000.0, float(fields["cpu_ms"]) / 1000.0 + server_cpu


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("reference")
    parser.add_argument("--rounds", type=int, default=5)
    args = deru_netns.bench_arguments(parser)
    if args is None:
        return 1
    ref = os.path.abspath(args.reference)
    with Harness(args.binary, hosts=("a", "b")) as h:
        a, b = h.clients["a"], h.clients["b"]
        a.start()
        b.start()
        wait_for("bravo online at alpha",
                 lambda: a.contacts().get(b.status["id"], {}).get("online"), 20, 0.05)
        path = os.path.join(h.root, "big.bin")
        digest = hashlib.sha256()
        with open(path, "wb") as f:
            for _ in range(BIG // (1 << 20)):
                block = os.urandom(1 << 20)
                digest.update(block)
                f.write(block)
        expected = digest.hexdigest()
        ours, refs = [], []
        for _ in range(args.rounds):
            refs.append(round_reference(h, a, b, ref, path, expected))
            ours.append(round_ours(a, b, path))

    def med(rows, i):
        return statistics.median(r[i] for r in rows)

    print("100 MB download, %d rounds, medians:" % args.rounds)
    print("  ours:      wall %.3f s, CPU of both clients %.3f s  (rounds: %s)"
          % (med(ours, 0), med(ours, 1), ", ".join("%.3f/%.3f" % r for r in ours)))
    print("  reference: wall %.3f s, CPU of both ends %.3f s  (rounds: %s)"
          % (med(refs, 0), med(refs, 1), ", ".join("%.3f/%.3f" % r for r in refs)))
    print("  ratio: wall %.2f, CPU %.2f (target <= 1.5)"
          % (med(ours, 0) / med(refs, 0), med(ours, 1) / med(refs, 1)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
