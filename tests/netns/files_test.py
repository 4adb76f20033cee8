#!/usr/bin/env python3
"""File offers, downloads and profile photos between clients on separate hosts (namespaces).

Usage: files_test.py ORLIX_DERU_BINARY
Exits 77 (reported as skipped) when not root or when ip netns is unavailable.
"""

import hashlib
import json
import os
import struct
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import deru_netns  # noqa: E402
from deru_netns import Harness, wait_for, run, ok  # noqa: E402

CYCLE = 4.0  # seconds between announcements
SEEN_WITHIN = CYCLE + 6.0
OFFERED_WITHIN = 3 * CYCLE  # staging, then the next outbox pass
BIG = 100 * 1024 * 1024
PROGRESS_POLL = 0.02


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def item(client, peer, message_id):
    for m in ok(client, "messages", peer.status["id"]):
        if m.get("id") == message_id:
            return m
    return None


def state(client, peer, message_id):
    return (item(client, peer, message_id) or {}).get("state")


def received_folder(client):
    return os.path.join(client.data_folder(), "received")


def part_files(client):
    folder = received_folder(client)
    return [n for n in os.listdir(folder) if n.endswith(".part")] if os.path.isdir(folder) else []


def offer(sender, receiver, path):
    """Stages path at sender for receiver and waits until the receiver holds the offer."""
    message_id = ok(sender, "send-file", receiver.status["id"], path)[0]["id"]
    wait_for("offer %s at %s" % (message_id, receiver.host),
             lambda: state(receiver, sender, message_id) == "offered", OFFERED_WITHIN)
    # The sender marks the item once it has read the receiver's reply, a moment later.
    wait_for("offered at %s" % sender.host,
             lambda: state(sender, receiver, message_id) == "offered", OFFERED_WITHIN)
    return message_id


def download(receiver, sender, message_id, timeout):
    """Starts the download and follows its state to the end; returns (final item, percents)."""
    ok(receiver, "download", message_id)
    percents = []
    deadline = time.monotonic() + timeout
    while True:
        s = state(receiver, sender, message_id)
        if s and s.startswith("receiving "):
            percents.append(int(s[len("receiving "):-1]))
        elif s in ("downloaded", "retry download"):
            return item(receiver, sender, message_id), percents
        if time.monotonic() > deadline:
            raise AssertionError("download %s still %r after %d s" % (message_id, s, timeout))
        time.sleep(PROGRESS_POLL)


def tcp_opens(client):
    """TCP connections opened and accepted so far in the client's namespace."""
    r = run("ip", "netns", "exec", client.network.ns(client.host), "cat", "/proc/net/snmp")
    lines = [l.split() for l in r.stdout.splitlines() if l.startswith("Tcp:")]
    names, values = lines[0], lines[1]
    row = dict(zip(names[1:], (int(v) for v in values[1:])))
    return row["ActiveOpens"], row["PassiveOpens"]


def png(width, height, pixel):
    """A small RGB PNG made here, so that photos come from a format the client decodes."""
    raw = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width))
                   for y in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2,
                                                              0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def check_big_download(root, a, b):
    path = os.path.join(root, "big.bin")
    with open(path, "wb") as f:
        for _ in range(BIG // (1 << 20)):
            f.write(os.urandom(1 << 20))
    expected = sha256_file(path)
    message_id = offer(a, b, path)
    offered = item(b, a, message_id)
    assert offered["size"] == BIG and offered["hash"] == expected, offered
    assert offered["filename"] == "big.bin", offered

    t0 = time.monotonic()
    final, percents = download(b, a, message_id, 300)
    elapsed = time.monotonic() - t0
    assert final["state"] == "downloaded", final
    assert percents == sorted(percents), "progress went down: %s" % percents
    assert os.path.dirname(final["path"]) == received_folder(b), final["path"]
    assert os.path.basename(final["path"]) == message_id + "_big.bin", final["path"]
    assert os.path.getsize(final["path"]) == BIG
    assert sha256_file(final["path"]) == expected, "downloaded bytes differ"
    assert not part_files(b), part_files(b)
    wait_for("transferred at the sender",
             lambda: state(a, b, message_id) == "transferred", 10)
    wait_for("the download's log line", lambda: "FILE_RX ok=1 bytes=%d" % BIG in b.debug_log(), 10)
    print("100 MB: downloaded byte-identical in %.1f s (%d progress states seen, never down), "
          "transferred at the sender" % (elapsed, len(percents)))


def check_empty_file(root, a, b):
    path = os.path.join(root, "empty.txt")
    open(path, "wb").close()
    message_id = offer(a, b, path)
    final, _ = download(b, a, message_id, 30)
    assert final["state"] == "downloaded", final
    assert os.path.getsize(final["path"]) == 0
    assert not part_files(b)
    wait_for("empty file transferred", lambda: state(a, b, message_id) == "transferred", 10)
    print("empty file: downloaded and transferred")


def check_changed_staged_copy(root, a, b):
    path = os.path.join(root, "changing.bin")
    with open(path, "wb") as f:
        f.write(os.urandom(1 << 20))
    message_id = offer(a, b, path)
    staged = item(a, b, message_id)["path"]
    with open(staged, "ab") as f:
        f.write(b"!")
    final, _ = download(b, a, message_id, 60)
    assert final["state"] == "retry download", final
    assert not part_files(b), part_files(b)
    assert not any(n.startswith(message_id) for n in os.listdir(received_folder(b)))
    assert state(a, b, message_id) == "offered"
    # The download's log line follows the state the command shows.
    wait_for("the failed download's log line",
             lambda: "FILE_RX ok=0 bytes=%d" % (1 << 20) in b.debug_log(), 10)
    print("changed staged copy: the sender closed, the receiver asks for a retry, no .part left")


def check_foreign_item_refused(root, h, a, b, c):
    """charlie asks alpha for an item alpha offered to bravo: refused, nothing changes."""
    path = os.path.join(root, "for-bravo.bin")
    with open(path, "wb") as f:
        f.write(b"for bravo only")
    message_id = offer(a, b, path)
    offered = item(b, a, message_id)
    # charlie's store gets the same item as if alpha had offered it there too.
    c.stop()
    record = {"id": message_id, "peer": a.status["id"], "kind": "file", "text": "for-bravo.bin",
              "mine": False, "state": "offered", "path": "", "filename": "for-bravo.bin",
              "size": offered["size"], "hash": offered["hash"], "created": "1"}
    name = "%s_%s.json" % (a.status["id"], message_id)
    with open(os.path.join(c.data_folder(), "messages", name), "w") as f:
        f.write(json.dumps(record, separators=(",", ":")))
    c.start()
    wait_for("alpha online at charlie",
             lambda: c.contacts().get(a.status["id"], {}).get("online"), SEEN_WITHIN)
    final, _ = download(c, a, message_id, 30)
    assert final["state"] == "retry download", final
    assert "REFUSED File not authorized" in c.debug_log()
    assert not part_files(c)
    assert state(a, b, message_id) == "offered", "a refused download changed the item"
    print("another peer's item: refused with \"File not authorized\"")


def avatar_at(client, peer):
    return client.contacts().get(peer.status["id"], {}).get("avatar")


def check_photos(root, h, a, b, c):
    pictures = {
        a: png(320, 240, lambda x, y: (x % 256, y % 256, 90)),
        b: png(200, 200, lambda x, y: (40, (x * y) % 256, 200)),
    }
    hashes = {}
    started = time.monotonic()
    for client, data in pictures.items():
        path = os.path.join(root, "photo-%s.png" % client.host)
        with open(path, "wb") as f:
            f.write(data)
        hashes[client] = ok(client, "set-photo", path)[0]["avatar"]
    set_at = time.monotonic()
    for owner in (a, b):
        wait_for("%s's photo at charlie" % owner.host,
                 lambda owner=owner: avatar_at(c, owner) == hashes[owner], 2 * CYCLE + 2)
    arrived = time.monotonic() - set_at
    assert arrived <= 2 * CYCLE, "photos took %.1f s, more than two cycles" % arrived
    for owner in (a, b):
        mine = os.path.join(owner.data_folder(), "avatar_%s.jpg" % hashes[owner])
        theirs = os.path.join(c.data_folder(), "avatar_%s.jpg" % hashes[owner])
        assert sha256_file(theirs) == hashes[owner] == sha256_file(mine)
    wait_for("alpha's photo at bravo", lambda: avatar_at(b, a) == hashes[a], 2 * CYCLE + 2)
    wait_for("bravo's photo at alpha", lambda: avatar_at(a, b) == hashes[b], 2 * CYCLE + 2)
    print("photos: both at charlie %.1f s after they were set (setting took %.1f s)"
          % (arrived, set_at - started))

    # Nothing changes now: over more than one fetch interval (15 s) no TCP connection is made
    # anywhere, so no unchanged photo is fetched again.
    before = {x: tcp_opens(x) for x in (a, b, c)}
    time.sleep(4 * CYCLE + 1)
    after = {x: tcp_opens(x) for x in (a, b, c)}
    assert before == after, "connections while nothing changed: %s -> %s" % (before, after)

    # After a restart charlie holds the pictures already and still fetches nothing.
    c.stop()
    c.start()
    for owner in (a, b):
        wait_for("%s online at charlie again" % owner.host,
                 lambda owner=owner: c.contacts()[owner.status["id"]]["online"], SEEN_WITHIN)
    opened = tcp_opens(c)
    time.sleep(2 * CYCLE)
    assert tcp_opens(c)[0] == opened[0], "charlie fetched a photo it holds"
    print("photos: no fetch of an unchanged photo, also after a restart")

    ok(a, "remove-photo")
    wait_for("alpha's photo gone at charlie", lambda: avatar_at(c, a) == "", 2 * CYCLE + 2)
    print("photos: a removed photo is removed at the others")


def run_checks(binary):
    with Harness(binary, hosts=("a", "b", "c")) as h:
        a, b, c = (h.clients[x] for x in "abc")
        for x in (a, b, c):
            x.start()
        deru_netns.wait_all_online((a, b, c), SEEN_WITHIN)
        check_photos(h.root, h, a, b, c)
        check_big_download(h.root, a, b)
        check_empty_file(h.root, a, b)
        check_changed_staged_copy(h.root, a, b)
        check_foreign_item_refused(h.root, h, a, b, c)
    print("all file and photo checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(deru_netns.script_main(__doc__, run_checks))
