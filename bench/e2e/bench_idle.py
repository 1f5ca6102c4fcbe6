#!/usr/bin/python3
"""What an idle helper costs (a benchmark, not a test).

Usage (as root; Debian's python): /usr/bin/python3 bench/e2e/bench_idle.py HELPER [SECONDS]

Three idle windows of SECONDS (default 10) each, on one helper started as in
the tests (unprivileged user, private network namespace):
  fresh        right after the banner, before any connection
  after use    after a connection made HELLO and was ended
  open conn    while one connection sits after HELLO waiting for a request
               (SECONDS must stay below the 15 s HELLO budget for this one)
For each: CPU time used (utime + stime of the whole process, in clock ticks),
context switches of all its threads (a thread that polls on a timer shows up
here even when it burns too little CPU to reach one tick), threads, and the
resident memory at the window's end, split as the kernel counts it
(/proc/PID/status and smaps_rollup):
  rss          VmRSS, everything resident; most of it is pages of the executable
               and of shared libraries, which every process mapping the same files
               shares, and whose number depends on the machine's libraries
  anon         RssAnon, the helper's own memory: heap, stacks, written data
  file, shmem  RssFile and RssShmem, the rest of rss
  pss          proportional set size: shared pages divided among their users
  hwm          VmHWM, the peak of rss
An idle helper must use 0 ticks and should switch 0 times. Exit status 1 when a
window used CPU. The same split is printed for the echo server of the timing
benchmarks (bench/e2e/echo_server.cpp, a C++ program that links only the C and
C++ runtimes) when it is built, as an anchor for the file-backed part.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
import anchors  # noqa: E402
from anchors import harness  # noqa: E402


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15)


def status(pid, task=None):
    path = "/proc/%d/status" % pid if task is None else "/proc/%d/task/%s/status" % (pid, task)
    out = {}
    with open(path) as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return out


def switches(pid):
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            s = status(pid, tid)
        except FileNotFoundError:
            continue
        out[tid] = int(s["voluntary_ctxt_switches"]) + int(s["nonvoluntary_ctxt_switches"])
    return out


def idle_window(helper, seconds):
    pid = helper.pid
    t0, s0 = cpu_ticks(pid), switches(pid)
    time.sleep(seconds)
    t1, s1 = cpu_ticks(pid), switches(pid)
    st = status(pid)
    woke = sum(s1[t] - s0[t] for t in s1 if t in s0)
    return {"ticks": t1 - t0, "switches": woke, "threads": int(st["Threads"]),
            "memory": anchors.memory(pid)}


def memory_line(m):
    return "rss %s = anon %s + file %s + shmem %s  pss %s  hwm %s" % (
        anchors.mb(m["VmRSS"]), anchors.mb(m["RssAnon"]), anchors.mb(m["RssFile"]),
        anchors.mb(m["RssShmem"]), anchors.mb(m["Pss"]) if "Pss" in m else "?",
        anchors.mb(m["VmHWM"]))


def main():
    harness.enter_private_network()
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    ctx = harness.Context(sys.argv[1])
    rows = []
    echo = None
    try:
        if os.path.exists(anchors.echo_path(ctx.helper)):
            with anchors.EchoServer(ctx) as server:
                time.sleep(0.2)
                echo = anchors.memory(server.proc.pid)
        with ctx.start() as helper:
            time.sleep(0.2)  # let start-up settle
            rows.append(("fresh", idle_window(helper, seconds)))
            with harness.Client() as c:
                c.upgrade()
                c.hello()
                c.end()
            time.sleep(0.2)
            rows.append(("after use", idle_window(helper, seconds)))
            with harness.Client() as c:
                c.upgrade()
                c.hello()
                rows.append(("open conn", idle_window(helper, min(seconds, 12.0))))
    finally:
        ctx.cleanup()
    print(anchors.machine())
    print("helper: %s%s, %.0f s windows, %d ticks/s" % (
        ctx.helper, " (sanitizer build)" if ctx.sanitized else "", seconds,
        os.sysconf("SC_CLK_TCK")))
    for name, r in rows:
        print("%-10s cpu %d ticks  context switches %d  threads %d  %s"
              % (name, r["ticks"], r["switches"], r["threads"], memory_line(r["memory"])))
    if echo is not None:
        print("%-10s %s" % ("echo", memory_line(echo)))
    if any(r["ticks"] for _, r in rows):
        print("FAIL: the idle helper used CPU")
        sys.exit(1)


if __name__ == "__main__":
    main()
