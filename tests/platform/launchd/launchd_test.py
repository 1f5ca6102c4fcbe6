"""The launchd stand-in and /bin/launchctl inside the simulated system."""

import errno
import json
import os
import socket
import stat
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support", "world"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import world  # noqa: E402
from world import Failure, check, plist, wait_for  # noqa: E402

AVERY, BLAKE = 61001, 61002
WAIT_LIMIT = 20.0  # a bound for waits on the daemon, never an expectation


def write(path, data, uid=0, mode=0o644):
    with open(path, "wb") as f:
        f.write(data)
    os.chown(path, uid, uid)
    os.chmod(path, mode)
    return path


def agent(label, args, **keys):
    d = {"Label": label, "ProgramArguments": args}
    d.update(keys)
    return write("/Library/LaunchAgents/%s.plist" % label, plist(d))


def fields(w, target, user=None):
    """The "key = value" lines of a service's print, and its status."""
    r = w.launchctl("print", target, user=user)
    out = {}
    for line in r.stdout.decode().splitlines():
        line = line.strip()
        if " = " in line and not line.endswith("{"):
            k, v = line.split(" = ", 1)
            out.setdefault(k, v)
    return r.returncode, out


def exited(w, target):
    return lambda: (lambda f: f if f.get("state") == "not running" and
                    ("last exit code" in f or "last terminating signal" in f) and
                    f.get("runs", "0") != "0" else None)(fields(w, target)[1])


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except FileNotFoundError:
        return False


def proc_uid(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Uid:"):
                return int(line.split()[2])


def proc_env(pid):
    with open("/proc/%d/environ" % pid, "rb") as f:
        return dict(e.decode().split("=", 1) for e in f.read().split(b"\0") if e)


SLEEPER = ["/usr/bin/sleep", "1000"]


# --------------------------------------------------------------------------
# statuses and texts


def statuses(w):
    avery, blake = w.user(AVERY), w.user(BLAKE)
    good = agent("good", SLEEPER, RunAtLoad=True)
    write("/Library/LaunchAgents/nolabel.plist", plist({"ProgramArguments": SLEEPER}))
    write("/Library/LaunchAgents/noprogram.plist", plist({"Label": "noprogram"}))
    write("/Library/LaunchAgents/badtype.plist", plist({"Label": "badtype", "ProgramArguments": "x"}))
    write("/Library/LaunchAgents/notplist.plist", b"not a property list")
    write("/Library/LaunchAgents/shared.plist", plist({"Label": "shared", "ProgramArguments": SLEEPER}),
          mode=0o666)
    write("/Users/blake/blakes.plist", plist({"Label": "blakes", "ProgramArguments": SLEEPER}),
          uid=BLAKE)
    os.symlink(good, "/Library/LaunchAgents/link.plist")
    write("/Library/LaunchAgents/secret.plist", plist({"Label": "secret", "ProgramArguments": SLEEPER}),
          mode=0o600)
    before = [
        # no gui domain before login
        (None, ["print", "gui/61001"], 113, "Could not find domain"),
        (None, ["print", "gui/61001/good"], 113, "Could not find domain"),
        (None, ["bootstrap", "gui/61001", good], 113, "Could not find domain"),
        (avery, ["print", "gui/61001"], 113, "Could not find domain"),
    ]
    after = [
        (None, ["print", "gui/61001/absent"], 113,
         'Could not find service "absent" in domain for user gui: 61001'),
        (None, ["bootout", "gui/61001/absent"], 113, 'Could not find service "absent"'),
        (None, ["kickstart", "gui/61001/absent"], 113, 'Could not find service "absent"'),
        (avery, ["kickstart", "-k", "gui/61001/absent"], 113, 'Could not find service "absent"'),
        (None, ["print", "gui/61002"], 113, "Could not find domain"),
        (None, ["bootstrap", "gui/61001", "/Library/LaunchAgents/missing.plist"], 5, "Bootstrap failed"),
        (None, ["bootstrap", "gui/61001", "/Library/LaunchAgents/nolabel.plist"], 5, "Bootstrap failed"),
        (None, ["bootstrap", "gui/61001", "/Library/LaunchAgents/noprogram.plist"], 5, "Bootstrap failed"),
        (None, ["bootstrap", "gui/61001", "/Library/LaunchAgents/badtype.plist"], 5, "Bootstrap failed"),
        (None, ["bootstrap", "gui/61001", "/Library/LaunchAgents/notplist.plist"], 5, "Bootstrap failed"),
        (None, ["bootstrap", "gui/61001", "/Library/LaunchAgents/shared.plist"], 5, "Bootstrap failed"),
        (None, ["bootstrap", "gui/61001", "/Library/LaunchAgents/link.plist"], 5, "Bootstrap failed"),
        # a definition another user owns
        (None, ["bootstrap", "gui/61001", "/Users/blake/blakes.plist"], 5, "Bootstrap failed"),
        # root reads for root, a user only what the user could read
        (avery, ["bootstrap", "gui/61001", "/Library/LaunchAgents/secret.plist"], 5, "Bootstrap failed"),
        (avery, ["bootout", "gui/61001", "/Library/LaunchAgents/secret.plist"], 5, "Boot-out failed"),
        (None, ["bootstrap", "gui/61001", "/Library/LaunchAgents/secret.plist"], 0, ""),
        (None, ["bootout", "gui/61001", "/Library/LaunchAgents/secret.plist"], 0, ""),
        (avery, ["bootstrap", "gui/61001", good], 0, ""),
        (None, ["bootstrap", "gui/61001", good], 5, "Bootstrap failed"),  # already loaded
        (avery, ["print", "gui/61001/good"], 0, "state = running"),
        (avery, ["kickstart", "gui/61001/good"], 0, ""),
        # only root acts on the domains of others
        (blake, ["print", "gui/61001/good"], 1, "Operation not permitted"),
        (blake, ["bootout", "gui/61001/good"], 1, "Operation not permitted"),
        (blake, ["kickstart", "-k", "gui/61001/good"], 1, "Operation not permitted"),
        (blake, ["bootstrap", "gui/61001", "/Users/blake/blakes.plist"], 1, "Operation not permitted"),
        (None, ["print", "system/good"], 64, "Unrecognized target"),
        (None, ["print", "gui/061001/good"], 64, "Unrecognized target"),
        (None, ["frobnicate", "gui/61001"], 64, "Unrecognized subcommand"),
        (avery, ["asuser", "61001", "/usr/bin/true"], 1, "requires root"),
        (None, ["asuser", "61001", "/usr/bin/true"], 0, ""),
        (None, ["asuser", "61001", "/usr/bin/false"], 1, ""),
        (avery, ["bootout", "gui/61001/good"], 0, ""),
        (avery, ["print", "gui/61001/good"], 113, 'Could not find service "good"'),
    ]
    failures = []

    def run(table):
        for user, args, status, text in table:
            r = w.launchctl(*args, user=user)
            out = (r.stdout + r.stderr).decode()
            who = user.name if user else "root"
            if r.returncode != status or text not in out:
                failures.append("%s %r: %d %r (want %d, %r)" % (who, args, r.returncode, out, status, text))
            if status == 113 and "Could not find domain" in text and "Could not find service" in out:
                failures.append("%s %r names a service for a missing domain" % (who, args))
    run(before)
    check(os.stat("/dev/console").st_uid == 0, "console is not root's before login")
    w.login(AVERY)
    check(os.stat("/dev/console").st_uid == AVERY, "console is not avery's after login")
    run(after)
    check(not failures, "\n".join(failures))


SESSION_OPEN_AS_USER = """
import socket, struct, sys
body = b"session-open\\x0061002\\x00"
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(struct.pack(">I", len(body)) + body)
print(struct.unpack(">i", s.recv(4))[0])
"""


def daemon_requests(w):
    """Only root opens sessions; malformed or abandoned requests end only
    their own connection."""
    avery = w.user(AVERY)
    r = subprocess.run(avery.argv(["/usr/bin/python3", "-c", SESSION_OPEN_AS_USER, world.LAUNCHD_SOCKET]),
                       capture_output=True, text=True, timeout=60)
    check(r.stdout.strip() == "1", "a user's session-open: %r" % r)
    check(w.launchctl("print", "gui/61002").returncode == 113, "a user opened a session")
    for junk in (b"", b"\xff\xff\xff\xff", b"\x00\x00\x00\x05abc", b"\x00\x00\x00\x03abc",
                 b"\x00\x00\x00\x00"):
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(WAIT_LIMIT)
            s.connect(world.LAUNCHD_SOCKET)
            s.sendall(junk)
            s.shutdown(socket.SHUT_WR)
            check(s.recv(64) == b"", "the daemon answered %r" % junk)
    w.login(AVERY)
    r = w.launchctl("print", "gui/61001")
    check(r.returncode == 0 and r.stdout.startswith(b"gui/61001 = {"), "after the junk: %r" % r)
    # A client that sent half its request holds up nobody, and is still
    # answered when it sends the rest.
    body = b"print\x00gui/61001\x00"
    request = struct.pack(">I", len(body)) + body
    with socket.socket(socket.AF_UNIX) as slow:
        slow.settimeout(WAIT_LIMIT)
        slow.connect(world.LAUNCHD_SOCKET)
        slow.sendall(request[:7])
        r = w.launchctl("print", "gui/61001")
        check(r.returncode == 0, "beside a slow client: %r" % r)
        slow.sendall(request[7:])
        answer = b""
        while True:
            chunk = slow.recv(65536)
            if not chunk:
                break
            answer += chunk
        check(answer[:4] == b"\x00\x00\x00\x00" and b"gui/61001 = {" in answer,
              "the slow client's answer: %r" % answer)


def logout_closes_domain(w):
    w.login(AVERY)
    agent("stays", SLEEPER, RunAtLoad=True)
    r = w.launchctl("bootstrap", "gui/61001", "/Library/LaunchAgents/stays.plist")
    check(r.returncode == 0, "bootstrap: %r" % r)
    pid = int(fields(w, "gui/61001/stays")[1]["pid"])
    w.logout()
    check(os.stat("/dev/console").st_uid == 0, "console not given back to root")
    status, _ = fields(w, "gui/61001/stays")
    check(status == 113, "the domain outlived the session: %d" % status)
    r = w.launchctl("print", "gui/61001")
    check(r.returncode == 113 and b"Could not find domain" in r.stderr, "domain print %r" % r)
    wait_for("the job to end with the session", lambda: not alive(pid))


# --------------------------------------------------------------------------
# job life cycle


def life_cycle(w):
    w.login(AVERY, {"QV_SESSION": "console-1"})
    env_probe = ["/bin/sh", "-c", "echo out-line; echo err-line >&2; exec /usr/bin/sleep 1000"]
    agent("runs", env_probe, RunAtLoad=True, KeepAlive=False,
          StandardOutPath="/private/tmp/runs.out", StandardErrorPath="/private/tmp/runs.err",
          EnvironmentVariables={"QV_JOB": "yes", "PATH": "/usr/bin:/bin:/usr/sbin:/sbin"},
          WorkingDirectory="/Users/avery")
    agent("idle", SLEEPER, RunAtLoad=False)
    agent("exits3", ["/bin/sh", "-c", "exit 3"], RunAtLoad=True, KeepAlive=False)
    agent("noprogram", ["/usr/bin/does-not-exist"], RunAtLoad=True)
    agent("nodir", SLEEPER, RunAtLoad=True, WorkingDirectory="/nowhere")
    agent("byprogram", ["ignored-name", "1000"], Program="/usr/bin/sleep", RunAtLoad=True)
    agent("kept", ["/bin/sh", "-c", "echo run; exit 1"], KeepAlive=True, ThrottleInterval=0,
          StandardOutPath="/private/tmp/kept.out")
    agent("kept_on_failure", ["/bin/sh", "-c", "exit 1"], RunAtLoad=True, ThrottleInterval=0,
          KeepAlive={"SuccessfulExit": False})
    for label, abandon in (("leaves", False), ("abandons", True)):
        agent(label, ["/bin/sh", "-c", "/usr/bin/sleep 1000 & echo $! > /private/tmp/%s.pid" % label],
              RunAtLoad=True, AbandonProcessGroup=abandon)
    agent("family", ["/bin/sh", "-c", "(trap '' TERM; exec /usr/bin/sleep 1000) & echo $! > "
                     "/private/tmp/family.pid; exec /usr/bin/sleep 1000"], RunAtLoad=True)
    agent("stubborn", ["/bin/sh", "-c", "trap '' TERM; exec /usr/bin/sleep 1000"],
          RunAtLoad=True, ExitTimeOut=3)
    for label in ("runs", "idle", "exits3", "noprogram", "nodir", "byprogram", "kept", "kept_on_failure",
                  "leaves", "abandons", "family", "stubborn"):
        r = w.launchctl("bootstrap", "gui/61001", "/Library/LaunchAgents/%s.plist" % label)
        check(r.returncode == 0, "bootstrap %s: %r" % (label, r))

    # RunAtLoad: running as the user, with launchd's environment and the session's
    _, f = fields(w, "gui/61001/runs")
    check(f["state"] == "running" and f["runs"] == "1" and f["last exit code"] == "(never exited)",
          "runs: %r" % f)
    pid = int(f["pid"])
    # output files belong to the user; once the job wrote its lines, its
    # process has taken the user's identity, folder and environment
    for path, text in (("/private/tmp/runs.out", "out-line\n"), ("/private/tmp/runs.err", "err-line\n")):
        wait_for(path, lambda: os.path.exists(path) and open(path).read() == text)
        st = os.stat(path)
        check((st.st_uid, st.st_gid) == (AVERY, AVERY), "%s belongs to %d" % (path, st.st_uid))
    check(proc_uid(pid) == AVERY, "job runs as %r" % proc_uid(pid))
    env = proc_env(pid)
    want = {"HOME": "/Users/avery", "USER": "avery", "LOGNAME": "avery", "SHELL": "/bin/bash",
            "PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "QV_SESSION": "console-1", "QV_JOB": "yes"}
    check(all(env.get(k) == v for k, v in want.items()), "job environment %r" % env)
    check(os.readlink("/proc/%d/cwd" % pid) == "/Users/avery", "working directory")
    # print lists the blocks that callers read
    out = w.launchctl("print", "gui/61001/runs").stdout.decode()
    for line in ("gui/61001/runs = {", "\tpath = /Library/LaunchAgents/runs.plist",
                 "\tprogram = /bin/sh", "\targuments = {\n\t\t/bin/sh\n\t\t-c\n",
                 "\t\tQV_JOB => yes", "\t\tQV_SESSION => console-1", "\tpid = %d" % pid):
        check(line in out, "print lacks %r:\n%s" % (line, out))

    # RunAtLoad false: loaded, not started until kickstarted
    _, f = fields(w, "gui/61001/idle")
    check(f["state"] == "not running" and f["runs"] == "0" and "pid" not in f, "idle: %r" % f)
    r = w.launchctl("kickstart", "-p", "gui/61001/idle")
    _, f = fields(w, "gui/61001/idle")
    check(r.returncode == 0 and f["state"] == "running" and f["runs"] == "1", "kickstarted: %r %r" % (r, f))
    check(r.stdout.decode() == "service spawned with pid: %s\n" % f["pid"], "-p: %r" % r.stdout)

    # kickstart of a running job: nothing without -k, a new process with it
    old = int(f["pid"])
    r = w.launchctl("kickstart", "gui/61001/idle")
    _, f = fields(w, "gui/61001/idle")
    check(r.returncode == 0 and int(f["pid"]) == old and f["runs"] == "1", "plain kickstart: %r" % f)
    r = w.launchctl("kickstart", "-k", "gui/61001/idle")
    _, f = fields(w, "gui/61001/idle")
    check(r.returncode == 0 and int(f["pid"]) != old and f["runs"] == "2", "kickstart -k: %r" % f)
    check(not alive(old), "the old instance still runs after kickstart -k")
    check(f["last terminating signal"].endswith(": 9"), "kickstart -k: %r" % f)

    # KeepAlive false: an exit is recorded and the job stays down
    f = wait_for("exits3 to exit", exited(w, "gui/61001/exits3"))
    check(f["last exit code"] == "3" and f["runs"] == "1" and "pid" not in f, "exits3: %r" % f)

    # KeepAlive: started again after every exit (no sooner than its throttle
    # interval), or after the kind of exit SuccessfulExit names
    for label in ("kept", "kept_on_failure"):
        f = wait_for(label + " to run three times",
                     lambda: (lambda f: f if int(f.get("runs", 0)) >= 3 else None)(
                         fields(w, "gui/61001/" + label)[1]))
        check(f["last exit code"] == "1", "%s: %r" % (label, f))
    # a run is counted when it starts, before it writes its line
    wait_for("kept: every run to write its line",
             lambda: open("/private/tmp/kept.out").read().count("run\n") >= 3)
    for label in ("kept", "kept_on_failure"):  # they would run on and on
        check(w.launchctl("bootout", "gui/61001/" + label).returncode == 0, "bootout " + label)

    # what a job leaves in its process group ends with it, unless abandoned;
    # either way the daemon reaps it, so no zombie stays behind
    for label, survives in (("leaves", False), ("abandons", True)):
        wait_for(label + " to exit", exited(w, "gui/61001/" + label))
        with open("/private/tmp/%s.pid" % label) as p:
            child = int(p.read())
        if survives:
            check(alive(child), "an abandoned process was ended")
            os.kill(child, 9)
        wait_for("the child of %s to be ended and reaped" % label,
                 lambda: not os.path.exists("/proc/%d" % child))

    # a job that cannot start exits 78
    for label in ("noprogram", "nodir"):
        f = wait_for(label + " to exit", exited(w, "gui/61001/" + label))
        check(f["last exit code"] == "78", "%s: %r" % (label, f))

    # Program wins over the first argument
    _, f = fields(w, "gui/61001/byprogram")
    check(f["program"] == "/usr/bin/sleep", "program: %r" % f)
    # read once the job's process has left launchd's image for its own
    cmdline = wait_for("the Program job to run its program",
                       lambda: os.readlink("/proc/%s/exe" % f["pid"]) == "/usr/bin/sleep" and
                       open("/proc/%s/cmdline" % f["pid"], "rb").read())
    check(cmdline == b"ignored-name\x001000\x00", "argv of the Program job: %r" % cmdline)

    # bootout of a job whose process group holds a process that ignores
    # SIGTERM: the job ends, and that process goes with it
    wait_for("family's pid file", lambda: os.path.exists("/private/tmp/family.pid") and
             open("/private/tmp/family.pid").read().strip())
    with open("/private/tmp/family.pid") as p:
        child = int(p.read())
    check(alive(child), "family's child is not running")
    check(w.launchctl("bootout", "gui/61001/family").returncode == 0, "bootout family")
    wait_for("family's child to be ended and reaped", lambda: not os.path.exists("/proc/%d" % child))

    # bootout of a job that ignores SIGTERM: returns at once, SIGKILL after its exit timeout
    _, f = fields(w, "gui/61001/stubborn")
    pid = int(f["pid"])
    r = w.launchctl("bootout", "gui/61001/stubborn")
    check(r.returncode == 0, "bootout: %r" % r)
    check(alive(pid), "bootout waited for the job to end")
    check(fields(w, "gui/61001/stubborn")[0] == 113, "a booted-out job is still listed")
    wait_for("SIGKILL after the exit timeout", lambda: not alive(pid))
    # each booted-out job's end is logged under its own service target, once
    # the daemon has reaped it, which may come after the wait above
    stubborn_end = ": gui/61001/stubborn: pid %d ended by signal 9 after bootout (own CPU time: " % pid

    def launchd_log():
        with open("/private/var/log/launchd.log") as f:
            return f.read()
    try:
        log = wait_for("the stubborn job's end in launchd's log", lambda: (
            lambda log: log if stubborn_end in log else None)(launchd_log()))
    except Failure:
        raise Failure("the stubborn job's end: %r" % launchd_log()[-800:])
    check(": gui/61001/family: pid " in log and "after bootout" in log, "the family job's end: %r" % log[-800:])


def desktop_session(w):
    """A job of a session with a display reaches the user's X server and
    session bus; logging out ends both."""
    w.login(AVERY, display=True)
    desktop = w.desktop
    probe = ("/usr/bin/xdpyinfo >/dev/null && echo display-ok; "
             "/usr/bin/dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
             "org.freedesktop.DBus.GetId >/dev/null && echo bus-ok")
    agent("desk", ["/bin/sh", "-c", probe], RunAtLoad=True, StandardOutPath="/private/tmp/desk.out",
          StandardErrorPath="/private/tmp/desk.err")
    r = w.launchctl("bootstrap", "gui/61001", "/Library/LaunchAgents/desk.plist")
    check(r.returncode == 0, "bootstrap: %r" % r)
    f = wait_for("the probe to end", exited(w, "gui/61001/desk"))
    out = open("/private/tmp/desk.out").read()
    check(f["last exit code"] == "0" and out == "display-ok\nbus-ok\n",
          "probe: %r %r %r" % (f, out, open("/private/tmp/desk.err").read()))
    pids = [p.pid for p in desktop.procs]
    check(all(proc_uid(p) == AVERY for p in pids), "the desktop does not run as the user")
    w.logout()
    check(not any(alive(p) for p in pids), "the desktop outlived the session")


# --------------------------------------------------------------------------
# the product's helper as the console user's agent


HELPER_PATH = "/Library/Application Support/QV TALVERN/PluginHelper/PROD/qv-talvern-plugin-helper"
HELPER_LABEL = "com.qvtalvern.plugin.helper"
HELPER_AGENT = "/Library/LaunchAgents/com.qvtalvern.plugin.helper.plist"


def listening(port=48731):
    """Whether something listened on the port when we connected. A connection reset
    right away was accepted by a listener that is closing: it still listened."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except ConnectionResetError:
        return True
    except ConnectionRefusedError:
        return False


def helper_agent(w):
    import harness
    helper = os.environ.get("QV_HELPER") or os.path.join(w.build_dir, "bin", "qv-talvern-plugin-helper")
    os.makedirs(os.path.dirname(HELPER_PATH))
    w.install(helper, HELPER_PATH)
    write(HELPER_AGENT, plist({"Label": HELPER_LABEL, "ProgramArguments": [HELPER_PATH],
                               "LimitLoadToSessionType": "Aqua", "RunAtLoad": True,
                               "KeepAlive": False}))
    w.login(AVERY)
    r = w.launchctl("bootstrap", "gui/61001", HELPER_AGENT)
    check(r.returncode == 0, "bootstrap: %r" % r)
    wait_for("the helper to listen", listening)
    with harness.Client() as c:
        c.upgrade()
        c.hello()
    _, f = fields(w, "gui/61001/" + HELPER_LABEL)
    check(f["program"] == HELPER_PATH and f["state"] == "running", "print: %r" % f)
    pid = int(f["pid"])
    check(proc_uid(pid) == AVERY, "helper runs as %r" % proc_uid(pid))
    r = subprocess.run(["/usr/sbin/lsof", "-nP", "-a", "-iTCP:48731", "-sTCP:LISTEN", "-Fp"],
                       capture_output=True, text=True, timeout=20)
    pids = [line[1:] for line in r.stdout.splitlines() if line.startswith("p") and len(line) > 1]
    check(r.returncode == 0 and pids == [str(pid)], "lsof: %r" % r)
    r = w.launchctl("bootout", "gui/61001/" + HELPER_LABEL)
    check(r.returncode == 0, "bootout: %r" % r)
    wait_for("the port to close", lambda: not listening())
    wait_for("the helper to end", lambda: not alive(pid))


BURN = "i=0; while [ $i -lt 300000 ]; do i=$((i+1)); done"


def cpu_time_log(w):
    """Each job's end is logged with its own CPU time, read before it is
    reaped: a job that only waits for a busy child has used almost none."""
    w.login(AVERY)
    jobs = {"com.example.burner": ["/bin/sh", "-c", BURN],
            "com.example.waiter": ["/bin/sh", "-c", "(%s); echo done" % BURN]}
    for label, args in jobs.items():
        r = w.launchctl("bootstrap", "gui/61001", agent(label, args, RunAtLoad=True))
        check(r.returncode == 0, "bootstrap: %r" % r)
    for label in jobs:
        wait_for(label + " to end", exited(w, "gui/61001/" + label))

    def own(label):
        with open("/private/var/log/launchd.log") as f:
            for line in f:
                if ": gui/61001/%s: pid " % label in line and "exited with status 0 (own CPU time: " in line:
                    user, system = line.split("own CPU time: user ", 1)[1].split(" s, system ")
                    return float(user) + float(system.split(" s)")[0])
        raise Failure("no end of %s in the log" % label)
    burner, waiter = own("com.example.burner"), own("com.example.waiter")
    check(burner >= 0.1 and waiter < burner / 4, "own CPU times: burner %.2f, waiter %.2f" % (burner, waiter))
    w.logout()


PROBE_PATH = "/usr/libexec/qv-identity-probe"
PEER_SOCKET = "/private/tmp/qv-identity-peer.socket"


def _root_peer(w, source):
    """A root process of the given program holding a socket that anyone may
    connect to; returns it once it listens."""
    w.install(source, PROBE_PATH)
    server = subprocess.Popen([PROBE_PATH, "serve", PEER_SOCKET], stdout=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, cwd="/")
    line = server.stdout.readline()
    check(line == b"ready\n", "the root peer did not start: %r" % line)
    return server


def _query_as(user, w):
    r = subprocess.run(user.argv([PROBE_PATH, "query", PEER_SOCKET]), capture_output=True, text=True,
                       timeout=60, env=user.env(), cwd="/")
    check(r.returncode == 0, "query: %r" % r)
    return json.loads(r.stdout)


def identity_root_peer(w):
    """A user's process learns who holds the other end of its connection, a root
    process whose image it may not open itself, and checks its code identity on
    the image the daemon opened; an unsigned root peer fails the same check."""
    avery = w.user(AVERY)
    server = _root_peer(w, os.environ["QV_IDENTITY_PROBE_SIGNED"])
    try:
        got = _query_as(avery, w)
    finally:
        server.wait(timeout=WAIT_LIMIT)
    check(got["pid"] == server.pid, "pid %r, the server is %r" % (got, server.pid))
    check((got["uid"], got["euid"], got["egid"]) == (0, 0, 0), "ids: %r" % got)
    check(got["path"] == PROBE_PATH, "path: %r" % got)
    check(got["direct_open_errno"] == errno.EACCES, "the user opened root's image itself: %r" % got)
    check(got["code_status"] == 0, "code check of the signed peer: %r" % got)
    check(server.returncode == 0, "the root peer ended with %r" % server.returncode)

    server = _root_peer(w, os.environ["QV_IDENTITY_PROBE"])
    try:
        got = _query_as(avery, w)
    finally:
        server.wait(timeout=WAIT_LIMIT)
    check(got["pid"] == server.pid and got["uid"] == 0, "unsigned peer: %r" % got)
    check(got["code_status"] != 0, "an unsigned peer passed the code check: %r" % got)


def identity_refusals(w):
    """Anything but a connected Unix socket is refused, whoever asks."""
    w.install(os.environ["QV_IDENTITY_PROBE"], PROBE_PATH)
    subprocess.run(["/usr/sbin/ip", "link", "set", "lo", "up"], check=False, capture_output=True)
    cases = {"none": "identify: no socket was passed", "file": "identify: not a socket",
             "listening": "identify: a listening socket", "unconnected": "identify: not a connected socket",
             "tcp": "identify: not a Unix socket"}
    for user in (None, w.user(AVERY)):
        for case, expected in cases.items():
            argv = [PROBE_PATH, "refuse", case]
            r = subprocess.run(user.argv(argv) if user else argv, capture_output=True, text=True, timeout=60,
                               cwd="/")
            check(r.returncode == 0 and r.stdout.strip() == expected,
                  "%s as %s: %r" % (case, user.name if user else "root", r))
    # Two descriptors at once are refused; a descriptor on any other request ends
    # that connection unanswered.
    def ask(body, fds):
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(WAIT_LIMIT)
            s.connect(world.LAUNCHD_SOCKET)
            socket.send_fds(s, [struct.pack(">I", len(body)) + body], fds)
            s.shutdown(socket.SHUT_WR)
            answer = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return answer
                answer += chunk
    a, b = socket.socketpair()
    with a, b:
        answer = ask(b"identify\x00", [a.fileno(), b.fileno()])
        check(answer[:4] == struct.pack(">I", 22) and b"identify: one descriptor expected" in answer,
              "two descriptors: %r" % answer)
        answer = ask(b"identify\x00", [a.fileno()])
        check(answer[:4] == b"\x00\x00\x00\x00" and ("%d\x00" % os.getpid()).encode() in answer,
              "one descriptor: %r" % answer)
        check(ask(b"print\x00gui/0\x00", [a.fileno()]) == b"", "a descriptor on print was answered")


TESTS = {"cpu_time_log": cpu_time_log, "statuses": statuses, "daemon_requests": daemon_requests, "logout_closes_domain": logout_closes_domain,
         "life_cycle": life_cycle, "desktop_session": desktop_session, "helper_agent": helper_agent,
         "identity_root_peer": identity_root_peer, "identity_refusals": identity_refusals}

if __name__ == "__main__":
    world.main(TESTS)
