#!/usr/bin/python3
"""Reads the authorization window through the accessibility bus and acts on
it as the person at the machine would: reads the code and the texts, finds
the authorize button disabled until the panel confirms the code, presses it,
cancels with Escape, Return, keypad Enter and a cancel from another thread,
and finds that Tab and Space cannot press the authorize button.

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

os.environ["GTK_A11Y"] = "atspi"
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
sys.dont_write_bytecode = True
import a11y  # noqa: E402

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
        a11y.find_alert(self.name, "the window of " + self.name)

    @property
    def alert(self):
        """The window as the tree holds it now: one found before may have been
        replaced when the window redrew."""
        return a11y.find_alert(self.name, "the window of " + self.name)

    def read_line(self):
        line = self.probe.stdout.readline()
        if not line:
            fail("probe ended early (exit %s)" % self.probe.poll())
        return line.strip()

    def labels(self):
        return a11y.labels(self.alert)

    def buttons(self):
        return {n.name: n for n in a11y.push_buttons(self.alert)}

    def press(self, name):
        """Presses the button through its accessible action (nothing happens
        when it is disabled)."""
        a11y.act(lambda: self.buttons().get(name), lambda node: node.doActionNamed("click"),
                 "button %r" % name)

    def wait_enabled(self, name):
        a11y.wait_for(lambda: self.buttons()[name].sensitive, "button %r to be enabled" % name)

    def tell(self, line):
        self.probe.stdin.write(line + "\n")
        self.probe.stdin.flush()

    def expect_result(self, expected):
        line = self.read_line()
        if line != "result " + expected:
            fail("expected result %s, got %r" % (expected, line))
        if self.probe.wait(timeout=a11y.DEADLINE_S) != 0:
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


def read_texts(window, texts):
    """check_texts on the window as it is now, read again if it redrew
    meanwhile; returns the authorize button's name."""
    a11y.afresh(lambda: check_texts(window, texts), "the window's texts")
    return texts["buttons"][1]


def screenshot(window, path):
    width, height = a11y.act(lambda: window.alert, lambda alert: a11y.screenshot(alert, path),
                             "the window")
    print("ok: screenshot %s (%dx%d)" % (path, width, height))


def check_authorize(probe_path, shot):
    window = Window(probe_path, 600, "en")
    authorize = read_texts(window, LONG_EN)
    if shot:
        screenshot(window, shot)
    window.press(authorize)  # disabled: nothing happens
    window.tell("confirm")
    window.wait_enabled(authorize)
    window.press(authorize)
    window.expect_result("APPROVED")
    print("ok: long English texts and code read; authorize pressed after confirmation")


def check_short_spanish(probe_path):
    window = Window(probe_path, 90, "xx")
    read_texts(window, SHORT_ES)
    window.press("Cancelar")
    window.expect_result("CANCELLED")
    print("ok: short Spanish texts for an unknown language; cancel pressed")


def check_key(probe_path, key, confirm_first):
    window = Window(probe_path, 600, "en")
    if confirm_first:
        window.tell("confirm")
        window.wait_enabled("2. AUTHORIZE")
    a11y.press_key(key)
    window.expect_result("CANCELLED")
    print("ok: %s cancels%s" % (key, " after confirmation" if confirm_first else ""))


def check_authorize_not_pressed_from_keyboard(probe_path):
    # Tab would move the focus onto the enabled authorize button and Space
    # would then press it; only the pointer may approve. The window handles
    # its key events one at a time and in order, so the Escape after them ends
    # the window with CANCELLED only if nothing before it ended it already.
    window = Window(probe_path, 600, "en")
    window.tell("confirm")
    window.wait_enabled("2. AUTHORIZE")
    for key in ("Tab", "space", "Tab", "space", "Escape"):
        a11y.press_key(key)
    window.expect_result("CANCELLED")
    print("ok: Tab and Space do not press the authorize button")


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
    check_authorize_not_pressed_from_keyboard(probe_path)
    check_cancel_from_another_thread(probe_path)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except a11y.Unmet as e:
        fail(str(e))
