#!/usr/bin/env python3
"""One-way call audio latency between two clients in network namespaces.

Usage (as root; use a Release build of the client for meaningful figures):
    bench/av_latency_netns.py build/release/app/orlix-deru [--bursts 15]

Each client has a PulseAudio daemon of its own (a null sink, and a microphone carrying a 440 or
1000 Hz tone), as in tests/netns/av_test.py, whose doc string describes the timing: a burst
starts when the talker's tone is let through and ends at the tone's onset in the listener's
null-sink monitor, placed in time by the monitor's own sample clock (anchored to the
earliest-delivered parec block). Two ways of starting a burst, each in both directions:
  mic       `mute-mic off` over the talker's command socket; the time just before the request.
            Starts at the capture thread: samples already in the capture buffer go out at once.
  source    `pactl set-source-mute deru_mic.monitor 0` on the talker's daemon; the time just
            before pactl starts, so the figure also holds pactl's start and connection (a few ms, not
            subtracted). Includes the capture buffer: this is the source-to-sink figure.
Between bursts the talker is muted the same way until the listener's sink has been silent.
Figures per way and direction: median, min, max.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "netns"))
import av_test  # noqa: E402
import deru_netns  # noqa: E402
from calls_test import AUDIO, connect_call, ok, wait_call  # noqa: E402


def row(name, values):
    return "%-12s median %6.1f ms   min %6.1f ms   max %6.1f ms   (%d bursts)" % (
        name, statistics.median(values) * 1000, min(values) * 1000, max(values) * 1000,
        len(values))


def source_bursts(s, talker, listener, bursts):
    daemon = s.daemons[talker.host]
    monitor = av_test.Monitor(s.daemons[listener.host])
    starts = []
    try:
        for _ in range(bursts):
            daemon.pactl("set-source-mute", "deru_mic.monitor", "1")
            time.sleep(0.7)
            t = time.monotonic()
            daemon.pactl("set-source-mute", "deru_mic.monitor", "0")
            starts.append(t)
            time.sleep(0.5)
    finally:
        samples = monitor.stop()
    monitor.check_continuous()
    return [av_test.burst_latency(monitor, samples, t, listener) for t in starts]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--bursts", type=int, default=15, help="per direction and way")
    args = deru_netns.bench_arguments(parser, missing=av_test.sound_tools_missing)
    if args is None:
        return 1
    figures = {}
    rt = []
    with av_test.SoundHarness(os.path.abspath(args.binary)) as s:
        a, b = s.a, s.b
        connect_call(a, b, "audio")
        for side in (a, b):
            wait_call(side, "sound arriving", lambda c: c["received"][AUDIO] >= 50, 10.0)
        for _ in range(50):
            t0 = time.perf_counter()
            ok(a, "call-status")
            rt.append(time.perf_counter() - t0)
        for talker, listener in ((a, b), (b, a)):
            path = "%s %s->%s" % ("mic", talker.host, listener.host)
            figures[path] = av_test.burst_latencies(talker, listener, s.daemons, args.bursts,
                                                    av_test.unmute_microphone)
        for talker, listener in ((a, b), (b, a)):
            path = "%s %s->%s" % ("source", talker.host, listener.host)
            figures[path] = source_bursts(s, talker, listener, args.bursts)
        ok(a, "hangup")
    t0 = time.perf_counter()
    subprocess.run(["pactl", "--version"], capture_output=True)
    print("reference: command round trip median %.2f ms, pactl --version %.1f ms" %
          (statistics.median(rt) * 1000, (time.perf_counter() - t0) * 1000))
    for way, values in figures.items():
        print(row(way, values))
    return 0


if __name__ == "__main__":
    sys.exit(main())
