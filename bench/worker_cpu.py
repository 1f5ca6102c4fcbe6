"""The worker's own CPU time (user + system) for a job that finds the plug-in
current and one that restores its folder, in the simulated system. The worker is
found in /proc as <assets>/engine and sampled every 2 ms until it ends; the last
sample is the figure (it misses at most the worker's last 2 ms).

    sudo /usr/bin/python3 -B bench/worker_cpu.py build
"""

import json
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support", "worker_driver"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support", "world"))
import world  # noqa: E402
import worker_world_test as t  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
ENGINE = os.path.join(t.ASSETS, "engine")


def sample_worker(result):
    """CPU seconds of the first process running <assets>/engine, until it ends."""
    deadline = time.monotonic() + 60
    pid = None
    while pid is None and time.monotonic() < deadline:
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.readlink("/proc/%s/exe" % entry) == ENGINE:
                        pid = entry
                        break
                except OSError:
                    pass
        time.sleep(0.001)
    last = None
    while pid is not None:
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if fields[0] == "Z":
                break
            last = (int(fields[11]) + int(fields[12])) / TICK
        except OSError:
            break
        time.sleep(0.002)
    result.append(last)


def measured(*extra):
    result = []
    sampler = threading.Thread(target=sample_worker, args=(result,))
    sampler.start()
    out = t.exchange(60, *extra)
    sampler.join()
    world.check(out["ok"] is True, "job failed: %r" % out)
    return result[0]


def bench(w):
    runs = 7
    t.setup(w)
    t.lay_assets(w)
    world.make_bundle("/Applications/Adobe Photoshop.app", "com.adobe.Photoshop", "26.0.0")
    w.install_upia()
    t.exchange(60)  # installs the plug-in through the agent
    manifest = ("/Users/avery/Library/Application Support/Adobe/UXP/Plugins/External/"
                "Test-9wq2kd_1.0.96/manifest.json")
    current, restore = [], []
    for _ in range(runs):
        current.append(measured())
        with open(manifest, "ab") as f:
            f.write(b" ")
        restore.append(measured("-", json.dumps({"allow_registered_code_repair": True})))
    for name, values in (("current", current), ("restore", restore)):
        values = sorted(v for v in values if v is not None)
        print("%-8s worker CPU: median %.3f s (min %.3f, max %.3f, %d runs, clock tick %.3f s)"
              % (name, values[len(values) // 2], values[0], values[-1], len(values), 1 / TICK))


if __name__ == "__main__":
    world.main({"bench": bench})
