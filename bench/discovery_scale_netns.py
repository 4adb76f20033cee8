#!/usr/bin/env python3
"""Discovery at scale: real clients in network namespaces on one bridge.

Usage (as root; use a Release build, see README "Benchmarks"):
    bench/discovery_scale_netns.py build/bench/app/orlix-deru [--sizes 10,20,40] [--window 20]
        [--trials 5] [--sweep-trials 2] [--generated 200] [--cpu-window 40]
        [--parts traffic,seen,cpu] [--data-folder-parent /dev/shm]

Figures:
  traffic  For each size n, n clients of ours on the bridge, all online at each other; then for
           WINDOW seconds every discovery datagram (UDP to port 45872) that enters the bridge
           from a client port is counted, with its Ethernet frame bytes (raw packet socket in
           the switch namespace). The same n clients again with DERU_DISCOVERY_UNICAST_ALL=1,
           the older rule (unicast to every known peer each cycle), in the same run. Target for
           ours: at most 1.5 x (n + 1) x interfaces / 4 s datagrams per second (each client has
           one interface here), and the bytes per second projected linearly to 200 clients at
           most 1 Mbit/s. The older rule is projected with its n(n+2)/4 datagrams per second
           (broadcast, directed broadcast, gateway and n - 1 peers per client and cycle).
  seen     Time to see a new peer: alpha runs; bravo starts TRIALS times; from bravo's process
           start until each lists the other as online (target <= 4.5 s). Then on a bridge that
           drops broadcast (no port floods broadcast; neighbours are permanent entries), the
           same SWEEP_TRIALS times: only a subnet sweep of the /24 finds the peer (target
           <= 35 s).
  cpu      One client (alpha) receives the announcements of GENERATED peers: a generator in
           bravo's namespace sends GENERATED distinct, valid announcements (a real RSA-2048
           certificate each, made with the openssl command), each from an address of its own
           to the directed broadcast address, each every 4 s, evenly spread. Alpha's CPU time
           (user + system, all threads) over CPU_WINDOW seconds, after the first cycle, in
           percent of one core (target <= 1 %); beside it alpha's CPU with no generator and in
           the first cycle, when every announcement is new.
The machine's load average is printed before and after each part.
"""

import argparse
import base64
import hashlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "netns"))
import deru_netns  # noqa: E402
from deru_netns import Harness, cpu_seconds, ok, wait_for  # noqa: E402

DISCOVERY_PORT = 45872
CYCLE = 4.0
OLDER = {"DERU_DISCOVERY_UNICAST_ALL": "1"}

# Runs in the switch namespace: counts the discovery datagrams entering the bridge from the
# client ports ("p..."), each once (frames the bridge sends out are skipped), for SECONDS.
COUNTER = r"""
import json, select, socket, struct, sys, time
seconds, port = float(sys.argv[1]), int(sys.argv[2])
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 24)
print("ready", flush=True)
count = size = 0
kinds = {}
end = time.monotonic() + seconds
while True:
    left = end - time.monotonic()
    if left <= 0:
        break
    if not select.select([s], [], [], left)[0]:
        continue
    frame, addr = s.recvfrom(65535)
    if addr[2] == socket.PACKET_OUTGOING or not addr[0].startswith("p"):
        continue
    if len(frame) < 42 or frame[12:14] != b"\x08\x00" or frame[23] != 17:
        continue
    ihl = (frame[14] & 0x0F) * 4
    if struct.unpack("!H", frame[14 + ihl + 2:14 + ihl + 4])[0] != port:
        continue
    count += 1
    size += len(frame)
    dst = frame[30:34]
    kind = ("broadcast" if dst == b"\xff\xff\xff\xff" else
            "directed" if dst[3] == 255 else "gateway" if dst == bytes([10, 77, 0, 1]) else
            "unicast")
    kinds[kind] = kinds.get(kind, 0) + 1
print(json.dumps({"datagrams": count, "bytes": size, "kinds": kinds}))
"""

# Runs in bravo's namespace: one socket per source address, each sending its announcement to
# the directed broadcast address every CYCLE seconds, the senders spread evenly over a cycle.
GENERATOR = r"""
import json, socket, sys, time
target, cycle, announcements = sys.argv[1], float(sys.argv[2]), json.load(open(sys.argv[3]))
senders = []
for source, payload in announcements:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind((source, 0))
    senders.append((s, payload.encode()))
step = cycle / len(senders)
start = time.monotonic()
k = 0
while True:
    due = start + k * step
    now = time.monotonic()
    if due > now:
        time.sleep(due - now)
    s, payload = senders[k % len(senders)]
    try:
        s.sendto(payload, (target, PORT))
    except OSError:
        pass
    k += 1
""".replace("PORT", str(DISCOVERY_PORT))


def load():
    return "load average %.2f %.2f %.2f" % os.getloadavg()


def add_hosts(count):
    """Bridge hosts h01.. (10.77.0.101 ..) for the traffic figure; their names."""
    names = []
    for i in range(1, count + 1):
        name = "h%02d" % i
        deru_netns.HOSTS[name] = ("10.77.0.%d" % (100 + i), "10.77.0.1", name)
        names.append(name)
    return names


def try_request(client, *args):
    try:
        good, out = client.request(*args)
        return out if good else None
    except OSError:
        return None


def wait_up(client, timeout=60):
    def up():
        if client.proc.poll() is not None:
            raise RuntimeError("client %s exited at start" % client.host)
        out = try_request(client, "status")
        return out and out[0].get("networking") and out[0]
    client.status = wait_for("%s up" % client.host, up, timeout, 0.1)


def start_all(clients, env):
    for c in clients:
        c.extra_env = dict(env)
        # Each run starts without contacts: peers of a larger earlier run are not looked for.
        for name in ("peers.jsonl",):
            try:
                os.remove(os.path.join(c.data_folder(), name))
            except FileNotFoundError:
                pass
        c.start_process()
        # Spread over one cycle, as clients started at random times are: started together,
        # their cycles stay in step, and the bursts overflow the virtual network's queues.
        time.sleep(CYCLE / len(clients))
    for c in clients:
        wait_up(c)


def contact_ids(client, online_only):
    out = try_request(client, "contacts") or []
    return {c["id"] for c in out if "id" in c and (c.get("online") or not online_only)}


def online_ids(client):
    return contact_ids(client, True)


def pairs(clients, online_only):
    """How many ordered pairs (x, y) have y among x's contacts (online ones only, if asked)."""
    ids = {c.host: c.status["id"] for c in clients}
    return sum(len({ids[o.host] for o in clients if o is not c} & contact_ids(c, online_only))
               for c in clients)


def wait_pairs(clients, online_only, timeout):
    """Waits until every client lists every other one (as online, if asked); the number of
    pairs that do at the end."""
    want = len(clients) * (len(clients) - 1)
    deadline = time.monotonic() + timeout
    while True:
        have = pairs(clients, online_only)
        if have == want or time.monotonic() >= deadline:
            return have
        time.sleep(0.5)


def udp_errors(h, clients):
    """Datagrams the clients' kernels dropped for a full receive or send queue, summed."""
    total = 0
    for c in clients:
        text = deru_netns.run("ip", "netns", "exec", h.network.ns(c.host), "cat",
                              "/proc/net/snmp").stdout
        rows = [line.split() for line in text.splitlines() if line.startswith("Udp:")]
        counts = dict(zip(rows[0], rows[1]))
        total += int(counts["RcvbufErrors"]) + int(counts["SndbufErrors"])
    return total


def count_traffic(h, seconds):
    proc = subprocess.Popen(
        ["ip", "netns", "exec", h.network.ns("br"), sys.executable, "-c", COUNTER, str(seconds),
         str(DISCOVERY_PORT)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if proc.stdout.readline().strip() != "ready":
        raise AssertionError("counter failed: %s" % proc.stderr.read())
    out, err = proc.communicate(timeout=seconds + 30)
    if proc.returncode != 0:
        raise AssertionError("counter failed: %s" % err)
    return json.loads(out.strip().splitlines()[-1])


def traffic_run(h, clients, env, window):
    """(datagrams/s, bytes/s, datagrams/s by kind, pairs known, pairs online, datagrams the
    kernels dropped during the window) of the clients started with env, once all know each
    other (or after a minute)."""
    start_all(clients, env)
    # Under the older rule a large network may not keep everyone online, or even get to know
    # everyone: the datagrams of its bursts overflow the queues. What it sends is measured then.
    wait_pairs(clients, True, 60)
    time.sleep(CYCLE)  # every client has announced to every known peer at least once
    drops = udp_errors(h, clients)
    counted = count_traffic(h, window)
    drops = udp_errors(h, clients) - drops
    known, online = pairs(clients, False), pairs(clients, True)
    for c in clients:
        c.stop()
    rate = counted["datagrams"] / window
    return rate, counted["bytes"] / window, counted["kinds"], known, online, drops


def part_traffic(args):
    sizes = [int(x) for x in args.sizes.split(",")]
    names = add_hosts(max(sizes))
    print("traffic: %s" % load())
    rows = []
    with Harness(args.binary, hosts=names, parent=args.data_folder_parent) as h:
        for n in sizes:
            clients = [h.clients[name] for name in names[:n]]
            ours = traffic_run(h, clients, {}, args.window)
            older = traffic_run(h, clients, OLDER, args.window)
            rows.append((n, ours, older))
            for label, run in (("ours", ours), ("older", older)):
                rate, size, kinds, known, online, drops = run
                print("  n=%d %-5s %7.1f datagrams/s %9.0f bytes/s (%.3f Mbit/s) %s; of %d "
                      "pairs %d know each other, %d online; datagrams dropped by full socket "
                      "queues in the window %d" %
                      (n, label, rate, size, size * 8 / 1e6,
                       " ".join("%s=%.1f/s" % (k, v / args.window) for k, v in
                                sorted(kinds.items())), n * (n - 1), known, online, drops))
    print("traffic: %s" % load())
    for n, (rate, size, *_), (old_rate, old_size, *_) in rows:
        target = 1.5 * (n + 1) * 1 / CYCLE
        per_datagram = size / rate if rate else 0
        projected = size / n * 200 * 8 / 1e6
        old_per_datagram = old_size / old_rate if old_rate else 0
        old_projected = 200 * 202 / CYCLE * old_per_datagram * 8 / 1e6
        print("figure: n=%d ours %.1f datagrams/s (target <= %.1f: %s), %.0f bytes/s; older "
              "%.1f datagrams/s (n(n+1)/4 = %.1f), %.0f bytes/s; projected to 200 clients: "
              "ours %.2f Mbit/s (target <= 1), older %.1f Mbit/s; %.0f bytes per datagram" %
              (n, rate, target, "met" if rate <= target else "NOT met", size, old_rate,
               n * (n + 1) / 4, old_size, projected, old_projected, per_datagram))


def seen_trial(a, b):
    """Seconds from bravo's process start until each lists the other online, and from bravo's
    networking up."""
    t0 = time.monotonic()
    b.start_process()
    wait_up(b)
    up = time.monotonic() - t0
    a_id = a.status["id"]
    seen_b = seen_a = None
    while seen_b is None or seen_a is None:
        now = time.monotonic() - t0
        if now > 90:
            raise AssertionError("not seen within 90 s")
        if seen_b is None and b.status["id"] in online_ids(a):
            seen_b = time.monotonic() - t0
        if seen_a is None and a_id in online_ids(b):
            seen_a = time.monotonic() - t0
        time.sleep(0.05)
    b.stop()
    return max(seen_a, seen_b), up, seen_b, seen_a


def seen_runs(args, drop, trials, label, target):
    with Harness(args.binary, hosts=("a", "b"), parent=args.data_folder_parent) as h:
        if drop:
            h.network.drop_broadcast()
        a, b = h.clients["a"], h.clients["b"]
        a.start_process()
        wait_up(a)
        time.sleep(2.0)
        results = []
        for i in range(trials):
            # Bravo is forgotten each time: it is new to alpha, alpha to it.
            if getattr(b, "status", None):
                try_request(a, "remove", b.status["id"])
            try:
                os.remove(os.path.join(b.data_folder(), "peers.jsonl"))
            except FileNotFoundError:
                pass
            both, up, seen_b, seen_a = seen_trial(a, b)
            results.append(both)
            print("  %s trial %d: both online %.2f s after bravo's start (bravo networking up "
                  "at %.2f s; alpha saw bravo at %.2f s, bravo saw alpha at %.2f s)" %
                  (label, i + 1, both, up, seen_b, seen_a))
            time.sleep(1.0)
    print("figure: time to see a new peer %s: median %.2f s, worst %.2f s (target <= %.1f)" %
          (label, statistics.median(results), max(results), target))


def part_seen(args):
    print("seen: %s" % load())
    seen_runs(args, False, args.trials, "with broadcast", 4.5)
    seen_runs(args, True, args.sweep_trials, "with broadcast dropped (sweep of a /24)", 35.0)
    print("seen: %s" % load())


def make_announcements(folder, count, first_host):
    """[(source address, datagram)] with a fresh self-signed RSA-2048 certificate each (one key,
    so that making them is quick; each certificate, and so each id, differs)."""
    key = os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "genrsa", "-out", key, "2048"], check=True, capture_output=True)
    announcements = []
    for i in range(count):
        der_path = os.path.join(folder, "c%d.der" % i)
        subprocess.run(["openssl", "req", "-x509", "-key", key, "-subj", "/CN=gen%d" % i,
                        "-days", "30", "-outform", "DER", "-out", der_path],
                       check=True, capture_output=True)
        with open(der_path, "rb") as f:
            der = f.read()
        payload = json.dumps({"app": "ORLIX_VURE", "v": 1, "id": hashlib.sha256(der).hexdigest(),
                              "name": "Generated %d" % i, "avatar": "",
                              "cert": base64.b64encode(der).decode()}, separators=(",", ":"))
        announcements.append(("10.77.0.%d" % (first_host + i), payload))
    return announcements


def part_cpu(args):
    print("cpu: %s" % load())
    first_host = 20
    if args.generated > 254 - first_host:
        raise SystemExit("at most %d generated peers fit the /24" % (254 - first_host))
    with Harness(args.binary, hosts=("a", "b"), parent=args.data_folder_parent) as h:
        announcements = make_announcements(h.root, args.generated, first_host)
        spec_path = os.path.join(h.root, "generated.json")
        with open(spec_path, "w") as f:
            json.dump(announcements, f)
        ns_b = h.network.ns("b")
        for source, _ in announcements:
            deru_netns.run("ip", "-n", ns_b, "addr", "add", source + "/24", "dev", "eth0")
        a = h.clients["a"]
        a.start_process()
        wait_up(a)
        time.sleep(2.0)
        pid = a.proc.pid
        c0, t0 = cpu_seconds(pid), time.monotonic()
        time.sleep(args.cpu_window / 2)
        idle = (cpu_seconds(pid) - c0) / (time.monotonic() - t0) * 100
        generator = subprocess.Popen(
            ["ip", "netns", "exec", ns_b, sys.executable, "-c", GENERATOR, "10.77.0.255",
             str(CYCLE), spec_path], stderr=subprocess.PIPE, preexec_fn=deru_netns.die_with_parent)
        try:
            c0, t0 = cpu_seconds(pid), time.monotonic()
            time.sleep(CYCLE)
            first = (cpu_seconds(pid) - c0) / (time.monotonic() - t0) * 100
            time.sleep(CYCLE)  # the second cycle may still meet a late first datagram
            c0, t0 = cpu_seconds(pid), time.monotonic()
            time.sleep(args.cpu_window)
            steady = (cpu_seconds(pid) - c0) / (time.monotonic() - t0) * 100
            online = len(online_ids(a))
        finally:
            deru_netns.stop_process(generator)
    print("  alpha without the generator %.3f %% of a core; first cycle (every announcement new) "
          "%.2f %%; %d generated peers online at alpha" % (idle, first, online))
    print("figure: CPU of one client receiving %d generated peers: %.3f %% of a core over %.0f s "
          "(target <= 1 %%)" % (args.generated, steady, args.cpu_window))
    print("cpu: %s" % load())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--sizes", default="10,20,40")
    parser.add_argument("--window", type=float, default=20.0,
                        help="seconds over which the traffic is counted")
    parser.add_argument("--trials", type=int, default=5)
    parser.add_argument("--sweep-trials", type=int, default=2)
    parser.add_argument("--generated", type=int, default=200)
    parser.add_argument("--cpu-window", type=float, default=40.0)
    parser.add_argument("--parts", default="traffic,seen,cpu")
    args = deru_netns.bench_arguments(parser, data_folder=True)
    if args is None:
        return 1
    parts = args.parts.split(",")
    print("machine: %d cores; %s" % (os.cpu_count(), load()))
    if "traffic" in parts:
        part_traffic(args)
    if "seen" in parts:
        part_seen(args)
    if "cpu" in parts:
        part_cpu(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
