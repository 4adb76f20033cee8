#!/usr/bin/env python3
"""Screenshots of a share from a Wayland desktop, taken from a real share between two clients in
network namespaces.

Usage (as root; the packages of tests/wayland/desktop.py and Xvfb):
    tools/screenshots/wayland_share_shot.py build/test/app/orlix-deru \
        build/test/platform/wayland_input_log docs

The set-up of tests/netns/wayland_screen_test.py: bravo on the headless Wayland desktop (sway)
with the test window floating on it (bravo's own windows stay off screen, so that the shared
desktop shows the test window on the desktop's colour); alpha on an Xvfb of its own, whose frame
buffer is kept in a file (Xvfb -fbdir). Alpha places a "screen" call to bravo, bravo answers and
shares through the portal; alpha moves the pointer over the test window. Writes wayland-share.png
into the folder: alpha's call window showing bravo's Wayland desktop.
"""

import os
import re
import struct
import subprocess
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "netns"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "wayland"))
import deru_netns  # noqa: E402
import desktop  # noqa: E402
import wayland_screen_test  # noqa: E402
from calls_test import connect_call, wait_call  # noqa: E402
from deru_netns import ok, wait_for  # noqa: E402
from screen_test import Xvfb  # noqa: E402

VIEWER = (1280, 800)  # alpha's screen
TITLE = "ORLIX Deru - Call"


class ShotHarness(wayland_screen_test.WaylandHarness):
    def __init__(self, binary, window_binary):
        super().__init__(binary, "", window_binary)
        self.viewer_x = None

    def start_services(self, h):
        super().start_services(h)
        self.fbdir = os.path.join(h.root, "fb")
        os.mkdir(self.fbdir)
        self.viewer_x = Xvfb(h.network.ns("a"), h.root, size=VIEWER, extra=("-fbdir", self.fbdir))
        h.clients["a"].extra_env = {"DISPLAY": self.viewer_x.display, "QT_QPA_PLATFORM": "xcb"}

    def stop_services(self):
        if self.viewer_x:
            self.viewer_x.stop()
        super().stop_services()


def read_xwd(path):
    """(width, height, rows of blue, green, red, unused bytes) of a 32-bit XWD file as Xvfb
    keeps its frame buffer."""
    with open(path, "rb") as f:
        data = f.read()
    fields = struct.unpack(">25I", data[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line, ncolors = fields[7], fields[11], fields[12], \
        fields[19]
    if bits_per_pixel != 32 or byte_order != 0:
        raise RuntimeError("a frame buffer of %d bits, byte order %d" % (bits_per_pixel,
                                                                         byte_order))
    start = header_size + 12 * ncolors
    rows = [data[start + y * bytes_per_line:start + y * bytes_per_line + width * 4]
            for y in range(height)]
    return width, height, rows


def write_png(path, rows, x, y, width, height):
    """The part at x, y of width x height of rows (BGRX) as an RGB PNG."""
    raw = bytearray()
    for row in rows[y:y + height]:
        part = row[x * 4:(x + width) * 4]
        raw.append(0)
        for i in range(0, len(part), 4):
            raw += bytes((part[i + 2], part[i + 1], part[i]))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + \
            struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(bytes(raw), 9)))
        f.write(chunk(b"IEND", b""))


def window_geometry(namespace, display, title):
    """(x, y, width, height) on the screen of the top-level window named title."""
    tree = subprocess.run(["ip", "netns", "exec", namespace, "xwininfo", "-root", "-tree"],
                          env=dict(os.environ, DISPLAY=display), capture_output=True, text=True,
                          check=True).stdout
    for line in tree.splitlines():
        if '"%s"' % title in line:
            m = re.search(r"(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)", line)
            if m:
                w, h, x, y = (int(v) for v in m.groups())
                return x, y, w, h
    return None


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    binary, window_binary, folder = (os.path.abspath(a) for a in sys.argv[1:])
    reason = deru_netns.skip_reason() or desktop.missing()
    if reason:
        print("cannot run: " + reason)
        return 1
    with ShotHarness(binary, window_binary) as s:
        a = s.a
        connect_call(a, s.b, "screen")
        wait_call(a, "pictures", lambda c: c["pictures5s"] > 0, timeout=15.0)
        s.painting.clear()
        x, y, w, h = wayland_screen_test.WINDOW
        width, height = wayland_screen_test.WIDTH, wayland_screen_test.HEIGHT
        for i in range(10):  # the pointer across the test window, so that the picture changes
            ok(a, "control", "move", "%.3f" % ((x + w * (0.3 + 0.04 * i)) / width),
               "%.3f" % ((y + h * 0.5) / height))
            time.sleep(0.2)
        time.sleep(2.0)
        where = wait_for("alpha's call window", lambda: window_geometry(
            s.harness.network.ns("a"), s.viewer_x.display, TITLE), 5.0)
        _, _, rows = read_xwd(os.path.join(s.fbdir, "Xvfb_screen0"))
        write_png(os.path.join(folder, "wayland-share.png"), rows, *where)
        ok(a, "hangup")
    print("wrote wayland-share.png (%d x %d)" % where[2:])
    return 0


if __name__ == "__main__":
    sys.exit(main())
