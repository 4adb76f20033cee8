#!/usr/bin/env python3
"""Clients on separate hosts (network namespaces) find each other and exchange texts.

Usage: peers_test.py ORLIX_DERU_BINARY
Exits 77 (reported as skipped) when not root or when ip netns is unavailable.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import deru_netns  # noqa: E402
from deru_netns import Harness, wait_for  # noqa: E402

CYCLE = 4.0  # seconds between announcements
# Generous deadlines: these tests check behaviour, the figures are measured in bench/.
SEEN_WITHIN = CYCLE + 6.0
DELIVERED_WITHIN = 15.0


def state_of(client, peer_id, message_id):
    for m in client.messages(peer_id):
        if m["id"] == message_id:
            return m
    return None


def wait_delivered(sender, receiver, message_id, text):
    wait_for("message %s delivered" % message_id,
             lambda: (state_of(sender, receiver.status["id"], message_id) or {}).get("state") ==
             "delivered", DELIVERED_WITHIN)
    got = state_of(receiver, sender.status["id"], message_id)
    assert got is not None, "receiver has no message %s" % message_id
    assert got["state"] == "delivered" and got["mine"] is False, got
    assert got["text"] == text, "text differs at the receiver"


def online_at(client, peer):
    c = client.contacts().get(peer.status["id"])
    return c is not None and c["online"]


def check_discovery(a, b, c):
    clients = (a, b, c)
    for x in clients:
        for y in clients:
            if x is not y:
                wait_for("%s online at %s" % (y.host, x.host), lambda: online_at(x, y),
                         SEEN_WITHIN)
    contacts = a.contacts()
    assert contacts[b.status["id"]]["name"] == "bravo", contacts
    assert contacts[b.status["id"]]["ip"] == "10.77.0.12", contacts
    print("discovery: all three online at each other")


def check_text(a, b):
    rc, out = a.command("--send", b.status["id"][:8], "hello bravo")
    assert rc == 0, out
    wait_delivered(a, b, out[0]["id"], "hello bravo")

    # 8000 UTF-16 units: 3999 characters outside the BMP (two units each) and two letters.
    longest = "\U0001F600" * 3999 + "ok"
    rc, out = a.command("--send", b.status["id"], longest)
    assert rc == 0, out
    wait_delivered(a, b, out[0]["id"], longest)
    before = len(a.messages(b.status["id"]))
    rc, out = a.command("--send", b.status["id"], longest + "!")
    assert rc == 1 and out[0].startswith("error: ") and "8000" in out[0], (rc, out)
    assert len(a.messages(b.status["id"])) == before, "an over-long text was stored"
    print("texts: delivered on both sides, 8000 units accepted, 8001 refused")


def check_outbox_across_restart(net, a, b):
    net.link("b", False)
    texts = ["queued one", "queued two", "queued three"]
    ids = []
    for t in texts:
        rc, out = a.command("--send", b.status["id"], t)
        assert rc == 0, out
        ids.append(out[0]["id"])
    for i in ids:
        assert state_of(a, b.status["id"], i)["state"] == "queued"

    # The sender restarts while the peer is away: the queue is on disk.
    a.stop()
    a.start()
    for i in ids:
        assert state_of(a, b.status["id"], i)["state"] == "queued"

    net.link("b", True)
    for i, t in zip(ids, texts):
        wait_delivered(a, b, i, t)
    received = [m for m in b.messages(a.status["id"]) if m["id"] in ids]
    assert [m["id"] for m in received] == ids, "arrival order differs: %s" % received
    assert [m["text"] for m in received] == texts
    print("outbox: three queued texts arrived in order after a sender restart")


def check_blocking(a, b):
    b.ok("--block", a.status["id"])
    wait_for("alpha offline at bravo",
             lambda: not b.contacts()[a.status["id"]]["online"], 2.0)
    rc, out = a.command("--send", b.status["id"], "while blocked")
    assert rc == 0, out
    to_b = out[0]["id"]
    rc, out = b.command("--send", a.status["id"], "to a blocked contact")
    assert rc == 0, out
    to_a = out[0]["id"]
    wait_for("CONTACT_BLOCKED refusal logged at alpha",
             lambda: "CONTACT_BLOCKED" in a.debug_log(), DELIVERED_WITHIN)
    # Two more cycles: still nothing crosses, and alpha never shows as online at bravo.
    deadline = time.monotonic() + 2 * CYCLE
    while time.monotonic() < deadline:
        assert not b.contacts()[a.status["id"]]["online"]
        time.sleep(0.5)
    assert state_of(a, b.status["id"], to_b)["state"] == "queued"
    assert state_of(b, a.status["id"], to_a)["state"] == "queued"
    assert state_of(b, a.status["id"], to_b) is None, "a blocked peer's text was stored"
    assert state_of(a, b.status["id"], to_a) is None, "a text went to a blocked peer"

    b.ok("--unblock", a.status["id"])
    wait_delivered(a, b, to_b, "while blocked")
    wait_delivered(b, a, to_a, "to a blocked contact")
    print("blocking: refused while blocked, delivered after unblocking")


def check_add_ip(a, d):
    # delta sits on another segment: no broadcast of alpha's reaches it or comes back from it.
    assert d.status["id"] not in a.contacts()
    before = len(a.contacts())
    a.ok("--add-ip", a.ip)
    time.sleep(2.0)
    assert len(a.contacts()) == before, "the own address was recorded as a contact"
    a.ok("--add-ip", d.ip)
    wait_for("delta recorded at alpha", lambda: d.status["id"] in a.contacts(), 10.0)
    got = a.contacts()[d.status["id"]]
    assert got["name"] == "delta" and got["ip"] == d.ip, got
    rc, out = a.command("--add-ip", "255.255.255.255")
    assert rc == 1 and out[0].startswith("error: "), (rc, out)
    print("add-ip: a peer's address records it, the own address records nothing")


def check_malformed_commands(a):
    for args in (["--send"], ["--messages"], ["--block", "abc"], ["--send", "0" * 64, "x"],
                 ["--remove", "zzzzzzzzzzzz"]):
        rc, out = a.command(*args)
        assert rc == 1 and out and out[0].startswith("error: "), (args, rc, out)
    a.ok("--status")  # still running


def run_checks(binary):
    with Harness(binary, hosts=("a", "b", "c", "d")) as h:
        a, b, c, d = (h.clients[x] for x in "abcd")
        for x in (a, b, c):
            x.start()
        check_discovery(a, b, c)
        d.start()
        check_text(a, b)
        check_outbox_across_restart(h.network, a, b)
        check_blocking(a, b)
        check_add_ip(a, d)
        check_malformed_commands(a)
    print("all network namespace checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(deru_netns.script_main(__doc__, run_checks))
