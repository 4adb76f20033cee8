#!/usr/bin/env python3
"""Window-thread stall on a slow disk: a whole-process figure in network namespaces.

Usage (as root; use a Release build, see README "Benchmarks"):
    bench/slow_disk_netns.py build/bench/app/orlix-deru build/bench/bench/text_flood
        [--before OTHER-orlix-deru] [--seconds 20] [--delay-ms 200] [--rename-ms 300]
        [--block-ms 500] [--probe-ms 20]

alpha runs under strace, which delays every fsync and fdatasync by DELAY ms before the call
(--seccomp-bpf: every other system call runs at full speed), as on a slow disk. In bravo's
namespace one peer (text_flood rename) sends a hello with a new name every RENAME ms, so that
alpha records a changed name and rewrites its peer file for each, and a second peer made one
hello: the user blocks and unblocks it in turn with `orlix-deru --block/--unblock` every BLOCK ms.
Meanwhile the round trip of the window command (`window`, answered on the window thread) is
measured every PROBE ms over alpha's command socket.

Figure: the worst and the median round trip under that load (target: worst <= 50 ms). Reference
row, same run: the median round trip of the idle client before the load starts. With --before,
the same is measured for a second client binary (e.g. the main branch) in the same run.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "netns"))
import deru_netns  # noqa: E402
from deru_netns import Harness, die_with_parent, ok, stop_process, wait_for  # noqa: E402


def start_under_strace(client, delay_ms):
    """Starts the client with every fsync and fdatasync delayed by delay_ms."""
    strace = ["strace", "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null",
              "-e", "trace=fsync,fdatasync",
              "-e", "inject=fsync,fdatasync:delay_enter=%d" % (delay_ms * 1000)]

    def start_process(*args):
        client.log = open(os.path.join(client.home, "client.log"), "ab")
        command = ["ip", "netns", "exec", client.network.ns(client.host)] + strace + \
            [client.binary] + list(args)
        client.proc = subprocess.Popen(command, env=client.env(), stdout=client.log,
                                       stderr=subprocess.STDOUT)

    client.start_process = start_process
    client.start()


def window_round_trips(client, seconds, probe_ms):
    """Round trips of the window command, in seconds, for the given time."""
    times = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t0 = time.perf_counter()
        ok(client, "window")
        times.append(time.perf_counter() - t0)
        time.sleep(probe_ms / 1000)
    return times


def peer(h, generator, a, name, mode_args):
    """Starts text_flood in bravo's namespace with an identity of its own."""
    folder = tempfile.mkdtemp(prefix="peer-%s-" % name, dir=h.root)
    return subprocess.Popen(
        ["ip", "netns", "exec", h.network.ns("b"), generator, folder, a.ip, a.status["id"],
         "rename"] + [str(x) for x in mode_args],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=die_with_parent)


def measure(binary, generator, args):
    """(idle round trips, loaded round trips, hellos, block toggles) for one client binary."""
    with Harness(binary, hosts=("a", "b")) as h:
        a = h.clients["a"]
        start_under_strace(a, args.delay_ms)
        # The contact the user blocks and unblocks: one hello, then it is known.
        one = peer(h, generator, a, "contact", [0, args.rename_ms])
        out, err = one.communicate(timeout=120)
        if one.returncode != 0:
            raise AssertionError("the contact's hello failed: %s %s" % (out, err))
        contact = json.loads(out.strip().splitlines()[-1])["id"]
        wait_for("the contact at alpha",
                 lambda: any(c.get("id") == contact for c in ok(a, "contacts")), 30)

        idle = window_round_trips(a, 3, args.probe_ms)

        renamer = peer(h, generator, a, "renamer", [args.seconds + 2, args.rename_ms])
        toggles = [0]
        stop = threading.Event()

        def block_loop():
            blocked = False
            while not stop.is_set():
                blocked = not blocked
                rc, _, err = a.command_raw("--block" if blocked else "--unblock", contact)
                if rc != 0:
                    raise AssertionError("--block/--unblock failed: %s" % err)
                toggles[0] += 1
                stop.wait(args.block_ms / 1000)

        blocker = threading.Thread(target=block_loop, daemon=True)
        try:
            time.sleep(1)  # the renamer's first hellos
            blocker.start()
            loaded = window_round_trips(a, args.seconds, args.probe_ms)
        finally:
            stop.set()
            if blocker.is_alive():
                blocker.join(timeout=30)
        out, _ = renamer.communicate(timeout=60)
        stop_process(renamer)
        lines = out.strip().splitlines() if out else []
        hellos = json.loads(lines[-1])["hellos"] if lines else 0
        return idle, loaded, hellos, toggles[0]


def report(label, idle, loaded, hellos, toggles, args):
    loaded_ms = sorted(t * 1000 for t in loaded)
    p99 = loaded_ms[min(len(loaded_ms) - 1, int(len(loaded_ms) * 0.99))]
    print("%s: window round trip idle median %.2f ms; under load (%d hellos with a new name, "
          "%d blocks/unblocks, every fsync %d ms late) median %.2f ms, 99th percentile %.1f ms, "
          "worst %.1f ms over %d probes (target: worst <= 50 ms)" %
          (label, statistics.median(idle) * 1000, hellos, toggles, args.delay_ms,
           statistics.median(loaded_ms), p99, loaded_ms[-1], len(loaded_ms)))


def strace_missing():
    if shutil.which("strace") is None:
        return "strace is missing (scripts/install-deps.sh installs it)"
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("generator", help="path to bench/text_flood")
    parser.add_argument("--before", default=None, help="a second client binary to compare")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--delay-ms", type=int, default=200)
    parser.add_argument("--rename-ms", type=int, default=300)
    parser.add_argument("--block-ms", type=int, default=500)
    parser.add_argument("--probe-ms", type=int, default=20)
    args = deru_netns.bench_arguments(parser, missing=strace_missing)
    if args is None:
        return 1
    generator = os.path.abspath(args.generator)
    runs = [("this build", os.path.abspath(args.binary))]
    if args.before:
        runs.insert(0, ("before", os.path.abspath(args.before)))
    for label, binary in runs:
        report(label, *measure(binary, generator, args), args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
