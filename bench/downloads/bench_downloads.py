"""Benchmark of an installer download through the real helper, as root:

    [QV_BENCH_MIB="16 512"] /usr/bin/python3 -B bench/downloads/bench_downloads.py build/bin/qv-talvern-plugin-helper

For each size (16, 128 and 512 MiB unless QV_BENCH_MIB names others), in the same private namespaces
and with the same download server as tests/e2e/test_downloads.py: three downloads
timed from BEGIN sent until GET answers VERIFIED (GET every 50 ms), each of a new
release set, on one fresh helper per size; then, on the same package and server,
the tools a person would run for the same work: `curl -o`, `sha256sum`, the
stand-in `pkgutil --check-signature` and `spctl --assess`. Prints the medians,
the ratio of the helper's median to the tools' summed medians, and the helper's
peak resident memory (VmHWM) after the three downloads of that size."""

import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import harness  # noqa: E402
import test_downloads as t  # noqa: E402
from harness import check  # noqa: E402
from localauth import Credential  # noqa: E402

ROUNDS = 3
SIZES = [int(a) for a in os.environ.get("QV_BENCH_MIB", "").split()] or [16, 128, 512]


def timed(argv):
    started = time.monotonic()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - started


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def bench(ctx):
    system, tools = t.world(ctx)
    t.POLL = 0.05
    print("machine: %d cores, load %s" % (os.cpu_count(), open("/proc/loadavg").read().split()[:3]))
    for mib in SIZES:
        package = tools.package("bench-%d.pkg" % mib, size=mib << 20)
        credential = Credential()
        helper_times = []
        with t.start_helper(ctx, credential) as helper:
            panel = t.DownloadPanel(credential)
            for round_ in range(ROUNDS):
                release_set = "qvt-bench-%d-%d" % (mib, round_)
                paths = t.server_paths(package, t.offer_reply(package, release_set))
                with t.DownloadServer(system, paths):
                    started = time.monotonic()
                    receipt = t.download(panel, release_set)
                    helper_times.append(time.monotonic() - started)
                check(receipt.get("status") == "VERIFIED", "%d MiB: %r" % (mib, receipt))
            peak = peak_kib(helper.pid)
            panel.end()
        paths = t.server_paths(package)
        paths[t.PACKAGE_PATH][0]["require_token"] = False
        out = tempfile.mktemp(prefix="curl-", dir=tools.folder)
        tool_times = {"curl -o": [], "sha256sum": [], "pkgutil": [], "spctl": []}
        with t.DownloadServer(system, paths):
            for _ in range(ROUNDS):
                tool_times["curl -o"].append(timed(["/usr/bin/curl", "-sS", "--cacert", system.ca_file,
                                                    "-o", out, t.PACKAGE_URL]))
                tool_times["sha256sum"].append(timed(["/usr/bin/sha256sum", out]))
                tool_times["pkgutil"].append(timed(["/usr/sbin/pkgutil", "--check-signature", out]))
                tool_times["spctl"].append(timed(["/usr/sbin/spctl", "--assess", "--type", "install",
                                                  "--verbose=4", out]))
                os.unlink(out)
        medians = {name: statistics.median(v) for name, v in tool_times.items()}
        helper_median = statistics.median(helper_times)
        summed = sum(medians.values())
        print("%4d MiB: BEGIN to VERIFIED %.2f s (%s); tools %.2f s (%s); ratio %.2f; helper peak RSS %.1f MiB"
              % (mib, helper_median, " ".join("%.2f" % v for v in helper_times), summed,
                 ", ".join("%s %.2f" % (n, v) for n, v in medians.items()), helper_median / summed,
                 peak / 1024.0))
        sys.stdout.flush()
        os.unlink(package)


if __name__ == "__main__":
    harness.main({"bench": bench}, private_mounts=True)
