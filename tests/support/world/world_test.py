"""The simulated system itself: its layout, its users, its isolation."""

import os
import shutil
import signal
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


def launch_services(w):
    """lsregister -f adds a bundle to the root-owned registry once; bad calls fail."""
    w.install_launch_services()
    app = world.make_bundle("/Applications/Example.app", "com.example.app", "1.0")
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
    other = world.make_bundle("/Users/avery/Applications/Mine.app", "com.example.mine", "1.0", owner=avery.uid)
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
    ps = world.PHOTOSHOP_ID
    home_apps = avery.home + "/Applications"
    os.makedirs(home_apps, exist_ok=True)
    os.chown(home_apps, avery.uid, avery.gid)
    main = world.make_bundle("/Applications/Adobe Photoshop 2025/Adobe Photoshop 2025.app", ps, "26.1")
    old = world.make_bundle("/Applications/Adobe Photoshop 2023/Adobe Photoshop 2023.app", ps, "24.0")
    udt = world.make_bundle("/Applications/Adobe UXP Developer Tool/Adobe UXP Developer Tool.app",
                  world.UDT_ID, "2.1")
    escaping = world.make_bundle("/Applications/Escaping.app", ps, "26.5", name="Other")
    shutil.copyfile("/usr/bin/sleep", "/Applications/outside")
    os.chmod("/Applications/outside", 0o755)
    os.symlink("/Applications/outside", escaping + "/Contents/MacOS/Program")
    import plistlib
    with open(escaping + "/Contents/Info.plist", "wb") as f:
        plistlib.dump({"CFBundleIdentifier": ps, "CFBundleShortVersionString": "26.5",
                       "CFBundleExecutable": "Program"}, f)
    arm = world.make_bundle(home_apps + "/Photoshop.app", ps, "27.0", program=world.ARM64_PROGRAM, owner=avery.uid)
    registered = world.make_bundle("/Library/Adobe Apps/Photoshop Beta.app", ps, "26.10")
    running = world.make_bundle("/private/tmp/Running/Photoshop.app", ps, "26.2", owner=avery.uid)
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


def host_discovery_bound(w):
    """More than 2048 entries before Photoshop in /Applications: the scan ends there,
    and the copy that the registry knows is still chosen."""
    import json
    w.install_launch_services()
    avery = w.users[0]
    for i in range(2048):
        open("/Applications/E%d" % (10000 + i), "w").close()
    unreached = world.make_bundle("/Applications/Photoshop.app", world.PHOTOSHOP_ID, "27.0")
    known = world.make_bundle("/Library/Adobe Apps/Photoshop.app", world.PHOTOSHOP_ID, "26.1")
    r = subprocess.run(["/usr/libexec/lsregister", "-f", known], capture_output=True, timeout=60)
    check(r.returncode == 0, "lsregister: %r" % r)
    probe = os.path.join(w.build_dir, "tests", "engine_hosts_probe")
    r = subprocess.run(avery.argv([probe, "26.0"]), capture_output=True, text=True, timeout=60, env=avery.env())
    check(r.returncode == 0, "probe: %r" % r)
    out = json.loads(r.stdout)
    check(out["candidates"] == ["file:///Library/Adobe%20Apps/Photoshop.app"], "candidates %r" % out["candidates"])
    check((out["selection"]["selected"], out["selection"]["warnings"]) == (known, []),
          "selection %r (the scan reached %s)" % (out["selection"], unreached))


PLUGIN_ID = "Test-9wq2kd"
PLUGIN_VERSION = "1.0.96"


def _plugin_state(user, listing):
    """The plug-in's state in the user's UXP folders, as far as the agent's run is
    judged: "current-intact" with intact true, or "absent"."""
    import hashlib
    import json
    uxp = user.home + "/Library/Application Support/Adobe/UXP"
    folder = "%s/Plugins/External/%s_%s" % (uxp, PLUGIN_ID, PLUGIN_VERSION)
    try:
        registry = json.load(open(uxp + "/PluginsInfo/v1/PS.json"))
    except FileNotFoundError:
        registry = {"plugins": []}
    current = [r for r in registry["plugins"] if isinstance(r, dict) and r.get("pluginId") == PLUGIN_ID and
               r.get("versionString") == PLUGIN_VERSION and r.get("type") == "uxp" and
               r.get("status") == "enabled" and
               r.get("path") == "$localPlugins/External/%s_%s" % (PLUGIN_ID, PLUGIN_VERSION)]
    seen = {}
    for base, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(base, name)
            seen[os.path.relpath(path, folder)] = hashlib.sha256(open(path, "rb").read()).hexdigest()
    if current and seen == listing:
        return {"state": "current-intact", "version": PLUGIN_VERSION, "intact": True}
    return {"state": "absent", "intact": False}


def upia_agent(w):
    """The agent search and run as the user: none, the same bundle by a link and by
    the registry tried once, a bundle escaping by a link, another team, and each of
    the agent's behaviours judged by the state that follows."""
    import json
    w.install_launch_services()
    w.install_code_anchor()
    avery = w.users[0]
    probe = os.path.join(w.build_dir, "tests", "engine_upia_probe")
    payload = os.path.join(w.build_dir, "payload")
    listing = json.load(open(os.path.join(payload, "packaged_files.json")))
    ccx = "/private/tmp/plugin.ccx"
    shutil.copyfile(os.path.join(payload, "plugin.ccx"), ccx)
    os.chmod(ccx, 0o644)

    def run(*args, timeout=60):
        r = subprocess.run(avery.argv([probe] + list(args)), capture_output=True, text=True, timeout=timeout,
                           env=avery.env())
        lines = [json.loads(line) for line in r.stderr.splitlines() if line.startswith("{")]
        return r.returncode, json.loads(r.stdout) if r.stdout else None, lines

    def unusable(lines):
        return [line["facts"]["reason"] for line in lines if line.get("stage") == "UPIA-candidate-unusable"]

    def lay(target, signer=None):
        return w.install_upia(target, signer)

    def register(bundle):
        r = subprocess.run(["/usr/libexec/lsregister", "-f", bundle], capture_output=True, timeout=60)
        check(r.returncode == 0, "lsregister: %r" % r)

    # No agent anywhere.
    status, out, lines = run("find")
    check(status == 1 and out == {"failure": "no-compatible-trusted-UPIA", "facts": {"candidates_rejected": 1}},
          "no agent: %r" % out)
    check(unusable(lines) == ["UPIA-bundle-identity"], "no agent lines: %r" % lines)

    # The agent at its place, known to the registry also by a link: tried once.
    lay(world.UPIA)
    os.symlink(world.UPIA, "/Applications/Agent Link.app")
    register(world.UPIA)
    register("/Applications/Agent Link.app")
    status, out, lines = run("find")
    want = {"path": world.UPIA + "/Contents/MacOS/UnifiedPluginInstallerAgent", "version": "6.1.0"}
    check(status == 0 and out == want,
          "found: %r" % out)
    check(unusable(lines) == [], "nothing rejected: %r" % lines)

    # Another team at the fixed place, a bundle whose program links out of it, then
    # the good one: the first two are rejected.
    shutil.rmtree(world.UPIA)
    lay(world.UPIA, signer="other-code")
    escaping = lay("/Applications/Escaping Agent.app")
    program = escaping + "/Contents/MacOS/UnifiedPluginInstallerAgent"
    os.rename(program, "/Applications/outside-agent")
    os.symlink("/Applications/outside-agent", program)
    good = lay("/Applications/Good Agent.app")
    register(escaping)
    register(good)
    status, out, lines = run("find")
    check(status == 0 and out["path"] == good + "/Contents/MacOS/UnifiedPluginInstallerAgent", "good: %r" % out)
    check(unusable(lines) == ["signature-identity", "UPIA-executable-escape"], "rejections: %r" % lines)
    shutil.rmtree(world.UPIA)
    lay(world.UPIA)

    uxp = avery.home + "/Library/Application Support/Adobe/UXP"
    cases = (
        ("install", 0, 0, "UPIA-target-verified"),
        ("exit-1", 1, 0, "UPIA-target-verified-with-tool-warning"),
        ("killed", 137, 9, "UPIA-target-postcondition-failed"),
        ("nothing", 0, 0, "UPIA-target-postcondition-failed"),
    )
    for behaviour, want_status, want_signal, want in cases:
        shutil.rmtree(avery.home + "/Library", ignore_errors=True)
        w.set_switches({"agent": {"behaviour": behaviour}})
        status, result, _ = run("run", ccx, "60")
        check(status == 0 and (result["status"], result["termination_signal"]) == (want_status, want_signal),
              "%s: run %r" % (behaviour, result))
        state = _plugin_state(avery, listing)
        check((state["state"] == "current-intact") == (behaviour != "nothing"), "%s: state %r" % (behaviour, state))
        if behaviour != "nothing":
            check(os.stat(uxp + "/PluginsInfo/v1/PS.json").st_uid == avery.uid, "the agent wrote as someone else")
        status, out, lines = run("outcome", json.dumps(result), json.dumps(state))
        if want.startswith("UPIA-target-verified"):
            check(status == 0 and out == {"postconditions_verified": True, "tool_status": want_status},
                  "%s: outcome %r" % (behaviour, out))
            check([line["stage"] for line in lines] == [want], "%s: lines %r" % (behaviour, lines))
        else:
            check(status == 1 and out["failure"] == want and out["facts"]["result_status"] == want_status and
                  out["facts"]["target_state"] == state["state"], "%s: outcome %r" % (behaviour, out))

    # A child left holding the agent's output: the run ends at the short deadline.
    w.set_switches({"agent": {"behaviour": "child"}})
    status, out, _ = run("run", ccx, "2")
    check(status == 1 and out["failure"] == "command-timeout", "child: %r" % out)
    subprocess.run(["/usr/bin/pkill", "-KILL", "-u", str(avery.uid), "-x", "sleep"], timeout=10)

    # An agent that waits for the test until released.
    release = "/private/tmp/agent-release"
    w.set_switches({"agent": {"behaviour": "wait", "release": release}})
    proc = subprocess.Popen(avery.argv([probe, "run", ccx, "60"]), stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, env=avery.env())
    shutil.rmtree(avery.home + "/Library", ignore_errors=True)
    deadline = time.monotonic() + 30
    while not any(os.path.basename(os.path.realpath("/proc/%s/exe" % p)) == "UnifiedPluginInstallerAgent"
                  for p in os.listdir("/proc") if p.isdigit() and os.path.exists("/proc/%s/exe" % p)):
        check(time.monotonic() < deadline, "the agent did not start")
        time.sleep(0.01)
    check(not os.path.exists(uxp), "the agent installed before it was released")
    open(release, "w").close()
    result = json.loads(proc.communicate(timeout=60)[0])
    check(result["status"] == 0 and result["output"].startswith("waiting "), "wait: %r" % result)
    check(_plugin_state(avery, listing)["state"] == "current-intact", "not installed after the release")
    w.set_switches(None)


def stopping(w):
    """Stopping the desktop never waits without bound: a program of it that does
    not end on SIGTERM (here: a stopped X server, which handles SIGTERM itself)
    is killed once its grace is over, and reaped."""
    desktop = world.Desktop(w.user(61001))
    xvfb = desktop.procs[0]
    xvfb.send_signal(signal.SIGSTOP)
    desktop.stop()
    check(xvfb.returncode == -signal.SIGKILL, "the stopped X server ended with status %r" % xvfb.returncode)
    check(not os.path.exists("/proc/%d" % xvfb.pid), "the stopped X server was not reaped")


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
                "host_discovery": host_discovery,
                "host_discovery_bound": host_discovery_bound, "upia_agent": upia_agent, "stopping": stopping, "orphan": orphan},
               launchd=False)
