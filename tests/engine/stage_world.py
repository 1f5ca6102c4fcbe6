"""The engine's two root stages run as the installer runs them, as root in the
simulated system: the pre-install over a fresh or installed machine, the payload laid
down as the installer would, then the post-install with the real worker of the console
user, the real helper under launchd and the installer agent fixture. Each case is
judged by the files, launchd, the port and the log lines."""

import fcntl
import glob
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support", "world"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import world  # noqa: E402
from world import check  # noqa: E402

AVERY, BLAKE = 61001, 61002
LABEL = "com.qvtalvern.plugin.helper"
BASE = "/Library/Application Support/QV TALVERN/Installers/PROD"
NATIVE = BASE + "/Native"
JOURNAL = NATIVE + "/journal.json"
HELPER = "/Library/Application Support/QV TALVERN/PluginHelper/PROD/qv-talvern-plugin-helper"
AGENT = "/Library/LaunchAgents/com.qvtalvern.plugin.helper.plist"
LAUNCHER = "/Applications/QV TALVERN.app"
PHOTOSHOP = "/Applications/Adobe Photoshop.app"
ASSETS = "/private/var/root/package/assets"
PLUGIN = "/Users/avery/Library/Application Support/Adobe/UXP/Plugins/External/Test-9wq2kd_1.0.96"
STAGE_LIMIT = 240.0  # a bound for one stage, never an expectation


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chown(path, 0, 0)
    os.chmod(path, mode)


def agent_plist():
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
            "<key>Label</key><string>%s</string>"
            "<key>ProgramArguments</key><array><string>%s</string></array>"
            "<key>LimitLoadToSessionType</key><string>Aqua</string>"
            "<key>KeepAlive</key><false/><key>RunAtLoad</key><true/>"
            "</dict></plist>\n" % (LABEL, HELPER)).encode()


def lay_assets(w):
    """The package's assets folder: the signed engine, the payload's helper and
    plug-in, the plug-in's files, a plan over them, the agent definition, the
    component contract and the launcher's digest."""
    b = w.build_dir
    shutil.rmtree(os.path.dirname(ASSETS), ignore_errors=True)
    os.makedirs(ASSETS, mode=0o755)
    os.chmod(os.path.dirname(ASSETS), 0o755)
    write(ASSETS + "/engine", read(os.path.join(b, "signed", "engine")), 0o755)
    write(ASSETS + "/helper", read(os.path.join(b, "payload", "qv-talvern-plugin-helper")), 0o755)
    write(ASSETS + "/plugin.ccx", read(os.path.join(b, "payload", "plugin.ccx")))
    shutil.copytree(os.path.join(ROOT, "tests", "support", "plugin", "files"), ASSETS + "/uxp")
    with open(os.path.join(b, "payload", "packaged_files.json")) as f:
        listing = json.load(f)
    plan = {"schema": 1, "installer_version": "1.2.0", "plugin_version": "1.0.96", "helper_version": "1.1.97",
            "profile": "PROD", "port": 48731, "protocol": 2, "plugin_id": "Test-9wq2kd",
            "helper_sha256": sha(ASSETS + "/helper"), "ccx_sha256": sha(ASSETS + "/plugin.ccx"),
            "packaged_files": listing, "photoshop_min": "25.0"}
    write(ASSETS + "/plan.json", json.dumps(plan).encode())
    write(ASSETS + "/agent.plist", agent_plist())
    contract = {"plugin_id": "Test-9wq2kd", "profile": "PROD", "platform": "macos", "installer_version": "1.2.0",
                "helper_version": "1.1.97", "plugin_version": "1.0.96", "helper_sha256": plan["helper_sha256"],
                "ccx_sha256": plan["ccx_sha256"]}
    write(ASSETS + "/component-contract.json", json.dumps(contract).encode())
    launcher = os.path.join(b, "launcher", "QV TALVERN.app")
    write(ASSETS + "/launcher-sha256",
          (sha(os.path.join(launcher, "Contents", "MacOS", "QV TALVERN Launcher")) + "\n").encode())
    return plan


def lay_payload(w):
    """What the installer lays down between the two stages."""
    write(BASE + "/macos/plugin.ccx", read(ASSETS + "/plugin.ccx"))
    write(BASE + "/macos/component-contract.json", read(ASSETS + "/component-contract.json"))
    shutil.rmtree(NATIVE + "/Assets", ignore_errors=True)
    shutil.copytree(ASSETS, NATIVE + "/Assets")
    if not os.path.exists(LAUNCHER):
        shutil.copytree(os.path.join(w.build_dir, "launcher", "QV TALVERN.app"), LAUNCHER, symlinks=True)


def setup(w):
    """Once per world: the code anchor, the agent fixture, a Photoshop, avery logged in."""
    if getattr(w, "stage_ready", False):
        return
    os.makedirs("/etc/qv-platform", exist_ok=True)
    write("/etc/qv-platform/code-anchor.pem",
          read(os.path.join(w.build_dir, "codesign", "sysroot", "etc", "qv-platform", "code-anchor.pem")))
    world.make_bundle(PHOTOSHOP, "com.adobe.Photoshop", "26.0.0")
    w.install_package_tools()
    w.install_upia()
    w.set_switches(None)
    w.login(AVERY)
    w.stage_ready = True


def stage(mode, engine=ASSETS + "/engine"):
    """One run of the engine as the package's script runs it; its status and log."""
    r = subprocess.run([engine, "--" + mode, ASSETS], capture_output=True, timeout=STAGE_LIMIT,
                       env={"PATH": "/usr/bin:/bin:/usr/sbin:/sbin"}, stdin=subprocess.DEVNULL, cwd="/")
    check(r.stdout == b"", "standard output %r" % r.stdout)
    lines = [json.loads(x) for x in r.stderr.decode().splitlines()]
    return r.returncode, lines


def events(lines, name):
    return [line["facts"] for line in lines if line.get("stage") == name]


def succeeded(mode, lines, status):
    complete = events(lines, "stage-complete")
    check(status == 0 and len(complete) == 1 and complete[0]["phase"] == mode and lines[-1]["stage"] ==
          "stage-complete", "%s did not complete: %r" % (mode, lines[-6:]))
    check(not events(lines, "first-stage-error") and not events(lines, "terminal-error"), "errors: %r" % lines)
    return complete[0]


def failed(lines, status, code, guarded=True):
    check(status == 1 and lines and lines[-1]["stage"] == "terminal-error", "status %d, %r" % (status, lines[-3:]))
    check(lines[-1]["facts"]["code"] == code, "code %r, wanted %s" % (lines[-1]["facts"], code))
    first = events(lines, "first-stage-error")
    if guarded:
        check(len(first) == 1 and first[0]["code"] == code, "first-stage-error %r" % first)
    else:
        check(not first, "a refusal before the guarded section logged %r" % first)
    check(not events(lines, "stage-complete"), "a failed stage completed")


def journal():
    return json.loads(read(JOURNAL))


def mode_of(path):
    return os.lstat(path).st_mode & 0o7777


def helper_pids():
    """The processes running the installed helper, with their real uid."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % entry)
            uid = os.stat("/proc/%s" % entry).st_uid
        except OSError:
            continue
        if exe.replace(" (deleted)", "") == HELPER:
            found[int(entry)] = uid
    return found


def helper_answers():
    import harness
    with harness.Client() as client:
        client.upgrade()
        reply = client.hello()
    return reply["result"]["helper_version"]


def listens():
    import socket
    try:
        socket.create_connection(("127.0.0.1", 48731), timeout=5).close()
        return True
    except OSError:
        return False


def answers_now():
    """The helper's version, or nothing while nobody listens yet."""
    try:
        return helper_answers()
    except (ConnectionRefusedError, ConnectionResetError):
        # Nobody listens, or the listener that accepted is closing.
        return None


def fresh_install(w):
    """Pre-install, payload, post-install on a machine with nothing installed."""
    setup(w)
    plan = lay_assets(w)
    status, lines = stage("preinstall")
    result = succeeded("preinstall", lines, status)["result"]
    check(result["state"] == "prepared-no-user-process", "result %r" % result)
    check(events(lines, "preinstall-user-worker-omitted") == [{"reason": "public-state-read-only",
                                                              "user_effects": 0}], "omission line")
    prepared = journal()
    check(set(prepared) == {"schema", "state", "version", "uid", "assets", "plan_identity", "plan_sha256",
                            "previous", "adobe_before", "helper_continuity", "backup"}, "keys %r" % sorted(prepared))
    check(prepared["state"] == "prepared" and prepared["uid"] == AVERY and prepared["assets"] == ASSETS and
          prepared["plan_identity"] == plan and prepared["plan_sha256"] == sha(ASSETS + "/plan.json") and
          prepared["previous"]["classification"] == "clean", "prepared journal %r" % prepared)
    check(mode_of(JOURNAL) == 0o600 and mode_of(NATIVE + "/install.lock") == 0o600, "journal and lock modes")
    check(not os.path.exists(NATIVE + "/History"), "a first installation keeps no history")
    backups = os.listdir(NATIVE + "/Backups")
    check(len(backups) == 1 and prepared["backup"] == NATIVE + "/Backups/" + backups[0], "backups %r" % backups)
    check(os.listdir(prepared["backup"]) == [] and mode_of(prepared["backup"]) == 0o700 and
          mode_of(NATIVE + "/Backups") == 0o755, "an empty backup folder 0700")
    check(not os.path.exists(HELPER) and not helper_pids(), "the pre-install changed nothing")

    lay_payload(w)
    sessions = set(glob.glob("/private/tmp/qv-native-*"))
    began = time.monotonic()
    status, lines = stage("postinstall")
    ended = time.monotonic()
    result = succeeded("postinstall", lines, status)["result"]
    check(result["state"] == "essential-components-verified" and result.get("plugin") == "1.0.96",
          "worker result %r" % result)
    # The worker's deadline is the post-install's, 180 s from its start, less the 30 s
    # held back for helper recovery (the same monotonic clock on both sides).
    session = set(glob.glob("/private/tmp/qv-native-*")) - sessions
    check(len(session) == 1, "sessions %r" % session)
    with open(os.path.join(session.pop(), "route.json")) as f:
        deadline = json.load(f)["deadline"]
    check(began + 150 <= deadline <= ended + 150, "route deadline %r for a stage from %r to %r" %
          (deadline, began, ended))
    verified = journal()
    check(verified == {"schema": 1, "state": "essential-verified-await-PackageKit-commit", "version": "1.2.0",
                       "uid": AVERY, "backup": prepared["backup"], "plan_identity": plan,
                       "previous": prepared["previous"], "receipts_committed": False}, "final journal %r" % verified)
    check(mode_of(HELPER) == 0o755 and sha(HELPER) == plan["helper_sha256"], "helper installed")
    check(mode_of(AGENT) == 0o644 and read(AGENT) == read(ASSETS + "/agent.plist"), "agent installed")
    pids = helper_pids()
    check(len(pids) == 1 and list(pids.values()) == [AVERY], "the helper runs as avery: %r" % pids)
    check(helper_answers() == "1.1.97", "HELLO")
    check(os.path.isfile(PLUGIN + "/manifest.json") and os.stat(PLUGIN).st_uid == AVERY, "plug-in installed")
    check(os.listdir(prepared["backup"]) == [], "the backup folder stays empty")
    w.fresh_plan = plan
    w.fresh_backup = prepared["backup"]


def reinstall(w):
    """The same package again over the finished installation: the journal's bytes
    go to History, the installed files to a new backup, and the post-install finds
    everything current and starts no worker."""
    if getattr(w, "fresh_plan", None) is None:
        fresh_install(w)
    before = read(JOURNAL)
    pid = list(helper_pids())
    status, lines = stage("preinstall")
    succeeded("preinstall", lines, status)
    history = os.listdir(NATIVE + "/History")
    check(len(history) == 1 and history[0].endswith(".json") and len(history[0]) == 41, "history %r" % history)
    check(read(NATIVE + "/History/" + history[0]) == before and mode_of(NATIVE + "/History/" + history[0]) == 0o600
          and mode_of(NATIVE + "/History") == 0o755, "the history copy is the old journal's bytes")
    prepared = journal()
    check(prepared["state"] == "prepared" and prepared["backup"] != w.fresh_backup, "a new backup folder")
    copies = sorted(os.listdir(prepared["backup"]))
    check(copies == sorted(["qv-talvern-plugin-helper", "com.qvtalvern.plugin.helper.plist",
                            "component-contract.json"]), "backups %r" % copies)
    for name, source in (("qv-talvern-plugin-helper", HELPER), ("com.qvtalvern.plugin.helper.plist", AGENT),
                         ("component-contract.json", BASE + "/macos/component-contract.json")):
        path = os.path.join(prepared["backup"], name)
        check(read(path) == read(source) and mode_of(path) == 0o600, "backup copy of %s" % name)
    lay_payload(w)
    status, lines = stage("postinstall")
    result = succeeded("postinstall", lines, status)["result"]
    check(result["state"] == "essential-components-verified" and result["user_worker"] == "not-needed",
          "result %r" % result)
    check(events(lines, "postinstall-user-worker-omitted") == [{
        "Adobe_effects": 0, "reason": "registered-code-and-owned-service-current", "service_actions": 0}],
        "omission line")
    check(list(helper_pids()) == pid and helper_answers() == "1.1.97", "the same helper still serves")
    check(journal()["state"] == "essential-verified-await-PackageKit-commit", "journal verified")


def refusals(w):
    """Stages that must not run: each leaves the journal's bytes as they were."""
    if getattr(w, "fresh_plan", None) is None:
        fresh_install(w)
    before = read(JOURNAL)
    # A post-install after a finished post-install continues no preparation.
    status, lines = stage("postinstall")
    failed(lines, status, "postinstall-context-changed")
    check(read(JOURNAL) == before, "journal touched")
    # A second stage while one holds the lock: refused before its guarded section.
    with open(NATIVE + "/install.lock", "rb+") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        status, lines = stage("preinstall")
    failed(lines, status, "installation-already-active", guarded=False)
    check(read(JOURNAL) == before, "journal touched")
    # A post-install whose plan changed after the pre-install.
    status, lines = stage("preinstall")
    succeeded("preinstall", lines, status)
    prepared = read(JOURNAL)
    plan = json.loads(read(ASSETS + "/plan.json"))
    write(ASSETS + "/plan.json", (json.dumps(plan) + " ").encode())
    try:
        status, lines = stage("postinstall")
        failed(lines, status, "postinstall-context-changed")
        check(read(JOURNAL) == prepared, "journal touched")
    finally:
        write(ASSETS + "/plan.json", json.dumps(plan).encode())
    # A prepared journal whose inspection record is not a record.
    damaged = json.loads(prepared)
    damaged["previous"] = ["owned-current"]
    write(JOURNAL, json.dumps(damaged).encode(), 0o600)
    status, lines = stage("postinstall")
    failed(lines, status, "previous-record")
    check(not events(lines, "primary-before-helper-recovery"), "the section ran")
    # Without one, the post-install reads an empty record (nothing seen, nothing
    # permitted) and, with everything installed current, completes.
    del damaged["previous"]
    write(JOURNAL, json.dumps(damaged).encode(), 0o600)
    status, lines = stage("postinstall")
    succeeded("postinstall", lines, status)
    check(journal()["previous"] == {}, "verified journal %r" % journal())
    write(JOURNAL, prepared, 0o600)
    # The running engine must be the package's.
    other = "/private/var/root/package/engine-copy"
    shutil.copyfile(ASSETS + "/engine", other)
    os.chmod(other, 0o755)
    with open(ASSETS + "/engine", "ab") as f:
        f.write(b"\0")
    status, lines = stage("postinstall", engine=other)
    failed(lines, status, "stage-engine-match")
    check(read(JOURNAL) == prepared, "journal touched")
    # Without any journal the read itself fails.
    os.unlink(JOURNAL)
    write(ASSETS + "/engine", read(other), 0o755)
    status, lines = stage("postinstall")
    failed(lines, status, "file-open")
    check(lines[-1]["facts"]["facts"].get("file_role") == "journal.json", "facts %r" % lines[-1])
    check(not os.path.exists(JOURNAL), "a journal appeared")


def worker_fails(w):
    """The agent fixture installs nothing: the worker's failure is the stage's, after
    the helper's recovery ran; the journal stays prepared, and the same package run
    again completes the installation."""
    setup(w)
    lay_assets(w)
    status, lines = stage("preinstall")
    succeeded("preinstall", lines, status)
    lay_payload(w)
    w.set_switches({"agent": {"behaviour": "nothing"}})
    try:
        status, lines = stage("postinstall")
    finally:
        w.set_switches(None)
    code = lines[-1]["facts"]["code"] if lines else None
    failed(lines, status, code)
    check(code == "UPIA-target-postcondition-failed" and lines[-1]["facts"]["facts"]["source"] == "user-worker",
          "the worker's code: %r" % lines[-3:])
    primary = events(lines, "primary-before-helper-recovery")
    check(len(primary) == 1 and primary[0]["code"] == code, "primary line %r" % primary)
    check(not events(lines, "secondary-helper-recovery-error"), "recovery failed: %r" % lines)
    order = [line["stage"] for line in lines]
    check(order.index("primary-before-helper-recovery") < order.index("first-stage-error"), "order %r" % order)
    check(journal()["state"] == "prepared", "journal %r" % journal()["state"])
    check(not os.path.exists(PLUGIN), "the agent installed the plug-in")

    status, lines = stage("preinstall")
    succeeded("preinstall", lines, status)
    check(len(os.listdir(NATIVE + "/History")) == 1, "the prepared journal went to History")
    lay_payload(w)
    status, lines = stage("postinstall")
    succeeded("postinstall", lines, status)
    check(journal()["state"] == "essential-verified-await-PackageKit-commit", "journal verified")
    pids = helper_pids()
    check(list(pids.values()) == [AVERY] and helper_answers() == "1.1.97", "the helper serves: %r" % pids)
    check(os.path.isfile(PLUGIN + "/manifest.json"), "plug-in installed")


def closed_log_pipe(w):
    """The installer's end of the log pipe is gone before the stage writes its first
    line: every write fails, and the stage still runs to its end."""
    setup(w)
    lay_assets(w)
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        r = subprocess.run([ASSETS + "/engine", "--preinstall", ASSETS], stdout=subprocess.DEVNULL,
                           stderr=write_end, timeout=STAGE_LIMIT, env={"PATH": "/usr/bin:/bin:/usr/sbin:/sbin"},
                           stdin=subprocess.DEVNULL, cwd="/")
    finally:
        os.close(write_end)
    check(r.returncode == 0, "status %d" % r.returncode)
    check(journal()["state"] == "prepared", "journal %r" % journal())


def repair(w):
    """The package run again over an installation whose agent definition was
    deleted and one of whose plug-in files was changed: both are put back."""
    if getattr(w, "fresh_plan", None) is None:
        fresh_install(w)
    os.unlink(AGENT)
    changed = PLUGIN + "/manifest.json"
    original = read(changed)
    with open(changed, "ab") as f:
        f.write(b" ")
    status, lines = stage("preinstall")
    succeeded("preinstall", lines, status)
    lay_payload(w)
    status, lines = stage("postinstall")
    result = succeeded("postinstall", lines, status)["result"]
    check(result["state"] == "essential-components-verified" and "user_worker" not in result,
          "the worker ran: %r" % result)
    check(read(AGENT) == read(ASSETS + "/agent.plist") and mode_of(AGENT) == 0o644, "agent written again")
    check(read(changed) == original, "the plug-in file was not restored")
    backups = "/Users/avery/Library/Logs/QV TALVERN Installer/CodeBackups"
    kept = os.listdir(backups) if os.path.isdir(backups) else []
    check(len(kept) == 1 and read(os.path.join(backups, kept[0], "registered-code", "manifest.json")) == original + b" ",
          "the changed folder is not kept: %r" % kept)
    pids = helper_pids()
    check(list(pids.values()) == [AVERY] and helper_answers() == "1.1.97", "the helper serves: %r" % pids)
    check(journal()["state"] == "essential-verified-await-PackageKit-commit", "journal verified")


def payload_tampered(w):
    """Installed files changed while the installer pauses between the stages: each
    check of the installed payload refuses, after the helper's recovery ran, and the
    journal stays prepared."""
    setup(w)
    lay_assets(w)

    def append(path):
        with open(path, "ab") as f:
            f.write(b"\0")

    def bad_digest(_):
        write(ASSETS + "/launcher-sha256", b"  " + b"A" * 64 + b"\n")

    cases = (
        ("ccx", BASE + "/macos/plugin.ccx", append, "native-payload-integrity"),
        ("contract", BASE + "/macos/component-contract.json", append, "native-required-file-integrity"),
        ("installed engine", NATIVE + "/Assets/engine", append, "native-required-file-integrity"),
        ("launcher digest", None, bad_digest, "launcher-reference-shape"),
        ("launcher", LAUNCHER + "/Contents/MacOS/QV TALVERN Launcher", append, "signature-identity"),
    )
    for name, path, tamper, code in cases:
        lay_assets(w)
        shutil.rmtree(LAUNCHER, ignore_errors=True)
        status, lines = stage("preinstall")
        succeeded("preinstall", lines, status)
        lay_payload(w)
        tamper(path)
        status, lines = stage("postinstall")
        check(lines and lines[-1]["facts"]["code"] == code, "%s: %r" % (name, lines[-1:]))
        failed(lines, status, code)
        primary = events(lines, "primary-before-helper-recovery")
        check(len(primary) == 1 and primary[0]["code"] == code, "%s: primary line %r" % (name, primary))
        check(journal()["state"] == "prepared", "%s: journal %r" % (name, journal()["state"]))
        check(not os.path.exists(PLUGIN), "%s: the worker ran" % name)
    shutil.rmtree(LAUNCHER, ignore_errors=True)
    # The digest's file may wrap it in any white space and line ends, not only ASCII's.
    lay_assets(w)
    digest = read(ASSETS + "/launcher-sha256").strip()
    write(ASSETS + "/launcher-sha256", "\u3000\u00a0 ".encode() + digest + "\u2028\u0085\r\n".encode())
    status, lines = stage("preinstall")
    succeeded("preinstall", lines, status)
    lay_payload(w)
    status, lines = stage("postinstall")
    succeeded("postinstall", lines, status)


def other_user(w):
    """Another person at the console between the stages: the post-install continues
    no preparation of theirs, and nobody at the console stops both stages before
    their guarded section."""
    setup(w)
    lay_assets(w)
    status, lines = stage("preinstall")
    succeeded("preinstall", lines, status)
    prepared = read(JOURNAL)
    lay_payload(w)
    w.logout()
    try:
        status, lines = stage("postinstall")
        failed(lines, status, "interactive-session-required", guarded=False)
        w.login(BLAKE)
        status, lines = stage("postinstall")
        failed(lines, status, "postinstall-context-changed")
        check(not events(lines, "primary-before-helper-recovery"), "the section ran")
        check(read(JOURNAL) == prepared and not os.path.exists(HELPER), "something changed")
    finally:
        if w.console_user is not None:
            w.logout()
        w.login(AVERY)


def downgrade(w):
    """A newer product's receipt: the pre-install refuses with its advice before it
    writes anything but the Native folder and its lock."""
    setup(w)
    lay_assets(w)
    r = subprocess.run([os.path.join(w.build_dir, "tests", "engine_driver"), "write-receipt",
                        "com.qvtalvern.installers.prod.native-components", "1.3.0"], capture_output=True,
                       timeout=STAGE_LIMIT, stdin=subprocess.DEVNULL, cwd="/")
    check(r.returncode == 0, "write-receipt: %r" % r)
    status, lines = stage("preinstall")
    failed(lines, status, "newer-installed-product")
    check(lines[-1]["facts"]["user_action"].startswith("Usa una actualizaci\u00f3n compatible"),
          "advice %r" % lines[-1]["facts"])
    check(sorted(os.listdir(NATIVE)) == ["install.lock"], "Native holds %r" % os.listdir(NATIVE))
    check(not os.path.exists(HELPER) and not os.path.exists(AGENT) and not helper_pids(), "helper touched")
    r = w.launchctl("print", "gui/%d/%s" % (AVERY, LABEL))
    check(r.returncode != 0, "a helper job is loaded: %r" % r.stdout)


def receipt(w, version):
    r = subprocess.run([os.path.join(w.build_dir, "tests", "engine_driver"), "write-receipt",
                        "com.qvtalvern.installers.prod.native-components", version], capture_output=True,
                       timeout=STAGE_LIMIT, stdin=subprocess.DEVNULL, cwd="/")
    check(r.returncode == 0, "write-receipt: %r" % r)


def previous_helper(w):
    """A genuine earlier helper: the build's helper stripped another way and signed
    again, so its bytes and digest differ from the target's."""
    path = "/private/var/root/package-fixtures/previous-helper"
    os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
    r = subprocess.run(["strip", "--strip-all", "--remove-section=.comment", "-o", path,
                        os.path.join(w.build_dir, "bin", "qv-talvern-plugin-helper")], capture_output=True,
                       timeout=STAGE_LIMIT)
    check(r.returncode == 0, "strip: %r" % r)
    r = subprocess.run([os.path.join(w.build_dir, "bin", "qv-codesign"), "sign", "--identifier", LABEL, "--team",
                        "Q7TZ3KX2WM", "--pki", os.path.join(w.build_dir, "codesign", "pki"), "--signer",
                        "vendor-code", path], capture_output=True, timeout=STAGE_LIMIT)
    check(r.returncode == 0, "sign: %r" % r)
    return path


def wait_for(condition, what, limit=60.0):
    import time
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise world.Failure("gave up waiting for " + what)


def installed_1_1(w):
    """An installed 1.1.0 whose earlier helper runs and serves; the plan, the earlier
    helper's path, its pids and its inode."""
    setup(w)
    plan = lay_assets(w)
    old = previous_helper(w)
    check(sha(old) != plan["helper_sha256"], "the previous helper must differ")
    r = subprocess.run([os.path.join(w.build_dir, "tests", "engine_driver"), "write-receipt",
                        "com.qvtalvern.installers.prod.native-components", "1.1.0"], capture_output=True,
                       timeout=STAGE_LIMIT, stdin=subprocess.DEVNULL, cwd="/")
    check(r.returncode == 0, "write-receipt: %r" % r)
    write(BASE + "/macos/component-contract.json", json.dumps({
        "plugin_id": "Test-9wq2kd", "profile": "PROD", "platform": "macos", "installer_version": "1.1.0",
        "helper_version": "1.1.90", "plugin_version": "1.0.90", "helper_sha256": sha(old),
        "ccx_sha256": hashlib.sha256(b"PK an earlier plug-in archive\n").hexdigest()}).encode())
    write(HELPER, read(old), 0o755)
    write(AGENT, agent_plist())
    r = w.launchctl("bootstrap", "gui/%d" % AVERY, AGENT)
    check(r.returncode == 0, "bootstrap: %r" % r)
    before = wait_for(lambda: list(helper_pids()), "the previous helper")
    wait_for(lambda: answers_now() == "1.1.97", "the previous helper to serve")
    return plan, old, before, os.stat(HELPER).st_ino


def update(w):
    """Over an installed 1.1.0 whose helper runs: the helper is stopped, replaced by
    the target and serves again under a new process; the backup holds the previous
    helper; the plug-in is installed."""
    plan, old, before, inode = installed_1_1(w)
    status, lines = stage("preinstall")
    succeeded("preinstall", lines, status)
    prepared = journal()
    check(prepared["previous"]["classification"] == "owned-update" and
          prepared["previous"]["helper_upgrade_authorized"] is True and
          prepared["helper_continuity"]["was_running"] is True, "prepared %r" % prepared)
    check(read(os.path.join(prepared["backup"], "qv-talvern-plugin-helper")) == read(old), "helper backed up")
    lay_payload(w)
    status, lines = stage("postinstall")
    succeeded("postinstall", lines, status)
    after = helper_pids()
    check(len(after) == 1 and list(after.values()) == [AVERY] and not set(after) & set(before),
          "a new helper process of avery: %r then %r" % (before, after))
    check(sha(HELPER) == plan["helper_sha256"] and os.stat(HELPER).st_ino != inode, "helper replaced")
    check(helper_answers() == "1.1.97", "HELLO")
    check(os.path.isfile(PLUGIN + "/manifest.json"), "plug-in installed")
    check(journal()["state"] == "essential-verified-await-PackageKit-commit", "journal verified")


def update_worker_fails(w):
    """During an update the agent fixture installs nothing: the stage fails with the
    worker's code after the recovery line, and the earlier helper serves again."""
    plan, old, before, inode = installed_1_1(w)
    status, lines = stage("preinstall")
    succeeded("preinstall", lines, status)
    lay_payload(w)
    w.set_switches({"agent": {"behaviour": "nothing"}})
    try:
        status, lines = stage("postinstall")
    finally:
        w.set_switches(None)
    failed(lines, status, "UPIA-target-postcondition-failed")
    primary = events(lines, "primary-before-helper-recovery")
    check(len(primary) == 1 and primary[0]["code"] == "UPIA-target-postcondition-failed", "primary %r" % primary)
    check(not events(lines, "secondary-helper-recovery-error"), "recovery failed: %r" % lines)
    check(read(HELPER) == read(old), "the earlier helper is not back")
    after = wait_for(lambda: list(helper_pids().items()), "a helper after the recovery")
    check(len(after) == 1 and after[0][1] == AVERY, "helper processes %r" % after)
    check(wait_for(answers_now, "the earlier helper to serve again") == "1.1.97", "HELLO")
    check(journal()["state"] == "prepared", "journal %r" % journal()["state"])


def modes(w):
    """Command lines that reach no stage, and a stage started by someone else than
    root: refused before anything is looked at, with nothing written."""
    setup(w)
    lay_assets(w)
    user = w.user(AVERY)
    for argv, as_user, code in ((["--postinstall=" + ASSETS], False, "usage"),
                                (["--Preinstall", ASSETS], False, "usage"),
                                (["--preinstall", ASSETS, ASSETS], False, "usage"),
                                (["--preinstall", ASSETS], True, "PackageKit-root-required"),
                                (["--postinstall", ASSETS], True, "PackageKit-root-required")):
        cmd = [ASSETS + "/engine"] + argv
        r = subprocess.run(user.argv(cmd) if as_user else cmd, capture_output=True, timeout=STAGE_LIMIT,
                           env=user.env() if as_user else {"PATH": "/usr/bin:/bin"}, stdin=subprocess.DEVNULL,
                           cwd="/")
        check(r.stdout == b"", "standard output %r" % r.stdout)
        lines = [json.loads(x) for x in r.stderr.decode().splitlines()]
        failed(lines, r.returncode, code, guarded=False)
    check(not os.path.exists(NATIVE), "a refused run made the Native folder")
    # An assets folder named by bytes that are not UTF-8 is taken as UTF-8 text: the
    # stage fails as for any missing folder, and still logs its end. (A folder of that
    # very name, avery's, would be refused with its path in the facts.)
    foreign_dir = b"/private/var/root/assets-\xff"
    os.makedirs(foreign_dir)
    shutil.copyfile(ASSETS + "/plan.json", foreign_dir + b"/plan.json")
    os.chown(foreign_dir, AVERY, AVERY)
    runs = {}
    for name in (b"/private/var/root/missing-assets", b"/private/var/root/assets-\xff"):
        r = subprocess.run([ASSETS.encode() + b"/engine", b"--preinstall", name], capture_output=True,
                           timeout=STAGE_LIMIT, env={"PATH": "/usr/bin:/bin"}, stdin=subprocess.DEVNULL, cwd="/")
        lines = [json.loads(x) for x in r.stderr.decode().splitlines()]
        check(r.returncode == 1 and lines and lines[-1]["stage"] == "terminal-error", "%r: %r" % (name, lines))
        runs[name] = lines[-1]["facts"]
    missing, foreign = runs.values()
    check(foreign == missing and missing["code"] == "file-open", "%r and %r" % (missing, foreign))
    check(not os.path.exists(NATIVE), "a refused run made the Native folder")


def photoshop_running(w):
    """Photoshop open in avery's session: both stages refuse before their guarded
    section and write nothing."""
    setup(w)
    lay_assets(w)
    status, lines = stage("preinstall")
    succeeded("preinstall", lines, status)
    prepared = read(JOURNAL)
    lay_payload(w)
    user = w.user(AVERY)
    app = subprocess.Popen(user.argv([PHOTOSHOP + "/Contents/MacOS/Program", "600"]), env=user.env(),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd="/")
    try:
        def running():
            for entry in filter(str.isdigit, os.listdir("/proc")):
                try:
                    if os.readlink("/proc/%s/exe" % entry) == PHOTOSHOP + "/Contents/MacOS/Program":
                        return True
                except OSError:
                    pass
            return False
        wait_for(running, "Photoshop to run")
        for mode in ("postinstall", "preinstall"):
            status, lines = stage(mode)
            failed(lines, status, "close-Photoshop-or-UDT-normally", guarded=False)
            check(lines[-1]["facts"]["facts"]["identifier"] == "com.adobe.Photoshop", "facts %r" % lines[-1])
        check(read(JOURNAL) == prepared and not os.path.exists(HELPER), "something changed")
    finally:
        app.kill()
        app.wait()
    status, lines = stage("postinstall")
    succeeded("postinstall", lines, status)


def pids_of(executable_name):
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.path.basename(os.readlink("/proc/%s/exe" % entry)) == executable_name:
                found.append(int(entry))
        except OSError:
            pass
    return found


def recovery_fails(w):
    """During an update the worker fails (its agent is killed) after the backup of
    the earlier helper was changed: recovery's own failure is logged beside the
    primary code, and the run reports the primary code."""
    plan, old, before, inode = installed_1_1(w)
    status, lines = stage("preinstall")
    succeeded("preinstall", lines, status)
    backup = os.path.join(journal()["backup"], "qv-talvern-plugin-helper")
    lay_payload(w)
    w.set_switches({"agent": {"behaviour": "wait", "release": "/private/tmp/never-released"}})
    proc = subprocess.Popen([ASSETS + "/engine", "--postinstall", ASSETS], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, cwd="/",
                            env={"PATH": "/usr/bin:/bin:/usr/sbin:/sbin"})
    try:
        agents = wait_for(lambda: pids_of("UnifiedPluginInstallerAgent"), "the agent")
        with open(backup, "ab") as f:
            f.write(b"\0")
        for pid in agents:
            os.kill(pid, 9)
        out, err = proc.communicate(timeout=STAGE_LIMIT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        w.set_switches(None)
    check(out == b"", "standard output %r" % out)
    lines = [json.loads(x) for x in err.decode().splitlines()]
    primary = events(lines, "primary-before-helper-recovery")
    check(len(primary) == 1, "primary %r" % lines[-4:])
    code = primary[0]["code"]
    failed(lines, proc.returncode, code)
    secondary = events(lines, "secondary-helper-recovery-error")
    check(secondary == [{"code": "helper-backup-integrity", "primary_code": code}], "secondary %r" % secondary)
    check(journal()["state"] == "prepared", "journal %r" % journal()["state"])


def damaged_running_helper(w):
    """The installed helper's file replaced by other bytes while the helper runs: the
    pre-install refuses to stop it, leaving the journal at "preparing" with its
    History and Backups entries and the helper, its file and agent as they were."""
    if getattr(w, "fresh_plan", None) is None:
        fresh_install(w)
    receipt(w, "1.2.0")  # as the installer records it after the post-install
    damaged = read(HELPER) + b"\0"
    temporary = HELPER + ".damaged"
    write(temporary, damaged, 0o755)
    os.rename(temporary, HELPER)
    pids = helper_pids()
    agent = read(AGENT)
    status, lines = stage("preinstall")
    failed(lines, status, "running-helper-transition-not-authorized")
    state = journal()
    check(state["state"] == "preparing" and "backup" not in state, "journal %r" % state)
    check(len(os.listdir(NATIVE + "/History")) == 1, "history %r" % os.listdir(NATIVE + "/History"))
    backups = [os.path.join(NATIVE + "/Backups", name) for name in os.listdir(NATIVE + "/Backups")]
    newest = [b for b in backups if b != w.fresh_backup]
    check(len(newest) == 1 and read(os.path.join(newest[0], "qv-talvern-plugin-helper")) == damaged,
          "backups %r" % backups)
    check(read(HELPER) == damaged and read(AGENT) == agent and helper_pids() == pids, "the helper was touched")


def sanitized(build_dir):
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        return any(line.startswith("QV_SANITIZE:") and line.strip().split("=", 1)[1] for line in f)


def killed_stage(mode, n):
    """The stage under strace, killed at its nth file replacement; whether it was."""
    r = subprocess.run(["strace", "-o", "/dev/null", "-e",
                        "inject=rename,renameat,renameat2:signal=KILL:when=%d" % n,
                        ASSETS + "/engine", "--" + mode, ASSETS], capture_output=True, timeout=STAGE_LIMIT,
                       env={"PATH": "/usr/bin:/bin:/usr/sbin:/sbin"}, stdin=subprocess.DEVNULL, cwd="/")
    lines = [json.loads(x) for x in r.stderr.decode().splitlines() if x.startswith("{")]
    if r.returncode == 0:
        succeeded(mode, lines, 0)
        return False
    check(r.returncode in (128 + 9, -9) or "killed by SIGKILL" in r.stderr.decode(), "status %d: %r"
          % (r.returncode, r.stderr[-500:]))
    return True


def lay_user_folder(path):
    """Folders of avery's down to path, each hers, 0755."""
    parts = path.split("/")
    for i in range(3, len(parts) + 1):
        folder = "/".join(parts[:i])
        if not os.path.isdir(folder):
            os.mkdir(folder, 0o755)
            os.chown(folder, AVERY, AVERY)
            os.chmod(folder, 0o755)


def unencodable_names(w):
    """A link in avery's plug-in folder whose name, and its folder's, are not UTF-8:
    the root stage still ends with its failure, the names shown with U+FFFD."""
    setup(w)
    lay_assets(w)
    lay_user_folder(PLUGIN + "/dir")
    folder = PLUGIN.encode() + b"/dir\xfe"
    os.mkdir(folder, 0o755)
    os.chown(folder, AVERY, AVERY)
    os.symlink(b"../manifest.json", folder + b"/bad\xff")
    os.lchown(folder + b"/bad\xff", AVERY, AVERY)
    try:
        status, lines = stage("preinstall")
    finally:
        shutil.rmtree(PLUGIN.encode())
    failed(lines, status, "uxp-symlink")
    check(lines[-1]["facts"]["facts"] == {"path": "dir\ufffd/bad\ufffd"}, "facts %r" % lines[-1])


def killed_before_replacement(w):
    """Each stage killed before each of its file replacements, over an installed
    product: the package run again completes, the helper serves as avery, and no
    engine of the killed run is left."""
    if sanitized(w.build_dir):
        print("skipped: the sanitizers' leak check does not run under ptrace")
        return
    if getattr(w, "fresh_plan", None) is None:
        fresh_install(w)
    receipt(w, "1.2.0")
    # "agent": a post-install that writes the agent definition again (it was
    # deleted before the pre-install).
    kills = {"preinstall": 0, "postinstall": 0, "agent": 0}
    for case in ("preinstall", "postinstall", "agent"):
        mode = "preinstall" if case == "preinstall" else "postinstall"
        n = 1
        while True:
            if case == "agent":
                os.unlink(AGENT)
            if mode == "postinstall":
                status, lines = stage("preinstall")
                succeeded("preinstall", lines, status)
                lay_payload(w)
            check(n < 40, "the %s never ran to its end" % case)
            if not killed_stage(mode, n):
                break
            kills[case] += 1
            status, lines = stage("preinstall")
            succeeded("preinstall", lines, status)
            lay_payload(w)
            status, lines = stage("postinstall")
            succeeded("postinstall", lines, status)
            pids = helper_pids()
            # The helper limits how often one may greet it, so only its port is
            # probed here.
            check(list(pids.values()) == [AVERY] and listens(),
                  "%s killed at %d: the helper %r" % (case, n, pids))
            check(not pids_of("engine"), "%s killed at %d: an engine is left" % (case, n))
            check(journal()["state"] == "essential-verified-await-PackageKit-commit", "journal")
            check(read(AGENT) == read(ASSETS + "/agent.plist") and mode_of(AGENT) == 0o644,
                  "%s killed at %d: the agent definition" % (case, n))
            n += 1
    check(kills["preinstall"] >= 3 and kills["postinstall"] >= 1 and kills["agent"] > kills["postinstall"],
          "kill points %r" % kills)
    print("kill points: %r" % kills)


TESTS = {
    "killed_before_replacement": killed_before_replacement,
    "damaged_running_helper": damaged_running_helper,
    "recovery_fails": recovery_fails,
    "photoshop_running": photoshop_running,
    "modes": modes,
    "update_worker_fails": update_worker_fails,
    "update": update,
    "downgrade": downgrade,
    "other_user": other_user,
    "payload_tampered": payload_tampered,
    "closed_log_pipe": closed_log_pipe,
    "repair": repair,
    "worker_fails": worker_fails,
    "fresh_install": fresh_install,
    "reinstall": reinstall,
    "refusals": refusals,
    "unencodable_names": unencodable_names,
}

if __name__ == "__main__":
    if sys.argv[2:] == ["killed_before_replacement"] and len(sys.argv) > 1 and sanitized(sys.argv[1]):
        print("skipped: the sanitizers' leak check does not run under ptrace")
        sys.exit(world.SKIP)
    world.main(TESTS)
