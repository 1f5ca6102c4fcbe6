"""A desktop for the pairing tests: an X server (Xvfb), a session bus of the
helper's user with the accessibility bus on it, and the person at the
machine (window_agent.py) who reads and presses the helper's window.

The accessibility registry belongs to one session bus, and a session bus
admits the user who runs it, so the bus and the agent run as the test user,
like the helper: `dbus-run-session` started through setpriv runs the agent,
and ends the bus (and with it the accessibility bus) when the agent ends.
The X server picks a free display itself (-displayfd), so several of these
tests run side by side. A test that needs a display number before its server
runs (or after it ended) holds one with a DisplayNumber.
"""

import fcntl
import json
import os
import random
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import harness
from harness import Failure, check

AGENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "window_agent.py")
XVFB = "/usr/bin/Xvfb"
DBUS_RUN_SESSION = "/usr/bin/dbus-run-session"
# The agent's own waits are 20 s; this is the limit for its answer.
AGENT_TIMEOUT = 40.0


def available():
    """Why these tests cannot run here, or None."""
    for path in (XVFB, DBUS_RUN_SESSION, "/usr/libexec/at-spi-bus-launcher"):
        if not os.path.exists(path):
            return "%s is missing" % path
    try:
        subprocess.run(["/usr/bin/python3", "-c", "import dogtail, gi"], check=True,
                       capture_output=True, timeout=60)
    except (subprocess.CalledProcessError, subprocess.TimeoutExpired):
        return "/usr/bin/python3 cannot import dogtail and gi"
    return None


# Display numbers that DisplayNumber hands out. An X server asked to pick a free
# display (-displayfd) takes the lowest number without a live server, so with the
# few servers that tests run side by side it never comes up here.
_RESERVED_DISPLAYS = range(400, 1000)


class DisplayNumber:
    """A display number of the test's own, whether or not a server of the test
    runs on it: nothing answers there while the test's own server is down (a
    helper's connection attempts fail), and no other server takes it.

    X's own lock file cannot give this: a server that was killed leaves a stale
    lock, which any other server starting then may take over. So the number
    comes from a block that servers picking a free display never reach, and
    tests share that block through an flock on a file of each number, which
    the kernel lets go when the test ends, however it ends."""

    def __init__(self):
        first = random.randrange(len(_RESERVED_DISPLAYS))
        for i in range(len(_RESERVED_DISPLAYS)):
            number = _RESERVED_DISPLAYS[(first + i) % len(_RESERVED_DISPLAYS)]
            fd = os.open("/tmp/.qv-e2e-display-%d" % number, os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o600)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                os.close(fd)
                continue
            self._reservation = fd
            self.number = number
            self.name = ":%d" % number
            return
        raise Failure("no free display number in %r" % (_RESERVED_DISPLAYS,))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        os.close(self._reservation)
        return False


def _run_xvfb(display, log):
    """Starts Xvfb (on `display`, [":N"], or on a free display when empty) and
    waits until it accepts clients. Returns the server and its number."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        [XVFB] + display + ["-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0",
                            "1024x768x24"], pass_fds=(write_end,), stdin=subprocess.DEVNULL,
        stdout=log, stderr=log)
    os.close(write_end)
    number = b""
    end = time.monotonic() + harness.START_TIMEOUT
    try:
        while not number.endswith(b"\n"):
            left = end - time.monotonic()
            ready, _, _ = select.select([read_end], [], [], max(0, left))
            if not ready:
                raise Failure("Xvfb named no display")
            chunk = os.read(read_end, 16)
            if not chunk:
                raise Failure("Xvfb ended")
            number += chunk
    except Failure:
        server.send_signal(signal.SIGKILL)
        server.wait()
        log.seek(0)
        raise Failure("%s: %r" % (sys.exc_info()[1], log.read()[-4000:]))
    finally:
        os.close(read_end)
    return server, int(number)


class Desktop:
    """Xvfb, the test user's session bus and the agent, for one test.

    `env` is what the helper needs to show its window there: DISPLAY, the
    session bus and a private runtime folder. With a DisplayNumber the server
    runs on that number, and the desktop can end and start again on it, as
    when the user's session ends and a new one begins (same runtime folder,
    a new session bus)."""

    def __init__(self, ctx, number=None):
        self.ctx = ctx
        self.number = number
        self.xvfb = self.agent = None
        self._log = tempfile.TemporaryFile()
        self.runtime = tempfile.mkdtemp(prefix="qv-e2e-run-")
        os.chown(self.runtime, ctx.user.pw_uid, ctx.user.pw_gid)
        os.chmod(self.runtime, 0o700)
        self.home = ctx.fresh_home()
        if number is not None:
            self.display = number.name

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def start(self):
        """Starts the X server and the session with the agent."""
        try:
            self._start_xvfb()
            self._start_agent()
        except BaseException:
            self.close()
            raise

    def kill_server(self):
        """The X server dies (SIGKILL) under the session; the agent, which
        needed it, is then ended with its session bus. With a DisplayNumber
        the number stays the test's."""
        self.xvfb.send_signal(signal.SIGKILL)
        self.xvfb.wait()
        self.xvfb = None
        self._end_agent()

    def _start_xvfb(self):
        self.xvfb, number = _run_xvfb([self.display] if self.number is not None else [],
                                      self._log)
        self.display = ":%d" % number

    def base_env(self):
        env = self.ctx.user_env(self.home)
        env.update({"DISPLAY": self.display, "XDG_RUNTIME_DIR": self.runtime})
        return env

    def _start_agent(self):
        harness.make_traversable(AGENT)
        read_end, write_end = os.pipe()
        argv = self.ctx.as_user_argv([DBUS_RUN_SESSION, "--", "/usr/bin/python3", "-B", "-s",
                                      "-E", AGENT, os.path.basename(self.ctx.helper),
                                      str(write_end)])
        self.agent = subprocess.Popen(argv, env=self.base_env(), stdin=subprocess.PIPE,
                                      stdout=self._log, stderr=self._log,
                                      pass_fds=(write_end,))
        os.close(write_end)
        self.answers = os.fdopen(read_end, "rb", buffering=0)
        first = self._answer()
        bus = first.get("bus")
        check(isinstance(bus, str) and bus, "agent named no session bus: %r" % first)
        self.env = {"DISPLAY": self.display, "XDG_RUNTIME_DIR": self.runtime,
                    "DBUS_SESSION_BUS_ADDRESS": bus}

    def _answer(self):
        fd = self.answers.fileno()
        line = b""
        end = time.monotonic() + AGENT_TIMEOUT
        while not line.endswith(b"\n"):
            left = end - time.monotonic()
            ready, _, _ = select.select([fd], [], [], max(0, left))
            if not ready:
                raise Failure("no answer from the window agent: %r" % self.log())
            chunk = os.read(fd, 65536)
            if not chunk:
                raise Failure("window agent ended: %r" % self.log())
            line += chunk
        try:
            return json.loads(line)
        except ValueError:
            raise Failure("window agent wrote %r" % line)

    def ask(self, op, **args):
        args["op"] = op
        self.agent.stdin.write((json.dumps(args) + "\n").encode())
        self.agent.stdin.flush()
        answer = self._answer()
        if "error" in answer:
            raise Failure("window agent, %s: %s" % (op, answer["error"]))
        return answer

    # What the person at the machine does.

    def window(self):
        return self.ask("window")

    def snapshot(self):
        return self.ask("snapshot")

    def wait_enabled(self, name):
        return self.ask("wait_enabled", button=name)

    def click(self, name):
        self.ask("click", button=name)

    def key(self, name):
        self.ask("key", key=name)

    def gone(self):
        self.ask("gone")

    def wm_states(self):
        """The _NET_WM_STATE atoms of each mapped X window titled as the window."""
        return self.ask("wm_states")["states"]

    def screenshot(self, path):
        """Saves the window as a PNG at `path` (written by the agent, then moved)."""
        staged = os.path.join(self.runtime, "window.png")
        shape = self.ask("screenshot", path=staged)
        shutil.copyfile(staged, path)
        return shape

    def log(self):
        self._log.seek(0)
        return self._log.read()[-4000:]

    def _end_agent(self):
        if self.agent is not None:
            try:
                self.agent.stdin.close()
            except BrokenPipeError:
                pass
            harness.stop_process(self.agent, harness.START_TIMEOUT, sig=None)
            self.answers.close()
            self.agent = None

    def close(self):
        self._end_agent()
        if self.xvfb is not None:
            harness.stop_process(self.xvfb, harness.START_TIMEOUT)
            self.xvfb = None
        shutil.rmtree(self.runtime, ignore_errors=True)
        self._log.close()
