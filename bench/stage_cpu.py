"""The root stages' own CPU time (user + system, children excluded, read from /proc
once the engine has exited and before it is reaped) and wall time, in the simulated
system: a fresh installation (pre-install, then post-install with the worker) and
no-op reinstalls over it (the post-install finds everything current).

    sudo /usr/bin/python3 -B bench/stage_cpu.py build
"""

import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "engine"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support", "world"))
import world  # noqa: E402
import stage_world as t  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
REINSTALLS = 5


def run(mode):
    """Runs one stage; its own CPU seconds and wall seconds."""
    started = time.monotonic()
    proc = subprocess.Popen([t.ASSETS + "/engine", "--" + mode, t.ASSETS], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, cwd="/",
                            env={"PATH": "/usr/bin:/bin:/usr/sbin:/sbin"})
    os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
    wall = time.monotonic() - started
    with open("/proc/%d/stat" % proc.pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / TICK
    world.check(proc.wait() == 0, "%s failed" % mode)
    return cpu, wall


def bench(w):
    t.setup(w)
    t.lay_assets(w)
    pre = run("preinstall")
    t.lay_payload(w)
    post = run("postinstall")
    rows = [("fresh", pre, post)]
    for _ in range(REINSTALLS):
        pre = run("preinstall")
        t.lay_payload(w)
        post = run("postinstall")
        rows.append(("no-op", pre, post))
    for kind, (pre_cpu, pre_wall), (post_cpu, post_wall) in rows:
        print("%-6s pre-install cpu %.3f s wall %.3f s | post-install cpu %.3f s wall %.3f s | total wall %.3f s"
              % (kind, pre_cpu, pre_wall, post_cpu, post_wall, pre_wall + post_wall))
    noop = rows[1:]
    print("no-op medians: pre-install cpu %.3f s, post-install cpu %.3f s, wall %.3f s" % (
        statistics.median(r[1][0] for r in noop), statistics.median(r[2][0] for r in noop),
        statistics.median(r[1][1] + r[2][1] for r in noop)))


if __name__ == "__main__":
    world.main({"bench": bench})
