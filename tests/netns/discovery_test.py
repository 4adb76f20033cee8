#!/usr/bin/env python3
"""Discovery against older clients and across a bridge that drops broadcast.

Usage: discovery_test.py ORLIX_DERU_BINARY
Exits 77 (reported as skipped) when not root or when ip netns is unavailable.

An older client is ours started with DERU_DISCOVERY_UNICAST_ALL=1: it announces by unicast to
every known peer each cycle and never sweeps, as clients did before unicast was kept for peers
whose broadcast is not heard.
  mixed   alpha (older) and bravo on an ordinary bridge see each other online, stay online past
          the 16 s window, and a text goes each way.
  sweep   on a fresh bridge that drops broadcast, alpha (older), bravo and charlie: nobody sees
          anybody for the first 25 s; within 40 s of the last start every one sees every other
          one, found by the sweeps of bravo and charlie (the older alpha does not sweep).
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import deru_netns  # noqa: E402
from deru_netns import Harness, message_state, ok, online_at, wait_for  # noqa: E402

OLDER = {"DERU_DISCOVERY_UNICAST_ALL": "1"}
SEEN_WITHIN = 10.0
DELIVERED_WITHIN = 15.0
QUIET_UNTIL = 25.0  # no sweep before 30 s: until then a bridge without broadcast hides everyone
# A sweep 30 s after start-up, the answer at the peer's next cycle (4 s), and slack for a loaded
# machine: the figure itself (35 s) is measured in bench/discovery_scale_netns.py.
SWEEP_FOUND_WITHIN = 40.0


def send_text(sender, receiver, text):
    message_id = ok(sender, "send", receiver.status["id"], text)[0]["id"]
    wait_for("%s's text delivered to %s" % (sender.host, receiver.host),
             lambda: message_state(sender, receiver.status["id"], message_id) == "delivered",
             DELIVERED_WITHIN)
    got = [m for m in ok(receiver, "messages", sender.status["id"]) if m.get("id") == message_id]
    assert got and got[0]["text"] == text, got


def check_mixed(binary):
    with Harness(binary, hosts=("a", "b")) as h:
        a, b = h.clients["a"], h.clients["b"]
        a.extra_env.update(OLDER)
        a.start()
        b.start()
        deru_netns.wait_all_online([a, b], SEEN_WITHIN)
        # Past the online window: each keeps the other online on what it sends now.
        time.sleep(17.0)
        assert online_at(a, b.status["id"]) and online_at(b, a.status["id"])
        send_text(a, b, "from the older client")
        send_text(b, a, "to the older client")
    print("mixed: an older client and ours see each other and exchange texts")


def check_sweep(binary):
    with Harness(binary, hosts=("a", "b", "c")) as h:
        h.network.drop_broadcast()
        a, b, c = (h.clients[x] for x in "abc")
        a.extra_env.update(OLDER)
        for x in (a, b, c):
            x.start()
        started = time.monotonic()
        clients = [a, b, c]
        while time.monotonic() - started < QUIET_UNTIL:
            for x in clients:
                seen = [y.host for y in clients if y is not x and online_at(x, y.status["id"])]
                assert not seen, "%s sees %s before any sweep: broadcast got through" % (
                    x.host, seen)
            time.sleep(1.0)
        left = SWEEP_FOUND_WITHIN - (time.monotonic() - started)
        deru_netns.wait_all_online(clients, left, interval=0.2)
        found = time.monotonic() - started
        assert "DISCOVERY_SWEEP" in b.debug_log() and "DISCOVERY_SWEEP" in c.debug_log()
        assert "DISCOVERY_SWEEP" not in a.debug_log(), "the older client swept"
    print("sweep: without broadcast all three found each other %.1f s after the last start" %
          found)


def run_checks(binary):
    check_mixed(binary)
    check_sweep(binary)
    print("all discovery checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(deru_netns.script_main(__doc__, run_checks))
