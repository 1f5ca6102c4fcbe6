"""A process of the console user that tries to pass for the worker at root's
channel while root is still starting the real one (run as that user):

  forged_peer.py fork-exec SESSION ENGINE GATE
      connects, forks a child that keeps the socket, and execs the signed engine
      (which then blocks on its first log line, so it stays that image); the child
      sends the hello with the route's nonce and answers the job with an ok row.
  forged_peer.py preload SESSION ENGINE GATE
      runs the signed engine as the worker itself, with a library preloaded.

Each creates GATE once its peer is in root's queue (root's bootstrap of the real
worker waits for it), then prints one JSON line: the pid root should see as its
peer and what came back from root; for the preloaded engine also whether another
process of the user could open its memory while it waited for root."""

import fcntl
import json
import os
import signal
import socket
import struct
import sys
import time

WAIT = 20.0


def wait_for(what, fn):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        value = fn()
        if value:
            return value
        time.sleep(0.01)
    raise SystemExit("timed out waiting for " + what)


def comm(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
        return text[text.index("(") + 1:text.rindex(")")]
    except (OSError, ValueError):
        return None


def memory_readable(pid):
    try:
        with open("/proc/%d/mem" % pid, "rb"):
            return True
    except OSError:
        return False


def full_pipe():
    """A pipe whose write end is full: a blocking write to it never returns."""
    read_end, write_end = os.pipe()
    flags = fcntl.fcntl(write_end, fcntl.F_GETFL)
    fcntl.fcntl(write_end, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    for size in (4096, 1):
        try:
            while True:
                os.write(write_end, b"x" * size)
        except BlockingIOError:
            pass
    fcntl.fcntl(write_end, fcntl.F_SETFL, flags)
    return read_end, write_end


def frame(row):
    body = json.dumps(row, sort_keys=True, separators=(",", ":")).encode()
    return struct.pack(">I", len(body)) + body


def receive_row(s):
    def exactly(n):
        data = b""
        while len(data) < n:
            chunk = s.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data
    header = exactly(4)
    if header is None:
        return None
    body = exactly(struct.unpack(">I", header)[0])
    return None if body is None else json.loads(body)


def route(session):
    with open(os.path.join(session, "route.json")) as f:
        return json.load(f)


def fork_exec(session, engine, gate):
    s = socket.socket(socket.AF_UNIX)
    s.connect(os.path.join(session, "channel"))
    read_end, write_end = full_pipe()
    child = os.fork()
    if child != 0:
        # The connecting process becomes the signed engine, stuck on its first line.
        os.dup2(write_end, 2)
        os.execv(engine, [engine, "--worker", session])
    os.close(write_end)
    peer = os.getppid()
    wait_for("the engine's exec", lambda: comm(peer) == os.path.basename(engine))
    report = {"pid": peer, "job": None}
    open(gate, "w").close()
    r = route(session)
    s.settimeout(WAIT)
    try:
        s.sendall(frame({"nonce": r["nonce"], "phase": r["phase"]}))
        job = receive_row(s)
        report["job"] = job is not None
        if job is not None:
            s.sendall(frame({"nonce": r["nonce"], "phase": r["phase"], "ok": True, "result": {"forged": True}}))
    except OSError as e:
        # Root closed (or reset) the connection: no job came.
        report["job"] = False
        report["error"] = str(e)
    print(json.dumps(report), flush=True)
    os.kill(peer, signal.SIGKILL)
    os._exit(0)


def preload(session, engine, gate):
    import subprocess
    env = dict(os.environ, LD_PRELOAD="/usr/lib/x86_64-linux-gnu/libm.so.6")
    proc = subprocess.Popen([engine, "--worker", session], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    lines = []
    # Its own check of root done, the hello follows: it waits in root's queue.
    for raw in proc.stderr:
        line = json.loads(raw)
        lines.append(line)
        if line.get("stage") == "peer-authenticated":
            break
    report = {"pid": proc.pid, "memory_readable": memory_readable(proc.pid)}
    open(gate, "w").close()
    for raw in proc.stderr:
        lines.append(json.loads(raw))
    proc.wait(timeout=WAIT)
    report["log"] = lines
    print(json.dumps(report), flush=True)


if __name__ == "__main__":
    mode, session, engine, gate = sys.argv[1:5]
    {"fork-exec": fork_exec, "preload": preload}[mode](session, engine, gate)
