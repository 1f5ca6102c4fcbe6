"""The simulated system itself: its layout, its users, its isolation."""

import os
import shutil
import stat
import subprocess
import sys
import time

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


def _bundle(path, identifier, version, program="/usr/bin/sleep", name="Program", owner=0):
    """An application bundle whose executable is a copy of `program` (a file of
    bytes when `program` is bytes)."""
    import plistlib
    os.makedirs(path + "/Contents/MacOS")
    info = {"CFBundleIdentifier": identifier, "CFBundleShortVersionString": version,
            "CFBundleExecutable": name}
    with open(path + "/Contents/Info.plist", "wb") as f:
        plistlib.dump(info, f)
    target = path + "/Contents/MacOS/" + name
    if isinstance(program, bytes):
        with open(target, "wb") as f:
            f.write(program)
    else:
        shutil.copyfile(program, target)
    os.chmod(target, 0o755)
    for folder, dirs, files in os.walk(path):
        for entry in [folder] + [os.path.join(folder, n) for n in dirs + files]:
            os.lchown(entry, owner, owner)
    return path


def _arm64_header():
    header = bytearray(64)
    header[0:4] = b"\x7fELF"
    header[4], header[5], header[6] = 2, 1, 1
    header[16], header[18] = 2, 183
    return bytes(header)


def launch_services(w):
    """lsregister -f adds a bundle to the root-owned registry once; bad calls fail."""
    w.install_launch_services()
    app = _bundle("/Applications/Example.app", "com.example.app", "1.0")
    registry = "/private/var/db/launchservices/registry"
    avery = w.users[0]

    def lsregister(*args, user=None):
        argv = ["/usr/libexec/lsregister"] + list(args)
        return subprocess.run(user.argv(argv) if user else argv, capture_output=True, text=True, timeout=60)
    for _ in range(2):
        r = lsregister("-f", app)
        check(r.returncode == 0, "lsregister: %r" % r)
    st = os.stat(registry)
    check((st.st_uid, stat.S_IMODE(st.st_mode)) == (0, 0o644), "registry owner and mode %r" % (st,))
    check(open(registry).read() == app + "\n", "registry holds %r" % open(registry).read())
    for args, status in ((("-f", "Example.app"), 1), (("-f", "/Applications/Missing.app"), 1),
                         (("-f",), 64), (("-x", app), 64)):
        r = lsregister(*args)
        check(r.returncode == status, "lsregister %r: %r" % (args, r))
    other = _bundle("/Users/avery/Applications/Mine.app", "com.example.mine", "1.0", owner=avery.uid)
    r = lsregister("-f", other, user=avery)
    check(r.returncode != 0, "a user wrote the system registry: %r" % r)
    check(open(registry).read() == app + "\n", "registry changed: %r" % open(registry).read())
    shutil.rmtree(app)
    shutil.rmtree(other)


def host_discovery(w):
    """The user's Photoshop candidates from the registry, a running copy and both
    Applications folders; the newest eligible one is chosen, each bundle judged once."""
    import json
    w.install_launch_services()
    avery = w.users[0]
    ps = "com.adobe.Photoshop"
    home_apps = avery.home + "/Applications"
    os.makedirs(home_apps, exist_ok=True)
    os.chown(home_apps, avery.uid, avery.gid)
    main = _bundle("/Applications/Adobe Photoshop 2025/Adobe Photoshop 2025.app", ps, "26.1")
    old = _bundle("/Applications/Adobe Photoshop 2023/Adobe Photoshop 2023.app", ps, "24.0")
    udt = _bundle("/Applications/Adobe UXP Developer Tool/Adobe UXP Developer Tool.app",
                  "com.adobe.uxp.devtools.app", "2.1")
    escaping = _bundle("/Applications/Escaping.app", ps, "26.5", name="Other")
    shutil.copyfile("/usr/bin/sleep", "/Applications/outside")
    os.chmod("/Applications/outside", 0o755)
    os.symlink("/Applications/outside", escaping + "/Contents/MacOS/Program")
    import plistlib
    with open(escaping + "/Contents/Info.plist", "wb") as f:
        plistlib.dump({"CFBundleIdentifier": ps, "CFBundleShortVersionString": "26.5",
                       "CFBundleExecutable": "Program"}, f)
    arm = _bundle(home_apps + "/Photoshop.app", ps, "27.0", program=_arm64_header(), owner=avery.uid)
    registered = _bundle("/Library/Adobe Apps/Photoshop Beta.app", ps, "26.10")
    running = _bundle("/private/tmp/Running/Photoshop.app", ps, "26.2", owner=avery.uid)
    for bundle in (registered, main, "/tmp/Running/Photoshop.app"):
        r = subprocess.run(["/usr/libexec/lsregister", "-f", bundle], capture_output=True, timeout=60)
        check(r.returncode == 0, "lsregister %s: %r" % (bundle, r))
    sleeper = subprocess.Popen(avery.argv([running + "/Contents/MacOS/Program", "600"]),
                               stdin=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while os.path.realpath("/proc/%d/exe" % sleeper.pid) != running + "/Contents/MacOS/Program":
            check(time.monotonic() < deadline, "the running copy did not start")
            time.sleep(0.01)
        probe = os.path.join(w.build_dir, "tests", "engine_hosts_probe")
        r = subprocess.run(avery.argv([probe, "26.0"]), capture_output=True, text=True, timeout=60,
                           env=avery.env())
        check(r.returncode == 0, "probe: %r" % r)
        out = json.loads(r.stdout)
    finally:
        sleeper.kill()
        sleeper.wait()

    def url(path):
        import urllib.parse
        return "file://" + urllib.parse.quote(path, safe="/-._~")
    candidates = out["candidates"]
    check(candidates == [url(registered), url(main), url("/tmp/Running/Photoshop.app"), url(running),
                         url(old), url(main), url(udt), url(escaping), url(arm)],
          "candidates %r" % candidates)
    selection = out["selection"]
    check((selection["ok"], selection["code"], selection["selected"], selection["version"],
           selection["verification_count"]) ==
          (True, "eligible-host-selected", registered, "26.10", 1), "selection %r" % selection)
    check(selection["warnings"] == [
        {"code": "candidate-below-minimum", "candidate": old},
        {"code": "other-bundle-identity", "candidate": udt},
        {"code": "candidate-executable-escape", "candidate": escaping},
        {"code": "candidate-architecture-unavailable", "candidate": arm},
    ], "warnings %r" % selection["warnings"])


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
                "receipt_tools": receipt_tools, "launch_services": launch_services,
                "host_discovery": host_discovery, "orphan": orphan},
               launchd=False)
