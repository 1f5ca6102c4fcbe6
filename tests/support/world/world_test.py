"""The simulated system itself: its layout, its users, its isolation."""

import os
import stat
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import world  # noqa: E402
from world import check  # noqa: E402

# path, kind ("dir", "link" with its target, "file"), mode, owner uid
LAYOUT = (
    ("/", "dir", 0o755, 0),
    ("/private", "dir", 0o755, 0),
    ("/private/tmp", "dir", 0o1777, 0),
    ("/tmp", "link", "private/tmp", 0),
    ("/private/var", "dir", 0o755, 0),
    ("/var", "link", "private/var", 0),
    ("/private/var/db/receipts", "dir", 0o755, 0),
    ("/Applications", "dir", 0o755, 0),
    ("/Library", "dir", 0o755, 0),
    ("/Library/LaunchAgents", "dir", 0o755, 0),
    ("/Users", "dir", 0o755, 0),
    ("/Users/avery", "dir", 0o750, 61001),
    ("/Users/blake", "dir", 0o750, 61002),
    ("/bin", "link", "usr/bin", 0),
    ("/lib", "link", "usr/lib", 0),
    ("/lib64", "link", "usr/lib64", 0),
    ("/sbin", "link", "usr/sbin", 0),
    ("/dev/console", "file", 0o600, 0),
)


def layout(w):
    for path, kind, mode, uid in LAYOUT:
        st = os.lstat(path)
        if kind == "link":
            check(stat.S_ISLNK(st.st_mode) and os.readlink(path) == mode,
                  "%s is not a link to %s" % (path, mode))
            continue
        want = stat.S_ISDIR if kind == "dir" else stat.S_ISREG
        check(want(st.st_mode), "%s is not a %s" % (path, kind))
        check(stat.S_IMODE(st.st_mode) == mode, "%s has mode %o, not %o"
              % (path, stat.S_IMODE(st.st_mode), mode))
        check(st.st_uid == uid, "%s belongs to %d, not %d" % (path, st.st_uid, uid))
    # /usr and /etc are writable overlays, the ones of the host are untouched.
    mounts = {line.split()[4]: line.split(" - ")[1].split()[0]
              for line in open("/proc/self/mountinfo")}
    for path, fstype in (("/", "tmpfs"), ("/usr", "overlay"), ("/etc", "overlay"),
                         ("/proc", "proc"), ("/dev/console", "tmpfs")):
        check(mounts.get(path) == fstype, "%s is mounted as %r" % (path, mounts.get(path)))
    check(os.path.realpath("/usr/sbin/lsof") == "/usr/bin/lsof", "lsof is not at /usr/sbin")


def users(w):
    import grp
    import pwd
    for name, uid in world.USERS:
        entry = pwd.getpwnam(name)
        check((entry.pw_uid, entry.pw_gid, entry.pw_dir) == (uid, uid, "/Users/" + name),
              "passwd entry %r" % (entry,))
        check(grp.getgrgid(uid).gr_name == name, "group of %s" % name)
    # A user's process reads its own home and not the other's.
    avery, blake = w.users
    r = subprocess.run(avery.argv(["/usr/bin/ls", blake.home]), capture_output=True)
    check(r.returncode != 0, "avery reads blake's home")
    r = subprocess.run(avery.argv(["/usr/bin/id", "-u"]), capture_output=True, text=True)
    check(r.stdout.strip() == "61001", "id -u as avery gives %r" % r.stdout)


def isolation(w):
    check(os.getpid() == 1, "the harness is not PID 1")
    pids = [int(p) for p in os.listdir("/proc") if p.isdigit()]
    check(max(pids) < 100 and 1 in pids, "processes of the host are visible: %r" % pids)
    links = os.listdir("/sys/class/net") if os.path.isdir("/sys/class/net") else None
    r = subprocess.run(["/usr/sbin/ip", "-o", "link"], capture_output=True, text=True, check=True)
    lines = r.stdout.splitlines()
    check(len(lines) == 1 and " lo:" in lines[0] and "UP" in lines[0],
          "network is not a private loopback: %r %r" % (lines, links))


def receipt_tools(w):
    """The stand-in pkgutil at its platform path reads the world's receipts."""
    import plistlib
    w.install_package_tools()
    receipt = {"PackageIdentifier": "com.example.components", "PackageVersion": "1.2.0",
               "InstallPrefixPath": "", "PackageFileName": "Example.pkg",
               "InstallProcessName": "installer", "Paths": [".", "Library", "Library/x"]}
    path = "/private/var/db/receipts/com.example.components.plist"
    with open(path, "wb") as f:
        plistlib.dump(receipt, f)
    avery = w.users[0]

    def pkgutil(*args, user=None):
        argv = ["/usr/sbin/pkgutil"] + list(args)
        return subprocess.run(user.argv(argv) if user else argv, capture_output=True, text=True,
                              timeout=60, env={"PATH": "/usr/bin:/bin:/usr/sbin:/sbin"})
    for user in (None, avery):
        r = pkgutil("--pkg-info-plist", "com.example.components", user=user)
        info = plistlib.loads(r.stdout.encode()) if r.returncode == 0 else None
        check(info is not None and (info["pkgid"], info["pkg-version"], info["volume"],
                                    info["install-location"]) ==
              ("com.example.components", "1.2.0", "/", ""), "pkg-info-plist: %r" % r)
        r = pkgutil("--pkgs", user=user)
        check((r.returncode, r.stdout) == (0, "com.example.components\n"), "pkgs: %r" % r)
    none = "No receipt for 'com.example.none' found at '/'.\n"
    r = pkgutil("--pkg-info-plist", "com.example.none")
    check((r.returncode, r.stdout, r.stderr) == (1, "", none), "absent: %r" % r)
    r = pkgutil("--forget", "com.example.components", user=avery)
    check(r.returncode == 1 and os.path.exists(path), "a user forgot a receipt: %r" % r)
    r = pkgutil("--forget", "com.example.components")
    check(r.returncode == 0 and not os.path.exists(path), "root could not forget: %r" % r)


def orphan(w):
    """Leaves a process of its own session and a mount behind on purpose;
    world_leaves_nothing.py checks from the host that both are gone."""
    token = os.environ["QV_WORLD_TOKEN"]
    subprocess.Popen(["/usr/bin/sleep", token], start_new_session=True,
                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    os.mkdir("/private/tmp/m")
    world.mount("qv-world-leftover", "/private/tmp/m", "tmpfs")


if __name__ == "__main__":
    world.main({"layout": layout, "users": users, "isolation": isolation,
                "receipt_tools": receipt_tools, "orphan": orphan},
               launchd=False)
