"""The engine's control of the helper's launchd job, its proof of the port's
listener, and the publication, reconciliation and recovery of the helper, run by
qv-service-driver inside the simulated system with the real helper under the
launchd stand-in. Every outcome is judged by what launchctl, the port and the
files show afterwards."""

import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support", "world"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import world  # noqa: E402
from world import Failure, check, plist  # noqa: E402

AVERY, BLAKE = 61001, 61002
PORT = 48731
LABEL = "com.qvtalvern.plugin.helper"
HELPER = "/Library/Application Support/QV TALVERN/PluginHelper/PROD/qv-talvern-plugin-helper"
AGENT = "/Library/LaunchAgents/com.qvtalvern.plugin.helper.plist"
TARGET = "gui/%d/%s" % (AVERY, LABEL)
WORK = "/private/var/root/service"
ASSETS = WORK + "/assets"
BACKUP = WORK + "/backup"
PREVIOUS_HELPER = WORK + "/previous-helper"
OTHER_HELPER = WORK + "/other-helper"
WAIT_LIMIT = 30.0  # a bound for waits, never an expectation


def wait_for(what, fn):
    return world.wait_for(what, fn, WAIT_LIMIT)


DRIVER_LIMIT = 60.0


def agent_plist(**extra):
    d = {"Label": LABEL, "ProgramArguments": [HELPER], "LimitLoadToSessionType": "Aqua",
         "KeepAlive": False, "RunAtLoad": True}
    d.update(extra)
    return plist(d)


def write(path, data, mode=0o644, uid=0):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.chown(tmp, uid, uid)
    os.chmod(tmp, mode)
    os.rename(tmp, path)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def sha(path):
    return hashlib.sha256(read(path)).hexdigest()


def listening():
    s = socket.socket()
    s.settimeout(1)
    try:
        s.connect(("127.0.0.1", PORT))
        return True
    except ConnectionResetError:
        # Accepted by a listener that is closing: it still listened.
        return True
    except (ConnectionRefusedError, socket.timeout):
        return False
    finally:
        s.close()


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[-1][0] != "Z"
    except FileNotFoundError:
        return False


class Driver:
    def __init__(self, w):
        self.path = os.path.join(w.build_dir, "tests", "qv-service-driver")
        self.last_log = ""

    def __call__(self, *args, deadline=None, user=None):
        argv = [self.path] + (["--deadline", str(deadline)] if deadline is not None else [])
        argv += [a if isinstance(a, str) else json.dumps(a) for a in args]
        env = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "LANG": "C.UTF-8", "HOME": "/private/var/root"}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        if user is not None:
            argv = user.argv(argv)
        r = subprocess.run(argv, capture_output=True, text=True, timeout=DRIVER_LIMIT, env=env,
                           stdin=subprocess.DEVNULL, cwd="/")
        self.last_log = r.stderr
        check(r.returncode in (0, 1), "driver %r: %d %r %r" % (args, r.returncode, r.stdout, r.stderr))
        out = json.loads(r.stdout)
        check((r.returncode == 1) == ("failure" in out), "driver status and answer disagree: %r" % r)
        return out

    def ok(self, *args, **kw):
        out = self(*args, **kw)
        check("failure" not in out, "driver %r failed: %r\n%s" % (args, out, self.last_log))
        return out

    def fails(self, code, *args, **kw):
        """`code` may be a tuple of the codes that are all right."""
        out = self(*args, **kw)
        codes = code if isinstance(code, tuple) else (code,)
        check(out.get("failure") in codes, "driver %r: %r, wanted %s\n%s" % (args, out, code, self.last_log))
        return out

    def logged(self, event):
        events = []
        for line in self.last_log.splitlines():
            try:
                row = json.loads(line)
            except ValueError:
                continue
            if row.get("stage") == event:
                events.append(row.get("facts"))
        return events


# --------------------------------------------------------------------------
# the world's fixtures


def prepare(w):
    """Once per world: the build's code anchor where the engine looks for it, the
    target helper of the payload, and a second, older helper signed with the same
    identity (another signing time gives it another digest)."""
    sysroot_anchor = os.path.join(w.build_dir, "codesign", "sysroot", "etc", "qv-platform", "code-anchor.pem")
    os.makedirs("/etc/qv-platform", exist_ok=True)
    write("/etc/qv-platform/code-anchor.pem", read(sysroot_anchor))
    os.makedirs(WORK, exist_ok=True)
    os.chmod(WORK, 0o755)
    write(ASSETS + "/helper", read(os.path.join(w.build_dir, "payload", "qv-talvern-plugin-helper")), 0o755)
    write(ASSETS + "/agent.plist", agent_plist())
    # Stripped in two ways (the compiler's note kept or not), so that the two never
    # share their bytes.
    for path, how in ((PREVIOUS_HELPER, ["--strip-all"]), (OTHER_HELPER, ["--strip-all", "--remove-section=.comment"])):
        r = subprocess.run(["strip"] + how + ["-o", path, os.path.join(w.build_dir, "bin",
                                                                           "qv-talvern-plugin-helper")],
                           capture_output=True, timeout=120)
        check(r.returncode == 0, "strip: %r" % r)
        r = subprocess.run([os.path.join(w.build_dir, "bin", "qv-codesign"), "sign", "--identifier", LABEL,
                            "--team", "Q7TZ3KX2WM", "--pki", os.path.join(w.build_dir, "codesign", "pki"),
                            "--signer", "vendor-code", path], capture_output=True, timeout=120)
        check(r.returncode == 0, "sign: %r" % r)
        os.chmod(path, 0o755)
    check(len({sha(ASSETS + "/helper"), sha(PREVIOUS_HELPER), sha(OTHER_HELPER)}) == 3,
          "the three helpers must differ")


# At the run's deadline the wait ends with its own code, or, when a launchctl or
# lsof run of its last round is still going then, with that command's; when it
# passes between two commands of that round, the next one does not start.
START_TIMEOUT = ("helper-start-timeout", "command-timeout", "command-deadline")


# Whatever a test started that may outlive a failing check: ended by reset().
LEFT = []


def reset(w):
    """Nobody logged in, no job, no helper, no agent definition, nothing on the port."""
    while LEFT:
        LEFT.pop()()
    if w.console_user is not None:
        w.logout()
    for path in (HELPER, AGENT):
        if os.path.lexists(path):
            os.unlink(path)
    shutil.rmtree(BACKUP, ignore_errors=True)
    wait_for("the port to close", lambda: not listening())


def session(w):
    reset(w)
    w.login(AVERY)


def install(source, path=HELPER, mode=0o755):
    write(path, read(source), mode)


def job(w):
    """launchctl print's fields of the helper's job; {} when it is not loaded."""
    r = w.launchctl("print", TARGET)
    if r.returncode != 0:
        return {}
    fields = {}
    for line in r.stdout.decode().splitlines():
        if " = " in line and line.startswith("\t") and not line.startswith("\t\t"):
            k, v = line.strip().split(" = ", 1)
            fields[k] = v
    return fields


def running_pid(w):
    return int(job(w).get("pid", "0"))


def bootstrap(w, helper_source, **agent_extra):
    install(helper_source)
    write(AGENT, agent_plist(**agent_extra))
    r = w.launchctl("bootstrap", "gui/%d" % AVERY, AGENT)
    check(r.returncode == 0, "bootstrap: %r" % r)
    wait_for("the helper to listen", listening)
    return running_pid(w)


class Listener:
    """A program of the given user (python) listening on the helper's port;
    with `once`, it closes its listener and ends at the first connection, then
    creates the file `closed` when given."""

    SCRIPT = r"""
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.bind(("127.0.0.1", %d))
s.listen(int(sys.argv[2]))
print("listening", flush=True)
if sys.argv[1] == "once":
    c, _ = s.accept()
    s.close()
    c.close()
    if len(sys.argv) > 3:
        open(sys.argv[3], "w").close()
    sys.exit(0)
sys.stdin.read()
"""

    def __init__(self, w, uid, once=False, backlog=16, program=sys.executable, closed=None):
        argv = [program, "-c", self.SCRIPT % PORT, "once" if once else "wait", str(backlog)]
        if closed is not None:
            argv.append(closed)
        if uid != 0:
            argv = w.user(uid).argv(argv)
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd="/")
        LEFT.append(self.stop)
        check(self.proc.stdout.readline().strip() == b"listening", "the listener did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=WAIT_LIMIT)
        if not self.proc.stdin.closed:
            self.proc.stdin.close()
            self.proc.stdout.close()


def helper_as(w, uid, path):
    """Runs a helper executable directly (outside launchd) as a user; waits until it listens."""
    user = w.user(uid)
    proc = subprocess.Popen(user.argv([path]), env=user.env(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd="/")
    LEFT.append(lambda: stop_process(proc))
    wait_for("the helper to listen", listening)
    return proc


def stop_process(proc):
    world.stop_process(proc, WAIT_LIMIT)


def end(proc):
    stop_process(proc)
    wait_for("the port to close", lambda: not listening())


def previous_record(helper_present=True, agent_present=True, observed=None, authorized=True):
    return {"classification": "owned-update", "helper_present": helper_present, "agent_present": agent_present,
            "observed_helper_sha256": observed or (sha(PREVIOUS_HELPER) if helper_present else "absent"),
            "helper_upgrade_authorized": authorized}


# --------------------------------------------------------------------------
# tests


def job_query(w):
    """The job record from the stand-in's real print output."""
    d = Driver(w)
    reset(w)
    d.fails("startup-query-unavailable", "job", str(AVERY))  # no graphical domain
    w.login(AVERY)
    check(d.ok("job", str(AVERY))["result"] == {"present": False, "pid": 0}, "not loaded")
    pid = bootstrap(w, ASSETS + "/helper")
    check(pid > 0, "the job has a process")
    check(d.ok("job", str(AVERY))["result"] == {"present": True, "pid": pid}, "running job")
    r = w.launchctl("bootout", TARGET)
    check(r.returncode == 0, "bootout: %r" % r)
    wait_for("the job to go", lambda: not job(w))
    # Loaded, not running: the print has no pid line.
    write(AGENT, agent_plist(RunAtLoad=False))
    check(w.launchctl("bootstrap", "gui/%d" % AVERY, AGENT).returncode == 0, "bootstrap")
    check(d.ok("job", str(AVERY))["result"] == {"present": True, "pid": 0}, "loaded without a process")
    check(w.launchctl("bootout", TARGET).returncode == 0, "bootout")
    wait_for("the job to go", lambda: not job(w))
    # Definitions loaded under the helper's label that are not the engine's own.
    cases = [
        ({"EnvironmentVariables": {"DYLD_INSERT_LIBRARIES": "/private/tmp/x.dylib"}},
         "startup-injected-environment"),
        ({"ProgramArguments": [HELPER, "--verbose"]}, "foreign-loaded-startup-definition"),
        ({"ProgramArguments": ["/bin/sleep", "60"]}, "foreign-loaded-startup-definition"),
        ({"Program": "/bin/sleep"}, "foreign-loaded-startup-definition"),
    ]
    for extra, code in cases:
        write(AGENT, agent_plist(RunAtLoad=False, **extra))
        r = w.launchctl("bootstrap", "gui/%d" % AVERY, AGENT)
        check(r.returncode == 0, "bootstrap %r: %r" % (extra, r))
        d.fails(code, "job", str(AVERY))
        check(w.launchctl("bootout", TARGET).returncode == 0, "bootout")
        wait_for("the job to go", lambda: not job(w))
    # Another definition file under the label: the path line is not the engine's.
    other = "/Users/avery/Library/LaunchAgents/%s.plist" % LABEL
    write(other, agent_plist(RunAtLoad=False), uid=AVERY)
    check(w.launchctl("bootstrap", "gui/%d" % AVERY, other).returncode == 0, "bootstrap")
    d.fails("foreign-loaded-startup-definition", "job", str(AVERY))
    check(w.launchctl("bootout", TARGET).returncode == 0, "bootout")
    os.unlink(other)
    reset(w)


def listener_proof(w):
    """Only the installed helper, run by that user from the installed file, passes."""
    d = Driver(w)
    session(w)
    install(ASSETS + "/helper")
    d.fails("listener-owner-unavailable", "verify", str(AVERY))  # nothing listens: lsof finds nothing

    for uid in (0, AVERY):
        other = Listener(w, uid)
        d.fails("foreign-listener", "verify", str(AVERY))
        other.stop()
    wait_for("the port to close", lambda: not listening())

    two = [Listener(w, AVERY), Listener(w, AVERY)]
    d.fails("listener-ambiguous", "verify", str(AVERY))
    for one in two:
        one.stop()
    wait_for("the port to close", lambda: not listening())

    blakes = helper_as(w, BLAKE, HELPER)
    d.fails("foreign-listener", "verify", str(AVERY))
    # Blake's own helper, but no process of a job of Blake's (who has no graphical
    # session at all): the proof has no job to bind the listener to.
    d.fails("startup-query-unavailable", "verify", str(BLAKE))
    end(blakes)

    install(ASSETS + "/helper", path=WORK + "/copy/qv-talvern-plugin-helper")
    copy = helper_as(w, AVERY, WORK + "/copy/qv-talvern-plugin-helper")
    d.fails("foreign-listener", "verify", str(AVERY))
    end(copy)

    pid = bootstrap(w, ASSETS + "/helper")
    d.ok("verify", str(AVERY))
    check(d.ok("state", str(AVERY))["result"] == {"present": True, "running": 1, "ready": True}, "state")
    # The file is replaced (a new inode) while the helper runs from the old one.
    install(OTHER_HELPER)
    d.fails("helper-running-image-mismatch", "verify", str(AVERY))
    d.fails("helper-running-image-mismatch", "state", str(AVERY))
    check(running_pid(w) == pid, "the proof changes nothing")
    reset(w)


def listener_outside_job(w):
    """The installed helper, run by avery herself while the job is loaded without a
    process: it listens as the right file, user and code, but it is not the job's
    process, so it proves nothing and nothing counts it as the job's helper."""
    d = Driver(w)
    session(w)
    install(ASSETS + "/helper")
    write(AGENT, agent_plist(RunAtLoad=False))
    check(w.launchctl("bootstrap", "gui/%d" % AVERY, AGENT).returncode == 0, "bootstrap")
    own = helper_as(w, AVERY, HELPER)
    for operation in ("verify", "state", "start"):
        out = d.fails("helper-outside-owned-job", operation, str(AVERY))
        check(out["facts"] == {"pid": own.pid, "job_pid": 0}, "%s: %r" % (operation, out))
    check(running_pid(w) == 0, "the job was started")
    # Inside a wait, such a listener is a round without state: the wait for the
    # job's own helper goes on to its end.
    d.fails(START_TIMEOUT, "await", str(AVERY), "start", deadline=1.5)
    check({"accepted": True, "listener": "outside-job"} in d.logged("helper-readiness-unknown"),
          "the round is logged: %r" % d.logged("helper-readiness-unknown"))
    end(own)
    reset(w)


PRINT_GATE = "/private/var/root/print-gate"


def stale_first_print(output):
    """Puts a launchctl at the platform's path whose first `print` answers `output`,
    a print taken earlier, as if it had been read just then; every other call runs
    the real launchctl. Returns the folder that the first print makes when it is
    taken."""
    if os.path.isdir(PRINT_GATE):
        shutil.rmtree(PRINT_GATE)
    os.makedirs(PRINT_GATE, mode=0o700)
    write(PRINT_GATE + "/stale", output, 0o600)
    taken = PRINT_GATE + "/taken"
    real = world.LAUNCHCTL_PATH + ".real"
    script = ('#!/bin/sh\nif [ "$1" = print ] && mkdir %s 2>/dev/null; then\n  cat %s/stale\n  exit 0\nfi\n'
              'exec %s "$@"\n' % (taken, PRINT_GATE, real))
    os.rename(world.LAUNCHCTL_PATH, real)
    write(world.LAUNCHCTL_PATH, script.encode(), 0o755)
    if real_launchctl not in LEFT:
        LEFT.append(real_launchctl)
    return taken


def real_launchctl():
    if os.path.lexists(world.LAUNCHCTL_PATH + ".real"):
        os.rename(world.LAUNCHCTL_PATH + ".real", world.LAUNCHCTL_PATH)
    shutil.rmtree(PRINT_GATE, ignore_errors=True)


def job_started_after_the_print(w):
    """The state query prints the job before it probes the port: a job whose first
    process launchd started after that print listens as the job's own process all
    the same, and the state names it as running."""
    d = Driver(w)
    session(w)
    install(ASSETS + "/helper")
    write(AGENT, agent_plist(RunAtLoad=False))
    check(w.launchctl("bootstrap", "gui/%d" % AVERY, AGENT).returncode == 0, "bootstrap")
    before = w.launchctl("print", TARGET)
    check(before.returncode == 0 and running_pid(w) == 0, "loaded without a process: %r" % before)
    check(w.launchctl("kickstart", TARGET).returncode == 0, "kickstart")
    wait_for("the helper to listen", listening)
    pid = running_pid(w)
    taken = stale_first_print(before.stdout)
    out = d.ok("state", str(AVERY))
    check(os.path.isdir(taken), "the state query was given the earlier print")
    check(out["result"] == {"present": True, "running": 1, "ready": True}, "state: %r" % out)
    check(running_pid(w) == pid, "the query changes nothing")
    # Printed before the start and again after it, and no process of the job's is
    # the listener either time: refused as before.
    real_launchctl()
    check(w.launchctl("bootout", TARGET).returncode == 0, "bootout")
    wait_for("the job's helper to end", lambda: not alive(pid) and not listening())
    own = helper_as(w, AVERY, HELPER)
    check(w.launchctl("bootstrap", "gui/%d" % AVERY, AGENT).returncode == 0, "bootstrap again")
    stale_first_print(before.stdout)
    out = d.fails("helper-outside-owned-job", "state", str(AVERY))
    check(out["facts"] == {"pid": own.pid, "job_pid": 0}, "facts: %r" % out)
    end(own)
    reset(w)


def job_of_another_user(w):
    """The job's process runs the installed helper's path, but as another user (the
    file there is set-user-ID blake): "foreign-loaded-helper-process"."""
    d = Driver(w)
    session(w)
    hold = "/private/tmp/qv-hold.py"
    write(hold, b"import time\ntime.sleep(600)\n")
    write(HELPER, read(os.path.realpath(sys.executable)), 0o4755, uid=BLAKE)
    write(AGENT, agent_plist(StandardInPath=hold))
    check(w.launchctl("bootstrap", "gui/%d" % AVERY, AGENT).returncode == 0, "bootstrap")

    def as_blake():
        pid = running_pid(w)
        try:
            with open("/proc/%d/status" % pid) as f:
                ids = [line.split()[1:3] for line in f if line.startswith("Uid:")][0]
        except (OSError, IndexError):
            return 0
        return pid if ids == [str(AVERY), str(BLAKE)] else 0
    pid = wait_for("the job's process as blake", as_blake)
    check(os.readlink("/proc/%d/exe" % pid) == HELPER, "the process runs the helper's path")
    out = d.fails("foreign-loaded-helper-process", "preflight", str(AVERY))
    check(out["facts"] == {"pid": pid}, "facts %r" % out)
    os.unlink(hold)
    reset(w)


LSOF = "/usr/sbin/lsof"
GATE = "/tmp/qv-listener-gate"


def gate_lsof():
    """Puts an lsof at the platform's path that waits (bounded) for the file the
    listener creates once it has closed, then runs Debian's lsof; returns that
    file's path, which the listener's user may create."""
    if os.path.isdir(GATE):
        shutil.rmtree(GATE)
    os.makedirs(GATE, mode=0o755)
    os.chown(GATE, AVERY, AVERY)
    closed = GATE + "/closed"
    real = os.path.realpath(LSOF)
    script = ("#!/bin/sh\ni=0\nwhile [ ! -e %s ] && [ $i -lt 100 ]; do /bin/sleep 0.02; i=$((i+1)); done\n"
              "exec %s \"$@\"\n" % (closed, real))
    os.rename(LSOF, LSOF + ".real")
    write(LSOF, script.encode(), 0o755)
    LEFT.append(ungate_lsof)
    return closed


def ungate_lsof():
    if os.path.lexists(LSOF + ".real"):
        os.rename(LSOF + ".real", LSOF)
    if os.path.isdir(GATE):
        shutil.rmtree(GATE)


def probe_in_waits(w):
    """A port that does not answer within 250 ms fails a state query, but only
    delays a wait; a listener that goes away while it is proven is a moment of a
    stop inside a wait, and a failure outside one."""
    d = Driver(w)
    session(w)
    install(ASSETS + "/helper")
    write(AGENT, agent_plist())
    silent = Listener(w, AVERY, backlog=0)
    queued = []
    for _ in range(8):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", PORT))
        except BlockingIOError:
            pass
        queued.append(s)
        LEFT.append(s.close)
    out = d.fails("listener-probe-failed", "state", str(AVERY))
    check(out["facts"].get("errno") == 60, "timed out: %r" % out)
    began = time.monotonic()
    d.fails(START_TIMEOUT, "await", str(AVERY), "start", deadline=1.5)
    check(time.monotonic() - began < 15, "the wait ends at the run's deadline")
    unknown = d.logged("helper-readiness-unknown")
    check(unknown and unknown[0].get("accepted") is False and unknown[0].get("errno") == 60,
          "the round without state is logged: %r" % unknown)
    for s in queued:
        s.close()
    silent.stop()
    wait_for("the port to close", lambda: not listening())

    # The listener that answers the probe and then closes: lsof runs only once the
    # listener has closed, so that it always finds the port closed.
    closed = gate_lsof()
    once = Listener(w, AVERY, once=True, closed=closed)
    d.fails("listener-owner-unavailable", "state", str(AVERY))
    once.proc.wait(timeout=WAIT_LIMIT)
    once.stop()
    os.unlink(closed)
    once = Listener(w, AVERY, once=True, closed=closed)
    d.ok("await", str(AVERY), "stop", deadline=10)
    check(d.logged("helper-readiness-unknown") == [{"accepted": True, "listener": "gone"}],
          "the round whose listener went away is logged: %r" % d.logged("helper-readiness-unknown"))
    once.proc.wait(timeout=WAIT_LIMIT)
    once.stop()
    ungate_lsof()
    # A live foreign listener still fails a wait at once.
    other = Listener(w, AVERY)
    d.fails("foreign-listener", "await", str(AVERY), "stop", deadline=10)
    other.stop()
    reset(w)


def start_and_stop(w):
    d = Driver(w)
    session(w)
    install(ASSETS + "/helper")
    write(AGENT, agent_plist())
    d.ok("start", str(AVERY))  # not loaded: bootstrap
    pid = running_pid(w)
    check(pid > 0 and listening(), "started and listening")
    runs = job(w)["runs"]
    d.ok("start", str(AVERY))  # ready and loaded: nothing done
    tools = [row["tool"] for row in d.logged("native-command")]
    check(tools == ["launchctl", "lsof"], "only the state query ran: %r" % tools)
    check(running_pid(w) == pid and job(w)["runs"] == runs, "the job was not started again")
    d.ok("control", str(AVERY), "stop")
    d.ok("await", str(AVERY), "stop")
    check(not job(w) and not listening() and not alive(pid), "stopped")
    d.fails("helper-stop-failed", "control", str(AVERY), "stop")  # nothing loaded
    # Loaded, not running: start kickstarts the job.
    write(AGENT, agent_plist(RunAtLoad=False))
    check(w.launchctl("bootstrap", "gui/%d" % AVERY, AGENT).returncode == 0, "bootstrap")
    d.ok("start", str(AVERY))
    check(running_pid(w) > 0 and listening(), "kickstarted")
    d.ok("control", str(AVERY), "stop")
    d.ok("await", str(AVERY), "stop")
    # The user's own helper listening outside the job.
    own = helper_as(w, AVERY, HELPER)
    d.fails("helper-outside-owned-job", "start", str(AVERY))
    end(own)
    # A job that never listens: the wait ends at the run's deadline.
    write(HELPER, b"#!/bin/sh\nexec sleep 600\n", 0o755)
    write(AGENT, agent_plist())
    began = time.monotonic()
    d.fails(START_TIMEOUT, "start", str(AVERY), deadline=2)
    check(time.monotonic() - began < 15, "bounded by the run's deadline")
    pid = running_pid(w)
    check(pid > 0, "the job runs")
    # A run whose deadline has come: each wait names its own direction.
    d.fails("helper-start-timeout", "await", str(AVERY), "start", deadline=0)
    d.fails("helper-stop-timeout", "await", str(AVERY), "stop", deadline=0)
    d.fails("foreign-loaded-helper-process", "preflight", str(AVERY))  # it runs /bin/sleep
    d.ok("control", str(AVERY), "stop")
    d.ok("await", str(AVERY), "stop")
    check(not alive(pid), "nothing left behind")
    w.logout()
    d.fails("helper-start-failed", "control", str(AVERY), "bootstrap")  # no domain
    reset(w)


def preflight(w):
    d = Driver(w)
    d.fails("helper-user-context", "preflight", "0")
    session(w)
    out = d.ok("preflight", str(AVERY))["result"]
    check(out == {"was_running": False, "target_bytes": False, "listener_ready": False,
                  "stop_requested": False}, "nothing installed: %r" % out)
    bootstrap(w, ASSETS + "/helper")
    out = d.ok("preflight", str(AVERY))["result"]
    check(out == {"was_running": True, "target_bytes": True, "listener_ready": True,
                  "stop_requested": False}, "target running: %r" % out)
    check(d.logged("helper-continuity-preserved"), "logged")
    reset(w)
    w.login(AVERY)
    pid = bootstrap(w, PREVIOUS_HELPER)
    d.fails("running-helper-transition-not-authorized", "preflight", str(AVERY))
    d.fails("running-helper-transition-not-authorized", "preflight", str(AVERY),
            previous_record(authorized=False))
    d.fails("running-helper-transition-not-authorized", "preflight", str(AVERY),
            previous_record(observed=sha(OTHER_HELPER)))
    out = d.ok("preflight", str(AVERY), previous_record())["result"]
    check(out == {"was_running": True, "target_bytes": False, "listener_ready": True,
                  "stop_requested": False}, "authorized upgrade: %r" % out)
    check(running_pid(w) == pid and sha(HELPER) == sha(PREVIOUS_HELPER), "nothing changed")
    write(AGENT, agent_plist(WorkingDirectory="/"))
    d.fails("startup-changed", "preflight", str(AVERY), previous_record())
    reset(w)


def target_digest():
    return sha(ASSETS + "/helper")


def reconcile_first_installation(w):
    d = Driver(w)
    session(w)
    continuity = d.ok("preflight", str(AVERY))["result"]
    out = d.ok("reconcile", ASSETS, str(AVERY), BACKUP, previous_record(False, False), continuity)
    check(out["record"] == {"entered": True, "restore_previous_service": False, "published": True},
          "record: %r" % out)
    check(sha(HELPER) == target_digest() and os.stat(HELPER).st_mode & 0o7777 == 0o755, "helper written")
    check(read(AGENT) == read(ASSETS + "/agent.plist") and os.stat(AGENT).st_mode & 0o7777 == 0o644,
          "agent written")
    check(running_pid(w) > 0 and listening(), "the job runs and listens")
    d.ok("verify", str(AVERY))
    reset(w)


def reconcile_target_running(w):
    d = Driver(w)
    session(w)
    pid = bootstrap(w, ASSETS + "/helper")
    before = os.stat(HELPER)
    continuity = d.ok("preflight", str(AVERY))["result"]
    previous = previous_record(observed=target_digest())
    out = d.ok("reconcile", ASSETS, str(AVERY), BACKUP, previous, continuity)
    check(out["record"] == {"entered": False, "restore_previous_service": False, "published": False},
          "record stays empty: %r" % out)
    published = d.logged("helper-publication")
    check(published and published[0]["helper_reused_without_write"] is True, "no write: %r" % published)
    after = os.stat(HELPER)
    check((after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns), "file untouched")
    check(running_pid(w) == pid, "not stopped")
    reset(w)


def keychain_credential(w):
    """A paired panel's credential, put into avery's keychain as the pairing would."""
    import localauth
    credential = localauth.Credential()
    user = w.user(AVERY)
    r = subprocess.run(user.argv([os.path.join(w.build_dir, "bin", "qv-keychain"), "add-generic-password",
                                  "-s", localauth.SERVICE, "-a", localauth.CURRENT, "-X", "-", "-U"]),
                       env=user.env(), input=credential.current_record().hex().encode() + b"\n",
                       capture_output=True, timeout=WAIT_LIMIT, cwd="/")
    check(r.returncode == 0, "keychain: %r" % r)
    return credential


def panel_authenticates(credential):
    """A panel connection that authenticates with the keychain's credential."""
    import localauth
    with localauth.Panel() as panel:
        panel.open()
        panel.authenticate(credential)


def replace_running_previous(w):
    """The previous helper serves, is replaced, and the target serves on the same
    port; then a failure after publication puts the previous one back."""
    d = Driver(w)
    session(w)
    old = bootstrap(w, PREVIOUS_HELPER)
    install(PREVIOUS_HELPER, path=BACKUP + "/qv-talvern-plugin-helper")
    credential = keychain_credential(w)
    panel_authenticates(credential)
    previous = previous_record()
    continuity = d.ok("preflight", str(AVERY), previous)["result"]
    out = d.ok("reconcile", ASSETS, str(AVERY), BACKUP, previous, continuity)
    record = out["record"]
    check(record == {"entered": True, "restore_previous_service": True, "published": True}, "record: %r" % out)
    check(not alive(old), "the previous process ended")
    new = running_pid(w)
    check(new > 0 and new != old and sha(HELPER) == target_digest(), "the target runs")
    updated = d.logged("helper-updated-via-native-launchd")
    check(updated and updated[0]["from_sha256"] == sha(PREVIOUS_HELPER)
          and updated[0]["to_sha256"] == target_digest(), "logged: %r" % updated)
    panel_authenticates(credential)
    d.ok("verify", str(AVERY))

    # A later step of the post-install failed: recovery restores the previous helper.
    d.ok("recover", str(AVERY), BACKUP, previous, continuity, record)
    check(d.logged("previous-helper-service-recovered"), "recovered")
    check(sha(HELPER) == sha(PREVIOUS_HELPER), "the backup's bytes are back")
    restored = running_pid(w)
    check(restored > 0 and restored != new and not alive(new), "the previous helper runs again")
    d.ok("verify", str(AVERY))  # the running image is the restored file
    panel_authenticates(credential)
    # Recovery again finds it preserved and changes nothing.
    d.ok("recover", str(AVERY), BACKUP, previous, continuity, record)
    check(d.logged("previous-helper-already-preserved") and running_pid(w) == restored, "preserved")
    reset(w)


def recover_in_the_middle_of_the_stop(w):
    """The post-install failed after the previous job was booted out and before
    the new helper was written: recovery starts the previous helper again."""
    d = Driver(w)
    session(w)
    bootstrap(w, PREVIOUS_HELPER)
    install(PREVIOUS_HELPER, path=BACKUP + "/qv-talvern-plugin-helper")
    previous = previous_record()
    continuity = d.ok("preflight", str(AVERY), previous)["result"]
    d.ok("control", str(AVERY), "stop")
    record = {"entered": True, "restore_previous_service": True, "published": False}
    d.ok("recover", str(AVERY), BACKUP, previous, continuity, record)
    check(running_pid(w) > 0 and listening() and sha(HELPER) == sha(PREVIOUS_HELPER), "running again")
    d.ok("verify", str(AVERY))
    # Not authorized: the continuity record says nothing ran.
    d.fails("helper-recovery-not-authorized", "recover", str(AVERY), BACKUP, previous,
            dict(continuity, was_running=False), record)
    # A helper nobody put there is never overwritten.
    install(OTHER_HELPER)
    d.fails("helper-recovery-state-changed", "recover", str(AVERY), BACKUP, previous, continuity, record)
    check(sha(HELPER) == sha(OTHER_HELPER), "left as it is")
    # An altered backup: nothing is written, nothing stopped.
    install(PREVIOUS_HELPER)
    pid = running_pid(w)
    write(BACKUP + "/qv-talvern-plugin-helper", read(OTHER_HELPER), 0o755)
    d.fails("helper-backup-integrity", "recover", str(AVERY), BACKUP, previous, continuity, record)
    check(running_pid(w) == pid, "not stopped")
    reset(w)


def previous_not_running(w):
    d = Driver(w)
    session(w)
    install(PREVIOUS_HELPER)
    write(AGENT, agent_plist())
    install(PREVIOUS_HELPER, path=BACKUP + "/qv-talvern-plugin-helper")
    previous = previous_record()
    continuity = d.ok("preflight", str(AVERY), previous)["result"]
    check(continuity["was_running"] is False, "not running: %r" % continuity)
    out = d.ok("reconcile", ASSETS, str(AVERY), BACKUP, previous, continuity)
    record = out["record"]
    check(record == {"entered": True, "restore_previous_service": False, "published": True}, "record: %r" % out)
    pid = running_pid(w)
    d.ok("recover", str(AVERY), BACKUP, previous, continuity, record)
    check(sha(HELPER) == target_digest() and running_pid(w) == pid, "recovery leaves the new helper")
    reset(w)


def refusals_before_the_stop(w):
    """Changes between pre-install and post-install, a missing backup, and a
    foreign listener are refused before the running helper is touched."""
    d = Driver(w)
    session(w)
    pid = bootstrap(w, PREVIOUS_HELPER)
    install(PREVIOUS_HELPER, path=BACKUP + "/qv-talvern-plugin-helper")
    previous = previous_record()
    continuity = d.ok("preflight", str(AVERY), previous)["result"]

    def unchanged():
        check(running_pid(w) == pid and listening(), "the running helper was not touched")

    install(OTHER_HELPER)
    out = d.fails("helper-changed-after-preflight", "reconcile", ASSETS, str(AVERY), BACKUP, previous, continuity)
    check(out["record"]["entered"] is False, "nothing entered")
    check(sha(HELPER) == sha(OTHER_HELPER), "not overwritten")
    unchanged()
    install(PREVIOUS_HELPER)
    os.unlink(BACKUP + "/qv-talvern-plugin-helper")
    out = d.fails("helper-backup-integrity", "reconcile", ASSETS, str(AVERY), BACKUP, previous, continuity)
    check(out["record"]["entered"] is False, "nothing entered")
    unchanged()
    write(BACKUP + "/qv-talvern-plugin-helper", read(OTHER_HELPER), 0o755)
    d.fails("helper-backup-integrity", "reconcile", ASSETS, str(AVERY), BACKUP, previous, continuity)
    unchanged()
    reset(w)

    # The agent definition went away after the pre-install (nothing runs).
    w.login(AVERY)
    install(PREVIOUS_HELPER)
    install(PREVIOUS_HELPER, path=BACKUP + "/qv-talvern-plugin-helper")
    continuity = d.ok("preflight", str(AVERY), previous)["result"]
    d.fails("startup-missing-after-preflight", "reconcile", ASSETS, str(AVERY), BACKUP, previous, continuity)
    check(not os.path.exists(AGENT), "no definition written")
    reset(w)

    # Something foreign on the port while no helper was installed.
    w.login(AVERY)
    continuity = {"was_running": False, "target_bytes": False, "listener_ready": False, "stop_requested": False}
    other = Listener(w, AVERY)
    d.fails("foreign-listener", "reconcile", ASSETS, str(AVERY), BACKUP, previous_record(False, False), continuity)
    other.stop()
    wait_for("the port to close", lambda: not listening())
    # The job is loaded though no helper is installed.
    write(AGENT, agent_plist(RunAtLoad=False))
    check(w.launchctl("bootstrap", "gui/%d" % AVERY, AGENT).returncode == 0, "bootstrap")
    os.unlink(AGENT)
    out = d.fails("foreign-helper-service", "reconcile", ASSETS, str(AVERY), BACKUP,
                  previous_record(False, False), continuity)
    check(not os.path.exists(HELPER), "nothing written")
    reset(w)


def publication_refusals(w):
    """The package's sources must be the target's, a running helper is never
    overwritten by a bare publication, and only root publishes."""
    d = Driver(w)
    session(w)
    bad = WORK + "/bad-assets"
    first = previous_record(False, False)
    stopped = {"was_running": False, "target_bytes": False, "listener_ready": False, "stop_requested": False}
    write(bad + "/helper", read(OTHER_HELPER), 0o755)
    write(bad + "/agent.plist", agent_plist())
    d.fails("helper-publish-source", "publish", bad, first, stopped)
    check(not os.path.exists(HELPER) and not os.path.exists(AGENT), "nothing written")
    write(bad + "/helper", read(ASSETS + "/helper"), 0o755)
    write(bad + "/agent.plist", agent_plist(EnvironmentVariables={"A": "b"}))
    d.fails("startup-source", "publish", bad, first, stopped)
    check(not os.path.exists(AGENT), "no definition written")
    os.unlink(HELPER)
    install(PREVIOUS_HELPER)
    d.fails("running-helper-changed", "publish", ASSETS, previous_record(), dict(stopped, was_running=True))
    check(sha(HELPER) == sha(PREVIOUS_HELPER), "the running helper's file is kept")
    d.ok("publish", ASSETS, previous_record(agent_present=False), stopped)
    check(sha(HELPER) == target_digest() and read(AGENT) == read(ASSETS + "/agent.plist"), "published")
    check(d.ok("files-valid")["result"] is True, "valid")
    write(AGENT, agent_plist(KeepAlive=True))
    check(d.ok("files-valid")["result"] is False, "an agent kept alive is not the engine's")
    os.chmod(WORK, 0o755)
    d.fails("helper-publication-root", "reconcile", ASSETS, str(AVERY), BACKUP, first, stopped,
            user=w.user(AVERY))
    reset(w)


TESTS = {
    "job_query": job_query,
    "listener_proof": listener_proof,
    "probe_in_waits": probe_in_waits,
    "start_and_stop": start_and_stop,
    "preflight": preflight,
    "reconcile_first_installation": reconcile_first_installation,
    "reconcile_target_running": reconcile_target_running,
    "replace_running_previous": replace_running_previous,
    "recover_in_the_middle_of_the_stop": recover_in_the_middle_of_the_stop,
    "previous_not_running": previous_not_running,
    "refusals_before_the_stop": refusals_before_the_stop,
    "publication_refusals": publication_refusals,
    "job_started_after_the_print": job_started_after_the_print,
    "listener_outside_job": listener_outside_job,
    "job_of_another_user": job_of_another_user,
}


def main():
    def with_fixtures(fn):
        def run(w):
            if not getattr(w, "service_prepared", False):
                prepare(w)
                w.service_prepared = True
            fn(w)
        return run
    world.main({name: with_fixtures(fn) for name, fn in TESTS.items()})


if __name__ == "__main__":
    main()
