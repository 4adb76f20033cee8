#!/usr/bin/env python3
"""The connection doctor names each cause of a missing or unreachable contact in --doctor.

Usage: doctor_test.py ORLIX_DERU_BINARY
Exits 77 (reported as skipped) when not root, when ip netns is unavailable or nft is missing.

One run, causes side by side where they do not disturb each other:
  bravo    a firewall drops incoming UDP 45872: alpha reaches it, it hears nothing
  charlie  a firewall drops incoming TCP 45871: alpha hears it but cannot connect (later the
           firewall rejects instead: the connection is refused)
  delta    on the routed subnet, alone until alpha adds it by address
  echo     a program holds UDP 45872 before the client starts (and after it has ended)
then broadcast is dropped on the bridge: alpha hears the others by unicast only, and a client
that starts then hears nothing at all (or, with the subnet sweep, by unicast only).
"""

import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import deru_netns  # noqa: E402
from deru_netns import Harness, die_with_parent, stop_process, wait_for  # noqa: E402

QUIET_S = 30  # an interface quiet this long, or heard by unicast only this long, is diagnosed
SEEN_WITHIN = 10.0


def nft(network, host, rules):
    """Loads an nftables rule set into the namespace of host ("br": the bridge)."""
    r = subprocess.run(["ip", "netns", "exec", network.ns(host), "nft", "-f", "-"], input=rules,
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("nft in %s: %s" % (host, r.stderr.strip()))


def drop_input(network, host, proto, port, verdict="drop"):
    """A firewall of host that drops (or rejects) what comes in for port; replaces the last."""
    subprocess.run(["ip", "netns", "exec", network.ns(host), "nft", "delete", "table", "inet",
                    "deru_doctor"], capture_output=True)
    nft(network, host, """
table inet deru_doctor {
  chain input {
    type filter hook input priority 0; policy accept;
    %s dport %d %s
  }
}
""" % (proto, port, verdict))


def drop_bridge_broadcast(network):
    # Only discovery's broadcasts: ARP must still find the neighbours for unicast.
    nft(network, "br", """
table bridge deru_doctor {
  chain forward {
    type filter hook forward priority 0; policy accept;
    meta pkttype broadcast udp dport 45872 drop
  }
}
""")


def doctor(client):
    """The --doctor lines of client, through the program's own command line."""
    rc, out = client.command("--doctor")
    assert rc == 0, out
    return out


def diagnoses(lines):
    return [x for x in lines if x["kind"] == "diagnosis"]


def diagnosis(lines, code, about):
    """The one diagnosis of code about about; fails with all lines shown when there is none."""
    found = [d for d in diagnoses(lines) if d["code"] == code and d["about"] == about]
    assert len(found) == 1, "no %s about %s in:\n%s" % (code, about, "\n".join(map(str, lines)))
    return found[0]["text"]


def hold_udp_port(network, host):
    """A program of its own (python3) that binds UDP 45872 in host's namespace."""
    proc = subprocess.Popen(
        ["ip", "netns", "exec", network.ns(host), sys.executable, "-c",
         "import socket, time\n"
         "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
         "s.bind(('0.0.0.0', 45872))\n"
         "print('bound', flush=True)\n"
         "time.sleep(600)\n"],
        stdout=subprocess.PIPE, text=True, preexec_fn=die_with_parent)
    assert proc.stdout.readline().strip() == "bound"
    return proc


def start_without_network(client):
    """Starts a client whose networking cannot start; waits until it answers."""
    client.start_process()
    wait_for("%s answers" % client.host, lambda: client.command("--status")[0] == 0, 30)
    client.status = client.ok("--status")[0]
    assert client.status["networking"] is False, client.status


def check_first_minute(h, started):
    a, b, c, d, e = (h.clients[x] for x in "abcde")
    for peer in (b, c):
        wait_for("%s online at alpha" % peer.host,
                 lambda peer=peer: a.contacts().get(peer.status["id"], {}).get("online"),
                 SEEN_WITHIN)
    # Alone on its subnet, delta hears nothing.
    wait_for("%d s since the start" % QUIET_S, lambda: time.monotonic() - started > QUIET_S + 1,
             QUIET_S + 5, interval=0.5)
    text = diagnosis(doctor(d), "quiet_interface", "eth0")
    assert text.startswith("Nothing heard on eth0 for ") and text.endswith(
        ": the router may drop broadcast or isolate clients — ask the other person for their "
        "address and use Add by IPv4"), text
    print("quiet: delta alone on its subnet: %s" % text)

    # Bravo takes alpha's text but hears no datagram: its own firewall drops UDP.
    rc, out = a.command("--send", b.status["id"], "can you hear me?")
    assert rc == 0, out
    wait_for("text delivered to bravo",
             lambda: any(m["id"] == out[0]["id"] and m["state"] == "delivered"
                         for m in a.messages(b.status["id"])), 15)
    lines = doctor(b)
    text = diagnosis(lines, "udp_blocked_here", "eth0")
    assert text.startswith("Contacts connect to us but nothing is heard on eth0 for ") and \
        "drops UDP port 45872" in text and "`sudo ufw allow 45872/udp`" in text, text
    assert not [x for x in diagnoses(lines) if x["code"] == "quiet_interface"], lines
    print("udp dropped: %s" % text)

    # Delta, added by address, is reached across the router; charlie is heard but its port is
    # silent.
    a.ok("--add-ip", d.ip)
    wait_for("delta heard at alpha",
             lambda: a.contacts().get(d.status["id"], {}).get("online"), SEEN_WITHIN)
    lines = doctor(a)
    text = diagnosis(lines, "other_subnet", d.status["id"])
    assert text == "delta is on another subnet (10.77.1.0/24): they are reached by unicast only", \
        text
    text = diagnosis(lines, "port_silent", c.status["id"])
    assert text == ("Heard from charlie but their port 45871 does not answer: their firewall "
                    "drops connections to it (on Linux: `sudo ufw allow 45871/tcp`, "
                    "`sudo firewall-cmd --add-port=45871/tcp`)"), text
    rows = {x["id"]: x for x in lines if x["kind"] == "contact"}
    assert rows[c.status["id"]]["connect"] == "timed out", rows
    assert rows[c.status["id"]]["interface"] == "eth0", rows
    assert b.status["id"] not in rows, "a reachable contact was listed: %s" % rows
    eth0 = [x for x in lines if x["kind"] == "interface" and x["name"] == "eth0"]
    assert eth0 and eth0[0]["announced"] and eth0[0]["subnet"] == "10.77.0.0/24", lines
    assert eth0[0]["peers_minute"] >= 2, eth0
    ports = {x["protocol"]: x for x in lines if x["kind"] == "port"}
    assert ports["udp"]["owner"] == "us" and ports["tcp"]["owner"] == "us", ports
    assert len(diagnoses(lines)) == 2, diagnoses(lines)
    print("tcp dropped: %s" % text)

    # Echo's port was taken before it started: with the client and without it.
    text = diagnosis(doctor(e), "port_taken", "udp")
    assert text == ("Our UDP port 45872 is used by another program (python3): close it and start "
                    "ORLIX Deru again"), text
    e.stop()
    lines = doctor(e)
    assert lines[0]["kind"] == "client" and lines[0]["running"] is False, lines
    assert diagnosis(lines, "port_taken", "udp") == text
    print("port taken: %s, also without the client" % text)


def check_broadcast_dropped(h, holder):
    a, c, e = h.clients["a"], h.clients["c"], h.clients["e"]
    drop_bridge_broadcast(h.network)
    # Charlie's firewall now answers with a reset instead of dropping.
    drop_input(h.network, "c", "tcp", 45871, "reject with tcp reset")
    stop_process(holder)
    e.start()
    # Counted from echo's start, after the drop: alpha's last broadcasts are older still.
    dropped = time.monotonic()
    wait_for("%d s since broadcast was dropped" % QUIET_S,
             lambda: time.monotonic() - dropped > QUIET_S + 1, QUIET_S + 5, interval=0.5)
    lines = doctor(a)
    text = diagnosis(lines, "unicast_only", "eth0")
    assert text.startswith("On eth0 others are heard only by unicast for "), text
    print("broadcast dropped, known peers: %s" % text)
    text = diagnosis(lines, "port_refused", c.status["id"])
    assert text.startswith("Heard from charlie but their port 45871 refuses connections: "), text
    print("tcp rejected: %s" % text)
    # A client that arrives now is found by nobody's broadcast: nothing heard, or with the subnet
    # sweep heard by unicast only. Either names the broadcast filtering.
    codes = {x["code"] for x in diagnoses(doctor(e)) if x["about"] == "eth0"}
    assert codes & {"quiet_interface", "unicast_only"}, codes
    print("broadcast dropped, a new client: %s" % sorted(codes))


def run_checks(binary):
    with Harness(binary, hosts=("a", "b", "c", "d", "e")) as h:
        drop_input(h.network, "b", "udp", 45872)
        drop_input(h.network, "c", "tcp", 45871)
        holder = hold_udp_port(h.network, "e")
        try:
            for x in "abcd":
                h.clients[x].start()
            started = time.monotonic()  # every client listens since before this
            start_without_network(h.clients["e"])
            check_first_minute(h, started)
            check_broadcast_dropped(h, holder)
        finally:
            stop_process(holder)
    print("all connection doctor checks passed")
    return 0


def skip():
    return None if shutil.which("nft") else "nft (nftables) is missing"


if __name__ == "__main__":
    sys.exit(deru_netns.script_main(__doc__, run_checks, skip=skip))
