"""Network-namespace harness: several orlix-deru clients, each in a namespace of its own.

Topology (all of it inside namespaces this harness creates; no host interface changes):

    <p>br   the "switch": bridge br0 (10.77.0.1/24) and the router port r1 (10.77.1.1/24),
            forwarding between them
    <p>a, <p>b, <p>c, <p>e   clients on the bridge: eth0 10.77.0.11 .. 14/24, default via
            10.77.0.1 (e only where a test asks for it)
    <p>d    a client on the routed segment: eth0 10.77.1.10/24, default via 10.77.1.1
            (broadcasts of the bridge never reach it: only a typed-in address does)

Each client runs with its own HOME and XDG folders under a temporary folder and with
QT_QPA_PLATFORM=offscreen. Commands go through the client binary itself (`orlix-deru --contacts`,
...), run with `ip netns exec` in the client's namespace.
"""

import ctypes
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SKIP_CODE = 77

HOSTS = {
    "a": ("10.77.0.11", "10.77.0.1", "alpha"),
    "b": ("10.77.0.12", "10.77.0.1", "bravo"),
    "c": ("10.77.0.13", "10.77.0.1", "charlie"),
    "d": ("10.77.1.10", "10.77.1.1", "delta"),
    "e": ("10.77.0.14", "10.77.0.1", "echo"),
}


def skip_reason():
    """Why these tests cannot run here, or None."""
    if os.geteuid() != 0:
        return "network namespace tests need root"
    if shutil.which("ip") is None:
        return "the ip command (iproute2) is missing"
    probe = "deru-probe-%d" % os.getpid()
    r = subprocess.run(["ip", "netns", "add", probe], capture_output=True)
    if r.returncode != 0:
        return "ip netns is unavailable: " + r.stderr.decode(errors="replace").strip()
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return None


def run(*args, check=True):
    r = subprocess.run(list(args), capture_output=True, text=True)
    if check and r.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(args), r.stderr.strip()))
    return r


class Network:
    """The namespaces and links; remove() takes everything down again (idempotent)."""

    def __init__(self, hosts=("a", "b", "c")):
        self.prefix = "deru%d" % os.getpid()
        self.hosts = list(hosts)
        self.made = []

    def ns(self, host):
        return self.prefix + host

    def _add_ns(self, name):
        run("ip", "netns", "add", name)
        self.made.append(name)
        run("ip", "-n", name, "link", "set", "lo", "up")

    @staticmethod
    def remove_stale():
        """Removes namespaces a killed earlier run left behind (its process is gone)."""
        listing = run("ip", "netns", "list", check=False).stdout
        for line in listing.splitlines():
            m = re.match(r"^deru(\d+)(br|[a-e]|h\d+)\b", line)
            if not m:
                continue
            pid = int(m.group(1))
            if pid == os.getpid() or os.path.exists("/proc/%d" % pid):
                continue
            run("ip", "netns", "del", m.group(0), check=False)

    def create(self):
        self.remove_stale()
        br = self.ns("br")
        self._add_ns(br)
        run("ip", "-n", br, "link", "add", "br0", "type", "bridge")
        run("ip", "-n", br, "addr", "add", "10.77.0.1/24", "dev", "br0")
        run("ip", "-n", br, "link", "set", "br0", "up")
        run("ip", "netns", "exec", br, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        for host in self.hosts:
            addr, gateway, _ = HOSTS[host]
            ns = self.ns(host)
            self._add_ns(ns)
            port = "p" + host
            # Both ends are made from inside the switch namespace: nothing touches the host.
            run("ip", "-n", br, "link", "add", port, "type", "veth", "peer", "name", "eth0",
                "netns", ns)
            if host == "d":
                run("ip", "-n", br, "addr", "add", "10.77.1.1/24", "dev", port)
            else:
                run("ip", "-n", br, "link", "set", port, "master", "br0")
            run("ip", "-n", br, "link", "set", port, "up")
            run("ip", "-n", ns, "addr", "add", addr + "/24", "dev", "eth0")
            run("ip", "-n", ns, "link", "set", "eth0", "up")
            run("ip", "-n", ns, "route", "add", "default", "via", gateway)

    def drop_broadcast(self):
        """Makes the bridge drop broadcast like a router that isolates its clients: no port
        floods broadcast frames any more. Address resolution is broadcast too, so each client on
        the bridge gets every other one's hardware address as a permanent entry instead (a
        router that answers ARP on behalf of its clients)."""
        br = self.ns("br")
        on_bridge = [h for h in self.hosts if h != "d"]
        macs = {}
        for host in on_bridge:
            run("ip", "-n", br, "link", "set", "dev", "p" + host, "type", "bridge_slave",
                "bcast_flood", "off")
            link = json.loads(run("ip", "-n", self.ns(host), "-j", "link", "show", "eth0").stdout)
            macs[host] = link[0]["address"]
        for host in on_bridge:
            for other in on_bridge:
                if other != host:
                    run("ip", "-n", self.ns(host), "neigh", "replace", HOSTS[other][0], "lladdr",
                        macs[other], "dev", "eth0", "nud", "permanent")

    def link(self, host, up):
        """Connects or cuts a client at its switch port."""
        run("ip", "-n", self.ns("br"), "link", "set", "p" + host, "up" if up else "down")

    def remove(self):
        for name in reversed(self.made):
            # Any process still inside would keep the namespace's interfaces alive.
            pids = run("ip", "netns", "pids", name, check=False).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            run("ip", "netns", "del", name, check=False)
        self.made = []


class Client:
    """One orlix-deru process in its namespace, with its own folders."""

    def __init__(self, network, host, binary, root):
        self.network = network
        self.host = host
        self.binary = binary
        self.ip, _, self.name = HOSTS[host]
        self.home = os.path.join(root, host)
        self.proc = None
        self.log = None
        # Added to the client's environment (e.g. the sound server it should use).
        self.extra_env = {}
        for sub in ("home", "data", "config", "cache", "state", "run"):
            os.makedirs(os.path.join(self.home, sub), mode=0o700, exist_ok=True)
        data = os.path.join(self.data_folder())
        os.makedirs(data, exist_ok=True)
        with open(os.path.join(data, "settings.ini"), "w") as f:
            f.write("[settings]\nname=%s\n" % self.name)

    def data_folder(self):
        return os.path.join(self.home, "data", "ORLIX-Deru")

    def env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env.pop("PROGRAMDATA", None)
        env.pop("DISPLAY", None)
        env.update({
            "HOME": os.path.join(self.home, "home"),
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_STATE_HOME": os.path.join(self.home, "state"),
            "XDG_RUNTIME_DIR": os.path.join(self.home, "run"),
            "QT_QPA_PLATFORM": "offscreen",
        })
        env.update(self.extra_env)
        return env

    def _exec(self, *args):
        return ["ip", "netns", "exec", self.network.ns(self.host), self.binary] + list(args)

    def start_process(self, *args):
        self.log = open(os.path.join(self.home, "client.log"), "ab")
        self.proc = subprocess.Popen(self._exec(*args), env=self.env(), stdout=self.log,
                                     stderr=subprocess.STDOUT)

    def start(self, *args):
        """Starts the client (with switches such as --test-camera) and waits until it answers
        with networking up."""
        self.start_process(*args)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("client %s exited with %d at start (see %s)" %
                                   (self.host, self.proc.returncode, self.log.name))
            rc, out = self.command("--status")
            if rc == 0 and out and out[0].get("networking"):
                self.status = out[0]
                return self.status
            time.sleep(0.1)
        raise RuntimeError("client %s did not answer --status" % self.host)

    def command_raw(self, *args, timeout=30):
        r = subprocess.run(self._exec(*args), env=self.env(), capture_output=True,
                           timeout=timeout)
        return r.returncode, r.stdout.decode("utf-8", errors="replace"), \
            r.stderr.decode("utf-8", errors="replace")

    def command(self, *args):
        """(exit code, list of JSON objects) or (exit code, [error text])."""
        rc, out, err = self.command_raw(*args)
        if rc != 0:
            return rc, [(out + err).strip()]
        return rc, [json.loads(line) for line in out.splitlines() if line.strip()]

    def ok(self, *args):
        rc, out = self.command(*args)
        if rc != 0:
            raise AssertionError("%s %s failed: %s" % (self.host, " ".join(args), out))
        return out

    def socket_path(self):
        return os.path.join(self.home, "run", "orlix-deru", "instance.sock")

    def request(self, *args):
        """The same commands straight over the command socket (no process start per command):
        (True, [objects]) or (False, error text). Used where many commands are timed."""
        line = args[0] + "".join(" " + json.dumps(a, ensure_ascii=False) for a in args[1:])
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(30)
            s.connect(self.socket_path())
            s.sendall((line + "\n").encode("utf-8"))
            chunks = []
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
        text = b"".join(chunks).decode("utf-8", errors="replace")
        if text.startswith("error: "):
            return False, text.strip()
        return True, [json.loads(x) for x in text.splitlines() if x.strip()]

    def contacts(self):
        # With no contacts at all the command prints nothing.
        return {c["id"]: c for c in self.ok("--contacts") if "id" in c}

    def messages(self, peer_id):
        return self.ok("--messages", peer_id)

    def stop(self, timeout=30):
        if not self.proc:
            return
        if self.proc.poll() is None:
            self.command_raw("--quit")
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None
        if self.log:
            self.log.close()
            self.log = None

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc = None

    def debug_log(self):
        path = os.path.join(self.data_folder(), "debug.log")
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


def die_with_parent():
    """preexec_fn of the servers and helpers a test starts: a test run that is killed must not
    leave them behind."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def stop_process(proc, grace=5):
    """Ends proc (a Popen, or None) if it still runs: SIGTERM, then SIGKILL after grace
    seconds."""
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def wait_for(what, predicate, timeout, interval=0.1):
    """Polls predicate until it returns a true value; returns it, or raises after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(interval)


class Harness:
    """Network plus clients, torn down on exit, on failure and on SIGINT/SIGTERM."""

    def __init__(self, binary, hosts=("a", "b", "c"), parent=None):
        """parent: where the clients' folders go (default: the system's temporary folder)."""
        self.binary = os.path.abspath(binary)
        self.network = Network(hosts)
        self.root = tempfile.mkdtemp(prefix="deru-netns-", dir=parent)
        self.clients = {}
        self.keep = os.environ.get("DERU_NETNS_KEEP") == "1"

    def __enter__(self):
        signal.signal(signal.SIGTERM, self._on_signal)
        signal.signal(signal.SIGINT, self._on_signal)
        try:
            self.network.create()
            for host in self.network.hosts:
                self.clients[host] = Client(self.network, host, self.binary, self.root)
        except BaseException:
            self.close(failed=True)
            raise
        return self

    def _on_signal(self, signum, _frame):
        self.close(failed=True)
        sys.exit(128 + signum)

    def close(self, failed=False):
        for client in self.clients.values():
            try:
                client.stop(timeout=10)
            except Exception:
                client.kill()
        if failed:
            for client in self.clients.values():
                sys.stderr.write("---- %s client.log (tail)\n" % client.host)
                try:
                    with open(os.path.join(client.home, "client.log"), "rb") as f:
                        sys.stderr.write(f.read()[-3000:].decode(errors="replace"))
                except OSError:
                    pass
                sys.stderr.write("\n---- %s debug.log (tail)\n%s\n" %
                                 (client.host, client.debug_log()[-3000:]))
        self.clients = {}
        self.network.remove()
        if not (failed and self.keep):
            shutil.rmtree(self.root, ignore_errors=True)

    def __exit__(self, exc_type, exc, tb):
        self.close(failed=exc_type is not None)
        return False


def wait_all_online(clients, timeout, interval=0.1):
    """Waits until every client lists every other one as online."""
    for x in clients:
        for y in clients:
            if x is not y:
                wait_for("%s online at %s" % (y.host, x.host),
                         lambda x=x, y=y: x.contacts().get(y.status["id"], {}).get("online"),
                         timeout, interval)


class ServiceHarness:
    """Alpha and bravo, each with a service of its own (an X display, a sound server) that a
    subclass starts in start_services (before the clients, whose environment it may extend) and
    stops in stop_services (after them, so that no client sees its service vanish mid-call).
    Everything stops on exit, also on failure (the harness turns SIGINT and SIGTERM into an exit
    through here)."""

    client_args = ()  # switches every client starts with
    seen_within = 10.0  # how long the two may take to see each other online

    def __init__(self, binary):
        self.harness = Harness(binary, hosts=("a", "b"))

    def start_services(self, harness):
        pass

    def stop_services(self):
        pass

    def __enter__(self):
        h = self.harness.__enter__()
        try:
            self.start_services(h)
            for client in h.clients.values():
                client.start(*self.client_args)
            wait_all_online(list(h.clients.values()), self.seen_within)
        except BaseException:
            self.__exit__(*sys.exc_info())
            raise
        self.a, self.b = h.clients["a"], h.clients["b"]
        return self

    def __exit__(self, exc_type, exc, tb):
        try:
            self.harness.__exit__(exc_type, exc, tb)
        finally:
            self.stop_services()
        return False


def bench_arguments(parser, data_folder=False, missing=None):
    """Entry of a benchmark script: parses its arguments (with --data-folder-parent when
    data_folder is set), or prints why it cannot run here (namespaces, or what missing(), when
    given, names) and returns None."""
    if data_folder:
        parser.add_argument("--data-folder-parent", default=None,
                            help="where the clients keep their data (e.g. /dev/shm for a tmpfs)")
    args = parser.parse_args()
    reason = skip_reason() or (missing() if missing else None)
    if reason:
        print("cannot run: " + reason)
        return None
    return args


def script_main(doc, body, binaries=1, skip=None):
    """Entry of a test script: usage, a clean skip where namespaces cannot be made (or where
    skip(), when given, names a reason), then body(absolute paths of the binaries) whose result
    is the exit code."""
    if len(sys.argv) != binaries + 1:
        print(doc)
        return 2
    reason = skip_reason() or (skip() if skip else None)
    if reason:
        print("SKIPPED: " + reason)
        return SKIP_CODE
    return body(*(os.path.abspath(path) for path in sys.argv[1:]))


def ok(client, *args):
    """A command straight over the client's command socket; its answer lines. A failure raises."""
    good, out = client.request(*args)
    if not good:
        raise AssertionError("%s %s: %s" % (client.host, " ".join(args), out))
    return out


def ok_line(client, *args):
    """The first answer line of a command that must succeed."""
    return ok(client, *args)[0]


def call_of(client):
    """The current call as --call-status shows it, or None."""
    s = ok_line(client, "call-status")
    if "call" in s:
        assert s["call"] is None, s
        return None
    return s


def online_at(client, peer_id):
    """Whether client lists peer_id as online (with no contacts the answer is empty)."""
    return any(c.get("id") == peer_id and c.get("online") for c in ok(client, "contacts"))


def message_state(client, peer_id, message_id):
    """The state of one message of client's conversation with peer_id, or None."""
    for m in ok(client, "messages", peer_id):
        if m.get("id") == message_id:
            return m["state"]
    return None


def command_round_trip(client, *args, rounds=100):
    """Median seconds of a command to a running client and its answer."""
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        ok(client, *args)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def cpu_seconds(pid):
    """User + system time of a whole process (all threads, also those that ended)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
