"""The signed product package installed as on a Mac: the world's /usr/sbin/installer
runs its two scripts, which run the engine from the package's own assets. Each case
is judged by the installed files, the receipts, launchd, the port and the logs."""

import hashlib
import json
import os
import plistlib
import select
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support", "world"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "engine"))
import world  # noqa: E402
from world import check  # noqa: E402
import packages  # noqa: E402
import stage_world as sw  # noqa: E402

AVERY = sw.AVERY
IDENTIFIER = "com.qvtalvern.installers.prod.native-components"
PACKAGE = "/private/var/root/packages/qv-talvern-native-components.pkg"
INSTALL_LOG = "/private/var/log/install.log"
LAUNCHD_LOG = "/private/var/log/launchd.log"
PAUSED = "/private/var/db/qv-world/installer-paused"
INSTALLED_ASSETS = sw.NATIVE + "/Assets"
LIMIT = 300.0  # a bound for one installation, never an expectation


def setup(w):
    """Once per world: the package tools trusting the build's PKI (which signed the
    product package, and signs the fixture packages), the code anchor, Launch
    Services, the agent fixture, a Photoshop, avery logged in, and the package
    copied where root installs it."""
    if getattr(w, "product_ready", False):
        return
    w.install_package_tools(pki=True)
    w.install_launch_services()
    world.make_bundle(sw.PHOTOSHOP, "com.adobe.Photoshop", "26.0.0")
    w.install_upia()
    w.set_switches(None)
    w.login(AVERY)
    os.makedirs(os.path.dirname(PACKAGE), mode=0o700, exist_ok=True)
    shutil.copyfile(os.path.join(w.build_dir, "package", "qv-talvern-native-components.pkg"), PACKAGE)
    w.product_ready = True


def log_size(path):
    try:
        return os.path.getsize(path)
    except FileNotFoundError:
        return 0


def engine_lines(since):
    """The engine's log lines the installer recorded after offset `since`, by script."""
    with open(INSTALL_LOG, "rb") as f:
        f.seek(since)
        text = f.read().decode()
    found = []
    for line in text.splitlines():
        for script in ("preinstall", "postinstall"):
            marker = "]: ./%s: " % script
            at = line.find(marker)
            if at >= 0 and line[at + len(marker):].startswith("{"):
                found.append((script, json.loads(line[at + len(marker):])))
    return found


def install(package=PACKAGE):
    """One `installer -pkg P -target /` run as root: its status, output and the
    engine's log lines of this run."""
    since = log_size(INSTALL_LOG)
    r = subprocess.run(["/usr/sbin/installer", "-pkg", package, "-target", "/"], capture_output=True,
                       timeout=LIMIT, env={"PATH": "/usr/bin:/bin:/usr/sbin:/sbin"}, stdin=subprocess.DEVNULL,
                       cwd="/")
    return r, engine_lines(since)


def installed(r, lines):
    check(r.returncode == 0 and b"installer: The install was successful." in r.stdout,
          "installer: %r" % (r,))
    complete = [(script, facts["facts"]["phase"]) for script, facts in lines if facts.get("stage") == "stage-complete"]
    check(complete == [("preinstall", "preinstall"), ("postinstall", "postinstall")],
          "stage-complete lines %r" % complete)
    errors = [facts for _, facts in lines if facts.get("stage") in ("first-stage-error", "terminal-error")]
    check(not errors, "errors logged: %r" % errors)


def receipt_version():
    """The receipt's version by pkgutil, or None without a receipt."""
    r = subprocess.run(["/usr/sbin/pkgutil", "--pkg-info-plist", IDENTIFIER], capture_output=True, timeout=60,
                       stdin=subprocess.DEVNULL, cwd="/")
    if r.returncode == 1 and b"No receipt for" in r.stderr:
        return None
    check(r.returncode == 0, "pkgutil: %r" % r)
    return plistlib.loads(r.stdout)["pkg-version"]


def plan():
    return json.loads(sw.read(INSTALLED_ASSETS + "/plan.json"))


def plugin_intact():
    """The plug-in the agent fixture unpacked: every packaged file with its digest,
    avery's, and its record in the host's list."""
    p = plan()
    for rel, digest in p["packaged_files"].items():
        path = os.path.join(sw.PLUGIN, rel)
        check(os.path.isfile(path) and sw.sha(path) == digest, "plug-in file %s" % rel)
    check(os.stat(sw.PLUGIN).st_uid == AVERY, "the plug-in is not avery's")
    base = os.path.dirname(os.path.dirname(os.path.dirname(sw.PLUGIN)))
    record = json.loads(sw.read(base + "/PluginsInfo/v1/PS.json"))
    text = json.dumps(record)
    check('"Test-9wq2kd"' in text and '"1.0.96"' in text, "the host's record %r" % record)


def one_helper():
    pids = sw.wait_for(sw.helper_pids, "the helper to run")
    check(list(pids.values()) == [AVERY], "the helper runs as avery: %r" % pids)
    return list(pids)[0]


def left_over():
    """Processes of an installation that should have ended with it."""
    return {name: sw.pids_of(name) for name in ("engine", "UnifiedPluginInstallerAgent", "installer")
            if sw.pids_of(name)}


def fresh_install(w):
    """Nothing installed: the package installs the helper, its agent, the plug-in and
    the launcher; the receipt says 1.2.0; the journal awaits the receipt."""
    setup(w)
    check(receipt_version() is None and not os.path.exists(sw.HELPER), "not a fresh machine")
    r, lines = install()
    installed(r, lines)
    installed_fresh()


def installed_fresh():
    """What a fresh installation leaves, judged by the files, the receipt, launchd,
    the port and the host's records."""
    p = plan()
    check(receipt_version() == "1.2.0", "receipt %r" % receipt_version())
    check(sw.mode_of(sw.HELPER) == 0o755 and sw.sha(sw.HELPER) == p["helper_sha256"], "helper installed")
    check(os.stat(sw.HELPER).st_uid == 0, "the helper is root's")
    agent = plistlib.loads(sw.read(sw.AGENT))
    check(sw.mode_of(sw.AGENT) == 0o644 and agent["ProgramArguments"] == [sw.HELPER] and agent["RunAtLoad"] is True,
          "agent %o %r" % (sw.mode_of(sw.AGENT), agent))
    one_helper()
    check(sw.wait_for(sw.answers_now, "the helper to answer") == "1.1.97", "HELLO")
    plugin_intact()
    state = sw.journal()
    check(state["state"] == "essential-verified-await-PackageKit-commit" and state["version"] == "1.2.0"
          and state["uid"] == AVERY and state["receipts_committed"] is False, "journal %r" % state)
    check(not os.path.exists(sw.NATIVE + "/History"), "a first installation keeps no history")
    backups = os.listdir(sw.NATIVE + "/Backups")
    check(len(backups) == 1 and sw.NATIVE + "/Backups/" + backups[0] == state["backup"] and
          os.listdir(state["backup"]) == [], "backups %r" % backups)
    with open("/private/var/db/launchservices/registry") as f:
        check(sw.LAUNCHER + "\n" in f.read().splitlines(True), "the launcher is not registered")
    check(not left_over(), "left over: %r" % left_over())


def installed_1_1(w):
    """The earlier product: its 1.1.0 package's receipt, the previous helper fixture
    installed and running as avery, the earlier component contract."""
    setup(w)
    os.makedirs("/private/var/root/fixtures", mode=0o700, exist_ok=True)
    earlier = packages.script_only(w, "/private/var/root/fixtures/native-1.1.0.pkg", "1.1.0")
    r, _ = install(earlier)
    check(r.returncode == 0, "the 1.1.0 package: %r" % r)
    old = os.path.join(w.build_dir, "fixtures", "previous-helper", "qv-talvern-plugin-helper")
    r, _ = install(packages.helper(w, "/private/var/root/fixtures/helper.pkg", old))
    check(r.returncode == 0, "the previous helper's package: %r" % r)
    check(receipt_version() == "1.1.0", "receipt %r" % receipt_version())
    sw.write(sw.BASE + "/macos/component-contract.json", json.dumps({
        "plugin_id": "Test-9wq2kd", "profile": "PROD", "platform": "macos", "installer_version": "1.1.0",
        "helper_version": "1.1.90", "plugin_version": "1.0.90", "helper_sha256": sw.sha(old),
        "ccx_sha256": hashlib.sha256(b"PK an earlier plug-in archive\n").hexdigest()}).encode())
    pid = one_helper()
    sw.wait_for(lambda: sw.answers_now() == "1.1.97", "the previous helper to serve")
    return old, pid, os.stat(sw.HELPER).st_ino


def keychain_credential(w):
    import helper_service_world
    return helper_service_world.keychain_credential(w)


def update(w):
    """Over 1.1.0 with its helper serving an authenticated panel: the panel's
    connection ends, the helper is stopped through launchd and replaced, the new one
    serves on the same port with the same keychain credential; Backups hold the
    previous helper."""
    import localauth
    old, pid, inode = installed_1_1(w)
    credential = keychain_credential(w)
    panel = localauth.Panel()
    try:
        panel.open()
        panel.authenticate(credential)
        launchd_since = log_size(LAUNCHD_LOG)
        r, lines = install()
        installed(r, lines)
        panel.sock.settimeout(30)
        try:
            ended = panel.sock.recv(1) == b""
        except ConnectionResetError:
            ended = True
        check(ended, "the panel's connection did not end")
    finally:
        panel.close()
    p = plan()
    check(receipt_version() == "1.2.0", "receipt %r" % receipt_version())
    new = one_helper()
    check(new != pid and not os.path.exists("/proc/%d" % pid), "the previous helper still runs")
    check(sw.sha(sw.HELPER) == p["helper_sha256"] and os.stat(sw.HELPER).st_ino != inode, "helper replaced")

    def stopped():
        with open(LAUNCHD_LOG, "rb") as f:
            f.seek(launchd_since)
            text = f.read().decode()
        return "gui/%d/%s: pid %d " % (AVERY, sw.LABEL, pid) in text and "after bootout" in text
    # launchd logs a job's end once it has reaped it, which may come just after
    # the process is gone
    sw.wait_for(stopped, "launchd to log that it stopped the previous helper")
    sw.wait_for(sw.listens, "the new helper to listen")
    with localauth.Panel() as again:
        again.open()
        again.authenticate(credential)
    plugin_intact()
    state = sw.journal()
    check(state["state"] == "essential-verified-await-PackageKit-commit", "journal %r" % state["state"])
    copy = os.path.join(state["backup"], "qv-talvern-plugin-helper")
    check(sw.read(copy) == sw.read(old) and sw.mode_of(copy) == 0o600, "the backup of the previous helper")
    check(not left_over(), "left over: %r" % left_over())


def completed_again(w, before_receipt):
    """After an interrupted installation: nothing of it still runs, the receipt is
    as it was, and the package run again completes with the helper serving."""
    sw.wait_for(lambda: not left_over(), "the interrupted installation's processes to end")
    check(receipt_version() == before_receipt, "receipt %r after the interruption" % receipt_version())
    w.set_switches(None)
    r, lines = install()
    installed(r, lines)
    check(receipt_version() == "1.2.0", "receipt %r" % receipt_version())
    check(sw.sha(sw.HELPER) == plan()["helper_sha256"], "helper")
    one_helper()
    sw.wait_for(sw.listens, "the helper to listen")
    plugin_intact()
    check(sw.journal()["state"] == "essential-verified-await-PackageKit-commit", "journal")
    check(not left_over(), "left over: %r" % left_over())


def script_ended(since, script, how):
    """Whether the installer logged `script` ending `how` ("ended by signal 9",
    "exited with status 1") after offset `since`."""
    with open(INSTALL_LOG, "rb") as f:
        f.seek(since)
        text = f.read().decode()
    return "./%s: %s (own CPU time: " % (script, how) in text


def killed_script(since, script):
    return script_ended(since, script, "ended by signal 9")


def interrupted(r, lines, script, since):
    check(r.returncode != 0 and b"The install was successful" not in r.stdout, "installer %r" % (r,))
    complete = [facts["facts"]["phase"] for _, facts in lines if facts.get("stage") == "stage-complete"]
    check(script not in complete, "the %s completed: %r" % (script, complete))
    check(killed_script(since, script), "the %s was not killed" % script)


def killed_after_launchctl(w):
    """launchctl kills the post-install right after the previous helper's bootout,
    and, in another update, right after the new helper's bootstrap; the package run
    again completes each time."""
    for request in ("bootout", "bootstrap"):
        if request == "bootout":
            installed_1_1(w)
        else:
            # A helper of the previous build running again: the installed one is replaced.
            installed_1_1_again(w)
        w.set_switches({"launchctl": {"kill_caller_after": request, "label": sw.LABEL}})
        since = log_size(INSTALL_LOG)
        r, lines = install()
        w.set_switches(None)
        interrupted(r, lines, "postinstall", since)
        completed_again(w, "1.1.0")


def installed_1_1_again(w):
    """The previous helper put back over a finished installation, with the 1.1.0
    receipt and contract again, and without the plug-in, as before the update."""
    shutil.rmtree(sw.PLUGIN)
    base = os.path.dirname(os.path.dirname(os.path.dirname(sw.PLUGIN)))
    os.unlink(base + "/PluginsInfo/v1/PS.json")
    old = os.path.join(w.build_dir, "fixtures", "previous-helper", "qv-talvern-plugin-helper")
    r, _ = install(packages.script_only(w, "/private/var/root/fixtures/native-1.1.0.pkg", "1.1.0"))
    check(r.returncode == 0, "1.1.0: %r" % r)
    r, _ = install(packages.helper(w, "/private/var/root/fixtures/helper.pkg", old))
    check(r.returncode == 0, "previous helper: %r" % r)
    sw.write(sw.BASE + "/macos/component-contract.json", json.dumps({
        "plugin_id": "Test-9wq2kd", "profile": "PROD", "platform": "macos", "installer_version": "1.1.0",
        "helper_version": "1.1.90", "plugin_version": "1.0.90", "helper_sha256": sw.sha(old),
        "ccx_sha256": hashlib.sha256(b"PK an earlier plug-in archive\n").hexdigest()}).encode())
    sw.wait_for(lambda: sw.sha(sw.HELPER) == sw.sha(old) and len(sw.helper_pids()) == 1, "the previous helper")


def installer_ended(w):
    """The installer ends after the post-install, before the receipt: the receipt
    stays absent; the package run again completes and records it."""
    setup(w)
    w.set_switches({"installer": {"end_after": "postinstall"}})
    r, lines = install()
    w.set_switches(None)
    check(r.returncode != 0 and b"The install was successful" not in r.stdout, "installer %r" % (r,))
    complete = [f["facts"]["phase"] for _, f in lines if f.get("stage") == "stage-complete"]
    check(complete == ["preinstall", "postinstall"], "completed %r" % complete)
    check(sw.journal()["state"] == "essential-verified-await-PackageKit-commit", "journal")
    completed_again(w, None)


def root_killed_during_worker(w):
    """The installer and its post-install killed while the agent fixture waits in
    avery's worker: the package run again completes."""
    setup(w)
    w.set_switches({"agent": {"behaviour": "wait", "release": "/private/tmp/never-released"}})
    since = log_size(INSTALL_LOG)
    proc = subprocess.Popen(["/usr/sbin/installer", "-pkg", PACKAGE, "-target", "/"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, cwd="/",
                            env={"PATH": "/usr/bin:/bin:/usr/sbin:/sbin"}, start_new_session=True)
    try:
        sw.wait_for(lambda: sw.pids_of("UnifiedPluginInstallerAgent"), "the agent to wait", limit=LIMIT)
        engines = sw.pids_of("engine")
        check(engines, "no engine runs while the agent waits")
        # The waiting post-install holds the installation lock: the package run a
        # second time is refused by its pre-install and changes nothing.
        journal_before, receipt_before = sw.read(sw.JOURNAL), receipt_version()
        second_since = log_size(INSTALL_LOG)
        r, lines = install()
        check(r.returncode != 0 and b"The install was successful" not in r.stdout, "second installer %r" % (r,))
        check(script_ended(second_since, "preinstall", "exited with status 1"), "the second pre-install's status")
        second = [facts for script, facts in lines if script == "preinstall"]
        sw.failed(second, 1, "installation-already-active", guarded=False)
        check(sw.read(sw.JOURNAL) == journal_before and receipt_version() == receipt_before,
              "the refused installation changed the journal or the receipt")
        check(sorted(sw.pids_of("engine")) == sorted(engines), "engines %r" % sw.pids_of("engine"))
        for pid in engines + [proc.pid]:
            os.kill(pid, signal.SIGKILL)
        proc.communicate(timeout=LIMIT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    w.set_switches(None)
    complete = [f["facts"]["phase"] for _, f in engine_lines(since) if f.get("stage") == "stage-complete"]
    check(complete == ["preinstall"], "completed %r" % complete)
    completed_again(w, None)


def traced_update(w, n):
    """An update whose post-install runs under strace, killed at its nth file
    replacement: the installer pauses after laying the payload, strace attaches to it
    (following its children: the script that becomes the engine), then it goes on.
    Whether the kill happened."""
    w.set_switches({"installer": {"pause_after": ["payload"]}})
    since = log_size(INSTALL_LOG)
    proc = subprocess.Popen(["/usr/sbin/installer", "-pkg", PACKAGE, "-target", "/"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, cwd="/",
                            env={"PATH": "/usr/bin:/bin:/usr/sbin:/sbin"})
    tracer = None
    try:
        def paused():
            try:
                return sw.read(PAUSED).decode()
            except FileNotFoundError:
                return None
        check(sw.wait_for(paused, "the installer to pause", limit=LIMIT) == "%d payload\n" % proc.pid,
              "paused file %r" % paused())
        tracer = subprocess.Popen(["strace", "-f", "-o", "/dev/null", "-p", str(proc.pid), "-e",
                                   "inject=rename,renameat,renameat2:signal=KILL:when=%d" % n],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        attached = tracer.stderr.readline()
        check(b"attached" in attached, "strace: %r" % attached)
        os.kill(proc.pid, signal.SIGCONT)
        out, err = proc.communicate(timeout=LIMIT)
        tracer.wait(timeout=LIMIT)
    finally:
        w.set_switches(None)
        for p in (proc, tracer):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
    lines = engine_lines(since)
    complete = [f["facts"]["phase"] for _, f in lines if f.get("stage") == "stage-complete"]
    if proc.returncode == 0:
        check(complete == ["preinstall", "postinstall"], "completed %r" % complete)
        return False
    check(complete == ["preinstall"], "n=%d: completed %r, %r" % (n, complete, out + err))
    check(killed_script(since, "postinstall"), "n=%d: the post-install was not killed" % n)
    return True


def killed_before_replacement(w):
    """An update's post-install killed before each of its file replacements in turn;
    after each, the package run again completes."""
    setup(w)
    installed_1_1(w)
    n, kills = 1, 0
    while traced_update(w, n):
        kills += 1
        completed_again(w, "1.1.0")
        installed_1_1_again(w)
        n += 1
        check(n < 40, "the post-install never ran to its end")
    # The helper, the route, the worker's definition and the journal.
    check(kills >= 4, "kill points: %d" % kills)
    print("kill points: %d" % kills)


LAUNCHER_APP = "QV TALVERN Launcher"
LAUNCHER_TITLE = "Selecciona el instalador de QV TALVERN"


def through_launcher(w):
    """The console user starts the launcher on their desktop, picks the product
    package in its open panel, and the system's installer (the install service
    behind the desktop's handler for packages) installs it."""
    setup(w)
    w.start_install_service()
    check(receipt_version() is None, "not a fresh machine")
    avery = w.user(AVERY)
    w.logout()
    w.login(AVERY, display=True)
    # The person at the machine reads and uses the panel through the accessibility
    # bus of a session bus of avery's; the launcher runs on that bus.
    agent_dir = "/private/tmp/person"
    for rel in ("e2e/launcher_agent.py", "support/a11y.py"):
        os.makedirs(os.path.join(agent_dir, os.path.dirname(rel)), mode=0o755, exist_ok=True)
        shutil.copyfile(os.path.join(world.project_root(), "tests", rel), os.path.join(agent_dir, rel))
    launcher = "/private/tmp/QV TALVERN.app"
    shutil.copytree(os.path.join(w.build_dir, "launcher", "QV TALVERN.app"), launcher, symlinks=True)
    downloads = avery.home + "/Downloads"
    os.makedirs(downloads, exist_ok=True)
    package = downloads + "/QV TALVERN Installer.pkg"
    shutil.copyfile(PACKAGE, package)
    for path in (downloads, package):
        os.chown(path, AVERY, AVERY)
    env = dict(avery.env(), XDG_DATA_DIRS="/usr/share", XDG_CONFIG_DIRS="/etc/xdg", **w.desktop.env)
    # The launcher's leaks are checked by its own tests; here only its work counts.
    env["ASAN_OPTIONS"] = "detect_leaks=0"
    env.pop("DBUS_SESSION_BUS_ADDRESS")
    read_end, write_end = os.pipe()
    person = subprocess.Popen(avery.argv(["/usr/bin/dbus-run-session", "--", "/usr/bin/python3", "-B", "-s", "-E",
                                          agent_dir + "/e2e/launcher_agent.py", LAUNCHER_APP, str(write_end)]),
                              env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, pass_fds=(write_end,), cwd="/")
    os.close(write_end)
    since = log_size(INSTALL_LOG)

    def ask(**request):
        """The person's answer to `request` (none: their first line), within 60 s."""
        if request:
            person.stdin.write((json.dumps(request) + "\n").encode())
            person.stdin.flush()
        line = b""
        end = time.monotonic() + 60
        while not line.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], max(0.0, end - time.monotonic()))
            chunk = os.read(read_end, 65536) if ready else b""
            check(chunk, "no answer from the person at the machine to %r" % request)
            line += chunk
        answer = json.loads(line)
        check("error" not in answer, "%r: %r" % (request, answer))
        return answer

    try:
        env["DBUS_SESSION_BUS_ADDRESS"] = ask()["bus"]
        proc = subprocess.Popen(avery.argv([launcher + "/Contents/MacOS/QV TALVERN Launcher"]), env=env,
                                cwd=avery.home, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        check(ask(op="panel")["title"] == LAUNCHER_TITLE, "the launcher's panel")
        ask(op="choose", path=package)
        # The installer's front end, started by the desktop for the chosen package,
        # writes to the output it inherited from the launcher.
        out, err = proc.communicate(timeout=LIMIT)
        check(proc.returncode == 0 and b"installer: The install was successful.\n" in out and err == b"",
              "launcher: %r %r %r" % (proc.returncode, out, err))
        ask(op="gone")
    finally:
        person.stdin.close()
        person.wait(timeout=60)
        os.close(read_end)
    sw.wait_for(lambda: receipt_version() == "1.2.0", "the package's receipt", limit=LIMIT)
    lines = engine_lines(since)
    complete = [(script, facts["facts"]["phase"]) for script, facts in lines if facts.get("stage") == "stage-complete"]
    check(complete == [("preinstall", "preinstall"), ("postinstall", "postinstall")], "stage-complete %r" % complete)
    with open(INSTALL_LOG, "rb") as f:
        f.seek(since)
        check(("installing %s 1.2.0 from " % IDENTIFIER).encode() in f.read(), "the installer's log")
    sw.wait_for(lambda: not left_over(), "the installation's processes to end")
    installed_fresh()


def sanitized(build_dir):
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        return any(line.startswith("QV_SANITIZE:") and line.strip().split("=", 1)[1] for line in f)


TESTS = {
    "fresh_install": fresh_install,
    "update": update,
    "killed_after_launchctl": killed_after_launchctl,
    "installer_ended": installer_ended,
    "root_killed_during_worker": root_killed_during_worker,
    "killed_before_replacement": killed_before_replacement,
    "through_launcher": through_launcher,
}

if __name__ == "__main__":
    if "killed_before_replacement" in sys.argv[2:] and len(sys.argv) > 1 and sanitized(sys.argv[1]):
        print("skipped: the sanitizers' leak check does not run under ptrace")
        sys.exit(world.SKIP)
    world.main(TESTS)
