"""What the benchmark scripts share: the machine they ran on, the echo server whose
round trips are the anchor of the helper's timings, and memory read the way the
kernel splits it.

Absolute times depend on the machine and on what else runs on it; a ratio to an
anchor measured in the same run, by the same client, on the same loopback, does
much less. Every timing script prints the machine, its anchor and the ratios.
"""

import os
import platform
import select
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.dont_write_bytecode = True
import harness  # noqa: E402

ECHO_PORT = 48730  # any free port of the script's own network namespace


def machine():
    """One line: cores, CPU model, kernel, load; what a reader needs to compare."""
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    return "machine: %d cores, %s, kernel %s, load %s" % (
        os.cpu_count(), model, platform.release(), load)


def echo_path(helper):
    """The echo server is built with the benchmarks (-DQV_BUILD_BENCH=ON) into
    build/bench/, next to the helper's build/bin/."""
    return os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(helper)), "..",
                                         "bench", "qv-bench-echo"))


def echo_executable(helper):
    path = echo_path(helper)
    if not os.path.exists(path):
        print("%s is missing: configure with -DQV_BUILD_BENCH=ON and build qv-bench-echo"
              % path)
        sys.exit(2)
    return path


class EchoServer:
    """The anchor's server, run like the helper: as the test user, in the script's
    private network namespace, on loopback."""

    def __init__(self, ctx):
        path = echo_executable(ctx.helper)
        harness.make_traversable(path)
        self.proc = subprocess.Popen(ctx.as_user_argv([path, str(ECHO_PORT)]),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        ready, _, _ = select.select([self.proc.stdout], [], [], harness.START_TIMEOUT)
        line = self.proc.stdout.readline() if ready else b""
        if line != b"ready\n":
            self.stop()
            raise harness.Failure("echo server did not start: %r" % line)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


def connect_echo():
    """The anchor: connect() and a one-byte echo, with the client code of the
    helper's measurements (harness.Client). Returns (seconds, open client)."""
    t0 = time.perf_counter()
    c = harness.Client(port=ECHO_PORT)
    c.send(b"x")
    c.recv_exact(1)
    t1 = time.perf_counter()
    return t1 - t0, c


def echo_round_trip(c, data=b"x"):
    """One echo on an open connection: the anchor of round trips without a connect."""
    t0 = time.perf_counter()
    c.send(data)
    c.recv_exact(len(data))
    return time.perf_counter() - t0


def quantile(samples, p):
    s = sorted(samples)
    return s[min(len(s) - 1, int(p * len(s)))]


def ratio(samples, anchor):
    return statistics.median(samples) / statistics.median(anchor)


def memory(pid):
    """Resident memory of a process split as the kernel counts it (kB): anonymous
    (its own heap, stacks and written data), file-backed (mapped executable and
    library pages, shared with every other process that maps the same files) and
    shared memory; and the proportional set size, which divides shared pages
    among the processes that map them."""
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "VmHWM", "RssAnon", "RssFile", "RssShmem"):
                out[k] = int(v.split()[0])
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                k, _, v = line.partition(":")
                if k in ("Pss", "Pss_Anon", "Pss_File"):
                    out[k] = int(v.split()[0])
    except OSError:
        pass
    return out


def mb(kb):
    return "%.1f MB" % (kb / 1024.0)
