#!/usr/bin/python3
"""A desktop notification service (org.freedesktop.Notifications) on the session bus that
DBUS_SESSION_BUS_ADDRESS names: writes one JSON line per Notify call (app name, replaced id,
summary, body) to the file given as the first argument, and "ready" to stdout once it owns the name.
With --until-stdin-closes it ends when its standard input closes (otherwise when it is killed)."""
import json
import sys
import threading

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>
"""

record_path = sys.argv[1]
next_id = [0]


def on_call(connection, sender, path, interface, method, params, invocation):
    if method == "Notify":
        app, replaces, _icon, summary, body, _actions, _hints, _timeout = params.unpack()
        if replaces:
            nid = replaces
        else:
            next_id[0] += 1
            nid = next_id[0]
        with open(record_path, "a", encoding="utf-8") as out:
            out.write(json.dumps({"app": app, "id": nid, "replaces": replaces, "summary": summary, "body": body}) + "\n")
        invocation.return_value(GLib.Variant("(u)", (nid,)))
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("morvid-test", "morvid", "1", "1.2")))
    else:
        invocation.return_value(None)


def on_bus(connection, name):
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    connection.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call, None, None)


def on_name(connection, name):
    print("ready", flush=True)


loop = GLib.MainLoop()


def wait_for_stdin_end():
    sys.stdin.read()
    GLib.idle_add(loop.quit)


if "--until-stdin-closes" in sys.argv[2:]:
    threading.Thread(target=wait_for_stdin_end, daemon=True).start()
Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE, on_bus, on_name, None)
loop.run()
