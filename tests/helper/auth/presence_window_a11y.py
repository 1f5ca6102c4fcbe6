#!/usr/bin/python3
"""Reads the authorization window through the accessibility bus and acts on
it as the person at the machine would: reads the code and the texts, finds
the authorize button disabled until the panel confirms the code, presses it,
and cancels with Escape, Return, keypad Enter and a cancel from another
thread.

Run inside an X server and a session bus, e.g.
  xvfb-run -a -s "-screen 0 1024x768x24" dbus-run-session -- \\
      /usr/bin/python3 presence_window_a11y.py PROBE [--screenshot FILE.png]
where PROBE is the built presence_window_probe. With --screenshot, the long
English window is saved as a PNG before the code is confirmed. Exits 0 when
every check passes.
"""

import argparse
import os
import re
import subprocess
import sys
import time

os.environ.pop("NO_AT_BRIDGE", None)
os.environ["GTK_A11Y"] = "atspi"

from dogtail import config  # noqa: E402

config.config.checkForA11y = False
config.config.searchCutoffCount = 40
config.config.searchBackoffDuration = 0.25
config.config.logDebugToFile = False
config.config.logDebugToStdOut = False

from dogtail import rawinput  # noqa: E402
from dogtail import tree  # noqa: E402

DEADLINE_S = 20  # bounds each wait; a fault fails instead of hanging
CODE = "04HM-ASW9"

LONG_EN = {
    "message": "QV TALVERN\nSECURITY CODE",
    "informative": CODE + "\nThe code is valid for 10 minutes\n\n"
    "STEP 1: Enter and confirm the code in Photoshop.\n"
    "STEP 2: Select AUTHORIZE in this window.",
    "buttons": ["Cancel", "2. AUTHORIZE"],
}
SHORT_ES = {
    "message": "QV TALVERN",
    "informative": "Escribe este código en Photoshop. Después, autoriza aquí la conexión.\n\n"
    + CODE,
    "buttons": ["Cancelar", "Autorizar"],
}


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def wait_for(predicate, what):
    end = time.monotonic() + DEADLINE_S
    while time.monotonic() < end:
        try:
            value = predicate()
            if value:
                return value
        except Exception:  # the tree changes under us while the window appears
            pass
        time.sleep(0.1)
    fail("timed out waiting for " + what)


class Window:
    def __init__(self, probe_path, seconds, language):
        self.name = os.path.basename(probe_path)
        self.probe = subprocess.Popen(
            [probe_path, CODE, str(seconds), language],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            bufsize=1,
        )
        if self.read_line() != "presented 1":
            fail("window not presented")
        self.alert = wait_for(self.find_alert, "the window of " + self.name)

    def read_line(self):
        line = self.probe.stdout.readline()
        if not line:
            fail("probe ended early (exit %s)" % self.probe.poll())
        return line.strip()

    def find_alert(self):
        for app in tree.root.applications():
            if app.name != self.name:
                continue
            for node in app.findChildren(lambda n: n.roleName == "alert", recursive=True):
                return node
        return None

    def labels(self):
        return [n.name for n in self.alert.findChildren(lambda n: n.roleName == "label", recursive=True)]

    def buttons(self):
        found = self.alert.findChildren(lambda n: n.roleName == "push button", recursive=True)
        return {n.name: n for n in found}

    def tell(self, line):
        self.probe.stdin.write(line + "\n")
        self.probe.stdin.flush()

    def expect_result(self, expected):
        line = self.read_line()
        if line != "result " + expected:
            fail("expected result %s, got %r" % (expected, line))
        if self.probe.wait(timeout=DEADLINE_S) != 0:
            fail("probe exit status %s" % self.probe.returncode)


def check_texts(window, texts):
    if window.alert.name != "QV TALVERN":
        fail("window named %r" % window.alert.name)
    labels = window.labels()
    if texts["message"] not in labels or texts["informative"] not in labels:
        fail("texts not as expected: %r" % labels)
    codes = {c for text in labels for c in re.findall(r"\b[0-9A-Z]{4}-[0-9A-Z]{4}\b", text)}
    if codes != {CODE}:
        fail("code read from the window: %r" % sorted(codes))
    buttons = window.buttons()
    if sorted(buttons) != sorted(texts["buttons"]):
        fail("buttons %r" % sorted(buttons))
    cancel, authorize = (buttons[name] for name in texts["buttons"])
    if not cancel.sensitive:
        fail("cancel disabled")
    if authorize.sensitive:
        fail("authorize enabled before the code was confirmed")
    return authorize


def screenshot(window, path):
    import gi

    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk

    (x, y), (w, h) = window.alert.position, window.alert.size
    margin = 16
    root = Gdk.get_default_root_window()
    left, top = max(0, x - margin), max(0, y - margin)
    right = min(root.get_width(), x + w + margin)
    bottom = min(root.get_height(), y + h + margin)
    pixbuf = Gdk.pixbuf_get_from_window(root, left, top, right - left, bottom - top)
    if pixbuf is None:
        fail("no screenshot")
    pixbuf.savev(path, "png", [], [])
    print("ok: screenshot %s (%dx%d)" % (path, right - left, bottom - top))


def check_authorize(probe_path, shot):
    window = Window(probe_path, 600, "en")
    authorize = check_texts(window, LONG_EN)
    if shot:
        screenshot(window, shot)
    authorize.doActionNamed("click")  # disabled: nothing happens
    window.tell("confirm")
    wait_for(lambda: authorize.sensitive, "the authorize button to be enabled")
    authorize.doActionNamed("click")
    window.expect_result("APPROVED")
    print("ok: long English texts and code read; authorize pressed after confirmation")


def check_short_spanish(probe_path):
    window = Window(probe_path, 90, "xx")
    check_texts(window, SHORT_ES)
    window.buttons()["Cancelar"].doActionNamed("click")
    window.expect_result("CANCELLED")
    print("ok: short Spanish texts for an unknown language; cancel pressed")


def check_key(probe_path, key, confirm_first):
    window = Window(probe_path, 600, "en")
    if confirm_first:
        window.tell("confirm")
        authorize = window.buttons()["2. AUTHORIZE"]
        wait_for(lambda: authorize.sensitive, "the authorize button to be enabled")
    rawinput.pressKey(key)
    window.expect_result("CANCELLED")
    print("ok: %s cancels%s" % (key, " after confirmation" if confirm_first else ""))


def check_cancel_from_another_thread(probe_path):
    window = Window(probe_path, 600, "en")
    window.tell("cancel")
    window.expect_result("CANCELLED")
    print("ok: cancel from another thread closes the window")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("probe")
    parser.add_argument("--screenshot")
    args = parser.parse_args()
    probe_path = os.path.abspath(args.probe)
    check_authorize(probe_path, args.screenshot)
    check_short_spanish(probe_path)
    check_key(probe_path, "Escape", False)
    check_key(probe_path, "Return", True)
    check_key(probe_path, "KP_Enter", True)
    check_cancel_from_another_thread(probe_path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
