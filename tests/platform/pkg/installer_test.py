"""The stand-in /usr/sbin/installer, and the test switches of installer,
pkgutil and launchctl, inside the simulated system."""

import json
import os
import plistlib
import shlex
import signal
import stat
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support", "world"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import world  # noqa: E402
import packages  # noqa: E402
from packages import Builder  # noqa: E402
from world import Failure, check, wait_for  # noqa: E402

AVERY = 61001
WAIT_LIMIT = 20.0  # a bound for waits, never an expectation
RECEIPTS = "/private/var/db/receipts"
LOG = "/private/var/log/install.log"
RECORDS = "/private/var/root/records"
ENV = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "LANG": "C.UTF-8"}

# A script that records what it was given, and whether the payload's file was
# there when it ran, as JSON in RECORDS/<its name>.
RECORDER = """#!/usr/bin/python3
import json, os, sys
name = os.path.basename(sys.argv[0])
record = {"argv": sys.argv[1:], "env": dict(os.environ), "cwd": os.getcwd(),
          "uid": os.getuid(), "payload": os.path.exists("/Library/QV Test/data.txt"),
          "cwd_stat": list(os.stat(".")[:5])}
os.makedirs("%s", exist_ok=True)
with open("%s/" + name, "w") as f:
    json.dump(record, f)
print(name + " says hello")
sys.stderr.write(name + " writes to stderr\\n")
sys.exit(3 if name == "FAILING" else 0)
""" % (RECORDS, RECORDS)


def setup(w):
    if not os.path.exists("/usr/sbin/installer"):
        w.install_package_tools(pki=True)
    w.set_switches(None)


def record(name):
    path = os.path.join(RECORDS, name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def reset():
    subprocess.run(["/usr/bin/rm", "-rf", RECORDS, "/Library/QV Test", "/Applications/QV Test.app"], check=True)
    for name in os.listdir(RECEIPTS):
        os.unlink(os.path.join(RECEIPTS, name))


def installer(package, user=None, env=None):
    argv = ["/usr/sbin/installer", "-pkg", package, "-target", "/"]
    return subprocess.run(user.argv(argv) if user else argv, capture_output=True, text=True,
                          timeout=120, env=env or ENV, stdin=subprocess.DEVNULL, cwd="/")


def receipt(identifier):
    path = os.path.join(RECEIPTS, identifier + ".plist")
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return plistlib.load(f)


def recording_package(w, path, identifier="com.qvtalvern.test.recorder", version="1.0.0", **extra):
    b = (Builder(w, identifier, version)
         .folder("Library/QV Test", 0o750, (AVERY, AVERY))
         .file("Library/QV Test/data.txt", "version %s\n" % version, 0o640, (AVERY, AVERY))
         .file("Library/QV Test/tool", "#!/bin/sh\n", 0o4755)
         .link("Library/QV Test/current", "data.txt")
         .script("preinstall", RECORDER).script("postinstall", RECORDER))
    return b.build(path, **extra)


# --------------------------------------------------------------------------


def order_arguments_environment(w):
    """preinstall, payload, postinstall, receipt; the scripts' arguments,
    environment and folder; owners and modes from the archive."""
    setup(w)
    reset()
    pkg = recording_package(w, "/private/tmp/Recorder Test.pkg")
    log_start = os.path.getsize(LOG) if os.path.exists(LOG) else 0
    r = installer("/private/tmp/Recorder Test.pkg")
    check(r.returncode == 0 and r.stdout.endswith("installer: The install was successful.\n"), "install: %r" % r)
    pre, post = record("preinstall"), record("postinstall")
    check(pre is not None and post is not None, "a script did not run")
    check(not pre["payload"] and post["payload"], "order: pre %r post %r" % (pre["payload"], post["payload"]))
    for rec in (pre, post):
        check(rec["argv"] == [pkg, "/", "/", "/"], "arguments %r" % rec["argv"])
        check(rec["uid"] == 0, "scripts run as %r" % rec["uid"])
        env = rec["env"]
        for key, value in (("PATH", "/bin:/sbin:/usr/bin:/usr/sbin"), ("USER", "root"), ("HOME", "/var/root"),
                           ("COMMAND_LINE_INSTALL", "1"), ("PACKAGE_PATH", pkg), ("DSTVOLUME", "/"),
                           ("DSTROOT", "/"), ("INSTALL_PKG_SESSION_ID", "com.qvtalvern.test.recorder")):
            check(env.get(key) == value, "%s is %r" % (key, env.get(key)))
        check("LANG" not in env, "the caller's environment leaked: %r" % env)
        # A fresh root-owned folder in /private/tmp, gone after the install.
        check(rec["cwd"].startswith("/private/tmp/") and rec["cwd"] == env["INSTALLER_TEMP"] + "/Scripts",
              "scripts folder %r" % rec["cwd"])
        mode, _, _, _, uid = rec["cwd_stat"][:5]
        check(uid == 0 and not mode & 0o022, "scripts folder %o uid %d" % (mode, uid))
        check(not os.path.exists(rec["cwd"]), "the scripts folder is left: %r" % rec["cwd"])
    check(env["SCRIPT_NAME"] == "postinstall" and pre["env"]["SCRIPT_NAME"] == "preinstall", "SCRIPT_NAME")
    check(pre["cwd"] == post["cwd"], "the two scripts ran in different folders")
    # Owners and modes as the archive holds them.
    for path, kind, mode, owner in (("/Library/QV Test", stat.S_IFDIR, 0o750, AVERY),
                                    ("/Library/QV Test/data.txt", stat.S_IFREG, 0o640, AVERY),
                                    ("/Library/QV Test/tool", stat.S_IFREG, 0o4755, 0),
                                    ("/Library/QV Test/current", stat.S_IFLNK, None, 0)):
        st = os.lstat(path)
        check(stat.S_IFMT(st.st_mode) == kind and st.st_uid == owner and st.st_gid == owner and
              (mode is None or stat.S_IMODE(st.st_mode) == mode),
              "%s: %o %d/%d" % (path, st.st_mode, st.st_uid, st.st_gid))
    check(os.readlink("/Library/QV Test/current") == "data.txt", "link target")
    rec = receipt("com.qvtalvern.test.recorder")
    check(rec is not None and rec["PackageVersion"] == "1.0.0" and rec["PackageFileName"] == "Recorder Test.pkg"
          and sorted(rec["Paths"]) == ["Library/QV Test", "Library/QV Test/current",
                                       "Library/QV Test/data.txt", "Library/QV Test/tool"], "receipt %r" % rec)
    r = subprocess.run(["/usr/sbin/pkgutil", "--pkg-info-plist", "com.qvtalvern.test.recorder"],
                       capture_output=True, timeout=60, env=ENV)
    check(r.returncode == 0 and plistlib.loads(r.stdout)["pkg-version"] == "1.0.0", "pkgutil: %r" % r)
    with open(LOG) as f:
        f.seek(log_start)
        log = f.read()
    for text in ("./preinstall: preinstall says hello", "./preinstall: preinstall writes to stderr",
                 "./postinstall: postinstall says hello"):
        check(text in log, "install.log lacks %r:\n%s" % (text, log))
    for name in ("preinstall", "postinstall"):
        check(any(line.split("installer[", 1)[-1].split("]: ", 1)[-1].startswith(
            "./%s: exited with status 0 (own CPU time: user " % name) for line in log.splitlines()),
            "no CPU time of %s:\n%s" % (name, log))


def failures(w):
    """A failing preinstall lays nothing and records nothing; a failing
    postinstall leaves the payload laid and the receipt as it was."""
    setup(w)
    for failing, laid in (("preinstall", False), ("postinstall", True)):
        reset()
        # An earlier version is installed: its receipt must stay as it is.
        new = recording_package(w, "/private/tmp/new.pkg", version="2.0.0")
        check(installer(new).returncode == 0, "2.0.0 did not install")
        # The next version, with one script that exits 3.
        script = RECORDER.replace('"FAILING"', '"%s"' % failing)
        failing_pkg = (Builder(w, "com.qvtalvern.test.recorder", "3.0.0")
                       .file("Library/QV Test/data.txt", "version 3.0.0\n", 0o644)
                       .script("preinstall", script).script("postinstall", script)
                       .build("/private/tmp/failing.pkg"))
        with open(os.path.join(RECEIPTS, "com.qvtalvern.test.recorder.plist"), "rb") as f:
            before = f.read()
        subprocess.run(["/usr/bin/rm", "-rf", RECORDS], check=True)
        r = installer(failing_pkg)
        check(r.returncode != 0 and "The install failed" in r.stdout, "%s failing: %r" % (failing, r))
        with open("/Library/QV Test/data.txt") as f:
            content = f.read()
        check(content == ("version 3.0.0\n" if laid else "version 2.0.0\n"),
              "%s failing: payload %r" % (failing, content))
        check((record("postinstall") is not None) == laid, "%s failing: postinstall ran: %r" % (failing, laid))
        with open(os.path.join(RECEIPTS, "com.qvtalvern.test.recorder.plist"), "rb") as f:
            check(f.read() == before, "%s failing: the receipt changed" % failing)


REFUSED = (
    ("absolute path", lambda b: b.file("/private/var/root/escaped", "x")),
    ("dot-dot", lambda b: b.file("Library/../../private/var/root/escaped", "x")),
    ("absolute link", lambda b: b.link("Library/QV Test/out", "/private/var/root")),
    ("climbing link", lambda b: b.link("Library/QV Test/out", "../../../private/var/root")),
    ("entry through a link", lambda b: b.link("Library/QV Test/in", "sub").file("Library/QV Test/in/f", "x")),
)


def refused_entries(w):
    """A payload with an entry that could leave the install location is
    refused whole: no script runs, nothing is laid, nothing recorded."""
    setup(w)
    for name, add in REFUSED:
        reset()
        b = (Builder(w, "com.qvtalvern.test.refused", "1.0.0")
             .file("Library/QV Test/data.txt", "laid\n")
             .script("preinstall", RECORDER))
        add(b)
        pkg = b.build("/private/tmp/refused.pkg")
        r = installer(pkg)
        check(r.returncode == 1 and "refused" in r.stderr, "%s: %r" % (name, r))
        check(record("preinstall") is None, "%s: preinstall ran" % name)
        check(not os.path.exists("/Library/QV Test") and not os.path.exists("/private/var/root/escaped"),
              "%s: something was laid" % name)
        check(receipt("com.qvtalvern.test.refused") is None, "%s: a receipt was recorded" % name)


def signatures(w):
    """Only a package whose checks pass as pkgutil's do is installed."""
    setup(w)
    for variant, installs in (("good", True), ("unsigned", True), ("no-ticket", True),
                              ("tampered", False), ("tampered-table", False), ("untrusted", False),
                              ("expired", False)):
        reset()
        pkg = recording_package(w, "/private/tmp/sig.pkg", variant=variant)
        r = installer(pkg)
        check((r.returncode == 0) == installs, "%s: %r" % (variant, r))
        check((record("preinstall") is not None) == installs, "%s: preinstall ran: %r" % (variant, installs))
        check(os.path.exists("/Library/QV Test/data.txt") == installs, "%s: laid: %r" % (variant, installs))


def callers(w):
    """Root only, the volume "/" only, a readable package only."""
    setup(w)
    reset()
    pkg = recording_package(w, "/private/tmp/callers.pkg")
    r = installer(pkg, user=w.user(AVERY))
    check((r.returncode, r.stderr) == (1, "installer: Must be run as root to install this package.\n"),
          "as a user: %r" % r)
    r = subprocess.run(["/usr/sbin/installer", "-pkg", pkg, "-target", "/Users"], capture_output=True, text=True,
                       timeout=60, env=ENV)
    check(r.returncode == 1 and "target" in r.stderr, "another target: %r" % r)
    r = installer("/private/tmp/missing.pkg")
    check(r.returncode == 1 and "missing.pkg" in r.stderr, "missing package: %r" % r)
    r = subprocess.run(["/usr/sbin/installer", "-pkg", pkg], capture_output=True, text=True, timeout=60, env=ENV)
    check(r.returncode == 1 and r.stderr.startswith("Usage: installer"), "usage: %r" % r)
    check(record("preinstall") is None and receipt("com.qvtalvern.test.recorder") is None, "something ran")


def atomic_replace(w):
    """An installed file is replaced by a rename: a second name of the old
    file keeps the old bytes whole, and no temporary file is left."""
    setup(w)
    reset()
    check(installer(recording_package(w, "/private/tmp/a.pkg", version="1.0.0")).returncode == 0, "first install")
    os.link("/Library/QV Test/data.txt", "/private/var/root/old-data")
    check(installer(recording_package(w, "/private/tmp/b.pkg", version="2.0.0")).returncode == 0, "second install")
    with open("/private/var/root/old-data") as f, open("/Library/QV Test/data.txt") as g:
        check((f.read(), g.read()) == ("version 1.0.0\n", "version 2.0.0\n"), "not replaced by a rename")
    os.unlink("/private/var/root/old-data")
    check(sorted(os.listdir("/Library/QV Test")) == ["current", "data.txt", "tool"],
          "left behind: %r" % os.listdir("/Library/QV Test"))


def script_leaves_child(w):
    """A script whose background child keeps its output open: the installer
    goes on once the script itself has ended, with what it printed logged."""
    setup(w)
    reset()
    pkg = (Builder(w, "com.qvtalvern.test.leftover", "1.0.0")
           .file("Library/QV Test/data.txt", "x")
           .script("preinstall", "#!/bin/sh\n/usr/bin/sleep 86400.5 &\necho leftover started\n")
           .build("/private/tmp/leftover.pkg"))
    r = installer(pkg)
    check(r.returncode == 0 and os.path.exists("/Library/QV Test/data.txt"), "install: %r" % r)
    with open(LOG) as f:
        check("./preinstall: leftover started" in f.read(), "the script's output is not in the log")
    # The sleeper ends with the world.


BURN = "i=0; while [ $i -lt 300000 ]; do i=$((i+1)); done"


def script_cpu_time(w):
    """Each script's own CPU time is logged, read before it is reaped: a
    script that only waits for a busy child has used almost none."""
    setup(w)
    reset()
    pkg = (Builder(w, "com.qvtalvern.test.cpu", "1.0.0")
           .script("preinstall", "#!/bin/sh\n(%s); echo waited\n" % BURN)
           .script("postinstall", "#!/bin/sh\n%s\n" % BURN)
           .build("/private/tmp/cpu.pkg"))
    start = os.path.getsize(LOG) if os.path.exists(LOG) else 0
    check(installer(pkg).returncode == 0, "install failed")
    with open(LOG) as f:
        f.seek(start)
        lines = f.read().splitlines()

    def own(name):
        for line in lines:
            if "]: ./%s: exited with status 0 (own CPU time: user " % name in line:
                user, system = line.split("own CPU time: user ", 1)[1].split(" s, system ")
                return float(user) + float(system.split(" s)")[0])
        raise Failure("no CPU time of %s in %r" % (name, lines))
    waiter, burner = own("preinstall"), own("postinstall")
    check(burner >= 0.1 and waiter < burner / 4, "own CPU times: waiter %.2f, burner %.2f" % (waiter, burner))


def bundles(w):
    """Each laid application bundle is registered with lsregister -f."""
    setup(w)
    reset()
    calls = "/private/var/root/lsregister-calls"
    if os.path.exists(calls):
        os.unlink(calls)
    fake = "/usr/libexec/lsregister"
    existed = os.path.exists(fake)
    if not existed:
        with open(fake, "w") as f:
            f.write("#!/bin/sh\necho \"$@\" >> %s\n" % calls)
        os.chmod(fake, 0o755)
    try:
        pkg = (Builder(w, "com.qvtalvern.test.bundle", "1.0.0")
               .file("Applications/QV Test.app/Contents/Info.plist", "<plist/>")
               .file("Applications/QV Test.app/Contents/MacOS/run", "#!/bin/sh\n", 0o755)
               .file("Library/QV Test/data.txt", "x")
               .build("/private/tmp/bundle.pkg"))
        r = installer(pkg)
        check(r.returncode == 0, "install: %r" % r)
        if not existed:
            with open(calls) as f:
                check(f.read() == "-f /Applications/QV Test.app\n", "lsregister calls")
    finally:
        if not existed:
            os.unlink(fake)


def paused(path):
    try:
        with open(path) as f:
            text = f.read()
        return text.split() if text.endswith("\n") else None
    except FileNotFoundError:
        return None


def installer_switches(w):
    """pause_after stops the installer between stages until SIGCONT;
    end_after kills it right after a stage; an unsafe file is ignored."""
    setup(w)
    reset()
    pkg = recording_package(w, "/private/tmp/switch.pkg")
    w.set_switches({"installer": {"pause_after": ["preinstall", "payload"]}})
    proc = subprocess.Popen(["/usr/sbin/installer", "-pkg", pkg, "-target", "/"], env=ENV,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        for stage, laid in (("preinstall", False), ("payload", True)):
            pid, at = wait_for("a pause after " + stage, lambda: paused(world.INSTALLER_PAUSED))
            check((int(pid), at) == (proc.pid, stage), "paused: %r %r" % (pid, at))
            check(os.path.exists("/Library/QV Test/data.txt") == laid and record("postinstall") is None,
                  "state at the pause after %s" % stage)
            os.unlink(world.INSTALLER_PAUSED)
            os.kill(proc.pid, signal.SIGCONT)
        out, err = proc.communicate(timeout=60)
        check(proc.returncode == 0 and receipt("com.qvtalvern.test.recorder") is not None, "resumed: %r" % err)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    for stage, laid in (("preinstall", False), ("postinstall", True)):
        reset()
        w.set_switches({"installer": {"end_after": stage}})
        r = installer(pkg)
        check(r.returncode == -signal.SIGKILL, "end after %s: %r" % (stage, r))
        check(os.path.exists("/Library/QV Test/data.txt") == laid and
              receipt("com.qvtalvern.test.recorder") is None, "state after an end after %s" % stage)
    # A switches file that others could write is not honoured.
    reset()
    w.set_switches({"installer": {"end_after": "preinstall"}})
    os.chmod(world.SWITCHES, 0o666)
    r = installer(pkg)
    check(r.returncode == 0, "an unsafe switches file was honoured: %r" % r)
    w.set_switches(None)


def pkgutil_switch(w):
    setup(w)
    w.set_switches({"pkgutil": {"signal": signal.SIGABRT}})
    r = subprocess.run(["/usr/sbin/pkgutil", "--pkgs"], capture_output=True, timeout=60, env=ENV)
    check(r.returncode == -signal.SIGABRT and r.stdout == b"", "pkgutil: %r" % r)
    w.set_switches({"pkgutil": {}})
    r = subprocess.run(["/usr/sbin/pkgutil", "--pkgs"], capture_output=True, timeout=60, env=ENV)
    check(r.returncode == 0, "pkgutil without the switch: %r" % r)
    w.set_switches(None)


def launchctl_switch(w):
    """launchctl kills its caller right after the chosen bootstrap or bootout."""
    setup(w)
    w.login(AVERY)
    try:
        label = "com.qvtalvern.test.switch"
        agent = "/Library/LaunchAgents/%s.plist" % label
        with open(agent, "wb") as f:
            f.write(packages.plist({"Label": label, "ProgramArguments": ["/usr/bin/sleep", "1000"],
                                    "RunAtLoad": True}))
        os.chmod(agent, 0o644)
        # Each request succeeds: the job is loaded and unloaded in turn.
        for switches, verb, target, killed in (
                ({"kill_caller_after": "bootstrap", "label": "other"}, "bootstrap", ["gui/61001", agent], False),
                ({"kill_caller_after": "bootstrap"}, "bootout", ["gui/61001/" + label], False),
                ({"kill_caller_after": "bootstrap", "label": label}, "bootstrap", ["gui/61001", agent], True),
                ({"kill_caller_after": "bootout", "label": label}, "bootout", ["gui/61001/" + label], True),
                ({"kill_caller_after": "bootout"}, "bootstrap", ["gui/61001", agent], False),
                ({"kill_caller_after": "bootout", "label": label}, "bootout", ["gui/61001", agent], True)):
            w.set_switches({"launchctl": switches})
            command = " ".join(shlex.quote(a) for a in ["/bin/launchctl", verb] + target)
            r = subprocess.run(["/bin/sh", "-c", command + '; echo "survived $?"'],
                               capture_output=True, text=True, timeout=60, env=ENV)
            if killed:
                check(r.returncode == -signal.SIGKILL and "survived" not in r.stdout, "%r: %r" % (switches, r))
            else:
                check(r.returncode == 0 and r.stdout == "survived 0\n", "%r: %r" % (switches, r))
            # The request itself was done either way.
            loaded = w.launchctl("print", "gui/61001/" + label).returncode == 0
            check(loaded == (verb == "bootstrap"), "%r: loaded %r" % (switches, loaded))
        # A failed request never kills the caller.
        w.set_switches({"launchctl": {"kill_caller_after": "bootout"}})
        r = subprocess.run(["/bin/sh", "-c", "/bin/launchctl bootout gui/61001/" + label + '; echo "survived $?"'],
                           capture_output=True, text=True, timeout=60, env=ENV)
        check(r.stdout == "survived 113\n", "a failed bootout killed its caller: %r" % r)
    finally:
        w.set_switches(None)
        w.logout()


def fixtures(w):
    """The script-only packages install and record their versions; the
    bootstrap package starts its agent in the console user's domain."""
    setup(w)
    reset()
    for version in ("1.1.0", "1.3.0"):
        r = installer(packages.script_only(w, "/private/tmp/native-%s.pkg" % version, version))
        check(r.returncode == 0, "script-only %s: %r" % (version, r))
        rec = receipt(packages.NATIVE_ID)
        check(rec["PackageVersion"] == version and rec["Paths"] == [], "receipt %r" % rec)
    w.login(AVERY)
    try:
        r = installer(packages.bootstrap(w, "/private/tmp/bootstrap.pkg"))
        check(r.returncode == 0, "bootstrap package: %r" % r)
        r = w.launchctl("print", "gui/61001/" + packages.BOOTSTRAP_LABEL)
        check(r.returncode == 0 and b"state = running" in r.stdout, "agent: %r" % r)
        check(w.launchctl("bootout", "gui/61001/" + packages.BOOTSTRAP_LABEL).returncode == 0, "bootout")
    finally:
        w.logout()


def helper_package(w):
    """The helper of main, installed by a package that bootstraps it into
    the console user's domain: HELLO on 48731, lsof names it, bootout ends it."""
    import harness
    sys.path.insert(0, os.path.join(ROOT, "tests", "platform", "launchd"))
    from launchd_test import listening, alive, fields
    setup(w)
    reset()
    helper = os.environ.get("QV_HELPER") or os.path.join(w.build_dir, "bin", "qv-talvern-plugin-helper")
    pkg = packages.helper(w, "/private/tmp/helper.pkg", helper)
    w.login(AVERY)
    try:
        r = installer(pkg)
        check(r.returncode == 0, "install: %r" % r)
        wait_for("the helper to listen", listening)
        with harness.Client() as c:
            c.upgrade()
            c.hello()
        _, f = fields(w, "gui/61001/" + packages.HELPER_LABEL)
        check(f.get("state") == "running" and f.get("program") == packages.HELPER_PATH, "print: %r" % f)
        pid = int(f["pid"])
        r = subprocess.run(["/usr/sbin/lsof", "-nP", "-a", "-iTCP:48731", "-sTCP:LISTEN", "-Fp"],
                           capture_output=True, text=True, timeout=20)
        pids = [line[1:] for line in r.stdout.splitlines() if line.startswith("p") and len(line) > 1]
        check(r.returncode == 0 and pids == [str(pid)], "lsof: %r" % r)
        check(w.launchctl("bootout", "gui/61001/" + packages.HELPER_LABEL).returncode == 0, "bootout")
        wait_for("the port to close", lambda: not listening())
        wait_for("the helper to end", lambda: not alive(pid))
    finally:
        w.logout()


def package_service(w):
    """A package the console user opens on the desktop goes through GIO's
    default handler to the root install service; others are refused."""
    setup(w)
    reset()
    w.start_install_service()
    avery, blake = w.user(AVERY), w.user(61002)
    pkg = recording_package(w, "/private/tmp/opened.pkg")
    w.login(AVERY)
    try:
        env = dict(avery.env(), XDG_DATA_DIRS="/usr/share", XDG_CONFIG_DIRS="/etc/xdg")
        r = subprocess.run(avery.argv(["/usr/bin/gio", "mime", "application/x-xar"]), capture_output=True,
                           text=True, timeout=60, env=env)
        check(world.PACKAGE_DESKTOP_ENTRY in r.stdout.splitlines()[0], "default handler: %r" % r)
        r = subprocess.run(avery.argv(["/usr/bin/gio", "open", pkg]), capture_output=True, text=True,
                           timeout=60, env=env)
        check(r.returncode == 0, "gio open: %r" % r)
        wait_for("the opened package's receipt", lambda: receipt("com.qvtalvern.test.recorder"))
        check(record("postinstall")["argv"][0].endswith("/opened.pkg"), "the package's name was lost")
        unsigned = recording_package(w, "/private/tmp/unsigned.pkg", identifier="com.qvtalvern.test.unsigned",
                                     variant="unsigned")
        secret = recording_package(w, "/private/tmp/secret.pkg", identifier="com.qvtalvern.test.secret")
        os.chmod(secret, 0o600)
        for user, package, expected in ((blake, pkg, "Only the user logged in at the console"),
                                        (avery, unsigned, "not signed by a trusted developer"),
                                        (avery, secret, "cannot open")):
            reset()
            r = subprocess.run(user.argv([world.INSTALLER_FRONT, package]), capture_output=True, text=True,
                               timeout=60, env=user.env())
            check(r.returncode == 1 and expected in r.stdout + r.stderr, "%s %s: %r" % (user.name, package, r))
            check(not os.listdir(RECEIPTS) and record("preinstall") is None, "%s: something ran" % package)
    finally:
        w.logout()


def orphans(w):
    """PID 1 reaps what is orphaned in the world, and leaves its own
    children to their Popen objects."""
    r = subprocess.run(["/bin/sh", "-c", "/usr/bin/sleep 0.01 & echo $!"], capture_output=True, text=True,
                       timeout=20)
    orphan = int(r.stdout)
    wait_for("the orphan to be reaped", lambda: not os.path.exists("/proc/%d" % orphan))
    # Our own children still report their statuses.
    for code in (0, 3, 7):
        r = subprocess.run(["/bin/sh", "-c", "exit %d" % code], timeout=20)
        check(r.returncode == code, "a child's status was lost: %r" % r)


TESTS = {"order_arguments_environment": order_arguments_environment, "failures": failures,
         "refused_entries": refused_entries, "signatures": signatures, "callers": callers,
         "atomic_replace": atomic_replace, "bundles": bundles,
         "script_leaves_child": script_leaves_child, "script_cpu_time": script_cpu_time, "installer_switches": installer_switches,
         "pkgutil_switch": pkgutil_switch, "launchctl_switch": launchctl_switch, "fixtures": fixtures,
         "helper_package": helper_package, "package_service": package_service, "orphans": orphans}

if __name__ == "__main__":
    world.main(TESTS)
