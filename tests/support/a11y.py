"""Reading and pressing windows through the accessibility bus (dogtail), for
the tests that act as the person at the machine.

Importing this sets dogtail up; the caller runs inside an X server and the
session bus that holds the accessibility registry. Every wait is bounded, so
a fault fails its test instead of hanging it.
"""

import os
import re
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


# What the accessibility bus answers for an object the toolkit has dropped, and
# how dogtail names such an object when it refuses an action on it.
_GONE = re.compile(r"object /\S+ does not exist|\[DEAD\]")


def replaced(error):
    """Whether `error` says an accessible object no longer exists: a window that
    redraws replaces its objects, so one looked up a moment ago may be gone."""
    return _GONE.search(str(error)) is not None


def afresh(fn, what):
    """fn(), called again while it fails because an accessible object it used
    was replaced meanwhile, until DEADLINE_S; fn looks every object up anew
    each time it is called. Any other error is raised."""
    end = time.monotonic() + DEADLINE_S
    while True:
        try:
            return fn()
        except Exception as e:
            if not replaced(e):
                raise
            if time.monotonic() >= end:
                raise Unmet("%s: its objects kept being replaced (last error %r)" % (what, e))
        time.sleep(0.1)


def act(lookup, action, what):
    """action(node) on the node lookup() finds once it finds one (see wait_for);
    looked up again when the node was replaced before action was done with it
    (see afresh)."""
    return afresh(lambda: action(wait_for(lookup, what)), what)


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


def window_manager_states(title):
    """What the mapped top-level X windows titled `title` ask of a window
    manager (their _NET_WM_STATE atoms, such as _NET_WM_STATE_SKIP_TASKBAR):
    one sorted list of atom names per window. The accessibility bus does not
    carry these hints, so they are read from the X server (libX11 through
    ctypes; it comes with the toolkit)."""
    import ctypes

    x = ctypes.CDLL("libX11.so.6")
    ulong, ulong_p = ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong)

    class WindowAttributes(ctypes.Structure):  # XWindowAttributes
        _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                    ("height", ctypes.c_int), ("border_width", ctypes.c_int),
                    ("depth", ctypes.c_int), ("visual", ctypes.c_void_p), ("root", ulong),
                    ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                    ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                    ("backing_planes", ulong), ("backing_pixel", ulong),
                    ("save_under", ctypes.c_int), ("colormap", ulong),
                    ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int),
                    ("all_event_masks", ctypes.c_long), ("your_event_mask", ctypes.c_long),
                    ("do_not_propagate_mask", ctypes.c_long),
                    ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]

    IS_VIEWABLE = 2
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x.XDefaultRootWindow.restype = ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XQueryTree.argtypes = [ctypes.c_void_p, ulong, ulong_p, ulong_p,
                             ctypes.POINTER(ulong_p), ctypes.POINTER(ctypes.c_uint)]
    x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ulong, ctypes.POINTER(WindowAttributes)]
    x.XInternAtom.restype = ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XGetAtomName.restype = ctypes.c_void_p
    x.XGetAtomName.argtypes = [ctypes.c_void_p, ulong]
    x.XGetWindowProperty.argtypes = [
        ctypes.c_void_p, ulong, ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int, ulong,
        ulong_p, ctypes.POINTER(ctypes.c_int), ulong_p, ulong_p,
        ctypes.POINTER(ctypes.c_void_p)]
    x.XFree.argtypes = [ctypes.c_void_p]

    display = x.XOpenDisplay(None)
    if not display:
        raise Unmet("cannot open the X display")
    try:
        def atom(name):
            return x.XInternAtom(display, name.encode(), 0)

        def prop(window, name, kind):
            """(format, item count, data pointer) of a property, or None; XFree the data."""
            actual, fmt, count, after = ulong(), ctypes.c_int(), ulong(), ulong()
            data = ctypes.c_void_p()
            if x.XGetWindowProperty(display, window, atom(name), 0, 1 << 16, 0, atom(kind),
                                    ctypes.byref(actual), ctypes.byref(fmt), ctypes.byref(count),
                                    ctypes.byref(after), ctypes.byref(data)) != 0:
                return None
            if not data.value:
                return None
            return fmt.value, count.value, data

        def window_title(window):
            got = prop(window, "_NET_WM_NAME", "UTF8_STRING")
            if got is None:
                return None
            _, count, data = got
            title = ctypes.string_at(data, count).decode("utf-8", "replace")
            x.XFree(data)
            return title

        def states(window):
            got = prop(window, "_NET_WM_STATE", "ATOM")
            if got is None:
                return []
            _, count, data = got
            atoms = ctypes.cast(data, ulong_p)[:count]  # format 32 comes as longs
            x.XFree(data)
            names = []
            for a in atoms:
                name = x.XGetAtomName(display, a)
                names.append(ctypes.string_at(name).decode())
                x.XFree(name)
            return sorted(names)

        root_return, parent, children, count = ulong(), ulong(), ulong_p(), ctypes.c_uint()
        if not x.XQueryTree(display, x.XDefaultRootWindow(display), ctypes.byref(root_return),
                            ctypes.byref(parent), ctypes.byref(children), ctypes.byref(count)):
            raise Unmet("cannot list the top-level X windows")
        windows = children[:count.value]
        if children:
            x.XFree(children)
        found = []
        for window in windows:
            attributes = WindowAttributes()
            if not x.XGetWindowAttributes(display, window, ctypes.byref(attributes)):
                continue  # gone meanwhile
            if attributes.map_state == IS_VIEWABLE and window_title(window) == title:
                found.append(states(window))
        return found
    finally:
        x.XCloseDisplay(display)
