#!/usr/bin/env python3
"""Sound and video end to end between two clients in network namespaces.

Usage: av_test.py ORLIX_DERU_BINARY [pipewire]
Exits 77 (reported as skipped) when not root, when ip netns is unavailable or when the chosen
sound server's programs are missing.

Each client gets a sound server of its own, started here on a socket in a temporary folder: a
null sink (what the client plays) and a microphone that carries a tone of its own (a sine played
into a second null sink, whose monitor is the default source), alpha 440 Hz and bravo 1000 Hz.
The client finds it through PULSE_SERVER; the test listens to what the client played on the null
sink's monitor with parec.

The server is a PulseAudio daemon, or with "pipewire" PipeWire's PulseAudio service: pipewire,
wireplumber and pipewire-pulse on a private D-Bus session bus, in a private runtime and
configuration folder (see PipeWireServer). The client reaches both through the same libpulse
calls. On PipeWire the test checks the tones and muting; the latency figure and the video call
run on PulseAudio only, which keeps the second run short.

Checks:
  - in an audio call each side's sink carries the other side's tone (the dominant frequency of
    one second of the monitor, found with the Goertzel filter over a range of frequencies);
  - muting one microphone (--mute-mic on) leaves the other side's sink silent (RMS near zero),
    while the other direction still carries its tone;
  - one-way latency of a tone burst, each direction's median at most 150 ms (see below);
  - a video call with --test-camera on both sides decodes pictures on both sides.

How the latency is measured. The sending side's microphone is muted (the client then sends
zeros at the same rate) until the receiving side's sink has been silent for a while; then
`mute-mic off` goes over the sender's command socket and the monotonic time just before the
request is written is the burst's start. The burst ends when the onset of the tone shows in the
receiver's sink monitor. Where that onset lies in time comes from the monitor recording itself:
parec runs with a 5 ms latency request, and every block it delivers is timestamped on arrival.
A sample can only have been rendered before the block holding it arrived, so each block i gives
the bound t(sample n) <= arrival_i - (end_i - n) / 16000; the smallest of these bounds over the
whole recording fixes the sample clock (the sink renders at a steady 16 kHz). Nothing is
subtracted beyond that: the figure includes the command's round trip into the client, the
capture thread's next poll, the network, the receive path and the playback buffer, and is an
upper bound by the delivery delay of the fastest monitor block. What it does not include is the
time the tone spent in the capture buffer before the unmute (samples recorded earlier are sent
as soon as the flag is off); the bench script bench/av_latency_netns.py also reports a figure
that starts at the sound source itself (the microphone's source unmuted with pactl).
"""

import array
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wayland"))
import deru_netns  # noqa: E402
import desktop  # noqa: E402
from calls_test import AUDIO, call_of, connect_call, ok, wait_call, wait_no_call  # noqa: E402
from deru_netns import ServiceHarness, die_with_parent, wait_for  # noqa: E402

RATE = 16000
FREQUENCIES = {"a": 440, "b": 1000}
# The bound for good conversation. The playback side keeps its queue near the server's own
# level (a backlog gathered while the call starts is discarded), so each direction's median sits
# far below it, also in sanitizer builds on a loaded machine.
LATENCY_TARGET = 0.150
BURSTS = 5  # per direction
# An s16 sample above this counts as sound; the tone plays at a far higher level.
ONSET_LEVEL = 1000
SILENT_RMS = 50.0


def sound_tools_missing(server=None):
    for tool in (server or PulseDaemon).tools:
        if shutil.which(tool) is None:
            return tool + " is missing (scripts/install-deps.sh --test installs it)"
    return None


def sine_block(frequency, amplitude=8000):
    """One second of a sine as s16le mono at RATE (whole periods for the test's frequencies, so
    the blocks join without a step)."""
    return array.array("h", (int(amplitude * math.sin(2.0 * math.pi * frequency * n / RATE))
                             for n in range(RATE))).tobytes()


class SoundServer:
    """What the test uses of a private sound server; env() (the subclass's) names the variables
    that lead a client to it."""

    def tool_env(self):
        """The environment of pactl, parec and pacat on this server."""
        env = dict(os.environ)
        env.update(self.env())
        return env

    def client_env(self):
        return {k: self.env()[k] for k in ("PULSE_SERVER", "PULSE_RUNTIME_PATH")}

    def pactl(self, *args, check=True):
        """pactl on this server; whether it succeeded (a failure raises when check is true)."""
        return subprocess.run(["pactl"] + list(args), env=self.tool_env(), check=check,
                              capture_output=True).returncode == 0


class PulseDaemon(SoundServer):
    """A private PulseAudio daemon. The client plays into the null sink "deru_null"; its
    microphone is the monitor of a second null sink, "deru_mic", into which module-sine plays the
    tone. (module-sine-source would be simpler, but it renders two seconds ahead at a time, so
    the client would capture and send its sound in bursts of a hundred pieces.)"""

    name = "PulseAudio"
    tools = ("pulseaudio", "pactl", "parec")

    def __init__(self, folder, frequency):
        self.folder = folder
        os.makedirs(os.path.join(folder, "config"), mode=0o700, exist_ok=True)
        self.socket = os.path.join(folder, "native")
        script = os.path.join(folder, "daemon.pa")
        with open(script, "w") as f:
            f.write("load-module module-native-protocol-unix socket=%s auth-anonymous=1\n"
                    "load-module module-null-sink sink_name=deru_null rate=%d channels=1\n"
                    "load-module module-null-sink sink_name=deru_mic rate=%d channels=1\n"
                    "load-module module-sine sink=deru_mic frequency=%d\n"
                    "set-default-sink deru_null\n"
                    "set-default-source deru_mic.monitor\n" % (self.socket, RATE, RATE,
                                                                frequency))
        self.log = open(os.path.join(folder, "daemon.log"), "wb")
        self.proc = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--system=false", "-F", script], env=self.env(), stdout=self.log,
            stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        try:
            wait_for("the sound server at %s" % folder, self._up, 10.0)
        except BaseException:
            self.stop()
            raise

    def _up(self):
        if self.proc.poll() is not None:
            raise RuntimeError("pulseaudio exited with %d (see %s)" %
                               (self.proc.returncode, self.log.name))
        return self.pactl("info", check=False)

    def env(self):
        """What a client of this daemon needs (on top of its own environment)."""
        return {
            "PULSE_SERVER": "unix:" + self.socket,
            "PULSE_RUNTIME_PATH": self.folder,
            "PULSE_STATE_PATH": self.folder,
            "HOME": self.folder,
            "XDG_CONFIG_HOME": os.path.join(self.folder, "config"),
        }

    def stop(self):
        deru_netns.stop_process(self.proc)
        self.proc = None
        self.log.close()


class PipeWireServer(SoundServer):
    """PipeWire's PulseAudio service, private to one client, with the same sinks and defaults as
    PulseDaemon: pipewire; wireplumber, the session manager that links the client's streams to
    the sinks; and pipewire-pulse, the PulseAudio protocol on <runtime>/pulse/native. They get
    a runtime, home and configuration folder of their own and a D-Bus session bus of their own
    (wireplumber exits without one; the bus configuration names no service folders, so nothing
    starts on it by itself). wireplumber's device monitors are switched off, so that no sound
    card of the machine is touched. All of it runs as root, as the test does: pipewire,
    wireplumber and pipewire-pulse accept that, so no other user is needed.

    pipewire-pulse knows module-null-sink but has no module-sine, so the tone is played into
    "deru_mic" by pacat, fed with a sine by this test: the same path as on PulseAudio, one
    stream further from the server."""

    name = "PipeWire's PulseAudio service"
    tools = ("dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse", "pactl", "parec",
             "pacat")
    # wireplumber reads the folder's *.lua.d next to its own, in name order: these come after
    # the stock settings and before 90-enable-all.lua acts on them.
    WIREPLUMBER_CONFIG = {
        "main.lua.d/60-deru-test.lua": "alsa_monitor.enabled = false\n"
                                       "v4l2_monitor.enabled = false\n"
                                       "libcamera_monitor.enabled = false\n",
        "bluetooth.lua.d/60-deru-test.lua": "bluez_monitor.enabled = false\n",
    }

    def __init__(self, folder, frequency):
        self.folder = folder
        self.runtime = os.path.join(folder, "run")
        for sub in ("run", "home", "config", "state"):
            os.makedirs(os.path.join(folder, sub), mode=0o700, exist_ok=True)
        for name, text in self.WIREPLUMBER_CONFIG.items():
            path = os.path.join(folder, "config", "wireplumber", name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        self.bus = os.path.join(self.runtime, "bus")
        bus_config = os.path.join(folder, "bus.conf")
        desktop.write_bus_config(bus_config, self.bus)
        self.socket = os.path.join(self.runtime, "pulse", "native")
        self.log = open(os.path.join(folder, "server.log"), "wb")
        self.procs = []
        self.tone = None
        self.feeder = None
        try:
            self._start(["dbus-daemon", "--config-file=" + bus_config, "--nofork",
                         "--nopidfile"])
            wait_for("the D-Bus bus at %s" % folder, lambda: self._alive(self.bus), 10.0, 0.02)
            self._start(["pipewire"])
            wait_for("pipewire at %s" % folder,
                     lambda: self._alive(os.path.join(self.runtime, "pipewire-0")), 10.0, 0.02)
            self._start(["wireplumber"])
            self._start(["pipewire-pulse"])
            wait_for("pipewire-pulse at %s" % folder,
                     lambda: self._alive(self.socket) and self.pactl("info", check=False), 10.0)
            for sink in ("deru_null", "deru_mic"):
                self.pactl("load-module", "module-null-sink", "sink_name=" + sink,
                           "rate=%d" % RATE, "channels=1")
            # The defaults live in wireplumber's metadata, which may not be there yet.
            wait_for("wireplumber's defaults at %s" % folder, self._set_defaults, 10.0)
            self._start_tone(frequency)
        except BaseException:
            self.stop()
            raise

    def _start(self, argv):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "PULSE_", "PIPEWIRE_", "DBUS_", "WAYLAND_"))}
        env.pop("DISPLAY", None)
        env.update(self.env())
        self.procs.append(subprocess.Popen(argv, env=env, stdout=self.log,
                                           stderr=subprocess.STDOUT,
                                           preexec_fn=die_with_parent))

    def _alive(self, path):
        """Whether path exists, after checking that every process still runs."""
        for proc in self.procs:
            if proc.poll() is not None:
                raise RuntimeError("%s exited with %d (see %s)" % (
                    proc.args[0], proc.returncode, self.log.name))
        return os.path.exists(path)

    def _set_defaults(self):
        return (self._alive(self.socket) and
                self.pactl("set-default-sink", "deru_null", check=False) and
                self.pactl("set-default-source", "deru_mic.monitor", check=False))

    def _start_tone(self, frequency):
        block = sine_block(frequency)
        self.tone = subprocess.Popen(
            ["pacat", "--playback", "--device=deru_mic", "--raw", "--format=s16le",
             "--rate=%d" % RATE, "--channels=1", "--latency-msec=20"], env=self.tool_env(),
            bufsize=0, stdin=subprocess.PIPE, stdout=self.log, stderr=subprocess.STDOUT,
            preexec_fn=die_with_parent)
        fd = self.tone.stdin.fileno()

        def feed():
            # pacat takes the sound at the sink's pace; the write ends when pacat does.
            try:
                while True:
                    os.write(fd, block)
            except OSError:
                pass

        self.feeder = threading.Thread(target=feed, daemon=True)
        self.feeder.start()

    def env(self):
        """What a client of this server needs (on top of its own environment)."""
        return {
            "PULSE_SERVER": "unix:" + self.socket,
            "PULSE_RUNTIME_PATH": os.path.dirname(self.socket),
            "HOME": os.path.join(self.folder, "home"),
            "XDG_RUNTIME_DIR": self.runtime,
            "XDG_CONFIG_HOME": os.path.join(self.folder, "config"),
            "XDG_STATE_HOME": os.path.join(self.folder, "state"),
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + self.bus,
        }

    def stop(self):
        if self.tone:
            deru_netns.stop_process(self.tone)
            self.feeder.join()
            self.tone.stdin.close()
            self.tone = None
        # The bus last: the others leave it on their way out.
        for proc in reversed(self.procs):
            deru_netns.stop_process(proc)
        self.procs = []
        self.log.close()


SERVERS = {"pulseaudio": PulseDaemon, "pipewire": PipeWireServer}


class Monitor:
    """parec on a daemon's null-sink monitor; every block timestamped on arrival."""

    def __init__(self, daemon):
        self.proc = subprocess.Popen(
            ["parec", "--device=deru_null.monitor", "--raw", "--format=s16le",
             "--rate=%d" % RATE, "--channels=1", "--latency-msec=5"], env=daemon.tool_env(),
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
        self.data = bytearray()
        self.blocks = []  # (arrival on the monotonic clock, samples received so far)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        # parec takes a while to connect; nothing before its first block counts.
        try:
            wait_for("parec recording", lambda: self.blocks, 10.0, 0.01)
        except BaseException:
            self.stop()
            raise

    def _read(self):
        fd = self.proc.stdout.fileno()
        while True:
            chunk = os.read(fd, 4096)
            now = time.monotonic()
            if not chunk:
                return
            self.data += chunk
            self.blocks.append((now, len(self.data) // 2))

    def stop(self):
        """The samples recorded (a list of ints)."""
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait()
        self.thread.join()
        n = len(self.data) // 2
        return list(memoryview(bytes(self.data[:2 * n])).cast("h"))

    def check_continuous(self):
        """The sample clock below holds only if the server dropped nothing (a reader that fell
        behind): the samples must account for the time the recording took."""
        (t0, n0), (t1, n1) = self.blocks[0], self.blocks[-1]
        span, counted = t1 - t0, (n1 - n0) / RATE
        assert abs(span - counted) <= 0.03 + 0.01 * span, \
            "the monitor recording lost samples: %.3f s of sound in %.3f s" % (counted, span)

    def sample_time(self, n):
        """The latest time sample n can have been rendered (see the module's doc string)."""
        anchor = min(t - end / RATE for t, end in self.blocks)
        return anchor + n / RATE

    def sample_at(self, t):
        anchor = min(at - end / RATE for at, end in self.blocks)
        return int((t - anchor) * RATE)


def record(daemon, seconds):
    m = Monitor(daemon)
    time.sleep(seconds)
    return m.stop()


def rms(samples):
    return math.sqrt(sum(s * s for s in samples) / len(samples)) if samples else 0.0


def goertzel_power(samples, frequency):
    k = 2.0 * math.cos(2.0 * math.pi * frequency / RATE)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + k * s1 - s2, s1
    return s1 * s1 + s2 * s2 - k * s1 * s2


def dominant_frequency(samples):
    """The strongest frequency from 100 to 2000 Hz in 10 Hz steps, over a quarter second."""
    window = samples[-RATE // 4:]
    return max(range(100, 2001, 10), key=lambda f: goertzel_power(window, f))


def check_tones(a, b, daemons):
    """Each sink carries the other side's tone."""
    for side in (a, b):
        wait_call(side, "sound arriving", lambda c: c["received"][AUDIO] >= 50, timeout=10.0)
    monitors = {x.host: Monitor(daemons[x.host]) for x in (a, b)}
    time.sleep(1.0)
    for listener, talker in ((a, b), (b, a)):
        samples = monitors[listener.host].stop()
        assert len(samples) >= RATE // 2, "only %d samples from %s's sink" % (
            len(samples), listener.host)
        heard = dominant_frequency(samples)
        expected = FREQUENCIES[talker.host]
        level = rms(samples)
        assert abs(heard - expected) <= 20 and level > 500, \
            "%s's sink: %d Hz at RMS %.0f, expected %s's %d Hz" % (
                listener.host, heard, level, talker.host, expected)
        print("%s hears %s: %d Hz at RMS %.0f" % (listener.host, talker.host, heard, level))


def check_mute(a, b, daemons):
    """Muting alpha's microphone silences bravo's sink; bravo's sound still reaches alpha."""
    ok(a, "mute-mic", "on")
    time.sleep(0.5)  # what was already under way drains
    monitors = {x.host: Monitor(daemons[x.host]) for x in (a, b)}
    time.sleep(1.0)
    at_b = monitors["b"].stop()
    at_a = monitors["a"].stop()
    assert rms(at_b) < SILENT_RMS, "bravo still hears %.0f RMS with alpha muted" % rms(at_b)
    assert dominant_frequency(at_a) == FREQUENCIES["b"] and rms(at_a) > 500, \
        "alpha no longer hears bravo (%d Hz, RMS %.0f)" % (dominant_frequency(at_a), rms(at_a))
    ok(a, "mute-mic", "off")
    print("alpha muted: bravo's sink RMS %.1f, alpha still hears bravo at RMS %.0f" %
          (rms(at_b), rms(at_a)))


def onset_after(monitor, samples, t):
    """The first sample from time t on that is sound, or None."""
    start = max(0, monitor.sample_at(t))
    for n in range(start, len(samples)):
        if abs(samples[n]) > ONSET_LEVEL:
            return n
    return None


def burst_latencies(talker, listener, daemons, bursts, unmute):
    """One-way latencies of bursts from talker to listener, in seconds. unmute(talker) lets the
    tone through and returns the monotonic time just before it did; the talker is muted with
    --mute-mic between bursts."""
    monitor = Monitor(daemons[listener.host])
    starts = []
    try:
        for _ in range(bursts):
            ok(talker, "mute-mic", "on")
            time.sleep(0.7)
            starts.append(unmute(talker))
            time.sleep(0.5)
    finally:
        samples = monitor.stop()
    monitor.check_continuous()
    return [burst_latency(monitor, samples, t, listener) for t in starts]


def burst_latency(monitor, samples, t, listener):
    """Seconds from t to the onset of sound in a listener's monitor recording."""
    # The sink must have been silent just before, or the onset would mean nothing.
    quiet_from = max(0, monitor.sample_at(t - 0.2))
    before = samples[quiet_from:max(quiet_from, monitor.sample_at(t))]
    assert before and rms(before) < SILENT_RMS, \
        "%s's sink was not silent before a burst (RMS %.0f)" % (listener.host, rms(before))
    n = onset_after(monitor, samples, t)
    assert n is not None, "a burst never reached %s" % listener.host
    return monitor.sample_time(n) - t


def unmute_microphone(talker):
    t = time.monotonic()
    ok(talker, "mute-mic", "off")
    return t


def check_latency(a, b, daemons):
    """Bursts both ways; each direction's median against the target."""
    figures = {}
    for talker, listener in ((a, b), (b, a)):
        figures[talker.host + listener.host] = burst_latencies(talker, listener, daemons, BURSTS,
                                                               unmute_microphone)
    for path, v in sorted(figures.items()):
        median = statistics.median(v)
        print("burst latency %s->%s: %s ms, median %.0f ms" % (
            path[0], path[1], " ".join("%.0f" % (x * 1000) for x in v), median * 1000))
        assert median <= LATENCY_TARGET, "median one-way latency %s->%s %.0f ms, above %.0f ms" % (
            path[0], path[1], median * 1000, LATENCY_TARGET * 1000)


def check_video(a, b):
    connect_call(a, b, "video")
    # pictures5s counts the pictures decoded in the last full 5 s report period.
    for side in (a, b):
        c = wait_call(side, "decoded pictures", lambda c: c["pictures5s"] > 0, timeout=15.0)
        print("video call: %s decoded %d pictures in 5 s" % (side.host, c["pictures5s"]))
    ok(a, "hangup")
    for side in (a, b):
        wait_no_call(side)


class SoundHarness(ServiceHarness):
    """Two clients with a sound server each (a PulseDaemon or a PipeWireServer), with the test
    camera; the servers' folders are removed on exit."""

    client_args = ("--test-camera",)

    def __init__(self, binary, server=PulseDaemon):
        super().__init__(binary)
        self.server = server
        self.root = tempfile.mkdtemp(prefix="deru-sound-")
        self.daemons = {}

    def start_services(self, h):
        for host in ("a", "b"):
            self.daemons[host] = self.server(os.path.join(self.root, host), FREQUENCIES[host])
            h.clients[host].extra_env = self.daemons[host].client_env()

    def stop_services(self):
        for daemon in self.daemons.values():
            daemon.stop()
        self.daemons = {}
        shutil.rmtree(self.root, ignore_errors=True)


def run_checks(binary, server=PulseDaemon):
    with SoundHarness(binary, server) as s:
        a, b = s.a, s.b
        connect_call(a, b, "audio")
        check_tones(a, b, s.daemons)
        check_mute(a, b, s.daemons)
        if server is PulseDaemon:
            check_latency(a, b, s.daemons)
        ok(b, "hangup")
        for side in (a, b):
            wait_no_call(side)
        if server is PulseDaemon:
            check_video(a, b)
    print("all checks on %s passed" % server.name)
    return 0


if __name__ == "__main__":
    chosen = PulseDaemon
    if len(sys.argv) == 3 and sys.argv[2] in SERVERS:
        chosen = SERVERS[sys.argv.pop()]
    sys.exit(deru_netns.script_main(__doc__, lambda binary: run_checks(binary, chosen),
                                    skip=lambda: sound_tools_missing(chosen)))
