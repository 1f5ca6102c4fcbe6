"""Runs a world whose test leaves a process and a mount behind, and checks on
the host that both went with the world and that the host's /etc is unchanged."""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def mounts():
    with open("/proc/self/mountinfo") as f:
        return sorted(" ".join(line.split()[3:5]) for line in f)


def fail(message):
    print("FAIL " + message)
    sys.exit(1)


def main():
    if os.geteuid() != 0:
        print("skipped: needs root")
        sys.exit(77)
    build = sys.argv[1]
    token = "86400.%d" % os.getpid()  # a sleep time nothing else uses
    before = mounts()
    with open("/etc/passwd", "rb") as f:
        passwd = f.read()
    r = subprocess.run(["/usr/bin/python3", "-B", "-s", "-E", os.path.join(HERE, "world_test.py"),
                        build, "orphan"], env=dict(os.environ, QV_WORLD_TOKEN=token),
                       capture_output=True, text=True, timeout=120)
    print(r.stdout + r.stderr)
    if r.returncode != 0 or "ok   orphan" not in r.stdout:
        fail("the world's run failed")
    # The kernel ends the world's processes when PID 1 ends; their ends are
    # asynchronous only for zombies still being reaped, which /proc shows as Z.
    left = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if token.encode() in f.read():
                    left.append(pid)
        except OSError:
            pass
    if left:
        fail("processes of the world are left: %r" % left)
    after = mounts()
    if after != before:
        fail("mounts changed: %r" % sorted(set(after) ^ set(before)))
    with open("/etc/passwd", "rb") as f:
        if f.read() != passwd:
            fail("the host's /etc/passwd changed")
    print("ok   world_leaves_nothing")


if __name__ == "__main__":
    main()
