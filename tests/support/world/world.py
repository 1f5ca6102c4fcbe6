"""A simulated macOS system for process-level tests, made of Linux namespaces.

A test script calls `main(tests)`. The script re-executes itself under
`unshare` in new mount, pid and network namespaces, where it is the world's
PID 1: when it ends, the kernel ends every process of the world, and the
world's mounts go with its mount namespace. Nothing on the host changes.

Inside, the world's root is a tmpfs holding overlays of the host's /usr and
/etc (their upper layers on a tmpfs outside the world's view), the usual
links into /usr, a fresh /proc, the host's /dev with a console file bound
over /dev/console, and the macOS folders (/private/tmp, /private/var,
/Applications, /Library, /Users). The project's source and build folders
are bound read-only at their own paths so that tests can reach the built
programs. Two users are written into the world's /etc; logging one in makes
the console theirs and opens their gui domain in the launchd stand-in.

Only the standard library is used.
"""

import ctypes
import ctypes.util
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import traceback
import weakref

# The process-level tests' own harness, for the one way processes are ended.
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e"))
from harness import stop_process  # noqa: E402

SKIP = 77
MARK = "QV_WORLD_PID1"
UNSHARE = "/usr/bin/unshare"

# The two users of the world: name, uid, gid (a group of the same name).
USERS = (("avery", 61001), ("blake", 61002))

XVFB = "/usr/bin/Xvfb"
DBUS_DAEMON = "/usr/bin/dbus-daemon"
START_LIMIT = 20.0  # a bound for a desktop program to announce itself

SWITCHES_DIR = "/private/var/db/qv-world"
SWITCHES = SWITCHES_DIR + "/switches.json"
INSTALLER_PAUSED = SWITCHES_DIR + "/installer-paused"

INSTALLD_PATH = "/usr/libexec/qv-installd"
INSTALLER_FRONT = "/usr/libexec/qv-installer-front"
PACKAGE_DESKTOP_ENTRY = "qv-package-installer.desktop"

LAUNCHD_SOCKET = "/private/var/run/qv-launchd.socket"
LAUNCHD_PATH = "/usr/libexec/qv-launchd"
LAUNCHCTL_PATH = "/bin/launchctl"

MS_RDONLY = 0x1
MS_NOSUID = 0x2
MS_NODEV = 0x4
MS_REMOUNT = 0x20
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
MNT_DETACH = 2
SYS_PIVOT_ROOT = 155  # x86-64

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong,
                        ctypes.c_char_p]
_libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]


class Failure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(what, fn, limit=20.0):
    """fn's first true value, polled until `limit` seconds have passed: a bound
    for waits, never an expectation."""
    end = time.monotonic() + limit
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure("gave up waiting for " + what)
        time.sleep(0.05)


def plist(entries):
    """An XML property list of a dictionary of str, bool, int, list and dict."""
    def value(v):
        if isinstance(v, bool):
            return "<true/>" if v else "<false/>"
        if isinstance(v, int):
            return "<integer>%d</integer>" % v
        if isinstance(v, str):
            return "<string>%s</string>" % v.replace("&", "&amp;").replace("<", "&lt;")
        if isinstance(v, list):
            return "<array>%s</array>" % "".join(value(x) for x in v)
        return "<dict>%s</dict>" % "".join("<key>%s</key>%s" % (k, value(x)) for k, x in v.items())
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">%s</plist>\n'
            % value(entries)).encode()


def _b(s):
    return None if s is None else os.fsencode(s)


def mount(source, target, fstype=None, flags=0, data=None):
    if _libc.mount(_b(source), _b(target), _b(fstype), flags, _b(data)) != 0:
        e = ctypes.get_errno()
        raise OSError(e, "mount %s on %s: %s" % (source, target, os.strerror(e)))


def umount(target, flags=0):
    if _libc.umount2(_b(target), flags) != 0:
        e = ctypes.get_errno()
        raise OSError(e, "umount %s: %s" % (target, os.strerror(e)))


def pivot_root(new_root, put_old):
    if _libc.syscall(SYS_PIVOT_ROOT, _b(new_root), _b(put_old)) != 0:
        e = ctypes.get_errno()
        raise OSError(e, "pivot_root: %s" % os.strerror(e))


def _mkdir(path, mode=0o755, uid=0, gid=0):
    os.mkdir(path)
    os.chown(path, uid, gid)
    os.chmod(path, mode)  # not subject to the umask


def project_root():
    return os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))))


# --------------------------------------------------------------------------
# building the world (runs as PID 1 of the new namespaces)


def _staging_dir():
    # The staging tmpfs hides this folder in the world's mount namespace only.
    for candidate in ("/mnt", "/media", "/srv"):
        if os.path.isdir(candidate) and not project_root().startswith(candidate + "/"):
            return candidate
    raise Failure("no folder to stage the world in")


def build(binds):
    """Makes the world's root and pivots into it. `binds` are host folders
    made visible read-only at their own paths."""
    mount(None, "/", None, MS_REC | MS_PRIVATE)
    stage = _staging_dir()
    mount("qv-world-stage", stage, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700")
    root = os.path.join(stage, "root")
    os.mkdir(root)
    mount("qv-world", root, "tmpfs", 0, "mode=0755")

    for name in ("usr", "etc"):
        for layer in ("upper", "work"):
            os.makedirs(os.path.join(stage, layer, name))
        _mkdir(os.path.join(root, name))
        mount("overlay", os.path.join(root, name), "overlay", 0,
              "lowerdir=/%s,upperdir=%s,workdir=%s" % (
                  name, os.path.join(stage, "upper", name), os.path.join(stage, "work", name)))
    for name in ("bin", "lib", "lib32", "lib64", "sbin"):
        if os.path.isdir(os.path.join(root, "usr", name)):
            os.symlink("usr/" + name, os.path.join(root, name))

    _mkdir(os.path.join(root, "proc"), 0o555)
    mount("proc", os.path.join(root, "proc"), "proc", MS_NOSUID | MS_NODEV)

    dev = os.path.join(root, "dev")
    _mkdir(dev)
    mount("/dev", dev, None, MS_BIND | MS_REC)
    # The host's shared memory stays the host's.
    mount("qv-world-shm", os.path.join(dev, "shm"), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")
    # The console is a file of the world's own, so that logging in may change
    # its owner without touching the host's device node.
    console = os.path.join(stage, "console")
    with open(console, "w"):
        pass
    os.chmod(console, 0o600)
    mount(console, os.path.join(dev, "console"), None, MS_BIND)

    _mkdir(os.path.join(root, "private"))
    _mkdir(os.path.join(root, "private", "tmp"), 0o1777)
    os.symlink("private/tmp", os.path.join(root, "tmp"))
    var = os.path.join(root, "private", "var")
    _mkdir(var)
    for name in ("run", "db", "log", "root"):
        _mkdir(os.path.join(var, name))
    _mkdir(os.path.join(var, "db", "receipts"))
    _mkdir(os.path.join(var, "tmp"), 0o1777)
    os.symlink("private/var", os.path.join(root, "var"))
    for name in ("Applications", "Library", "Users"):
        _mkdir(os.path.join(root, name))
    for name in ("LaunchAgents", "LaunchDaemons", "Application Support"):
        _mkdir(os.path.join(root, "Library", name))

    for host_path in binds:
        inside = os.path.join(root, host_path.lstrip("/"))
        os.makedirs(inside, exist_ok=True)
        mount(host_path, inside, None, MS_BIND | MS_REC)
        mount(None, inside, None, MS_BIND | MS_REMOUNT | MS_RDONLY)

    old = os.path.join(root, ".old-root")
    os.mkdir(old)
    pivot_root(root, old)
    os.chdir("/")
    umount("/.old-root", MNT_DETACH)
    os.rmdir("/.old-root")

    _write_users()
    # Debian's lsof, where the platform keeps it.
    if not os.path.exists("/usr/sbin/lsof") and os.path.exists("/usr/bin/lsof"):
        os.symlink("/usr/bin/lsof", "/usr/sbin/lsof")
    subprocess.run(["/usr/sbin/ip", "link", "set", "lo", "up"], check=True)


def _write_users():
    with open("/etc/passwd", "a") as passwd, open("/etc/group", "a") as group:
        for name, uid in USERS:
            passwd.write("%s:x:%d:%d:%s:/Users/%s:/bin/bash\n" % (name, uid, uid, name.title(), name))
            group.write("%s:x:%d:\n" % (name, uid))
    for name, uid in USERS:
        _mkdir("/Users/" + name, 0o750, uid, uid)
        for sub in ("Library", "Library/LaunchAgents"):
            _mkdir("/Users/%s/%s" % (name, sub), 0o700, uid, uid)


# --------------------------------------------------------------------------
# PID 1's reaping: processes orphaned inside the world (a script's background
# child, a double fork) become PID 1's children, as on any system, and PID 1
# reaps them. The harness's own children are left to their Popen objects.

_reap_lock = threading.Lock()
_ours = weakref.WeakSet()


class _TrackedPopen(subprocess.Popen):
    def __init__(self, *args, **kwargs):
        # Held across the fork, so that the reaper never sees our own child
        # before it is known as ours.
        with _reap_lock:
            super().__init__(*args, **kwargs)
            _ours.add(self)


def _zombie_children():
    me = str(os.getpid())
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields[0] == "Z" and fields[1] == me:
            yield int(pid)


def reap_orphans():
    """Reaps every ended child of PID 1 that no Popen of the harness owns."""
    with _reap_lock:
        ours = {p.pid for p in _ours if p.returncode is None}
        for pid in _zombie_children():
            if pid not in ours:
                try:
                    os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    pass


def start_reaper():
    """PID 1 reaps on every SIGCHLD, in a thread of its own that the signal's
    wake-up descriptor drives."""
    subprocess.Popen = _TrackedPopen
    read_end, write_end = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
    os.set_blocking(read_end, True)
    signal.signal(signal.SIGCHLD, lambda signum, frame: None)
    signal.set_wakeup_fd(write_end, warn_on_full_buffer=False)

    def loop():
        while True:
            os.read(read_end, 512)
            reap_orphans()
    threading.Thread(target=loop, name="reaper", daemon=True).start()


# --------------------------------------------------------------------------
# the launchd stand-in


def _send_all(sock, data):
    sock.sendall(data)


def _recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise Failure("launchd closed the connection")
        data += chunk
    return data


def launchd_request(argv, timeout=20.0):
    """Speaks the daemon's protocol directly (for the login window's messages):
    returns (status, stdout bytes, stderr bytes)."""
    payload = b"".join(os.fsencode(a) + b"\0" for a in argv)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(LAUNCHD_SOCKET)
        _send_all(s, struct.pack(">I", len(payload)) + payload)
        status, = struct.unpack(">i", _recv_exact(s, 4))
        out_len, = struct.unpack(">I", _recv_exact(s, 4))
        out = _recv_exact(s, out_len)
        err_len, = struct.unpack(">I", _recv_exact(s, 4))
        err = _recv_exact(s, err_len)
    return status, out, err


class User:
    def __init__(self, name, uid):
        self.name = name
        self.uid = uid
        self.gid = uid
        self.home = "/Users/" + name

    def argv(self, argv):
        """argv run as this user (real and effective ids, own group only)."""
        return ["/usr/bin/setpriv", "--reuid=%d" % self.uid, "--regid=%d" % self.gid,
                "--init-groups", "--"] + list(argv)

    def env(self):
        return {"HOME": self.home, "USER": self.name, "LOGNAME": self.name,
                "SHELL": "/bin/bash", "PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "LANG": "C.UTF-8"}


def _announced_line(argv, env, what):
    """Starts argv, which writes one line to the descriptor that replaces the
    text FD in its arguments, and returns (process, that line)."""
    read_end, write_end = os.pipe()
    argv = [a.replace("FD", str(write_end)) for a in argv]
    proc = subprocess.Popen(argv, pass_fds=(write_end,), env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd="/")
    os.close(write_end)
    line = b""
    end = time.monotonic() + START_LIMIT
    try:
        while not line.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], max(0.0, end - time.monotonic()))
            chunk = os.read(read_end, 256) if ready else b""
            if not chunk:
                proc.kill()
                proc.wait()
                raise Failure("%s did not start" % what)
            line += chunk
    finally:
        os.close(read_end)
    return proc, line.decode().strip()


class Desktop:
    """The console user's X display and session bus, run as that user."""

    def __init__(self, user):
        self.procs = []
        runtime = "/private/tmp/run-%d" % user.uid
        _mkdir(runtime, 0o700, user.uid, user.gid)
        env = dict(user.env(), XDG_RUNTIME_DIR=runtime)
        try:
            xvfb, number = _announced_line(
                user.argv([XVFB, "-displayfd", "FD", "-nolisten", "tcp", "-screen", "0", "1024x768x24"]),
                env, "Xvfb")
            self.procs.append(xvfb)
            env["DISPLAY"] = ":" + number
            bus, address = _announced_line(
                user.argv([DBUS_DAEMON, "--session", "--nofork", "--print-address=FD"]), env, "the session bus")
            self.procs.append(bus)
        except Exception:
            self.stop()
            raise
        self.env = {"DISPLAY": env["DISPLAY"], "DBUS_SESSION_BUS_ADDRESS": address,
                    "XDG_RUNTIME_DIR": runtime}

    def stop(self):
        for proc in reversed(self.procs):
            stop_process(proc, START_LIMIT)
        self.procs = []


# The plug-in host's installer agent at its fixed place.
UPIA = ("/Library/Application Support/Adobe/Adobe Desktop Common/RemoteComponents/UPI/"
        "UnifiedPluginInstallerAgent/UnifiedPluginInstallerAgent.app")
PHOTOSHOP_ID = "com.adobe.Photoshop"
UDT_ID = "com.adobe.uxp.devtools.app"


def _arm64_program():
    """A bare 64-bit little-endian ELF header for AArch64: a program of arm64 only."""
    header = bytearray(64)
    header[0:4] = b"\x7fELF"
    header[4], header[5], header[6] = 2, 1, 1
    header[16], header[18] = 2, 183
    return bytes(header)


ARM64_PROGRAM = _arm64_program()


def make_bundle(path, identifier, version, program="/usr/bin/sleep", name="Program", owner=0):
    """An application bundle (Photoshop's, UXP Developer Tool's, anyone's) whose
    executable Contents/MacOS/<name> is a copy of `program` (x86-64 for the
    default), or holds `program` when it is bytes; everything owned by `owner`.
    A runnable copy: the default program, started with an argument of seconds."""
    import plistlib
    os.makedirs(path + "/Contents/MacOS")
    info = {"CFBundleIdentifier": identifier, "CFBundleShortVersionString": version,
            "CFBundleExecutable": name}
    with open(path + "/Contents/Info.plist", "wb") as f:
        plistlib.dump(info, f)
    target = path + "/Contents/MacOS/" + name
    if isinstance(program, bytes):
        with open(target, "wb") as f:
            f.write(program)
    else:
        shutil.copyfile(program, target)
    os.chmod(target, 0o755)
    for folder, dirs, files in os.walk(path):
        for entry in [folder] + [os.path.join(folder, n) for n in dirs + files]:
            os.lchown(entry, owner, owner)
    return path


class World:
    """The running world, as the test functions see it."""

    def __init__(self, build_dir):
        self.build_dir = build_dir
        self.users = [User(n, u) for n, u in USERS]
        self.console_user = None
        self.launchd = None
        self.desktop = None
        self.installd = None

    def user(self, uid):
        return next(u for u in self.users if u.uid == uid)

    def install(self, source, target, mode=0o755):
        """Copies a built program into the world (onto the overlays)."""
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(source, target)
        os.chown(target, 0, 0)
        os.chmod(target, mode)

    def install_package_tools(self, pki=False):
        """The stand-in pkgutil, spctl and installer (when built) at /usr/sbin,
        where they find the world's receipts in /private/var/db/receipts; with
        `pki`, a copy of the build's test PKI (made once per build folder) in
        /private/var/root/pki and its trust files in /etc/qv-platform."""
        sbin = os.path.join(self.build_dir, "sysroot", "usr", "sbin")
        for tool in ("pkgutil", "spctl", "installer"):
            if tool != "installer" or os.path.exists(os.path.join(sbin, tool)):
                self.install(os.path.join(sbin, tool), "/usr/sbin/" + tool)
        if pki:
            shutil.copytree(os.path.join(self.build_dir, "codesign", "pki"), "/private/var/root/pki",
                            dirs_exist_ok=True)
            os.chmod("/private/var/root/pki", 0o700)
            trust = os.path.join(self.build_dir, "codesign", "sysroot", "etc", "qv-platform")
            os.makedirs("/etc/qv-platform", exist_ok=True)
            for name in os.listdir(trust):
                shutil.copyfile(os.path.join(trust, name), "/etc/qv-platform/" + name)
                os.chmod("/etc/qv-platform/" + name, 0o644)

    def start_install_service(self):
        """The root install service and its front end, which the desktop's
        GIO opens packages (application/x-xar) with. Needs the package tools."""
        self.install(os.path.join(self.build_dir, "bin", "qv-installd"), INSTALLD_PATH)
        self.install(os.path.join(self.build_dir, "bin", "qv-installer-front"), INSTALLER_FRONT)
        with open("/usr/share/applications/" + PACKAGE_DESKTOP_ENTRY, "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Installer\nExec=%s %%f\n"
                    "MimeType=application/x-xar;\nNoDisplay=true\nTerminal=false\n" % INSTALLER_FRONT)
        os.makedirs("/etc/xdg", exist_ok=True)
        with open("/etc/xdg/mimeapps.list", "w") as f:
            f.write("[Default Applications]\napplication/x-xar=%s\n" % PACKAGE_DESKTOP_ENTRY)
        env = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin"}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        self.installd = subprocess.Popen([INSTALLD_PATH], env=env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, cwd="/")
        ready, _, _ = select.select([self.installd.stdout], [], [], START_LIMIT)
        check(ready and self.installd.stdout.readline() == b"ready\n", "the install service did not start")

    def set_switches(self, switches):
        """Writes the world's test switches (a dict of tool name to its
        switches), root-owned as the tools require; None removes them."""
        if not os.path.isdir(SWITCHES_DIR):
            _mkdir(SWITCHES_DIR)
        if switches is None:
            if os.path.exists(SWITCHES):
                os.unlink(SWITCHES)
            return
        import json
        with open(SWITCHES + ".tmp", "w") as f:
            json.dump(switches, f)
        os.chown(SWITCHES + ".tmp", 0, 0)
        os.chmod(SWITCHES + ".tmp", 0o644)
        os.rename(SWITCHES + ".tmp", SWITCHES)

    def install_launch_services(self):
        """The application registry's tool at /usr/libexec/lsregister; the registry
        itself (/private/var/db/launchservices/registry) is made by its first use."""
        self.install(os.path.join(self.build_dir, "bin", "lsregister"), "/usr/libexec/lsregister")

    def install_code_anchor(self):
        """The build's code-signing anchor at the platform's fixed path, so that the
        engine trusts code signed by the build's PKI (the agent fixture)."""
        os.makedirs("/etc/qv-platform", exist_ok=True)
        shutil.copyfile(os.path.join(self.build_dir, "codesign", "sysroot", "etc", "qv-platform",
                                     "code-anchor.pem"), "/etc/qv-platform/code-anchor.pem")

    def install_upia(self, target=UPIA, signer=None):
        """A copy of the installer agent fixture bundle at `target` (root-owned),
        signed for the host maker's team, or re-signed with the build PKI's leaf
        `signer` (such as "other-code")."""
        os.makedirs(os.path.dirname(target), mode=0o755, exist_ok=True)
        shutil.copytree(os.path.join(self.build_dir, "fixtures", "UnifiedPluginInstallerAgent.app"), target,
                        symlinks=True)
        if signer:
            r = subprocess.run([os.path.join(self.build_dir, "bin", "qv-codesign"), "sign", "--identifier",
                                "Adobe.UnifiedPluginInstallerAgent", "--pki",
                                os.path.join(self.build_dir, "codesign", "pki"), "--signer", signer, target],
                               capture_output=True, timeout=60)
            check(r.returncode == 0, "re-sign: %r" % r)
        return target

    def start_launchd(self):
        self.install(os.path.join(self.build_dir, "bin", "qv-launchd"), LAUNCHD_PATH)
        self.install(os.path.join(self.build_dir, "bin", "launchctl"), LAUNCHCTL_PATH)
        # The daemon gets its listening socket ready-made, so the world is
        # usable the moment the daemon is started and nothing waits for it.
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(LAUNCHD_SOCKET)
        os.chmod(LAUNCHD_SOCKET, 0o666)
        listener.listen(16)
        env = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "LANG": "C.UTF-8"}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        fd = listener.fileno()
        self.launchd = subprocess.Popen([LAUNCHD_PATH, "--listen-fd", str(fd)], pass_fds=(fd,),
                                        env=env, stdin=subprocess.DEVNULL, cwd="/")
        listener.close()

    def login(self, uid, session_env=None, display=False):
        """Makes `uid` the console user and opens their gui domain; with
        `display`, the session has an X display and a session bus of the
        user's, whose addresses its jobs get in their environment."""
        user = self.user(uid)
        check(self.console_user is None, "someone is already logged in")
        env = dict(session_env or {})
        if display:
            self.desktop = Desktop(user)
            env.update(self.desktop.env)
        os.chown("/dev/console", user.uid, user.gid)
        status, out, err = launchd_request(["session-open", str(uid)] +
                                           ["%s=%s" % kv for kv in sorted(env.items())])
        check(status == 0, "session-open: %d %r %r" % (status, out, err))
        self.console_user = user
        return user

    def logout(self):
        user = self.console_user
        check(user is not None, "nobody is logged in")
        status, out, err = launchd_request(["session-close", str(user.uid)])
        check(status == 0, "session-close: %d %r %r" % (status, out, err))
        os.chown("/dev/console", 0, 0)
        self.console_user = None
        if self.desktop is not None:
            self.desktop.stop()
            self.desktop = None

    def launchctl(self, *args, user=None, timeout=20.0):
        """Runs /bin/launchctl (as root, or as `user`); returns the completed process."""
        argv = [LAUNCHCTL_PATH] + list(args)
        env = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "LANG": "C.UTF-8"}
        if user is not None:
            argv = user.argv(argv)
            env = user.env()
        return subprocess.run(argv, env=env, capture_output=True, timeout=timeout,
                              stdin=subprocess.DEVNULL, cwd="/")

    def stop(self):
        """Ends the desktop and the daemon; returns the daemon's exit status
        (None when it was never started), which is 0 unless it crashed or a
        sanitizer found a fault in it."""
        if self.desktop is not None:
            self.desktop.stop()
        if self.installd is not None:
            stop_process(self.installd, 20)
        if self.launchd is None:
            return None
        stop_process(self.launchd, 20)  # killed (-9) when it does not end on SIGTERM
        return self.launchd.returncode


# --------------------------------------------------------------------------
# running


def enter(argv):
    """Re-runs the script as PID 1 of new namespaces; returns inside them."""
    if os.environ.get(MARK) == "1":
        check(os.getpid() == 1, "the world's harness must be PID 1")
        return
    if os.geteuid() != 0:
        print("skipped: the simulated system needs root (namespaces, mounts)")
        sys.exit(SKIP)
    env = dict(os.environ)
    env[MARK] = "1"
    # --kill-child: if unshare itself is killed (a test's time limit), the
    # world's PID 1 goes with it, and so does the whole world.
    os.execve(UNSHARE, [UNSHARE, "--mount", "--pid", "--net", "--fork", "--kill-child",
                        "--propagation", "private", "--", sys.executable, "-B", "-s", "-E",
                        os.path.abspath(sys.argv[0])] + argv, env)


def main(tests, launchd=True):
    """Runs the named tests (all when none is named) in one world.
    argv: the build folder, then optional test names."""
    if len(sys.argv) < 2:
        print("usage: %s BUILD_DIR [TEST...]" % sys.argv[0])
        sys.exit(2)
    enter(sys.argv[1:])
    started = time.monotonic()
    build_dir = os.path.abspath(sys.argv[1])
    build([project_root(), build_dir] if not build_dir.startswith(project_root() + "/")
          else [project_root()])
    world = World(build_dir)
    names = sys.argv[2:] or list(tests)
    unknown = [n for n in names if n not in tests]
    if unknown:
        print("unknown tests: %s (have %s)" % (unknown, list(tests)))
        sys.exit(2)
    start_reaper()
    failed = []
    try:
        if launchd:
            world.start_launchd()
        print("world ready in %.3f s" % (time.monotonic() - started))
        sys.stdout.flush()
        for name in names:
            t0 = time.monotonic()
            try:
                tests[name](world)
            except Exception:
                failed.append(name)
                print("FAIL %s (%.1f s)" % (name, time.monotonic() - t0))
                traceback.print_exc(file=sys.stdout)
            else:
                print("ok   %s (%.1f s)" % (name, time.monotonic() - t0))
            sys.stdout.flush()
    finally:
        status = world.stop()
    if status not in (None, 0):
        print("FAIL the launchd stand-in ended with status %r" % status)
        failed.append("launchd")
    if failed:
        print("%d of %d failed: %s" % (len(failed), len(names), " ".join(failed)))
        sys.exit(1)
