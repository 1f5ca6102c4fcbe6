#!/usr/bin/python3
"""The stand-in package tools over big packages (a benchmark, not a test).

Usage: /usr/bin/python3 bench/pkg_tools/bench_pkg_tools.py BUILD_DIR [MIB ...] [--rounds N]

BUILD_DIR is an uninstrumented build (no QV_SANITIZE) with the targets qv_codesign_pki,
qv-pkgbuild, qv_stand_in_pkgutil and qv_stand_in_spctl built. For each size
(default 16, 128 and 512 MiB) a good package of exactly that many bytes is made,
then each of these runs ROUNDS times (default 5) on the warm page cache:
  sha1sum      the floor: one pass of SHA-1 over the file
  pkgutil      pkgutil --check-signature PKG
  spctl        spctl --assess --type install --verbose=4 PKG
Reported: the median wall time (including /usr/bin/time's own start, the same for all) and the peak resident memory (ru_maxrss) of each.
Targets: each tool within 1.2 x sha1sum + 50 ms; peak RSS under 16 MiB at 512 MiB.
Exit status 1 when a target is missed.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def run(argv):
    """Exit status, wall seconds and peak RSS in MiB of one run. The peak comes from
    /usr/bin/time, which forks from its own small image: a child started straight
    from this interpreter would carry the interpreter's peak over its exec."""
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.monotonic()
        done = subprocess.run(["/usr/bin/time", "-o", report.name, "-f", "%M"] + argv,
                              env={"LC_ALL": "C", "PATH": "/usr/bin:/bin:/usr/sbin:/sbin"},
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elapsed = time.monotonic() - start
        lines = [l for l in report.read().splitlines() if l.strip().isdigit()]
    return done.returncode, elapsed, int(lines[-1]) / 1024.0 if lines else float("nan")


def main():
    args = [a for a in sys.argv[1:]]
    rounds = 5
    if "--rounds" in args:
        at = args.index("--rounds")
        rounds = int(args[at + 1])
        del args[at:at + 2]
    if not args:
        print(__doc__)
        return 2
    build = os.path.abspath(args[0])
    sizes = [int(a) for a in args[1:]] or [16, 128, 512]
    work = tempfile.mkdtemp(prefix="qv-bench-pkg-")
    failed = False
    try:
        sysroot = os.path.join(work, "sysroot")
        os.makedirs(os.path.join(sysroot, "usr", "sbin"))
        for tool in ("pkgutil", "spctl"):
            shutil.copy2(os.path.join(build, "sysroot", "usr", "sbin", tool), os.path.join(sysroot, "usr", "sbin"))
        # The build's test PKI (made once per build folder) signs; its trust files go here.
        pki = os.path.join(build, "codesign", "pki")
        shutil.copytree(os.path.join(build, "codesign", "sysroot", "etc"), os.path.join(sysroot, "etc"))
        pkgutil = os.path.join(sysroot, "usr", "sbin", "pkgutil")
        spctl = os.path.join(sysroot, "usr", "sbin", "spctl")
        print("%8s  %-8s %10s %10s" % ("size", "program", "median s", "peak MiB"))
        for mib in sizes:
            package = os.path.join(work, "bench-%d.pkg" % mib)
            subprocess.run([os.path.join(build, "bin", "qv-pkgbuild"), "--pki", pki, "--size", str(mib << 20), package],
                           check=True, stdout=subprocess.DEVNULL)
            programs = [("sha1sum", ["/usr/bin/sha1sum", package]),
                        ("pkgutil", [pkgutil, "--check-signature", package]),
                        ("spctl", [spctl, "--assess", "--type", "install", "--verbose=4", package])]
            run(programs[0][1])  # warm the page cache
            floor = None
            for name, argv in programs:
                times, peak = [], 0.0
                for _ in range(rounds):
                    status, elapsed, rss = run(argv)
                    if status != 0:
                        print("%s exited with %d" % (name, status))
                        failed = True
                    times.append(elapsed)
                    peak = max(peak, rss)
                median = statistics.median(times)
                note = ""
                if floor is None:
                    floor = median
                else:
                    limit = 1.2 * floor + 0.05
                    if median > limit:
                        note += "  over the time target (%.3f s)" % limit
                        failed = True
                    if mib >= 512 and peak >= 16:
                        note += "  over the memory target (16 MiB)"
                        failed = True
                print("%6d MiB  %-8s %10.3f %10.1f%s" % (mib, name, median, peak, note))
            os.unlink(package)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
