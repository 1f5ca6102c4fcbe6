#!/usr/bin/python3
"""Reads a real GTK alert through the accessibility bus and presses its
buttons, as an assistive tool would.

Run inside an X server and a session bus, e.g.
  xvfb-run -a dbus-run-session -- /usr/bin/python3 gtk_alert_a11y.py PROBE
where PROBE is the built platform_alert_probe. Exits 0 when every check
passes.
"""

import os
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

from dogtail import tree  # noqa: E402
from dogtail import rawinput  # noqa: E402

DEADLINE_S = 20  # bounds each wait; a fault fails instead of hanging


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def read_line(probe):
    line = probe.stdout.readline()
    if not line:
        fail("probe ended early (exit %s)" % probe.poll())
    return line.strip()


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


def find_alert(name):
    def lookup():
        for app in tree.root.applications():
            if app.name != name:
                continue
            for node in app.findChildren(lambda n: n.roleName == "alert", recursive=True):
                return node
        return None

    return wait_for(lookup, "the alert of " + name)


def start(probe_path):
    probe = subprocess.Popen(
        [probe_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1
    )
    if read_line(probe) != "visible 1":
        fail("window not visible")
    return probe


def finish(probe, expected):
    line = read_line(probe)
    if line != "result %d" % expected:
        fail("expected result %d, got %r" % (expected, line))
    if probe.wait(timeout=DEADLINE_S) != 0:
        fail("probe exit status %s" % probe.returncode)


def check_authorize(probe_path):
    name = os.path.basename(probe_path)
    probe = start(probe_path)
    alert = find_alert(name)
    if alert.name != "QV TALVERN":
        fail("alert named %r" % alert.name)
    labels = [n.name for n in alert.findChildren(lambda n: n.roleName == "label", recursive=True)]
    if "QV TALVERN" not in labels or not any("ABCD-EFGH" in text for text in labels):
        fail("texts not readable: %r" % labels)
    buttons = {
        n.name: n for n in alert.findChildren(lambda n: n.roleName == "push button", recursive=True)
    }
    if set(buttons) != {"Cancel", "Authorize"}:
        fail("buttons %r" % sorted(buttons))
    authorize = buttons["Authorize"]
    if authorize.sensitive:
        fail("authorize enabled before the code was confirmed")
    probe.stdin.write("confirm\n")
    probe.stdin.flush()
    if read_line(probe) != "enabled":
        fail("probe did not enable the button")
    wait_for(lambda: authorize.sensitive, "the authorize button to be enabled")
    authorize.doActionNamed("click")
    finish(probe, 1001)
    print("ok: code read, authorize pressed after confirmation")


def check_cancel(probe_path):
    name = os.path.basename(probe_path)
    probe = start(probe_path)
    alert = find_alert(name)
    cancel = alert.child(name="Cancel", roleName="push button")
    cancel.doActionNamed("click")
    finish(probe, 1000)
    print("ok: cancel pressed")


def check_escape(probe_path):
    name = os.path.basename(probe_path)
    probe = start(probe_path)
    find_alert(name)
    rawinput.pressKey("Escape")
    finish(probe, 1000)
    print("ok: Escape reached the key-down monitor")


def main():
    if len(sys.argv) != 2:
        print("usage: gtk_alert_a11y.py PROBE")
        return 2
    probe_path = os.path.abspath(sys.argv[1])
    check_authorize(probe_path)
    check_cancel(probe_path)
    check_escape(probe_path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
