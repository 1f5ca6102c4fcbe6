#!/usr/bin/python3
"""How quickly the launcher shows its panel, and how much memory it holds with
the panel open (a benchmark, not a test).

Usage (as root; Debian's python with dogtail, Xvfb as for the e2e tests):
    /usr/bin/python3 bench/launcher/bench_launcher.py build/bin/qv-talvern-launcher [ROUNDS]

Each round starts the launcher as the test user on a fresh Xvfb desktop (the
same desktop as tests/e2e/test_launcher.py) and measures:
- start to panel: from just before the launcher's process is started until
  the person's agent finds the panel on the accessibility bus. The agent looks
  every 0.1 s, so figures carry up to 0.1 s of that, and the time GTK's
  accessibility bridge needs to announce the window;
- resident memory with the panel open: VmRSS and Pss (/proc/PID/smaps_rollup)
  of the launcher, read once the panel is found and the chooser has listed the
  home folder (after the location field is reported).
Then the panel is cancelled. The anchor, measured the same way in the same
round on the same desktop: an empty GTK dialog shown by python3-gi
(anchor_dialog.py), so the ratios leave out the machine's speed and load and
the agent's way of looking. Prints the median, minimum and maximum of each,
and the ratios of the minima and of the medians.
"""

import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.dont_write_bytecode = True
import anchors  # noqa: E402
import harness  # noqa: E402
import test_launcher  # noqa: E402


def memory_kib(pid):
    rss = pss = None
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                pss = int(line.split()[1])
    return rss, pss


ANCHOR = os.path.join(HERE, "anchor_dialog.py")


def measure(desk, argv):
    started = time.monotonic()
    proc = desk.launch(argv)
    desk.ask("panel")
    shown = time.monotonic() - started
    rss, pss = memory_kib(proc.pid)  # setpriv runs the program in place
    desk.ask("click", button="Cancel")
    proc.communicate(timeout=test_launcher.EXIT_TIMEOUT)
    return shown, rss, pss, proc.returncode


def one_round(ctx):
    with test_launcher.LauncherDesktop(ctx) as desk:
        shown, rss, pss, status = measure(desk, None)
        harness.check(status == 0, "status %r after Cancel" % status)
        anchor = measure(desk, ["/usr/bin/python3", "-B", "-s", "-E", ANCHOR])
        return (shown, rss, pss) + anchor[:3]


def describe(name, values, unit, fmt):
    return "%-22s median %s, min %s, max %s %s" % (
        name, fmt % statistics.median(values), fmt % min(values), fmt % max(values), unit)


def main():
    harness.enter_private_network()
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    ctx = harness.Context(sys.argv[1])
    try:
        results = [one_round(ctx) for _ in range(rounds)]
    finally:
        ctx.cleanup()
    print(anchors.machine())
    print("rounds: %d, launcher %s" % (rounds, os.path.abspath(sys.argv[1])))
    rows = [("start to shown", 0, 1000, "ms", "%.0f"), ("VmRSS while shown", 1, 1 / 1024, "MiB", "%.1f"),
            ("Pss while shown", 2, 1 / 1024, "MiB", "%.1f")]
    for name, i, scale, unit, fmt in rows:
        own = [r[i] * scale for r in results]
        anchor = [r[i + 3] * scale for r in results]
        print(describe("launcher " + name, own, unit, fmt))
        print(describe("anchor " + name, anchor, unit, fmt))
        print("%-22s min ratio %.2f, median ratio %.2f" % (
            "ratio " + name.split()[0], min(own) / min(anchor),
            statistics.median(own) / statistics.median(anchor)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
