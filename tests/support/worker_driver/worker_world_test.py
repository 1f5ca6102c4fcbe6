"""The engine's worker mode and its channel to root, in the simulated system: the
root driver runs the exchange against launchd and a worker of the console user."""

import contextlib
import glob
import json
import os
import shutil
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "world"))
import world  # noqa: E402
from world import check  # noqa: E402

AVERY = 61001
ASSETS = "/Library/Application Support/QV TALVERN/Installers/PROD/Native/Assets"
DRIVER = "/Library/QVTest/qv_worker_driver"
PART = "/Library/qv-worker-part.json"
LABEL_PREFIX = "com.qvtalvern.installers.native."
WAIT = 20.0  # a bound for a condition a test waits on


def setup(w):
    """The build's code anchor, the signed engine, the driver; avery logged in."""
    if getattr(w, "worker_ready", False):
        return
    b = w.build_dir
    os.makedirs("/etc/qv-platform", exist_ok=True)
    w.install(os.path.join(b, "codesign", "sysroot", "etc", "qv-platform", "code-anchor.pem"),
              "/etc/qv-platform/code-anchor.pem", 0o644)
    w.install(os.path.join(b, "signed", "qv_worker_driver"), DRIVER)
    w.install(os.path.join(b, "signed", "engine"), "/Library/QVTest/engine")
    w.install(os.path.join(b, "bin", "engine"), "/Library/QVTest/engine-unsigned")
    w.login(AVERY)
    w.worker_ready = True


def put_worker(source=None, script=None):
    """<assets>/engine: a copy of a program, or a shell script."""
    os.makedirs(ASSETS, exist_ok=True)
    target = os.path.join(ASSETS, "engine")
    if script is not None:
        with open(target, "w") as f:
            f.write("#!/bin/sh\n" + script + "\n")
    else:
        shutil.copyfile(source, target)
    os.chown(target, 0, 0)
    os.chmod(target, 0o755)


def play(part):
    put_worker(DRIVER)
    with open(PART, "w") as f:
        json.dump({"part": part}, f)
    os.chmod(PART, 0o644)


def exchange(seconds, *extra):
    r = subprocess.run([DRIVER, "exchange", str(AVERY), ASSETS, str(seconds)] + list(extra),
                       capture_output=True, timeout=seconds + 30, stdin=subprocess.DEVNULL, cwd="/")
    lines = r.stdout.decode().splitlines()
    check(len(lines) == 1, "driver printed %r; stderr %r" % (lines, r.stderr[-2000:]))
    out = json.loads(lines[0])
    out["log"] = [json.loads(x) for x in r.stderr.decode().splitlines() if x.startswith("{")]
    check(r.returncode == (0 if out["ok"] else 1), "status %d for %r" % (r.returncode, out))
    return out


def events(log, stage):
    return [line["facts"] for line in log if line.get("stage") == stage]


def no_transient_job(w):
    r = w.launchctl("print", "gui/%d" % AVERY)
    check(r.returncode == 0, "print of the domain: %r" % r.stderr)
    check(LABEL_PREFIX.encode() not in r.stdout, "a transient job is still loaded: %r" % r.stdout)


def expect_failure(out, code):
    check(out["ok"] is False and out.get("code") == code, "expected %s, got %r" % (code, out))


def channel_result(w):
    setup(w)
    play("result")
    out = exchange(20)
    check(out["ok"] is True, "exchange failed: %r" % out)
    check(out["result"] == {"assets": ASSETS, "uid": AVERY}, "result %r" % out["result"])
    check(len(events(out["log"], "peer-authenticated")) == 1, "no peer check logged")
    no_transient_job(w)
    session = out["session"]
    expect = {"": (0, 0o711), "route.json": (0, 0o644), "worker.plist": (0, 0o644),
              "channel": (AVERY, 0o600), "worker.log": (AVERY, 0o600)}
    for name, (uid, mode) in expect.items():
        st = os.lstat(os.path.join(session, name))
        check((st.st_uid, st.st_mode & 0o7777) == (uid, mode),
              "%s: uid %d mode %o" % (name or "session", st.st_uid, st.st_mode & 0o7777))
    check(os.path.dirname(session) == "/private/tmp", "session %s" % session)


def channel_rows(w):
    setup(w)
    for part, code in (("ok-2", "worker-result-binding"), ("hello-nonce", "worker-replay-or-phase"),
                       ("frame-0", "frame-limit"), ("frame-65536", "frame-limit")):
        play(part)
        out = exchange(20)
        expect_failure(out, code)
        no_transient_job(w)


def never_connects(w):
    setup(w)
    put_worker(script="exec sleep 600")
    # Long enough for the wait to ask launchd about the job at least once after
    # its bootstrap, also on a busy machine (the note below needs one answer).
    seconds = 6
    t0 = time.monotonic()
    out = exchange(seconds)
    expect_failure(out, "worker-connect-timeout")
    check(time.monotonic() - t0 < seconds + 13, "the wait outlived its deadline")
    # Booted out although the run's deadline had passed; the print of a running
    # job has no exit code yet, which is logged once.
    no_transient_job(w)
    check(len(events(out["log"], "worker-monitor-format-adapted")) == 1,
          "format notes: %r" % events(out["log"], "worker-monitor-format-adapted"))


def exits_first(w):
    setup(w)
    put_worker(script="exit 78")
    out = exchange(20)
    expect_failure(out, "worker-exited-before-connect")
    state = out["facts"]["launchd_state"]
    check({k: state[k] for k in ("state", "runs", "pid", "exit_code", "exited", "query_status")} ==
          {"state": "not running", "runs": 1, "pid": 0, "exit_code": 78, "exited": True, "query_status": 0},
          "launchd_state %r" % state)
    check(out["facts"]["diagnostic_source"] == "user-owned worker.log; not authorization", "%r" % out["facts"])
    no_transient_job(w)


def foreign_first(w):
    setup(w)
    put_worker(script="exec sleep 600")
    before = set(glob.glob("/private/tmp/qv-native-*"))
    driver = subprocess.Popen([DRIVER, "exchange", str(AVERY), ASSETS, "20"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, cwd="/")
    channel = None
    deadline = time.monotonic() + WAIT
    while channel is None and time.monotonic() < deadline:
        for d in set(glob.glob("/private/tmp/qv-native-*")) - before:
            path = os.path.join(d, "channel")
            if os.path.exists(path) and os.stat(path).st_uid == AVERY:
                channel = path
        if channel is None:
            time.sleep(0.02)
    check(channel is not None, "no channel appeared")
    # A process of the same user, not the engine, connects before the worker.
    code = ("import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); "
            "s.settimeout(%f); print(repr(s.recv(1)))" % WAIT)
    client = subprocess.run(w.user(AVERY).argv([sys.executable, "-c", code, channel]),
                            capture_output=True, timeout=WAIT + 10)
    check(client.stdout.strip() == b"b''", "the foreign client got %r %r" % (client.stdout, client.stderr))
    out_text, err_text = driver.communicate(timeout=WAIT + 10)
    out = json.loads(out_text.decode().splitlines()[0])
    expect_failure(out, "peer-executable-path")
    check(out["facts"]["expected_path"] == os.path.join(ASSETS, "engine"), "%r" % out["facts"])
    no_transient_job(w)


LAUNCHCTL = "/bin/launchctl"
GATE_DIR = "/private/tmp/qv-bootstrap-gate"


def gate_bootstrap():
    """Puts a launchctl in front of the stand-in whose bootstrap waits (bounded)
    for a file that avery may create, so that root starts the real worker only
    once a test has put its own peer in root's queue; returns that file's path."""
    shutil.rmtree(GATE_DIR, ignore_errors=True)
    os.makedirs(GATE_DIR, mode=0o755)
    os.chown(GATE_DIR, AVERY, AVERY)
    gate = GATE_DIR + "/open"
    os.rename(LAUNCHCTL, LAUNCHCTL + ".real")
    with open(LAUNCHCTL, "w") as f:
        f.write("#!/bin/sh\nif [ \"$1\" = bootstrap ]; then\n  i=0\n"
                "  while [ ! -e %s ] && [ $i -lt 1000 ]; do /bin/sleep 0.02; i=$((i+1)); done\nfi\n"
                "exec %s.real \"$@\"\n" % (gate, LAUNCHCTL))
    os.chmod(LAUNCHCTL, 0o755)
    return gate


def ungate_bootstrap():
    if os.path.lexists(LAUNCHCTL + ".real"):
        os.rename(LAUNCHCTL + ".real", LAUNCHCTL)
    shutil.rmtree(GATE_DIR, ignore_errors=True)


def forged_peer(w, mode):
    """Root's exchange with the signed engine as the worker, started late, while
    avery's own peer (forged_peer.py `mode`) waits first in root's queue: root
    refuses it, as it is not the process that launchd started for the job, and
    the exchange does not complete on its rows."""
    setup(w)
    put_worker("/Library/QVTest/engine")
    gate = gate_bootstrap()
    before = set(glob.glob("/private/tmp/qv-native-*"))
    driver = subprocess.Popen([DRIVER, "exchange", str(AVERY), ASSETS, "20"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, cwd="/")
    try:
        def channel():
            for d in set(glob.glob("/private/tmp/qv-native-*")) - before:
                path = os.path.join(d, "channel")
                if os.path.exists(path) and os.stat(path).st_uid == AVERY:
                    return d
            return None
        session = wait_for(channel, "the channel")
        user = w.user(AVERY)
        forger = subprocess.run(user.argv([sys.executable, "-B", os.path.join(HERE, "forged_peer.py"), mode, session,
                                           os.path.join(ASSETS, "engine"), gate]),
                                capture_output=True, timeout=WAIT + 30, env=user.env(), cwd="/")
        lines = forger.stdout.decode().splitlines()
        check(len(lines) == 1, "the forger printed %r %r" % (lines, forger.stderr[-2000:]))
        report = json.loads(lines[0])
        out_text, err_text = driver.communicate(timeout=WAIT + 30)
    finally:
        if driver.poll() is None:
            driver.kill()
            driver.wait(timeout=WAIT)
        ungate_bootstrap()
    out = json.loads(out_text.decode().splitlines()[0])
    expect_failure(out, "peer-kernel-identity")
    check(out["facts"]["pid"] == report["pid"] and out["facts"]["job_pid"] > 0 and
          out["facts"]["job_pid"] != report["pid"], "root's facts %r, the forger's %r" % (out["facts"], report))
    log = [json.loads(x) for x in err_text.decode().splitlines() if x.startswith("{")]
    check(not events(log, "peer-authenticated"), "root authenticated a peer: %r" % log)
    no_transient_job(w)
    return report


def fork_exec_peer(w):
    """A process of avery connects, forks a child that keeps the socket and execs
    the signed engine; the child sends the hello with the route's nonce."""
    report = forged_peer(w, "fork-exec")
    check(report["job"] is False, "root sent the job to the forged peer: %r" % report)


def preloaded_engine(w):
    """The signed engine started by avery with a library preloaded; it proves its
    root and sends its hello, but root refuses it. While it waits, no other process
    of avery may open its memory: the engine made itself non-dumpable."""
    report = forged_peer(w, "preload")
    check(report["memory_readable"] is False, "avery could open the engine's memory: %r" % report)
    sent = [line for line in report["log"] if line.get("stage") == "peer-authenticated"]
    check(len(sent) == 1, "the engine did not reach root: %r" % report["log"])
    check(report["log"][-1]["stage"] == "terminal-error" and
          report["log"][-1]["facts"]["code"] == "channel-peer-closed", "the engine ended with %r" % report["log"][-1:])


def run_engine(argv, user=True, engine="/Library/QVTest/engine"):
    cmd = [engine] + argv
    env = {"PATH": "/usr/bin:/bin"}
    if user:
        cmd = w_user.argv(cmd)
        env = w_user.env()
    r = subprocess.run(cmd, capture_output=True, timeout=WAIT, env=env, stdin=subprocess.DEVNULL, cwd="/")
    lines = [json.loads(x) for x in r.stderr.decode().splitlines()]
    check(lines and lines[-1]["stage"] == "terminal-error", "last line %r" % lines[-1:])
    check(r.stdout == b"", "standard output %r" % r.stdout)
    return r.returncode, lines[-1]["facts"]


w_user = None


def make_session(deadline_ahead):
    session = subprocess.run(["mktemp", "-d", "/private/tmp/qv-native-XXXXXXXX"], capture_output=True,
                             check=True).stdout.decode().strip()
    os.chmod(session, 0o711)
    route = os.path.join(session, "route.json")
    with open(route, "w") as f:
        json.dump({"deadline": time.monotonic() + deadline_ahead, "nonce": "0A", "phase": "postinstall",
                   "root_executable": DRIVER}, f)
    os.chmod(route, 0o644)
    return session


def engine_modes(w):
    global w_user
    setup(w)
    w_user = w.user(AVERY)
    for argv in ([], ["--preinstall"], ["--PREINSTALL", ASSETS], ["--worker=" + ASSETS], ["--worker", "a", "b"]):
        status, facts = run_engine(argv)
        check(status == 1 and facts["code"] == "usage" and facts["facts"] == {}, "%r: %d %r" % (argv, status, facts))
    for argv in ([], ["--worker", make_session(60)]):
        status, facts = run_engine(argv, engine="/Library/QVTest/engine-unsigned")
        check(status == 1 and facts["code"] == "signature-identity" and
              set(facts["facts"]) == {"osstatus", "identifier", "seconds"}, "unsigned %r: %r" % (argv, facts))


def worker_gates(w):
    global w_user
    setup(w)
    w_user = w.user(AVERY)
    good = make_session(60)
    status, facts = run_engine(["--worker", good], user=False)
    check(facts["code"] == "worker-context", "as root: %r" % facts)
    status, facts = run_engine(["--worker", "/tmp/" + os.path.basename(good)])
    check(facts["code"] == "worker-route", "through /tmp: %r" % facts)
    # A deadline written now and read by a worker that takes a while to start
    # comes closer meanwhile, so the one too far ahead is well past the limit.
    for ahead in (250, -1):
        status, facts = run_engine(["--worker", make_session(ahead)])
        check(facts["code"] == "worker-expired", "deadline %+d: %r" % (ahead, facts))
    # Within bounds and nobody listening: the connection fails.
    status, facts = run_engine(["--worker", make_session(189)])
    check(facts["code"] == "socket-connect", "nobody listening: %r" % facts)


def worker_log(session):
    with open(os.path.join(session, "worker.log")) as f:
        return [json.loads(x) for x in f.read().splitlines() if x.startswith("{")]


def real_worker(w):
    """The signed engine as the worker: it proves its root through the daemon's
    identity service, binds the job and reports its job's failure (the assets hold
    no plan) in an error row, which root raises with the worker's own code."""
    setup(w)
    put_worker("/Library/QVTest/engine")
    out = exchange(20)
    check(out["ok"] is False and out["facts"].get("source") == "user-worker" and
          out["facts"].get("phase") == "postinstall", "%r" % out)
    # The worker writes its last line once it has sent root its error row,
    # which may be after root's answer came back here.
    log = wait_for(lambda: (lambda lines: lines if any(line["stage"] == "terminal-error" for line in lines)
                            else None)(worker_log(out["session"])), "the worker's last line")
    primary = events(log, "worker-primary-error")
    check(len(primary) == 1 and primary[0]["code"] == out["code"], "worker log %r" % log)
    check(out["facts"]["details"] == primary[0]["facts"], "details %r" % out["facts"])
    authenticated = events(log, "peer-authenticated")
    check(len(authenticated) == 1 and authenticated[0]["uid"] == 0, "worker's peer check %r" % log)
    check(log[-1]["stage"] == "terminal-error", "last worker line %r" % log[-1])
    no_transient_job(w)


def lay_assets(w, plan_changes=None):
    """<assets> as the package lays it: the built payload, the plug-in's files, a
    plan over them, the signed engine."""
    payload = os.path.join(w.build_dir, "payload")
    files = os.path.join(world.project_root(), "tests", "support", "plugin", "files")
    shutil.rmtree(ASSETS, ignore_errors=True)
    os.makedirs(ASSETS)
    shutil.copyfile(os.path.join(payload, "qv-talvern-plugin-helper"), os.path.join(ASSETS, "helper"))
    shutil.copyfile(os.path.join(payload, "plugin.ccx"), os.path.join(ASSETS, "plugin.ccx"))
    shutil.copytree(files, os.path.join(ASSETS, "uxp"))
    with open(os.path.join(payload, "packaged_files.json")) as f:
        listing = json.load(f)

    def sha(path):
        import hashlib
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    plan = {"schema": 1, "installer_version": "1.2.0", "plugin_version": "1.0.96", "helper_version": "1.1.97",
            "profile": "PROD", "port": 48731, "protocol": 2, "plugin_id": "Test-9wq2kd",
            "helper_sha256": sha(os.path.join(ASSETS, "helper")),
            "ccx_sha256": sha(os.path.join(ASSETS, "plugin.ccx")), "packaged_files": listing,
            "photoshop_min": "25.0"}
    for key, value in (plan_changes or {}).items():
        if value is None:
            plan.pop(key)
        else:
            plan[key] = value
    with open(os.path.join(ASSETS, "plan.json"), "w") as f:
        json.dump(plan, f)
    put_worker("/Library/QVTest/engine")


def worker_rows(w):
    """The job's own checks, through the root driver and the real worker: the
    context's home, the user binding, and a system with no Photoshop at all."""
    setup(w)
    lay_assets(w)
    for changes, code in (({"home": "Users/avery"}, "worker-home"), ({"home": 5}, "worker-home"),
                          ({"home": "/Users/blake"}, "worker-user")):
        out = exchange(20, "-", json.dumps(changes))
        expect_failure(out, code)
        check(out["facts"]["source"] == "user-worker", "%r" % out)
        no_transient_job(w)
    out = exchange(20)
    expect_failure(out, "no-eligible-verified-host")
    facts = out["facts"]["details"]
    check(set(facts) == {"outcome", "selected_id", "version", "signature_checks", "metadata_selections",
                         "Photoshop_executed", "candidate_notes", "notes_total", "notes_limited"}, "%r" % facts)
    check(facts["selected_id"] == "none" and facts["outcome"] == "no-eligible-verified-host", "%r" % facts)
    check(events(worker_log(out["session"]), "host-selection") == [facts], "host-selection line")


def full_job(w):
    """A Photoshop in /Applications and the installer agent at its place: the
    worker installs the plug-in through the agent and proves the final state."""
    with host_and_agent(w):
        full_job_runs(w)


@contextlib.contextmanager
def host_and_agent(w):
    """The world of a whole worker job: its assets, a Photoshop in /Applications and
    the installer agent at its place. The other tests of a whole run of this script
    see neither Photoshop nor the agent afterwards."""
    setup(w)
    lay_assets(w)
    photoshop = "/Applications/Adobe Photoshop.app"
    if not os.path.exists(photoshop):
        world.make_bundle(photoshop, "com.adobe.Photoshop", "26.0.0")
    w.install_upia()
    w.set_switches(None)
    try:
        yield
    finally:
        shutil.rmtree(photoshop, ignore_errors=True)
        shutil.rmtree(world.UPIA, ignore_errors=True)


def unencodable_names(w):
    """A link in avery's plug-in folder whose name, and its folder's, are not UTF-8:
    the worker's error row still carries its code, the names shown with U+FFFD."""
    with host_and_agent(w):
        external = "/Users/avery/Library/Application Support/Adobe/UXP/Plugins/External/Test-9wq2kd_1.0.96"
        parts = external.split("/")
        for i in range(3, len(parts) + 1):
            folder = "/".join(parts[:i])
            if not os.path.isdir(folder):
                os.mkdir(folder, 0o755)
                os.chown(folder, AVERY, AVERY)
                os.chmod(folder, 0o755)
        folder = external.encode() + b"/dir\xfe"
        os.mkdir(folder, 0o755)
        os.chown(folder, AVERY, AVERY)
        os.symlink(b"../x", folder + b"/bad\xff")
        os.lchown(folder + b"/bad\xff", AVERY, AVERY)
        try:
            out = exchange(60)
        finally:
            shutil.rmtree(external.encode())
    expect_failure(out, "uxp-symlink")
    check(out["facts"].get("source") == "user-worker" and out["facts"].get("details") == {"path": "dir\ufffd/bad\ufffd"},
          "facts %r" % out)


class OpenGate:
    """Holds every open of the watched files (fanotify permission events) until
    `decide` has seen it; each open is then allowed."""

    def __init__(self, paths):
        import ctypes
        self.libc = ctypes.CDLL(None, use_errno=True)
        fan_class_content, fan_cloexec, fan_mark_add, fan_open_perm = 0x4, 0x1, 0x1, 0x10000
        self.fd = self.libc.fanotify_init(fan_class_content | fan_cloexec, os.O_RDONLY | os.O_CLOEXEC)
        check(self.fd >= 0, "fanotify_init: errno %d" % ctypes.get_errno())
        for path in paths:
            check(self.libc.fanotify_mark(self.fd, fan_mark_add, ctypes.c_uint64(fan_open_perm), -100,
                                          path.encode()) == 0, "fanotify_mark %s" % path)

    def serve(self, decide, until):
        """Answers opens until `until()` is true; decide(path) runs before each answer."""
        import select
        import struct
        while not until():
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if not ready:
                continue
            data = os.read(self.fd, 4096)
            at = 0
            while at + 24 <= len(data):
                length, _, _, _, _, fd, _ = struct.unpack_from("=IBBHQii", data, at)
                try:
                    decide(os.readlink("/proc/self/fd/%d" % fd))
                finally:
                    os.write(self.fd, struct.pack("=iI", fd, 1))  # FAN_ALLOW
                    os.close(fd)
                at += length

    def close(self):
        os.close(self.fd)


def upia_changed(w):
    """The installer agent is replaced while the applications check between its two
    digests runs: the worker refuses to run it."""
    with host_and_agent(w):
        macos = os.path.join(world.UPIA, "Contents", "MacOS")
        agent = os.path.join(macos, os.listdir(macos)[0])
        # A program of avery's in a bundle: every applications check opens its Info.plist.
        busy = "/private/tmp/qv-busy/Busy.app"
        os.makedirs(busy + "/Contents/MacOS", 0o755)
        with open(busy + "/Contents/Info.plist", "w") as f:
            f.write('<?xml version="1.0"?><plist version="1.0"><dict><key>CFBundleIdentifier</key>'
                    "<string>com.example.busy</string></dict></plist>\n")
        shutil.copyfile("/bin/sleep", busy + "/Contents/MacOS/Busy")
        os.chmod(busy + "/Contents/MacOS/Busy", 0o755)
        sleeper = subprocess.Popen([busy + "/Contents/MacOS/Busy", "120"], user=AVERY, group=AVERY, cwd="/",
                                   stdin=subprocess.DEVNULL)
        # Read before the gate holds its opens, this process's own among them.
        with open(agent, "rb") as f:
            original = f.read()
        gate = OpenGate([agent, busy + "/Contents/Info.plist"])
        seen = {"agent": False, "changed": False}

        def decide(path):
            if path == agent:
                seen["agent"] = True
            elif path.endswith("/Busy.app/Contents/Info.plist") and seen["agent"] and not seen["changed"]:
                # The first applications check after the agent's digest was taken:
                # the agent gets other bytes under its name.
                with open(agent + ".new", "wb") as f:
                    f.write(original + b"\0")
                os.chmod(agent + ".new", 0o755)
                os.rename(agent + ".new", agent)
                seen["changed"] = True

        try:
            r = subprocess.Popen([DRIVER, "exchange", str(AVERY), ASSETS, "60"], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, cwd="/")
            try:
                gate.serve(decide, lambda: r.poll() is not None)
            finally:
                gate.close()
            stdout, _ = r.communicate(timeout=30)
        finally:
            sleeper.kill()
            sleeper.wait()
            shutil.rmtree("/private/tmp/qv-busy", ignore_errors=True)
    check(seen["changed"], "no applications check after the agent's digest")
    out = json.loads(stdout.decode().splitlines()[0])
    expect_failure(out, "UPIA-changed")
    check(out["facts"].get("source") == "user-worker", "facts %r" % out)


def full_job_runs(w):
    out = exchange(60)
    check(out["ok"] is True, "exchange failed: %r" % out)
    check(out["result"] == {"state": "essential-components-verified", "helper": "1.1.97", "plugin": "1.0.96",
                            "files": 34}, "result %r" % out["result"])
    external = "/Users/avery/Library/Application Support/Adobe/UXP/Plugins/External/Test-9wq2kd_1.0.96"
    check(os.path.isfile(os.path.join(external, "manifest.json")), "no plug-in folder")
    check(os.stat(external).st_uid == AVERY, "the plug-in folder is not the user's")
    log = worker_log(out["session"])
    selection = events(log, "host-selection")
    check(len(selection) == 1 and selection[0]["outcome"] != "no-eligible-verified-host" and
          selection[0]["selected_id"] != "none", "host selection %r" % selection)
    check(any(e.get("tool") == "UnifiedPluginInstallerAgent" for e in events(log, "native-command")),
          "the agent did not run: %r" % log)
    no_transient_job(w)
    # Once current and intact, a second job finds it so and runs no agent.
    again = exchange(60)
    check(again["ok"] is True, "second exchange failed: %r" % again)
    check(not any(e.get("tool") == "UnifiedPluginInstallerAgent"
                  for e in events(worker_log(again["session"]), "native-command")), "the agent ran again")

    # A changed file under a current registration: with the repair gate closed the
    # job refuses before writing anything; with it open the folder is restored and
    # no agent runs.
    manifest = os.path.join(external, "manifest.json")
    with open(manifest, "rb") as f:
        original = f.read()
    with open(manifest, "ab") as f:
        f.write(b" ")
    closed = exchange(60)
    expect_failure(closed, "unproven-same-version-code")
    with open(manifest, "rb") as f:
        check(f.read() == original + b" ", "the closed gate let the folder change")
    opened = exchange(60, "-", json.dumps({"allow_registered_code_repair": True}))
    check(opened["ok"] is True, "repair failed: %r" % opened)
    with open(manifest, "rb") as f:
        check(f.read() == original, "the folder was not restored")
    check(not any(e.get("tool") == "UnifiedPluginInstallerAgent"
                  for e in events(worker_log(opened["session"]), "native-command")), "the agent ran for a repair")


def agent_pids():
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                if os.readlink("/proc/%s/exe" % pid).endswith("/UnifiedPluginInstallerAgent"):
                    found.append(int(pid))
            except OSError:
                pass
    return found


def wait_for(condition, what):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    check(False, "timed out waiting for " + what)


def root_goes_away(w):
    """Root is killed while the agent runs: the worker stops the agent, fails
    with "root-authority-disconnected" and nothing is installed."""
    import plistlib
    setup(w)
    lay_assets(w)
    photoshop = "/Applications/Adobe Photoshop.app"
    uxp = "/Users/avery/Library/Application Support/Adobe/UXP"
    shutil.rmtree(uxp, ignore_errors=True)
    world.make_bundle(photoshop, "com.adobe.Photoshop", "26.0.0")
    w.install_upia()
    w.set_switches({"agent": {"behaviour": "wait", "release": "/private/tmp/never-released"}})
    before = set(glob.glob("/private/tmp/qv-native-*"))
    driver = subprocess.Popen([DRIVER, "exchange", str(AVERY), ASSETS, "60"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, cwd="/")
    try:
        pids = wait_for(agent_pids, "the agent")
        driver.kill()
        driver.wait(timeout=WAIT)
        session = (set(glob.glob("/private/tmp/qv-native-*")) - before).pop()

        def ended():
            lines = worker_log(session)
            return lines if lines and lines[-1]["stage"] == "terminal-error" else None
        log = wait_for(ended, "the worker's end")
        check(log[-1]["facts"]["code"] == "root-authority-disconnected", "worker ended with %r" % log[-1])
        wait_for(lambda: not any(p in agent_pids() for p in pids), "the agent to stop")
        check(not os.path.exists(os.path.join(uxp, "Plugins")), "something was installed")
        with open(os.path.join(session, "worker.plist"), "rb") as f:
            label = plistlib.load(f)["Label"]
        w.launchctl("bootout", "gui/%d/%s" % (AVERY, label))
    finally:
        if driver.poll() is None:
            driver.kill()
        w.set_switches(None)
        shutil.rmtree(photoshop, ignore_errors=True)
        shutil.rmtree(world.UPIA, ignore_errors=True)


def plan_without_floor(w):
    setup(w)
    lay_assets(w, {"photoshop_min": None})
    out = exchange(20)
    expect_failure(out, "invalid-product-contract")
    check(len(events(worker_log(out["session"]), "host-selection")) == 1, "no host-selection line")


def real_worker_replay(w):
    """A route whose nonce is not the job's: the worker's hello gives it away."""
    setup(w)
    put_worker("/Library/QVTest/engine")
    out = exchange(20, "00000000-0000-0000-0000-000000000000")
    expect_failure(out, "worker-replay-or-phase")
    no_transient_job(w)


UXP = "/Users/avery/Library/Application Support/Adobe/UXP"
TARGET = UXP + "/Plugins/External/Test-9wq2kd_1.0.96"
BACKUPS = "/Users/avery/Library/Logs/QV TALVERN Installer/CodeBackups"


def tree(folder):
    """{relative path: bytes, or None for a folder} of everything under folder."""
    found = {}
    for parent, dirs, files in os.walk(folder):
        for name in dirs:
            found[os.path.relpath(os.path.join(parent, name), folder)] = None
        for name in files:
            with open(os.path.join(parent, name), "rb") as f:
                found[os.path.relpath(os.path.join(parent, name), folder)] = f.read()
    return found


def lay_orphan():
    """The plug-in's folder, avery's, with no registration: the packaged files and
    one file more."""
    for folder in (UXP, os.path.dirname(BACKUPS)):
        shutil.rmtree(folder, ignore_errors=True)
    shutil.copytree(os.path.join(ASSETS, "uxp"), TARGET)
    with open(os.path.join(TARGET, "stray.js"), "w") as f:
        f.write("// not ours\n")
    top = "/Users/avery/Library/Application Support/Adobe"
    for parent, dirs, files in os.walk(top):
        for entry in [parent] + [os.path.join(parent, n) for n in dirs + files]:
            os.lchown(entry, AVERY, AVERY)
            os.chmod(entry, 0o755 if os.path.isdir(entry) else 0o644)
    return tree(UXP)


def agent_ran(log):
    return any(e.get("tool") == "UnifiedPluginInstallerAgent" for e in events(log, "native-command"))


def orphan_restore(w):
    """The plug-in's folder with a stray file and no registration: refused with the
    orphan gate closed, and without an agent even with it open, before anything is
    written; with the gate open and the agent there, the folder is restored in place
    (the old one kept as the backup) and the agent then registers it."""
    setup(w)
    lay_assets(w)
    photoshop = "/Applications/Adobe Photoshop.app"
    world.make_bundle(photoshop, "com.adobe.Photoshop", "26.0.0")
    try:
        before = lay_orphan()
        open_gate = json.dumps({"allow_owned_orphan_recovery": True})
        out = exchange(20, "-", open_gate)
        expect_failure(out, "no-compatible-trusted-UPIA")
        check(tree(UXP) == before and not os.path.exists(BACKUPS), "written before the agent was found")

        w.install_upia()
        # An agent that ran would wait here until the job's deadline.
        w.set_switches({"agent": {"behaviour": "wait", "release": "/private/tmp/never-released"}})
        out = exchange(20)
        expect_failure(out, "unrecognized-orphan-code")
        check(tree(UXP) == before and not os.path.exists(BACKUPS), "the closed gate let the folder change")
        check(not agent_ran(worker_log(out["session"])) and not agent_pids(), "the agent ran")
        no_transient_job(w)

        w.set_switches(None)
        out = exchange(60, "-", open_gate)
        check(out["ok"] is True, "orphan restore failed: %r" % out)
        log = worker_log(out["session"])
        stages = [line.get("stage") for line in log]
        check("registered-code-restored" in stages, "no restore logged: %r" % stages)
        check(events(log, "registered-code-restored")[0] == {"files": 34, "private_stores_touched": False},
              "restore facts %r" % events(log, "registered-code-restored"))
        # The restored folder holds no registration, so the agent still registers it.
        ran = [i for i, line in enumerate(log) if line.get("stage") == "native-command" and
               line["facts"].get("tool") == "UnifiedPluginInstallerAgent"]
        check(ran and ran[0] > stages.index("registered-code-restored"), "the agent did not run after the restore")
        check(not os.path.exists(os.path.join(TARGET, "stray.js")), "the stray file is still there")
        check(tree(TARGET) == tree(os.path.join(ASSETS, "uxp")), "the folder is not the packaged files")
        backups = os.listdir(BACKUPS)
        check(len(backups) == 1, "backups %r" % backups)
        kept = tree(os.path.join(BACKUPS, backups[0], "registered-code"))
        check(kept == {k[len("Plugins/External/Test-9wq2kd_1.0.96/"):]: v for k, v in before.items()
                       if k.startswith("Plugins/External/Test-9wq2kd_1.0.96/")}, "the backup is not the old folder")
        with open(UXP + "/PluginsInfo/v1/PS.json") as f:
            records = [r for r in json.load(f)["plugins"] if r.get("pluginId") == "Test-9wq2kd"]
        check(len(records) == 1 and records[0]["versionString"] == "1.0.96", "registry %r" % records)
        check(not [n for n in os.listdir(os.path.dirname(TARGET)) if n.startswith(".qv-code-")], "staging left")
        no_transient_job(w)
    finally:
        w.set_switches(None)
        shutil.rmtree(photoshop, ignore_errors=True)
        shutil.rmtree(world.UPIA, ignore_errors=True)
        shutil.rmtree(UXP, ignore_errors=True)


def candidate_notes(w):
    """Rejected candidates in /Applications, some of another application: the notes
    count all but those, keep the first 32 in order, and say when some were left."""
    import hashlib
    setup(w)
    lay_assets(w)
    laid = []
    expected = []

    def lay(count):
        for _ in range(count):
            i = len(laid)
            path = "/Applications/QV Note %02d.app" % i
            if i % 4 == 1 and i < 40:
                world.make_bundle(path, "com.example.other", "26.0.0", program=b"")
            elif i % 2 == 0:
                world.make_bundle(path, "com.adobe.Photoshop", "24.9.9", program=b"")
                expected.append({"code": "candidate-below-minimum",
                                 "candidate_id": hashlib.sha256(path.encode()).hexdigest()[:16]})
            else:
                world.make_bundle(path, "com.adobe.Photoshop", "26.0.x", program=b"")
                expected.append({"code": "candidate-version-unknown",
                                 "candidate_id": hashlib.sha256(path.encode()).hexdigest()[:16]})
            laid.append(path)

    try:
        for count, total, limited in ((40, 30, 0), (2, 32, 0), (1, 33, 1)):
            lay(count)
            out = exchange(20)
            expect_failure(out, "no-eligible-verified-host")
            facts = out["facts"]["details"]
            check((facts["notes_total"], facts["notes_limited"]) == (total, limited),
                  "%d laid: total %r limited %r" % (len(laid), facts["notes_total"], facts["notes_limited"]))
            check(facts["candidate_notes"] == expected[:32], "%d laid: notes %r" % (len(laid), facts["candidate_notes"]))
            check(facts["metadata_selections"] == 0 and facts["selected_id"] == "none", "%r" % facts)
            check(events(worker_log(out["session"]), "host-selection") == [facts], "host-selection line")
            check("/Applications" not in json.dumps(facts), "a path in the facts")
    finally:
        for path in laid:
            shutil.rmtree(path, ignore_errors=True)


def bootout_stalls(w):
    """launchd stops answering while the agent runs: root's bootout of the worker's
    job uses up its own 5 s, which is logged as a secondary error, and the worker's
    result is still returned."""
    import plistlib
    import signal
    setup(w)
    lay_assets(w)
    photoshop = "/Applications/Adobe Photoshop.app"
    release = "/private/tmp/qv-agent-release"
    shutil.rmtree(UXP, ignore_errors=True)
    world.make_bundle(photoshop, "com.adobe.Photoshop", "26.0.0")
    w.install_upia()
    w.set_switches({"agent": {"behaviour": "wait", "release": release}})
    before = set(glob.glob("/private/tmp/qv-native-*"))
    driver = subprocess.Popen([DRIVER, "exchange", str(AVERY), ASSETS, "60"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, cwd="/")
    stopped = False
    try:
        wait_for(agent_pids, "the agent")
        w.launchd.send_signal(signal.SIGSTOP)
        stopped = True
        open(release, "w").close()
        out_text, err_text = driver.communicate(timeout=WAIT + 30)
        w.launchd.send_signal(signal.SIGCONT)
        stopped = False
        out = json.loads(out_text.decode().splitlines()[0])
        check(out["ok"] is True and out["result"]["state"] == "essential-components-verified", "%r" % out)
        log = [json.loads(x) for x in err_text.decode().splitlines() if x.startswith("{")]
        check(events(log, "secondary-worker-close-error") == [{"code": "command-timeout"}],
              "close errors %r" % events(log, "secondary-worker-close-error"))
        # The request of the stalled launchctl was already sent: launchd carries it
        # out once it runs again.
        session = (set(glob.glob("/private/tmp/qv-native-*")) - before).pop()
        with open(os.path.join(session, "worker.plist"), "rb") as f:
            label = plistlib.load(f)["Label"]
        wait_for(lambda: w.launchctl("print", "gui/%d/%s" % (AVERY, label)).returncode == 113, "the bootout")
        no_transient_job(w)
    finally:
        if stopped:
            w.launchd.send_signal(signal.SIGCONT)
        if driver.poll() is None:
            driver.kill()
            driver.wait(timeout=WAIT)
        w.set_switches(None)
        for path in (release,):
            if os.path.exists(path):
                os.unlink(path)
        shutil.rmtree(photoshop, ignore_errors=True)
        shutil.rmtree(world.UPIA, ignore_errors=True)
        shutil.rmtree(UXP, ignore_errors=True)


TESTS = {
    "bootout_stalls": bootout_stalls,
    "orphan_restore": orphan_restore,
    "candidate_notes": candidate_notes,
    "root_goes_away": root_goes_away,
    "full_job": full_job,
    "worker_rows": worker_rows,
    "plan_without_floor": plan_without_floor,
    "real_worker": real_worker,
    "real_worker_replay": real_worker_replay,
    "channel_result": channel_result,
    "channel_rows": channel_rows,
    "never_connects": never_connects,
    "exits_first": exits_first,
    "foreign_first": foreign_first,
    "engine_modes": engine_modes,
    "worker_gates": worker_gates,
    "unencodable_names": unencodable_names,
    "upia_changed": upia_changed,
    "fork_exec_peer": fork_exec_peer,
    "preloaded_engine": preloaded_engine,
}

if __name__ == "__main__":
    world.main(TESTS)
