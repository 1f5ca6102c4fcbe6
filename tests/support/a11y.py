"""Reading and pressing windows through the accessibility bus (dogtail), for
the tests that act as the person at the machine.

Importing this sets dogtail up; the caller runs inside an X server and the
session bus that holds the accessibility registry. Every wait is bounded, so
a fault fails its test instead of hanging it.
"""

import os
import time

# An inherited NO_AT_BRIDGE would keep the accessibility bridge off.
os.environ.pop("NO_AT_BRIDGE", None)

from dogtail import config  # noqa: E402

config.config.checkForA11y = False
config.config.searchCutoffCount = 40
config.config.searchBackoffDuration = 0.25
config.config.logDebugToFile = False
config.config.logDebugToStdOut = False

from dogtail import rawinput  # noqa: E402
from dogtail import tree  # noqa: E402

DEADLINE_S = 20  # bounds each wait


class Unmet(Exception):
    """A wait that ran out, or a window that could not be read as asked."""


def wait_for(predicate, what):
    """The first true value of predicate(), asked every 0.1 s until DEADLINE_S."""
    end = time.monotonic() + DEADLINE_S
    last = None
    while time.monotonic() < end:
        try:
            value = predicate()
            if value:
                return value
        except Exception as e:  # the tree changes under us as windows come and go
            last = e
        time.sleep(0.1)
    raise Unmet("timed out waiting for %s%s" % (what, "" if last is None else
                                                 " (last error %r)" % last))


def alerts(app_name, only_showing=False):
    """The alerts of the applications named app_name, in tree order."""
    found = []
    for app in tree.root.applications():
        if app.name != app_name:
            continue
        for node in app.findChildren(lambda n: n.roleName == "alert", recursive=True):
            if node.showing or not only_showing:
                found.append(node)
    return found


def find_alert(app_name, what=None):
    """Waits for an alert of app_name and returns the first one."""
    return wait_for(lambda: next(iter(alerts(app_name)), None),
                    what or "the alert of " + app_name)


def press_key(name):
    """Presses a key (an X keysym name) on the window that has the focus."""
    rawinput.pressKey(name)


def labels(node):
    """The texts of the labels under node."""
    return [n.name for n in node.findChildren(lambda n: n.roleName == "label", recursive=True)]


def push_buttons(node):
    """The push buttons under node."""
    return node.findChildren(lambda n: n.roleName == "push button", recursive=True)


def screenshot(node, path, margin=16):
    """Saves the screen around node, with a margin, as a PNG; returns (width, height)."""
    import gi

    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk

    (x, y), (w, h) = node.position, node.size
    root = Gdk.get_default_root_window()
    left, top = max(0, x - margin), max(0, y - margin)
    right = min(root.get_width(), x + w + margin)
    bottom = min(root.get_height(), y + h + margin)
    pixbuf = Gdk.pixbuf_get_from_window(root, left, top, right - left, bottom - top)
    if pixbuf is None:
        raise Unmet("no screenshot")
    pixbuf.savev(path, "png", [], [])
    return right - left, bottom - top
