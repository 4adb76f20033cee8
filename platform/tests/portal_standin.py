#!/usr/bin/env python3
"""A stand-in for the desktop portal's RemoteDesktop and ScreenCast interfaces on a private bus.

Usage: portal_standin.py LOG [refuse]

Takes the portal's name on the bus in $DBUS_SESSION_BUS_ADDRESS, prints "ready" once it owns it,
and writes every call it gets to LOG, one line each, in order: the interface's last name, the
method and the arguments. The session's path reads "session"; option dictionaries are sorted,
the handle tokens shown by name only (their values are the caller's own). Like the real portal it
answers each request first with its path and then, a moment later, with the Response signal on
it; "refuse" answers Start as a user who closed the dialog. The monitor cast is 1280 x 800 on
node 44. Ends on SIGTERM.
"""

import os
import signal
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PORTAL = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
REMOTE = "org.freedesktop.portal.RemoteDesktop"
CAST = "org.freedesktop.portal.ScreenCast"
NODE = 44
WIDTH, HEIGHT = 1280, 800

log = open(sys.argv[1], "w", buffering=1)
refuse = len(sys.argv) > 2 and sys.argv[2] == "refuse"
sessions = {}
requests = []


def show(value):
    if isinstance(value, dbus.Dictionary):
        items = []
        for key in sorted(value):
            items.append(key if key.endswith("handle_token") else "%s=%s" % (key, show(value[key])))
        return "{" + ",".join(items) + "}"
    if isinstance(value, dbus.ObjectPath) and str(value) in sessions:
        return "session"
    if isinstance(value, dbus.Boolean):
        return "true" if value else "false"
    if isinstance(value, dbus.Double):
        return "%g" % value
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return '"%s"' % value
    return str(int(value))


def record(interface, method, *args):
    log.write(" ".join([interface.rsplit(".", 1)[1] + "." + method] + [show(a) for a in args]) + "\n")


def sender_part(sender):
    return sender[1:].replace(".", "_")


class Request(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, response, results):
        pass


def answer(bus, sender, options, code, results):
    """The request's path now, its Response after the reply has gone out."""
    path = "%s/request/%s/%s" % (PATH, sender_part(sender), options["handle_token"])
    request = Request(bus, path)
    requests.append(request)

    def respond():
        request.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"))
        return False

    GLib.timeout_add(20, respond)
    return dbus.ObjectPath(path)


class Session(dbus.service.Object):
    @dbus.service.method("org.freedesktop.portal.Session", in_signature="", out_signature="")
    def Close(self):
        record("portal.Session", "Close")


class Portal(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface in (REMOTE, CAST) and name == "version":
            return dbus.UInt32(2)
        raise dbus.exceptions.DBusException("no such property",
                                            name="org.freedesktop.DBus.Error.UnknownProperty")

    @dbus.service.method(REMOTE, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender):
        record(REMOTE, "CreateSession", options)
        path = "%s/session/%s/%s" % (PATH, sender_part(sender), options["session_handle_token"])
        sessions[path] = Session(self.bus, path)
        return answer(self.bus, sender, options, 0, {"session_handle": dbus.String(path)})

    @dbus.service.method(REMOTE, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectDevices(self, session, options, sender):
        record(REMOTE, "SelectDevices", session, options)
        return answer(self.bus, sender, options, 0, {})

    @dbus.service.method(CAST, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectSources(self, session, options, sender):
        record(CAST, "SelectSources", session, options)
        return answer(self.bus, sender, options, 0, {})

    @dbus.service.method(REMOTE, in_signature="osa{sv}", out_signature="o",
                         sender_keyword="sender")
    def Start(self, session, parent, options, sender):
        record(REMOTE, "Start", session, parent, options)
        if refuse:
            return answer(self.bus, sender, options, 1, {})
        stream = dbus.Struct((dbus.UInt32(NODE), dbus.Dictionary(
            {"size": dbus.Struct((dbus.Int32(WIDTH), dbus.Int32(HEIGHT))),
             "source_type": dbus.UInt32(1)}, signature="sv")))
        return answer(self.bus, sender, options, 0, {
            "devices": dbus.UInt32(3),
            "streams": dbus.Array([stream], signature="(ua{sv})"),
            "restore_token": dbus.String("token-2"),
        })

    @dbus.service.method(CAST, in_signature="oa{sv}", out_signature="h")
    def OpenPipeWireRemote(self, session, options):
        record(CAST, "OpenPipeWireRemote", session, options)
        return dbus.types.UnixFd(os.open("/dev/null", os.O_RDONLY))

    @dbus.service.method(REMOTE, in_signature="oa{sv}udd", out_signature="")
    def NotifyPointerMotionAbsolute(self, session, options, stream, x, y):
        record(REMOTE, "NotifyPointerMotionAbsolute", session, options, stream, x, y)

    @dbus.service.method(REMOTE, in_signature="oa{sv}iu", out_signature="")
    def NotifyPointerButton(self, session, options, button, state):
        record(REMOTE, "NotifyPointerButton", session, options, button, state)

    @dbus.service.method(REMOTE, in_signature="oa{sv}ui", out_signature="")
    def NotifyPointerAxisDiscrete(self, session, options, axis, steps):
        record(REMOTE, "NotifyPointerAxisDiscrete", session, options, axis, steps)

    @dbus.service.method(REMOTE, in_signature="oa{sv}iu", out_signature="")
    def NotifyKeyboardKeysym(self, session, options, keysym, state):
        record(REMOTE, "NotifyKeyboardKeysym", session, options, keysym, state)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus)
    name = dbus.service.BusName(PORTAL, bus, do_not_queue=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    print("ready", flush=True)
    loop.run()
    del name, portal


if __name__ == "__main__":
    main()
