"""The root stages' own CPU time (user + system, children excluded, read from /proc
once the engine has exited and before it is reaped), the worker's own CPU time (from
launchd's log line for the worker job's end, read the same way), the bytes each
stage read (/proc/<pid>/io rchar: the hashed files are nearly all of it) and the
wall time, in the simulated system: a fresh installation (pre-install, then
post-install with the worker) and no-op reinstalls over it (the post-install finds
everything current).

    sudo /usr/bin/python3 -B bench/stage_cpu.py build bench

`package` instead installs the product package with the installer as on a Mac (a
fresh installation, then no-op reinstalls): the wall time of each `installer` run
and each script's own CPU time from the installer's log.

    sudo /usr/bin/python3 -B bench/stage_cpu.py build package
"""

import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "engine"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support", "world"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "package"))
import world  # noqa: E402
import stage_world as t  # noqa: E402
import product_world as p  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
REINSTALLS = 5
LAUNCHD_LOG = "/private/var/log/launchd.log"
SCRIPT_END = re.compile(r"\./(preinstall|postinstall): exited with status 0 "
                        r"\(own CPU time: user ([0-9.]+) s, system ([0-9.]+) s\)")
WORKER_END = re.compile(r"gui/\d+/com\.qvtalvern\.installers\.native\.\w+: pid \d+ .*"
                        r"\(own CPU time: user ([0-9.]+) s, system ([0-9.]+) s\)")


def log_size():
    try:
        return os.path.getsize(LAUNCHD_LOG)
    except FileNotFoundError:
        return 0


def worker_cpu(since):
    """The CPU seconds of each worker job that ended after offset `since`."""
    with open(LAUNCHD_LOG) as f:
        f.seek(since)
        ends = [m for m in map(WORKER_END.search, f) if m]
    return [float(m.group(1)) + float(m.group(2)) for m in ends]


def run(mode):
    """Runs one stage; its own CPU seconds, bytes read, wall seconds and log."""
    out = tempfile.TemporaryFile()
    started = time.monotonic()
    proc = subprocess.Popen([t.ASSETS + "/engine", "--" + mode, t.ASSETS], stdout=out,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd="/",
                            env={"PATH": "/usr/bin:/bin:/usr/sbin:/sbin"})
    os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
    wall = time.monotonic() - started
    with open("/proc/%d/stat" % proc.pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / TICK
    with open("/proc/%d/io" % proc.pid) as f:
        read = int(dict(line.split(": ") for line in f.read().splitlines())["rchar"])
    world.check(proc.wait() == 0, "%s failed" % mode)
    out.seek(0)
    return cpu, read, wall, out.read()


def install(w, payload):
    pre = run("preinstall")
    payload(w)
    since = log_size()
    post = run("postinstall")
    # A post-install that finds the plug-in current starts no worker.
    worker = None
    if b'"peer-authenticated"' in post[3]:
        worker = sum(world.wait_for("the worker's end in launchd's log", lambda: worker_cpu(since)))
    return pre, post, worker


def bench(w):
    t.setup(w)
    t.lay_assets(w)
    rows = [("fresh",) + install(w, t.lay_payload)]
    for _ in range(REINSTALLS):
        rows.append(("no-op",) + install(w, t.lay_payload))
    for kind, pre, post, worker in rows:
        print("%-5s pre-install cpu %.2f s, read %.1f MB, wall %.3f s | post-install cpu %.2f s, read %.1f MB, "
              "wall %.3f s | worker %s | both stages wall %.3f s"
              % (kind, pre[0], pre[1] / 1e6, pre[2], post[0], post[1] / 1e6, post[2],
                 "not started" if worker is None else "cpu %.2f s" % worker, pre[2] + post[2]))
    noop = rows[1:]
    print("no-op medians: pre-install cpu %.2f s, post-install cpu %.2f s, wall %.3f s" % (
        statistics.median(r[1][0] for r in noop), statistics.median(r[2][0] for r in noop),
        statistics.median(r[1][2] + r[2][2] for r in noop)))


def package(w):
    p.setup(w)
    rows = []
    for kind in ["fresh"] + ["no-op"] * REINSTALLS:
        since = p.log_size(p.INSTALL_LOG)
        started = time.monotonic()
        r, lines = p.install()
        wall = time.monotonic() - started
        p.installed(r, lines)
        with open(p.INSTALL_LOG) as f:
            f.seek(since)
            cpu = {m.group(1): float(m.group(2)) + float(m.group(3)) for m in map(SCRIPT_END.search, f) if m}
        world.check(sorted(cpu) == ["postinstall", "preinstall"], "script lines %r" % cpu)
        rows.append((kind, wall, cpu))
        print("%-5s installer wall %.3f s | pre-install cpu %.2f s | post-install cpu %.2f s"
              % (kind, wall, cpu["preinstall"], cpu["postinstall"]))
    print("no-op medians: installer wall %.3f s" % statistics.median(r[1] for r in rows[1:]))


if __name__ == "__main__":
    world.main({"bench": bench, "package": package})
