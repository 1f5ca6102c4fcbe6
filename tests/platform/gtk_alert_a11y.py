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

os.environ["GTK_A11Y"] = "atspi"
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.dont_write_bytecode = True
import a11y  # noqa: E402


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def read_line(probe):
    line = probe.stdout.readline()
    if not line:
        fail("probe ended early (exit %s)" % probe.poll())
    return line.strip()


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
    if probe.wait(timeout=a11y.DEADLINE_S) != 0:
        fail("probe exit status %s" % probe.returncode)


def button(app_name, name):
    """A lookup of the push button `name` in the alert of app_name as it is now."""
    return lambda: next((n for n in a11y.push_buttons(a11y.find_alert(app_name)) if n.name == name), None)


def click(node):
    node.doActionNamed("click")


def check_authorize(probe_path):
    name = os.path.basename(probe_path)
    probe = start(probe_path)
    alert = a11y.find_alert(name)
    if alert.name != "QV TALVERN":
        fail("alert named %r" % alert.name)
    labels = a11y.labels(alert)
    if "QV TALVERN" not in labels or not any("ABCD-EFGH" in text for text in labels):
        fail("texts not readable: %r" % labels)
    buttons = {n.name: n for n in a11y.push_buttons(alert)}
    if set(buttons) != {"Cancel", "Authorize"}:
        fail("buttons %r" % sorted(buttons))
    if buttons["Authorize"].sensitive:
        fail("authorize enabled before the code was confirmed")
    probe.stdin.write("confirm\n")
    probe.stdin.flush()
    if read_line(probe) != "enabled":
        fail("probe did not enable the button")
    # Looked up afresh: the alert may have redrawn, replacing its objects.
    authorize = button(name, "Authorize")
    a11y.wait_for(lambda: authorize().sensitive, "the authorize button to be enabled")
    a11y.act(authorize, click, "the authorize button")
    finish(probe, 1001)
    print("ok: code read, authorize pressed after confirmation")


def check_cancel(probe_path):
    name = os.path.basename(probe_path)
    probe = start(probe_path)
    a11y.act(button(name, "Cancel"), click, "the cancel button")
    finish(probe, 1000)
    print("ok: cancel pressed")


def check_escape(probe_path):
    name = os.path.basename(probe_path)
    probe = start(probe_path)
    a11y.find_alert(name)
    a11y.press_key("Escape")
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
    try:
        sys.exit(main())
    except a11y.Unmet as e:
        fail(str(e))
