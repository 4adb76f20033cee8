#!/usr/bin/env python3
"""Calls between clients on separate hosts (network namespaces), and a "view" call to a peer of
our own that streams H.264.

Usage: calls_test.py ORLIX_DERU_BINARY VIEW_PEER_BINARY
Exits 77 (reported as skipped) when not root or when ip netns is unavailable.

Audio capture, playback and the camera do not exist yet: an audio or video call carries
keep-alives only, which is what the packet counters of --call-status must show.
"""

import os
import re
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import deru_netns  # noqa: E402
from deru_netns import Harness, wait_for, ok_line as ok, call_of  # noqa: E402

CYCLE = 4.0  # seconds between announcements and periodic passes
SEEN_WITHIN = CYCLE + 6.0
SIGNALLED_WITHIN = 5.0  # a request connection or two on an idle LAN
RING_TIMEOUT = 45.0
# The periodic worker looks once per cycle; a cycle's work and the polling add a little.
RING_ENDS_BY = RING_TIMEOUT + CYCLE + 4.0
VIEW_SECONDS = 14  # long enough for two "VIDEO_RX" report periods
POLL = 0.05
# Packet counter positions in "sent"/"received".
KEEPALIVE, VIDEO_CONFIG, VIDEO_FRAME, AUDIO, OTHER = range(5)


def wait_call(client, what, predicate, timeout=SIGNALLED_WITHIN):
    return wait_for("%s at %s" % (what, client.host),
                    lambda: (lambda c: c if c and predicate(c) else None)(call_of(client)),
                    timeout, POLL)


def wait_no_call(client, timeout=SIGNALLED_WITHIN):
    wait_for("no call at %s" % client.host, lambda: call_of(client) is None, timeout, POLL)


def connect_call(caller, callee, kind):
    """Places a call, checks both sides while it rings, answers it and waits for media on both
    sides. Returns the call id."""
    call_id = ok(caller, "call", callee.status["id"], kind)["id"]
    mine = call_of(caller)
    assert mine and mine["id"] == call_id and mine["outgoing"] and mine["kind"] == kind, mine
    assert mine["peer"] == callee.status["id"] and not mine["media"], mine
    ringing = wait_call(callee, "incoming call", lambda c: c["id"] == call_id)
    assert not ringing["outgoing"] and not ringing["accepted"] and not ringing["media"], ringing
    assert ringing["peer"] == caller.status["id"] and ringing["kind"] == kind, ringing
    assert not ringing["ended"], ringing
    ok(callee, "answer")
    for side in (caller, callee):
        c = wait_call(side, "media connected", lambda c: c["media"])
        assert c["id"] == call_id and c["accepted"] and not c["ended"], c
    return call_id


def check_keepalives_only(caller, callee):
    """Both directions carry keep-alives, and nothing else while there is no device."""
    for side in (caller, callee):
        c = wait_call(side, "keep-alives both ways",
                      lambda c: c["sent"][KEEPALIVE] >= 2 and c["received"][KEEPALIVE] >= 2,
                      timeout=3 * 2.0 + 2.0)
        assert c["sent"][1:] == [0, 0, 0, 0] and c["received"][1:] == [0, 0, 0, 0], c
        assert c["pictures5s"] == 0, c


def check_audio_call(a, b, hang_up_side):
    call_id = connect_call(a, b, "audio")
    check_keepalives_only(a, b)
    ok(hang_up_side, "hangup")
    for side in (a, b):
        wait_no_call(side)
    good, out = hang_up_side.request("hangup")
    assert not good and "no call" in out, out
    print("audio call %s: rang, answered, keep-alives both ways, hung up by the %s" %
          (call_id[:8], "caller" if hang_up_side is a else "callee"))


def check_hangup_while_ringing(a, b):
    """Without a media connection only the "hangup" request tells the callee."""
    call_id = ok(a, "call", b.status["id"], "audio")["id"]
    wait_call(b, "incoming call", lambda c: c["id"] == call_id)
    ok(a, "hangup")
    for side in (a, b):
        wait_no_call(side)
    print("hang-up while ringing: the call ended at the callee too")


def check_busy(a, b, c):
    call_id = connect_call(a, b, "audio")
    refusals = b.debug_log().count("CALL_REFUSED")
    before = call_of(b)["received"][KEEPALIVE]
    ok(c, "call", b.status["id"], "audio")
    # The refusal ends the third client's call at once, far from the ring time-out.
    wait_no_call(c)
    wait_for("Busy logged at bravo", lambda: re.search(
        r"CALL_REFUSED.*Busy", b.debug_log()) and b.debug_log().count("CALL_REFUSED") > refusals,
        SIGNALLED_WITHIN)
    for side in (a, b):
        kept = call_of(side)
        assert kept and kept["id"] == call_id and kept["media"] and not kept["ended"], kept
    wait_call(b, "keep-alives still arriving", lambda x: x["received"][KEEPALIVE] > before,
              timeout=2 * 2.0 + 2.0)
    ok(a, "hangup")
    for side in (a, b):
        wait_no_call(side)
    print("busy: a third client's call was refused, the running call went on")


def check_video_without_camera(a, b):
    connect_call(a, b, "video")
    # No camera: no configuration and no pictures go either way, but the stream stays up.
    check_keepalives_only(a, b)
    ok(b, "hangup")
    for side in (a, b):
        wait_no_call(side)
    print("video call without a camera: connected, keep-alives both ways")


class RingWatch:
    """Places an unanswered call and notes, on a thread of its own, when each side lost it."""

    def __init__(self, caller, callee):
        self.sides = (caller, callee)
        self.ended = {}
        self.error = None
        self.start = time.monotonic()
        self.call_id = ok(caller, "call", callee.status["id"], "audio")["id"]
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _watch(self):
        try:
            seen = set()
            while len(self.ended) < 2 and time.monotonic() - self.start < RING_ENDS_BY + 5:
                for side in self.sides:
                    if side.host in self.ended:
                        continue
                    c = call_of(side)
                    if c is not None:
                        assert c["id"] == self.call_id and not c["media"], c
                        seen.add(side.host)
                    elif side.host in seen:
                        self.ended[side.host] = time.monotonic() - self.start
                time.sleep(0.2)
        except Exception as e:  # reported by finish()
            self.error = e

    def finish(self):
        self.thread.join()
        if self.error:
            raise self.error
        for side in self.sides:
            assert side.host in self.ended, "the unanswered call never ended at %s (%s)" % (
                side.host, self.ended)
            t = self.ended[side.host]
            assert RING_TIMEOUT <= t <= RING_ENDS_BY, "ended at %s after %.1f s" % (side.host, t)
        print("unanswered call: ended after %s" % ", ".join(
            "%.1f s at %s" % (t, h) for h, t in sorted(self.ended.items())))


class ViewPeer:
    """view_peer in a namespace of its own; its output goes to a file in the harness folder."""

    def __init__(self, harness, host, binary, client, seconds):
        self.log_path = os.path.join(harness.root, "view_peer.log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", harness.network.ns(host), binary, "--client", client.ip,
             "--seconds", str(seconds)], stdout=self.log, stderr=subprocess.STDOUT)
        m = wait_for("view_peer ready", lambda: re.search(r"ready ([0-9a-f]{64})", self.output()),
                     30.0)
        self.id = m.group(1)

    def output(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            self.log.close()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def check_view(h, a, view_peer_binary):
    peer = ViewPeer(h, "d", view_peer_binary, a, VIEW_SECONDS)
    try:
        wait_for("view_peer online at alpha",
                 lambda: a.contacts().get(peer.id, {}).get("online"), SEEN_WITHIN)
        call_id = ok(a, "call", peer.id, "view")["id"]
        c = wait_call(a, "media from view_peer", lambda c: c["media"], timeout=10.0)
        assert c["id"] == call_id and c["kind"] == "view" and c["outgoing"], c
        # A report period of 5 s must pass before pictures5s counts anything.
        c = wait_call(a, "decoded pictures", lambda c: c["pictures5s"] > 0, timeout=12.0)
        # About 50 pictures come in 5 s at 10 per second; far fewer means only some decode.
        assert c["pictures5s"] >= 20, c
        assert c["received"][VIDEO_CONFIG] == 1 and c["received"][VIDEO_FRAME] >= c[
            "pictures5s"], c
        assert c["received"][OTHER] == 0 and c["sent"][KEEPALIVE] >= 1, c
        pictures = c["pictures5s"]
        # The peer ends the stream when its time is up; the client's call ends with it.
        rc = peer.wait(timeout=VIEW_SECONDS + 20)
        assert rc == 0, "view_peer exited %d:\n%s" % (rc, peer.output())
        wait_no_call(a, timeout=10.0)
        assert re.search(r"VIDEO_RX.*frames5s=[1-9]", a.debug_log()), a.debug_log()[-2000:]
    except BaseException:
        sys.stderr.write("---- view_peer output\n%s\n" % peer.output())
        peer.kill()
        raise
    print("view call: %d pictures decoded in 5 s from view_peer's H.264 stream" % pictures)


def run_checks(binary, view_peer_binary):
    with Harness(binary, hosts=("a", "b", "c", "d")) as h:
        a, b, c = (h.clients[x] for x in "abc")
        for x in (a, b, c):
            x.start()
        deru_netns.wait_all_online((a, b, c), SEEN_WITHIN)
        for x in (a, b, c):
            assert call_of(x) is None
        check_audio_call(a, b, hang_up_side=a)
        check_audio_call(a, b, hang_up_side=b)
        check_hangup_while_ringing(a, b)
        check_busy(a, b, c)
        check_video_without_camera(a, b)
        # The one long wait: the ring time-out runs between charlie and bravo while alpha
        # watches view_peer (on the routed segment, host d).
        ring = RingWatch(c, b)
        check_view(h, a, view_peer_binary)
        ring.finish()
    print("all call checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(deru_netns.script_main(__doc__, run_checks, binaries=2))
