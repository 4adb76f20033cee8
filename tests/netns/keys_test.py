#!/usr/bin/env python3
"""Contact keys across clients on separate hosts (network namespaces): both sides print the
same verification code, marking a key verified is kept across a restart, and a third client
announcing a known contact's name with its own key is flagged until it is verified.

Usage: keys_test.py ORLIX_DERU_BINARY
Exits 77 (reported as skipped) when not root or when ip netns is unavailable.
"""

import hashlib
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import deru_netns  # noqa: E402
from deru_netns import Harness, wait_all_online, wait_for  # noqa: E402

SEEN_WITHIN = 10.0


def expected_code(id_a, id_b):
    first, second = sorted((id_a, id_b))
    value = int.from_bytes(hashlib.sha256((first + second).encode()).digest()[:8], "big")
    digits = "%012d" % (value % 10**12)
    return "%s %s %s" % (digits[0:4], digits[4:8], digits[8:12])


def check_codes(a, b):
    at_a = a.ok("--verify", b.status["id"][:8])[0]
    at_b = b.ok("--verify", a.status["id"])[0]
    assert at_a["code"] == at_b["code"], (at_a, at_b)
    assert re.fullmatch(r"\d{4} \d{4} \d{4}", at_a["code"]), at_a
    assert at_a["code"] == expected_code(a.status["id"], b.status["id"]), at_a
    assert at_a["id"] == b.status["id"] and at_a["verified"] is False, at_a
    print("verify: both sides print %s" % at_a["code"])


def check_marking(a, b):
    bravo = b.status["id"]
    assert a.contacts()[bravo]["verified"] is False
    a.ok("--mark-verified", bravo, "on")
    got = a.contacts()[bravo]
    assert got["verified"] is True and "same_name_as" not in got, got
    assert a.ok("--verify", bravo)[0]["verified"] is True
    # Only the side that marked it knows.
    assert b.contacts()[a.status["id"]]["verified"] is False
    a.stop()
    a.start()
    assert a.contacts()[bravo]["verified"] is True, "the mark did not survive a restart"
    assert os.path.exists(os.path.join(a.data_folder(), "contact_keys.jsonl"))
    rc, out = a.command("--mark-verified", bravo, "maybe")
    assert rc == 1 and out[0].startswith("error: "), (rc, out)
    print("mark-verified: shown by --contacts and --verify, kept across a restart")


def check_same_name(a, b, c):
    bravo, impostor = b.status["id"], c.status["id"]
    wait_for("charlie at alpha", lambda: impostor in a.contacts(), SEEN_WITHIN)
    got = a.contacts()[impostor]
    assert got["name"] == "BRAVO", got
    assert got["same_name_as"] == bravo and got["verified"] is False, got
    assert "same_name_as" not in a.contacts()[bravo]
    # At bravo the name is its own, not a contact's: nothing to flag.
    wait_for("charlie at bravo", lambda: impostor in b.contacts(), SEEN_WITHIN)
    assert "same_name_as" not in b.contacts()[impostor]

    a.ok("--mark-verified", impostor[:8], "on")
    got = a.contacts()[impostor]
    assert got["verified"] is True and "same_name_as" not in got, got
    a.ok("--mark-verified", impostor, "off")
    assert a.contacts()[impostor]["same_name_as"] == bravo
    a.stop()
    a.start()
    assert a.contacts()[impostor]["same_name_as"] == bravo, "the flag did not survive a restart"
    print("same name: the new key is flagged at alpha until verified, and again after removal")


def run_checks(binary):
    with Harness(binary, hosts=("a", "b", "c")) as h:
        a, b, c = (h.clients[x] for x in "abc")
        # charlie announces bravo's name in capitals.
        with open(os.path.join(c.data_folder(), "settings.ini"), "w") as f:
            f.write("[settings]\nname=BRAVO\n")
        a.start()
        b.start()
        wait_all_online((a, b), SEEN_WITHIN)
        check_codes(a, b)
        check_marking(a, b)
        c.start()
        check_same_name(a, b, c)
    print("all contact key checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(deru_netns.script_main(__doc__, run_checks))
