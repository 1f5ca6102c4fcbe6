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
  wm_states            the window's requests to a window manager: {"states": [[atom...]...]},
                       one list per mapped X window with the window's title
  screenshot PATH      save the window with a margin as a PNG
A snapshot: {"windows": n, "title", "labels": [...], "buttons": [[name, enabled]...]}.
"""

import json
import os
import sys

# Answers go to a descriptor of their own: the session's services (the
# accessibility registry) print to the standard output they share with us.
ANSWERS = os.fdopen(int(sys.argv[2]), "w")

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.dont_write_bytecode = True
import a11y  # noqa: E402

APP = sys.argv[1]


class Refused(Exception):
    """A request the agent cannot carry out."""


def alerts():
    """The helper's alerts that are on screen."""
    return a11y.alerts(APP, only_showing=True)


def the_alert():
    found = alerts()
    return found[0] if len(found) == 1 else None


def snapshot(alert=None):
    if alert is None:
        found = alerts()
        if len(found) != 1:
            return {"windows": len(found)}
        alert = found[0]
    buttons = [[n.name, bool(n.sensitive)] for n in a11y.push_buttons(alert)]
    return {"windows": 1, "title": alert.name, "labels": a11y.labels(alert), "buttons": buttons}


def button(name):
    """The button of that name on the window showing now, or None. The window
    may redraw, replacing its accessible objects, so every wait asks the tree
    afresh instead of holding on to an object found before."""
    alert = the_alert()
    if alert is None:
        return None
    for node in a11y.push_buttons(alert):
        if node.name == name:
            return node
    return None


def enabled(name):
    node = button(name)
    return node if node is not None and node.sensitive else None


def serve(request):
    op = request["op"]
    if op == "window":
        return a11y.act(the_alert, snapshot, "the window")
    if op == "snapshot":
        return a11y.afresh(snapshot, "the window's snapshot")
    if op == "wait_enabled":
        name = request["button"]
        a11y.wait_for(lambda: enabled(name), "button %r to be enabled" % name)
        return a11y.act(the_alert, snapshot, "the window")
    if op == "click":
        name = request["button"]
        a11y.act(lambda: button(name), lambda node: node.doActionNamed("click"), "button %r" % name)
        return {}
    if op == "key":
        a11y.wait_for(the_alert, "the window")
        a11y.press_key(request["key"])
        return {}
    if op == "gone":
        a11y.wait_for(lambda: not alerts(), "the window to go away")
        return {}
    if op == "screenshot":
        width, height = a11y.act(the_alert, lambda alert: a11y.screenshot(alert, request["path"]),
                                 "the window")
        return {"width": width, "height": height}
    if op == "wm_states":
        return {"states": a11y.window_manager_states(
            a11y.act(the_alert, lambda alert: alert.name, "the window"))}
    raise Refused("unknown request %r" % op)


def answer(value):
    ANSWERS.write(json.dumps(value) + "\n")
    ANSWERS.flush()


def main():
    # Touching the registry starts the accessibility bus before the helper
    # comes up, so the helper's toolkit finds it at once.
    a11y.tree.root.applications()
    answer({"bus": os.environ.get("DBUS_SESSION_BUS_ADDRESS")})
    for line in sys.stdin:
        try:
            reply = serve(json.loads(line))
        except (Refused, a11y.Unmet) as e:
            reply = {"error": str(e)}
        except Exception as e:
            reply = {"error": "%s: %s" % (type(e).__name__, e)}
        answer(reply)
    return 0


if __name__ == "__main__":
    sys.exit(main())
