"""Figures of the engine's helper-service operations inside the simulated
system: the engine's own CPU time (children excluded) for one state query and
for a full replacement of a running helper, and the replacement's wall time.
Not a test: run it by hand as root and record what it prints.

    /usr/bin/python3 -B tests/engine/helper_service_bench.py BUILD_DIR [REPETITIONS]
"""

import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import helper_service_world as hs  # noqa: E402

REPETITIONS = 10


def summary(name, values):
    ms = sorted(v * 1000 for v in values)
    print("%-34s median %8.2f ms  min %8.2f ms  max %8.2f ms  (n=%d)"
          % (name, statistics.median(ms), ms[0], ms[-1], len(ms)))


def bench(w):
    hs.prepare(w)
    d = hs.Driver(w)
    hs.session(w)
    hs.bootstrap(w, hs.ASSETS + "/helper")
    states = [d.ok("state", str(hs.AVERY))["usage"] for _ in range(REPETITIONS)]
    summary("state query: engine CPU", [u["cpu_seconds"] for u in states])
    summary("state query: wall", [u["wall_seconds"] for u in states])
    replaces = []
    for _ in range(REPETITIONS):
        hs.session(w)
        hs.bootstrap(w, hs.PREVIOUS_HELPER)
        hs.install(hs.PREVIOUS_HELPER, path=hs.BACKUP + "/qv-talvern-plugin-helper")
        previous = hs.previous_record()
        continuity = d.ok("preflight", str(hs.AVERY), previous)["result"]
        out = d.ok("reconcile", hs.ASSETS, str(hs.AVERY), hs.BACKUP, previous, continuity)
        hs.check(out["record"]["published"] is True, "replaced")
        replaces.append(out["usage"])
    summary("replace running helper: engine CPU", [u["cpu_seconds"] for u in replaces])
    summary("replace running helper: wall", [u["wall_seconds"] for u in replaces])
    hs.reset(w)


if __name__ == "__main__":
    if len(sys.argv) > 2:
        REPETITIONS = int(sys.argv.pop(2))
    hs.world.main({"bench": bench})
