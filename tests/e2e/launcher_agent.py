"""The person at the machine, for the launcher tests: reads and uses the
launcher's open panel through the accessibility bus (dogtail).

Runs as the launcher's user inside that user's session bus, with DISPLAY set
(see desktop.py, whose protocol it shares: one JSON request a line on standard
input, one JSON answer a line on the descriptor named by the second argument,
the first naming the session bus). The first argument is the launcher's
accessible application name. Every wait is bounded.

Requests ("op"):
  panel              wait for the panel; answer its snapshot
  snapshot           the panel's snapshot now, or {"panels": 0}
  choose PATH        put PATH in the panel's location field, wait until Open
                     can be pressed, press it
  click BUTTON       press a button of the panel through its accessible action
  key KEY            press a key (X keysym name) on the focused window
  listed EXPECT      the texts of the panel's file list, once it shows every name of EXPECT
  gone               wait until no panel of the launcher is showing
  screenshot PATH    save the panel with a margin as a PNG
A snapshot: {"panels": n, "title", "role", "labels": [...], "buttons": [[name, enabled]...],
"location": showing location field's text or null}.
"""

import json
import os
import sys

ANSWERS = os.fdopen(int(sys.argv[2]), "w")

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.dont_write_bytecode = True
import a11y  # noqa: E402

APP = sys.argv[1]


class Refused(Exception):
    pass


def panels():
    found = []
    for app in a11y.tree.root.applications():
        if app.name != APP:
            continue
        for node in app.children:
            if node.roleName in ("file chooser", "dialog") and node.showing:
                found.append(node)
    return found


def the_panel():
    found = panels()
    return found[0] if len(found) == 1 else None


def location_field(panel):
    fields = panel.findChildren(lambda n: n.roleName == "text" and n.showing, recursive=True)
    return fields[0] if len(fields) == 1 else None


def snapshot(panel=None):
    if panel is None:
        found = panels()
        if len(found) != 1:
            return {"panels": len(found)}
        panel = found[0]
    field = location_field(panel)
    return {"panels": 1, "title": panel.name, "role": panel.roleName,
            "labels": [n for n in a11y.labels(panel) if n],
            "buttons": [[n.name, bool(n.sensitive)] for n in a11y.push_buttons(panel)
                        if n.showing],
            "location": None if field is None else field.text}


def listed(panel):
    """The texts of the file list's cells (names, sizes, types, dates)."""
    tables = panel.findChildren(lambda n: n.roleName in ("table", "tree table") and n.showing,
                                recursive=True)
    names = []
    for table in tables:
        for cell in table.findChildren(lambda n: n.roleName == "table cell", recursive=True):
            if cell.name:
                names.append(cell.name)
    return names


def button(panel, name):
    """The showing button of that name on the panel, or None."""
    if panel is None:
        return None
    for node in a11y.push_buttons(panel):
        if node.name == name and node.showing:
            return node
    return None


def enabled_button(panel, name):
    node = button(panel, name)
    return node if node is not None and node.sensitive else None


def shows_location(panel, path):
    field = location_field(panel)
    return field is not None and field.text == path


def listing(panel, expect):
    """The file list's texts once they hold every name of `expect`, else None."""
    names = listed(panel)
    return names if expect <= set(names) else None


def on_panel(fn, *args):
    """fn(panel, *args) for the panel showing now, or None. The panel redraws as
    it reads its folder, replacing its accessible objects, so every wait asks
    the tree afresh instead of holding on to an object found before."""
    panel = the_panel()
    return None if panel is None else fn(panel, *args)


def click(node):
    node.doActionNamed("click")


def serve(request):
    op = request["op"]
    if op == "panel":
        return a11y.act(the_panel, snapshot, "the panel")
    if op == "snapshot":
        return a11y.afresh(snapshot, "the panel's snapshot")
    if op == "choose":
        path = request["path"]
        a11y.act(lambda: on_panel(location_field), lambda field: setattr(field, "text", path),
                 "the location field")
        a11y.wait_for(lambda: on_panel(shows_location, path), "the typed path")
        # The chooser checks a typed location before it lets Open be pressed.
        a11y.act(lambda: on_panel(enabled_button, "Open"), click, "Open to be enabled")
        return {}
    if op == "click":
        name = request["button"]
        a11y.act(lambda: on_panel(button, name), click, "button %r" % name)
        return {}
    if op == "key":
        a11y.wait_for(the_panel, "the panel")
        a11y.press_key(request["key"])
        return {}
    if op == "listed":
        expect = set(request["expect"])
        return {"names": a11y.wait_for(lambda: on_panel(listing, expect),
                                       "the file list to show %r" % sorted(expect))}
    if op == "filters":
        return {"filters": a11y.act(the_panel, lambda panel: [n.name for n in panel.findChildren(
            lambda n: n.roleName == "combo box" and n.showing, recursive=True)], "the panel")}
    if op == "gone":
        a11y.wait_for(lambda: not panels(), "the panel to go away")
        return {}
    if op == "screenshot":
        width, height = a11y.act(the_panel, lambda panel: a11y.screenshot(panel, request["path"]),
                                 "the panel")
        return {"width": width, "height": height}
    raise Refused("unknown request %r" % op)


def answer(value):
    ANSWERS.write(json.dumps(value) + "\n")
    ANSWERS.flush()


def main():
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
