"""Harness for the process-level tests of qv-talvern-plugin-helper.

Every test script calls `main`, which re-executes the script inside a network
namespace of its own (loopback only), so the helper's fixed port never collides
with another test or a helper running on the machine. The helper refuses root,
so it is started as an unprivileged system user with a fresh home folder.

Only the standard library is used here; the interoperability test brings its
own WebSocket client.
"""

import base64
import errno
import fcntl
import hashlib
import hmac
import json
import os
import pwd
import re
import resource
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import traceback

PORT = 48731
BANNER = b"QV TALVERN PLUGIN HELPER RELEASE protocol V2 listening on 127.0.0.1:48731\n"
START_FAILURE = b"QV TALVERN PLUGIN HELPER RELEASE failed to start.\n"
HELPER_VERSION = "1.1.97"
TEST_USER = "qvtest"
SKIP = 77  # ctest's SKIP_RETURN_CODE for machines where these tests cannot run
GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
RFC_KEY = "dGhlIHNhbXBsZSBub25jZQ=="
RFC_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="

# Generous limits for waiting on the helper; sanitizer builds under a parallel
# ctest run are slow to start and to answer.
START_TIMEOUT = 20.0
REPLY_TIMEOUT = 10.0
# How much later than its deadline a close may be observed.
DEADLINE_SLACK = 1.5
# How early: both clocks are CLOCK_MONOTONIC, only rounding separates them.
DEADLINE_EARLY = 0.05

NETNS_MARK = "QV_E2E_PRIVATE_NETNS"

PRLIMIT = "/usr/bin/prlimit"
# Base of the user ids that no other process has (see lone_uid).
_LONE_UID_BASE = 2_000_000_000

_LAUNCH_LOCK = "/run/lock/qv-e2e-launch.lock" if os.path.isdir("/run/lock") else "/tmp/qv-e2e-launch.lock"
_PASS_THROUGH_ENV = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")


class Failure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(predicate, what, timeout=REPLY_TIMEOUT, interval=0.01):
    """predicate()'s first true value, asked every `interval` seconds until
    `timeout` seconds have passed: a bound for a wait on something the helper
    does in its own time, never an expectation of how long it takes."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= end:
            raise Failure("gave up after %.1f s waiting for %s" % (timeout, what))
        time.sleep(interval)


# --------------------------------------------------------------------------
# process context: root, a private network namespace, the test user


def stop_process(proc, grace=REPLY_TIMEOUT, sig=signal.SIGTERM):
    """Ends a process the test started: `sig` (none when None: it was already
    asked to end), up to `grace` seconds to end, then SIGKILL; reaped either way.
    True when it ended by itself."""
    if proc.poll() is not None:
        return True
    if sig is not None:
        proc.send_signal(sig)
    try:
        proc.wait(timeout=grace)
        return True
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return False


def enter_private_network(private_mounts=False):
    """Re-runs the calling script under `unshare -n` and brings loopback up.
    With private_mounts, also in a mount namespace of its own whose mounts
    propagate nowhere, so that files bound over system files (VendorSystem)
    are seen by this script and its children only."""
    if os.environ.get(NETNS_MARK) != "1":
        if os.geteuid() != 0:
            print("skipped: the process-level tests need root (network namespace, setpriv)")
            sys.exit(SKIP)
        env = dict(os.environ)
        env[NETNS_MARK] = "1"
        argv = ["/usr/bin/unshare", "--net"]
        if private_mounts:
            argv += ["--mount", "--propagation", "private"]
        argv += ["--", sys.executable, "-B", "-s", "-E", os.path.abspath(sys.argv[0])] + sys.argv[1:]
        os.execve(argv[0], argv, env)
    if private_mounts:
        subprocess.run(["/usr/bin/mount", "--make-rprivate", "/"], check=True)
    subprocess.run(["/usr/sbin/ip", "link", "set", "lo", "up"], check=True)
    links = subprocess.run(["/usr/sbin/ip", "-o", "link"], check=True,
                           capture_output=True, text=True).stdout.splitlines()
    check(len(links) == 1 and " lo:" in links[0],
          "not in a private network namespace: %r" % links)


def _locked(fn):
    with open(_LAUNCH_LOCK, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            return fn()
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def ensure_test_user():
    """The unprivileged user the helper runs as; made once, shared by all tests."""
    def make():
        try:
            return pwd.getpwnam(TEST_USER)
        except KeyError:
            subprocess.run(["/usr/sbin/useradd", "--system", "--no-create-home",
                            "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin",
                            TEST_USER], check=True)
            return pwd.getpwnam(TEST_USER)
    return _locked(make)


def make_traversable(path):
    """Lets the test user reach the built executable (search bit on each parent)."""
    def fix():
        p = os.path.dirname(os.path.abspath(path))
        while True:
            mode = os.stat(p).st_mode
            if not mode & 0o001:
                os.chmod(p, (mode & 0o7777) | 0o001)
            if p == "/":
                break
            p = os.path.dirname(p)
        mode = os.stat(path).st_mode
        if not mode & 0o001:
            os.chmod(path, (mode & 0o7777) | 0o001)
    _locked(fix)


def lone_uid():
    """A user id that no other process has, for a helper run under a limit on
    the processes of its user: the kernel counts every thread of the user
    against it, and the test user's threads belong to every test running
    beside this one. Process ids are unique while the script runs."""
    return _LONE_UID_BASE + os.getpid()


def _limited(argv, nproc):
    """argv run with at most nproc processes and threads for its user. Only
    the soft limit is lowered: root here may lack the capability to raise a
    hard limit again, and the process's own user may raise the soft one."""
    if nproc is None:
        return argv
    return [PRLIMIT, "--nproc=%d:" % nproc, "--"] + argv


class Context:
    """What every test gets: the helper path and the user to run it as."""

    def __init__(self, helper):
        self.helper = os.path.abspath(helper)
        self.user = ensure_test_user()
        make_traversable(self.helper)
        # The keychain tool is built next to the helper.
        self.keychain_tool = os.path.join(os.path.dirname(self.helper), "qv-keychain")
        if os.path.exists(self.keychain_tool):
            make_traversable(self.keychain_tool)
        self._homes = []
        with open(self.helper, "rb") as f:
            self.sanitized = b"__asan_init" in f.read()

    def fresh_home(self, uid=None):
        home = tempfile.mkdtemp(prefix="qv-e2e-home-")
        os.chown(home, self.user.pw_uid if uid is None else uid, self.user.pw_gid)
        self._homes.append(home)
        return home

    def user_env(self, home):
        env = {"HOME": home, "USER": TEST_USER, "LOGNAME": TEST_USER,
               "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
        for name in _PASS_THROUGH_ENV:
            if name in os.environ:
                env[name] = os.environ[name]
        return env

    def as_user_argv(self, argv, ruid=None, euid=None, uid=None):
        """setpriv prefix that runs argv as the test user (or split real/effective
        ids, or another user id `uid` in the test user's group)."""
        prefix = ["/usr/bin/setpriv"]
        if ruid is None and euid is None:
            prefix.append("--reuid=%d" % (self.user.pw_uid if uid is None else uid))
        else:
            prefix += ["--ruid=%d" % ruid, "--euid=%d" % euid]
        prefix += ["--regid=%d" % self.user.pw_gid, "--clear-groups", "--"]
        return prefix + argv

    def run_once(self, args=(), as_root=False, ruid=None, euid=None, timeout=START_TIMEOUT,
                 uid=None, nproc=None):
        """Runs the helper to completion; for the start-up refusals and failures.
        uid and nproc as for `start`."""
        home = self.fresh_home(uid)
        argv = [self.helper] + list(args)
        if not as_root:
            argv = self.as_user_argv(argv, ruid, euid, uid)
        argv = _limited(argv, nproc)
        env = self.user_env(home)
        env["USER"] = env["LOGNAME"] = "root" if as_root else TEST_USER
        if nproc is not None and self.sanitized:
            # LeakSanitizer needs a thread of its own to check at exit, which
            # the limit may not leave it.
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        return subprocess.run(argv, env=env, capture_output=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)

    def start(self, home=None, env=None, uid=None, nproc=None):
        """A helper run with `home` (a fresh one when None) as its HOME; `env`
        adds to its environment (a desktop session's DISPLAY and bus). With
        `uid` (from lone_uid) it runs as that user instead of the test user;
        with `nproc` its user may have at most that many processes and threads."""
        return Helper(self, home, env, uid, nproc)

    def keychain(self, home, *args, data=None):
        """Runs the keychain tool as the test user with `home` as HOME, as an
        installer would put credentials in place; `data` goes to standard input,
        which keeps it out of the process list."""
        argv = self.as_user_argv([self.keychain_tool] + list(args))
        return subprocess.run(argv, env=self.user_env(home), capture_output=True,
                              input=data.encode() + b"\n" if data is not None else b"",
                              timeout=START_TIMEOUT)

    def cleanup(self):
        for home in self._homes:
            shutil.rmtree(home, ignore_errors=True)
        self._homes.clear()


class Helper:
    """A running helper: started as the test user, killed when the test ends.

    On exit it checks that the helper is still running and wrote nothing to
    standard error (a sanitizer report, a crash), since a helper must survive
    every input."""

    def __init__(self, ctx, home=None, env=None, uid=None, nproc=None):
        self.ctx = ctx
        self.home = home if home is not None else ctx.fresh_home(uid)
        full_env = ctx.user_env(self.home)
        full_env.update(env or {})
        argv = _limited(ctx.as_user_argv([ctx.helper], uid=uid), nproc)
        self.proc = subprocess.Popen(argv, env=full_env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.pid = self.proc.pid  # prlimit and setpriv exec the helper in place
        self.uid = uid
        self.stdout = b""
        self.started = time.monotonic()

    def wait_banner(self, timeout=START_TIMEOUT):
        """Reads standard output until the first line; returns the bytes read."""
        fd = self.proc.stdout.fileno()
        end = time.monotonic() + timeout
        while b"\n" not in self.stdout:
            left = end - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                break
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            self.stdout += chunk
        return self.stdout

    def __enter__(self):
        out = self.wait_banner()
        if out != BANNER:
            self.kill()
            raise Failure("helper did not announce itself: stdout %r, stderr %r, status %r"
                          % (out, self.proc.stderr.read(), self.proc.returncode))
        return self

    def alive(self):
        return self.proc.poll() is None

    def kill(self):
        if self.alive():
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=REPLY_TIMEOUT)

    def lift_process_limit(self):
        """Gives the helper started with `nproc` back its full process limit.
        Done as the helper's own user, who may raise a soft limit up to the
        hard one; root may lack the capability to change another user's."""
        hard = resource.getrlimit(resource.RLIMIT_NPROC)[1]
        value = "unlimited" if hard == resource.RLIM_INFINITY else str(hard)
        argv = self.ctx.as_user_argv([PRLIMIT, "--pid=%d" % self.pid, "--nproc=%s:" % value],
                                     uid=self.uid)
        r = subprocess.run(argv, capture_output=True, timeout=START_TIMEOUT)
        check(r.returncode == 0, "prlimit failed: %r" % r.stderr)

    def open_fds(self):
        return sorted(int(n) for n in os.listdir("/proc/%d/fd" % self.pid))

    def __exit__(self, exc_type, exc, tb):
        was_alive = self.alive()
        self.kill()
        err = self.proc.stderr.read()
        rest = self.proc.stdout.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        # Everything the helper wrote, for tests that look for secrets in it.
        self.output = self.stdout + rest + err
        if exc_type is None:
            check(was_alive, "helper ended during the test (status %r), stderr %r"
                  % (self.proc.returncode, err[-4000:]))
            check(err == b"", "helper wrote to stderr: %r" % err[-4000:])
            check(rest == b"", "helper wrote more than the banner to stdout: %r" % rest)
        return False


# AddressSanitizer's shadow memory is two readable reservations, of 256 MiB and of
# terabytes, that hold no program data; no mapping that does comes near this size.
SHADOW_MAPPING_BYTES = 1 << 28


def memory_copies(pid, needle, chunk=1 << 20):
    """How many times `needle` occurs in the memory of the running process `pid`:
    every readable mapping that /proc/PID/maps lists, read through /proc/PID/mem
    (root may read any process). Mappings the kernel will not read (such as
    [vvar]) and sanitizer shadow memory are skipped; reads overlap so that a copy
    across two chunks of one mapping is still counted."""
    count = 0
    overlap = len(needle) - 1
    with open("/proc/%d/maps" % pid, encoding="ascii", errors="replace") as maps, \
            open("/proc/%d/mem" % pid, "rb", buffering=0) as mem:
        for line in maps:
            fields = line.split()
            if not fields[1].startswith("r"):
                continue
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if end - start >= SHADOW_MAPPING_BYTES:
                continue
            tail = b""
            position = start
            while position < end:
                try:
                    mem.seek(position)
                    data = mem.read(min(chunk, end - position))
                except OSError:
                    break
                if not data:
                    break
                window = tail + data
                count += window.count(needle)
                # Shorter than the needle, so never counted twice.
                tail = window[-overlap:] if overlap else b""
                position += len(data)
    return count


# --------------------------------------------------------------------------
# the vendor's server, for the release check
#
# The helper is tested unchanged: it talks to its built-in vendor host on port
# 443 and trusts the system's CA bundle. Inside the private mount namespace
# (main(..., private_mounts=True)) the test binds over /etc/hosts a file that
# sends that host to 127.0.0.1, over the bundle libcurl reads one that also
# trusts the test CA, and over /etc/machine-id an identity of its own; the test
# HTTPS server listens on 127.0.0.1:443.

VENDOR_HOST = "updates.qv-talvern.example"
VENDOR_PATH = "/pluginadmin/api/v1/updates/check.php"
CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"  # `curl-config --ca` on Debian 12
MACHINE_ID = "/etc/machine-id"
DEVICE_DIGEST_LABEL = b"qv-talvern-device-digest/1"
CONTEXT_SERVICE = "com.qvtalvern.plugin.prod.installation.v1"
CONTEXT_ACCOUNT = "installation-context"


def device_digest(machine_id):
    """The digest the helper must derive from a machine identity."""
    return hmac.new(machine_id.encode(), DEVICE_DIGEST_LABEL, hashlib.sha256).hexdigest()


class VendorSystem:
    """The files the release check reads, replaced for this namespace only."""

    def __init__(self, ctx, system_roots=True):
        """system_roots: the bound bundle holds the system's CAs and the test CA
        (as on a real machine); otherwise the test CA alone."""
        check(os.environ.get(NETNS_MARK) == "1", "VendorSystem needs the private namespaces")
        self.ctx = ctx
        self.folder = tempfile.mkdtemp(prefix="qv-e2e-vendor-")
        self.server_program = os.path.join(os.path.dirname(ctx.helper), "qv-test-https-server")
        self.certs = os.path.join(self.folder, "certs")
        os.mkdir(self.certs)
        subprocess.run([self.server_program, "--make-certs", self.certs], check=True,
                       capture_output=True, timeout=START_TIMEOUT)
        self.ca_file = os.path.join(self.certs, "ca.pem")
        self.machine_id = os.urandom(16).hex()
        self.digest = device_digest(self.machine_id)

        system_bundle = b""
        if system_roots:
            with open(CA_BUNDLE, "rb") as f:
                system_bundle = f.read() + b"\n"
        with open(self.ca_file, "rb") as f:
            test_ca = f.read()
        self._bind("hosts", b"127.0.0.1 localhost\n127.0.0.1 %s\n" % VENDOR_HOST.encode(), "/etc/hosts")
        self._bind("ca-certificates.crt", system_bundle + test_ca, CA_BUNDLE)
        self._bind("machine-id", (self.machine_id + "\n").encode(), MACHINE_ID)
        self._servers = []

    def _bind(self, name, data, target):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)
        subprocess.run(["/usr/bin/mount", "--bind", path, target], check=True)
        with open(target, "rb") as f:
            check(f.read() == data, "%s was not replaced" % target)

    def set_machine_id(self, text):
        """Rewrites the bound identity file in place (the mount stays)."""
        with open(MACHINE_ID, "w") as f:
            f.write(text)

    def serve(self, *options):
        """Starts the test HTTPS server on 127.0.0.1:443 with qv-test-https-server's
        options; returns a VendorServer whose record lists what it received."""
        server = VendorServer(self, list(options))
        self._servers.append(server)
        return server

    def cleanup(self):
        for server in self._servers:
            server.stop()
        shutil.rmtree(self.folder, ignore_errors=True)


class VendorServer:
    def __init__(self, system, options):
        self.record = tempfile.mktemp(prefix="record-", dir=system.folder)
        open(self.record, "w").close()
        argv = [system.server_program, "--certs", system.certs, "--address", "127.0.0.1",
                "--port", "443", "--record", self.record] + options
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        ready, _, _ = select.select([self.proc.stdout], [], [], START_TIMEOUT)
        line = self.proc.stdout.readline() if ready else b""
        if line != b"listening on 127.0.0.1:443\n":
            self.stop()
            raise Failure("test server did not start: %r %r" % (line, self.proc.stderr.read()))

    def requests(self):
        with open(self.record) as f:
            return [json.loads(line) for line in f if line.strip()]

    def wait_for_requests(self, count, timeout=REPLY_TIMEOUT):
        end = time.monotonic() + timeout
        while True:
            got = self.requests()
            if len(got) >= count:
                return got
            if time.monotonic() >= end:
                raise Failure("the test server received %d requests, expected %d" % (len(got), count))
            time.sleep(0.01)

    def release(self):
        """Lets one answer held by --hold go on; returns once the server counted it."""
        self.proc.send_signal(signal.SIGUSR1)
        ready, _, _ = select.select([self.proc.stdout], [], [], REPLY_TIMEOUT)
        line = self.proc.stdout.readline() if ready else b""
        check(line == b"released\n", "the test server did not release its answer: %r" % line)

    def stop(self):
        stop_process(self.proc)
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream is not None and not stream.closed:
                stream.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


def header(request, name):
    """Values of a recorded request's header fields of that name, any letter case."""
    return [v for n, v in request["headers"] if n.lower() == name.lower()]


# --------------------------------------------------------------------------
# a raw WebSocket client that shows every byte


def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def new_request_id():
    return b64url(os.urandom(16))


def new_nonce():
    return b64url(os.urandom(32))


def accept_value(key):
    return base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()


def upgrade_request(key=RFC_KEY, extra=(), path="/"):
    lines = ["GET %s HTTP/1.1" % path, "Host: 127.0.0.1:%d" % PORT, "Upgrade: websocket",
             "Connection: Upgrade", "Sec-WebSocket-Key: %s" % key, "Sec-WebSocket-Version: 13"]
    lines += list(extra)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def upgrade_response(key):
    return ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: %s\r\n\r\n" % accept_value(key)).encode()


def client_frame(payload, opcode=1, fin=True, mask=True, length_form=None, key=None):
    """A client frame; length_form 7, 16 or 64 forces that length encoding."""
    if isinstance(payload, str):
        payload = payload.encode()
    n = len(payload)
    if length_form is None:
        length_form = 7 if n <= 125 else 16 if n <= 0xFFFF else 64
    head = bytes([(0x80 if fin else 0) | opcode])
    m = 0x80 if mask else 0
    if length_form == 7:
        head += bytes([m | n])
    elif length_form == 16:
        head += bytes([m | 126]) + struct.pack(">H", n)
    else:
        head += bytes([m | 127]) + struct.pack(">Q", n)
    if not mask:
        return head + payload
    key = key if key is not None else os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def hello_payload(**changes):
    payload = {"client_nonce": new_nonce(), "plugin_id": "com.example.talvern.panel",
               "plugin_version": "2.4.0", "host_app": "PS", "host_version": "25.11.0",
               "requested_capabilities": ["installer_download_v1"]}
    payload.update(changes)
    return payload


def hello_request(request_id=None, payload=None):
    return {"protocol_version": 2, "request_id": request_id or new_request_id(),
            "command": "HELLO", "payload": payload if payload is not None else hello_payload()}


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


class Closed(Exception):
    """The helper ended the connection; `data` holds the bytes read before."""

    def __init__(self, data, how):
        super().__init__("connection closed (%s) after %r" % (how, data))
        self.data = data
        self.how = how


class Client:
    def __init__(self, address="127.0.0.1", port=PORT, timeout=REPLY_TIMEOUT):
        self.address = (address, port)
        self.timeout = timeout
        self.sock = socket.create_connection(self.address, timeout=timeout)
        self.connected_at = time.monotonic()
        self.session_id = None
        self.sequence = 1
        self.hello_id = None

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def send(self, data):
        self.sock.sendall(data)

    def recv_exact(self, n, timeout=REPLY_TIMEOUT):
        data = b""
        end = time.monotonic() + timeout
        while len(data) < n:
            left = end - time.monotonic()
            if left <= 0:
                raise Failure("timed out after %r waiting for %d bytes" % (data, n))
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(n - len(data))
            except socket.timeout:
                continue
            except ConnectionResetError:
                raise Closed(data, "reset")
            if not chunk:
                raise Closed(data, "end of stream")
            data += chunk
        return data

    def recv_head(self, timeout=REPLY_TIMEOUT):
        """Reads a response head byte by byte, so no frame byte is taken with it."""
        data = b""
        while not data.endswith(b"\r\n\r\n"):
            data += self.recv_exact(1, timeout)
        return data

    def upgrade(self, key=RFC_KEY, extra=()):
        self.send(upgrade_request(key, extra))
        head = self.recv_head()
        check(head == upgrade_response(key), "upgrade response %r" % head)
        return head

    def try_upgrade(self, key=RFC_KEY, request=None):
        """Asks for an upgrade with `key` (or sends `request`, an upgrade request
        for `key`). True once upgraded; False, with the socket closed, when the
        helper closed the connection without a byte, as it closes a connection
        it did not admit."""
        request = request if request is not None else upgrade_request(key)
        try:
            self.send(request)
            head = self.recv_head()
        except (BrokenPipeError, ConnectionResetError):
            self.close()
            return False
        except Closed as closed:
            self.close()
            check(closed.data == b"", "refused connection got bytes %r" % closed.data)
            return False
        check(head == upgrade_response(key), "response %r to %r" % (head, request[:200]))
        return True

    def upgrade_when_admitted(self, key=RFC_KEY, request=None, seconds=REPLY_TIMEOUT):
        """The upgrade (see try_upgrade) of a connection made right after the
        helper closed others. A connection's thread closes its socket first and
        gives its admission slot back only afterwards, so a connection made the
        moment a close is seen may be refused. A refused attempt leaves no trace
        (it counts toward no limit), so the connection is made again until
        admitted, within `seconds`."""
        def admitted():
            if self.sock.fileno() < 0:
                self.sock = socket.create_connection(self.address, timeout=self.timeout)
                self.connected_at = time.monotonic()
            return self.try_upgrade(key, request)
        wait_until(admitted, "the helper to admit a connection", seconds)

    def recv_frame(self, timeout=REPLY_TIMEOUT):
        """One server frame, checked for the server's form; returns the text."""
        b0, b1 = self.recv_exact(2, timeout)
        check(b0 == 0x81, "server frame byte 0 is %#x, not 0x81" % b0)
        check(not b1 & 0x80, "server frame is masked")
        n = b1 & 0x7F
        if n == 126:
            (n,) = struct.unpack(">H", self.recv_exact(2, timeout))
            check(126 <= n <= 0xFFFF, "16-bit length %d is not the shortest form" % n)
        elif n == 127:
            (n,) = struct.unpack(">Q", self.recv_exact(8, timeout))
            check(n > 0xFFFF, "64-bit length %d is not the shortest form" % n)
        payload = self.recv_exact(n, timeout)
        try:
            return payload.decode("utf-8")
        except UnicodeDecodeError:
            raise Failure("server frame is not UTF-8: %r" % payload)

    def recv_json(self, timeout=REPLY_TIMEOUT):
        text = self.recv_frame(timeout)
        check_compact(text)
        try:
            value = json.loads(text)
        except ValueError:
            raise Failure("server frame is not JSON: %r" % text)
        check(isinstance(value, dict), "reply is not an object: %r" % text)
        return value

    def send_text(self, text, **frame_args):
        self.send(client_frame(text, **frame_args))

    def send_json(self, obj, **frame_args):
        self.send_text(compact(obj), **frame_args)

    def request(self, command, payload=None, request_id=None, **overrides):
        """An after-HELLO request with the next sequence; overrides replace or
        (given as None) drop members. Returns the request object sent."""
        req = {"protocol_version": 2, "request_id": request_id or new_request_id(),
               "session_id": self.session_id, "sequence": self.sequence,
               "command": command, "payload": {} if payload is None else payload}
        for k, v in overrides.items():
            if v is None:
                req.pop(k, None)
            else:
                req[k] = v
        self.send_json(req)
        return req

    def hello(self, payload=None, request_id=None):
        """HELLO that must succeed; keeps the session for later requests."""
        req = hello_request(request_id, payload)
        self.hello_sent_at = time.monotonic()
        self.send_json(req)
        return self.expect_hello_reply(req)

    def expect_hello_reply(self, req):
        """Reads and checks the reply to a HELLO sent as `req`; keeps its session."""
        reply = self.recv_json()
        check_hello_reply(reply, req)
        self.session_id = reply["result"]["session_id"]
        self.hello_id = req["request_id"]
        self.sequence = 1
        return reply

    def probe(self):
        """Shows the connection stays open: an unknown command is refused and the
        connection is kept (the sequence advances)."""
        req = self.request("QV_E2E_PROBE")
        expect_error(self.recv_json(), req["request_id"], "COMMAND_NOT_ALLOWED")
        self.sequence += 1

    def end(self):
        """Ends the connection with a close frame and waits for the helper's close,
        so that the connections of one test never pile up against the limit of
        connections at once."""
        self.send(client_frame(b"", opcode=8))
        self.expect_closed_silently()
        self.close()

    def expect_closed_silently(self, timeout=REPLY_TIMEOUT, allow_reset=True):
        """The helper closes the connection without sending another byte.
        Returns the monotonic time at which the close was seen."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise Failure("connection still open after %.1f s" % timeout)
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except ConnectionResetError:
                check(allow_reset, "connection reset instead of closed")
                return time.monotonic()
            check(data == b"", "expected a silent close, got %r" % data)
            return time.monotonic()


def attempt_upgrade(make=None, key=RFC_KEY, request=None):
    """A connection made with make() (a Client by default) and upgraded (see
    Client.try_upgrade), or None when the helper did not admit it."""
    c = (make or Client)()
    if c.try_upgrade(key, request):
        return c
    return None


def admitted_within(seconds=REPLY_TIMEOUT, make=None, key=RFC_KEY, request=None):
    """A connection made with make() (a Client by default) and upgraded once
    admitted (see Client.upgrade_when_admitted)."""
    c = (make or Client)()
    c.upgrade_when_admitted(key, request, seconds)
    return c


def connect_refused(address, port=PORT, family=socket.AF_INET):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(REPLY_TIMEOUT)
    try:
        s.connect((address, port))
    except ConnectionRefusedError:
        return True
    finally:
        s.close()
    return False


# --------------------------------------------------------------------------
# replies


ERRORS = {
    "COMMAND_NOT_ALLOWED": ("protocol", False, "helper.commandNotAllowed"),
    "PAYLOAD_TOO_LARGE": ("protocol", False, "helper.payloadTooLarge"),
    "PROTOCOL_UNSUPPORTED": ("protocol", False, "helper.protocolUnsupported"),
    "REQUEST_ID_DUPLICATE": ("protocol", False, "helper.requestIdDuplicate"),
    "REQUEST_INVALID": ("protocol", False, "helper.requestInvalid"),
    "SEQUENCE_INVALID": ("protocol", False, "helper.sequenceInvalid"),
    "SESSION_INVALID": ("protocol", False, "helper.sessionInvalid"),
    "HELLO_REQUIRED": ("protocol", True, "helper.helloRequired"),
    "RATE_LIMITED": ("protocol", True, "helper.rateLimited"),
    "INTERNAL_HELPER_ERROR": ("helper", True, "helper.internalError"),
    "SECURE_STORE_MISSING": ("store", False, "store.missing"),
    # The local-auth and pairing codes share the namespace word documented in
    # docs/auth-notes.md, which a panel uses to look its messages up.
    "LOCAL_AUTH_REQUIRED": ("helper", True, "localauth.errors.localAuthRequired"),
    "LOCAL_AUTH_FAILED": ("helper", True, "localauth.errors.localAuthFailed"),
    "LOCAL_AUTH_RATE_LIMITED": ("helper", True, "localauth.errors.localAuthRateLimited"),
    "LOCAL_PAIRING_EXPIRED": ("helper", False, "localauth.errors.localPairingExpired"),
    "LOCAL_PAIRING_REQUIRED": ("helper", False, "localauth.errors.localPairingRequired"),
    "LOCAL_PAIRING_CODE_INVALID": ("helper", True, "localauth.errors.localPairingCodeInvalid"),
    "LOCAL_PAIRING_PENDING": ("helper", True, "localauth.errors.localPairingPending"),
    "LOCAL_PAIRING_RATE_LIMITED": ("helper", True, "localauth.errors.localPairingRateLimited"),
    "LOCAL_PAIRING_CANCELLED": ("helper", False, "localauth.errors.localPairingCancelled"),
    "LOCAL_PAIRING_FAILED": ("helper", False, "localauth.errors.localPairingFailed"),
    "LOCAL_AUTH_STORAGE_INVALID": ("store", False, "localauth.errors.localAuthStorageInvalid"),
    "LOCAL_AUTH_STORAGE_UNAVAILABLE": ("store", True,
                                       "localauth.errors.localAuthStorageUnavailable"),
    # The release check's codes.
    "CONFIGURATION_OFFLINE": ("helper", False, "configurationV1.operationFailed"),
    "CONFIGURATION_UNAVAILABLE": ("helper", False, "configurationV1.operationFailed"),
    "CONTEXT_CHANGED": ("helper", False, "configurationV1.operationFailed"),
    "INVALID_SERVER_RESPONSE": ("helper", False, "broker.invalidServerResponse"),
    "SECURE_STORE_MISSING": ("store", False, "store.missing"),
    "SECURE_STORE_CORRUPT": ("store", False, "store.corrupt"),
    "SECURE_STORE_UNAVAILABLE": ("store", True, "store.unavailable"),
    "DEVICE_ID_UNAVAILABLE": ("device", True, "helper.deviceIdUnavailable"),
}

ID22 = re.compile(r"[A-Za-z0-9_-]{22}")
ID43 = re.compile(r"[A-Za-z0-9_-]{43}")


def check_compact(text):
    """Replies are compact JSON: no white space outside strings."""
    in_string = escaped = False
    for i, c in enumerate(text):
        if in_string:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
        elif c in " \t\r\n":
            raise Failure("reply is not compact JSON (white space at %d): %r" % (i, text))


def strictly_equal(a, b):
    """Equality that also tells 1 from True and 2 from 2.0."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(strictly_equal(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(strictly_equal(x, y) for x, y in zip(a, b))
    return a == b


def expect_error(reply, request_id, code):
    category, retryable, key = ERRORS[code]
    check(set(reply) == {"protocol_version", "request_id", "ok", "error"},
          "error reply keys %r in %r" % (sorted(reply), reply))
    error = dict(reply["error"]) if isinstance(reply["error"], dict) else reply["error"]
    if isinstance(key, re.Pattern) and isinstance(error, dict):
        mk = error.get("message_key")
        check(isinstance(mk, str) and key.fullmatch(mk),
              "message_key %r for %s in %r" % (mk, code, reply))
        error["message_key"] = "*"
        key = "*"
    want = {"protocol_version": 2, "request_id": request_id, "ok": False,
            "error": {"code": code, "category": category, "retryable": retryable,
                      "message_key": key}}
    got = dict(reply, error=error)
    check(strictly_equal(got, want), "expected %s for request_id %r, got %r"
          % (code, request_id, reply))


def check_hello_reply(reply, request):
    check(set(reply) == {"protocol_version", "request_id", "ok", "result"},
          "HELLO reply keys %r in %r" % (sorted(reply), reply))
    check(strictly_equal(reply["protocol_version"], 2), "protocol_version in %r" % reply)
    check(strictly_equal(reply["ok"], True), "ok in %r" % reply)
    check(reply["request_id"] == request["request_id"], "request_id in %r" % reply)
    result = reply["result"]
    check(isinstance(result, dict) and set(result) == {
        "client_nonce", "helper_nonce", "session_id", "helper_version", "platform",
        "capabilities"}, "HELLO result keys in %r" % reply)
    payload = request["payload"]
    check(result["client_nonce"] == payload["client_nonce"], "client_nonce not echoed: %r" % reply)
    for k in ("helper_nonce", "session_id"):
        check(isinstance(result[k], str) and ID43.fullmatch(result[k]),
              "%s is not 43 base64url characters: %r" % (k, reply))
        check(base64.urlsafe_b64decode(result[k] + "=") and
              b64url(base64.urlsafe_b64decode(result[k] + "=")) == result[k],
              "%s is not canonical base64url of 32 bytes: %r" % (k, reply))
    check(result["helper_nonce"] != result["session_id"], "nonce equals session id: %r" % reply)
    check(strictly_equal(result["helper_version"], HELPER_VERSION), "helper_version in %r" % reply)
    check(strictly_equal(result["platform"], "macos"), "platform in %r" % reply)
    want_caps = ["installer_download_v1"] if "installer_download_v1" in payload[
        "requested_capabilities"] else []
    check(strictly_equal(result["capabilities"], want_caps), "capabilities in %r" % reply)


# --------------------------------------------------------------------------
# running


def main(tests, private_mounts=False):
    """Runs the named tests (all in `tests` when none is named).

    argv: helper path, then optional test names."""
    enter_private_network(private_mounts)
    if len(sys.argv) < 2:
        print("usage: %s HELPER [TEST...]" % sys.argv[0])
        sys.exit(2)
    ctx = Context(sys.argv[1])
    names = sys.argv[2:] or list(tests)
    unknown = [n for n in names if n not in tests]
    if unknown:
        print("unknown tests: %s (have %s)" % (unknown, list(tests)))
        sys.exit(2)
    failed = []
    try:
        for name in names:
            started = time.monotonic()
            try:
                tests[name](ctx)
            except Exception:
                failed.append(name)
                print("FAIL %s (%.1f s)" % (name, time.monotonic() - started))
                traceback.print_exc(file=sys.stdout)
            else:
                print("ok   %s (%.1f s)" % (name, time.monotonic() - started))
            sys.stdout.flush()
    finally:
        ctx.cleanup()
    if failed:
        print("%d of %d failed: %s" % (len(failed), len(names), " ".join(failed)))
        sys.exit(1)


def cases(table):
    """Turns {name: function} into tests that each run against a fresh helper."""
    out = {}
    for name, fn in table.items():
        def run(ctx, fn=fn):
            with ctx.start() as helper:
                fn(helper)
        out[name] = run
    return out
