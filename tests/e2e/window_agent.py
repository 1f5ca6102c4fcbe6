"""The person at the machine, for the pairing tests: reads and acts on the
helper's authorization window through the accessibility bus (dogtail).

Runs as the helper's user inside that user's session bus (the accessibility
registry is per session bus), with DISPLAY set; see harness.DesktopSession.
Arguments: the helper's program name (its accessible application's name) and
the descriptor to answer on. Reads one JSON request per line on standard input
and answers each with one JSON line; the first line names the session bus.
Every wait is bounded, so a fault fails its test instead of hanging it.

Requests ("op"):
  window               wait for the window; answer its snapshot
  snapshot             the window's snapshot now, or {"windows": 0}
  wait_enabled BUTTON  wait until the button can be pressed; snapshot
  click BUTTON         press a button through its accessible action
  key KEY              press a key (X keysym name) on the focused window
  gone                 wait until no window of the helper is showing
  screenshot PATH      save the window with a margin as a PNG
A snapshot: {"windows": n, "title", "labels": [...], "buttons": [[name, enabled]...]}.
"""

import json
import os
import sys
import time

# Answers go to a descriptor of their own: the session's services (the
# accessibility registry) print to the standard output they share with us.
ANSWERS = os.fdopen(int(sys.argv[2]), "w")
os.environ.pop("NO_AT_BRIDGE", None)

from dogtail import config  # noqa: E402

config.config.checkForA11y = False
config.config.searchCutoffCount = 40
config.config.searchBackoffDuration = 0.25
config.config.logDebugToFile = False
config.config.logDebugToStdOut = False

from dogtail import rawinput  # noqa: E402
from dogtail import tree  # noqa: E402

WAIT_S = 20.0
APP = sys.argv[1]


class Refused(Exception):
    pass


def wait_for(predicate, what):
    end = time.monotonic() + WAIT_S
    last = None
    while time.monotonic() < end:
        try:
            value = predicate()
            if value:
                return value
        except Exception as e:  # the tree changes under us as windows come and go
            last = e
        time.sleep(0.1)
    raise Refused("timed out waiting for %s (last error %r)" % (what, last))


def alerts():
    """The helper's alerts that are on screen."""
    found = []
    for app in tree.root.applications():
        if app.name != APP:
            continue
        for node in app.findChildren(lambda n: n.roleName == "alert", recursive=True):
            if node.showing:
                found.append(node)
    return found


def the_alert():
    found = alerts()
    return found[0] if len(found) == 1 else None


def snapshot(alert=None):
    if alert is None:
        found = alerts()
        if len(found) != 1:
            return {"windows": len(found)}
        alert = found[0]
    labels = [n.name for n in alert.findChildren(lambda n: n.roleName == "label",
                                                 recursive=True)]
    buttons = [[n.name, bool(n.sensitive)] for n in
               alert.findChildren(lambda n: n.roleName == "push button", recursive=True)]
    return {"windows": 1, "title": alert.name, "labels": labels, "buttons": buttons}


def button(name):
    alert = wait_for(the_alert, "the window")
    for node in alert.findChildren(lambda n: n.roleName == "push button", recursive=True):
        if node.name == name:
            return alert, node
    raise Refused("no button %r" % name)


def screenshot(path):
    import gi

    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk

    alert = wait_for(the_alert, "the window")
    (x, y), (w, h) = alert.position, alert.size
    margin = 16
    root = Gdk.get_default_root_window()
    left, top = max(0, x - margin), max(0, y - margin)
    right = min(root.get_width(), x + w + margin)
    bottom = min(root.get_height(), y + h + margin)
    pixbuf = Gdk.pixbuf_get_from_window(root, left, top, right - left, bottom - top)
    if pixbuf is None:
        raise Refused("no screenshot")
    pixbuf.savev(path, "png", [], [])
    return {"width": right - left, "height": bottom - top}


def serve(request):
    op = request["op"]
    if op == "window":
        return snapshot(wait_for(the_alert, "the window"))
    if op == "snapshot":
        return snapshot()
    if op == "wait_enabled":
        alert, node = button(request["button"])
        wait_for(lambda: node.sensitive, "button %r to be enabled" % request["button"])
        return snapshot(alert)
    if op == "click":
        _, node = button(request["button"])
        node.doActionNamed("click")
        return {}
    if op == "key":
        wait_for(the_alert, "the window")
        rawinput.pressKey(request["key"])
        return {}
    if op == "gone":
        wait_for(lambda: not alerts(), "the window to go away")
        return {}
    if op == "screenshot":
        return screenshot(request["path"])
    raise Refused("unknown request %r" % op)


def answer(value):
    ANSWERS.write(json.dumps(value) + "\n")
    ANSWERS.flush()


def main():
    # Touching the registry starts the accessibility bus before the helper
    # comes up, so the helper's toolkit finds it at once.
    tree.root.applications()
    answer({"bus": os.environ.get("DBUS_SESSION_BUS_ADDRESS")})
    for line in sys.stdin:
        try:
            reply = serve(json.loads(line))
        except Refused as e:
            reply = {"error": str(e)}
        except Exception as e:
            reply = {"error": "%s: %s" % (type(e).__name__, e)}
        answer(reply)
    return 0


if __name__ == "__main__":
    sys.exit(main())
