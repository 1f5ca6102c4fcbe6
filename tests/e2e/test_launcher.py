"""The launcher as a person uses it: started as an unprivileged user under
Xvfb with a session bus and the accessibility bus, its open panel read and
used through the accessibility bus (launcher_agent.py), and the desktop's
default application for packages replaced by a recorder (a .desktop
application whose script writes the path it was given to a file), made the
default for application/x-xar through the user's mimeapps.list.

Argument: the built launcher (build/bin/qv-talvern-launcher), then optional
test names. With QV_E2E_SCREENSHOT=FILE.png in the environment,
`open_package` also saves the panel to that file."""

import os
import shutil
import subprocess
import time

import desktop
import harness
from harness import Failure, check

APP = "QV TALVERN Launcher"
TITLE = "Selecciona el instalador de QV TALVERN"
MESSAGE = "Elige el paquete de instalación firmado de QV TALVERN (archivo .pkg)."
AGENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "launcher_agent.py")
# A xar archive's header: magic, header size 28, version 1, then the sizes of
# the table of contents and the checksum kind. Enough for the type by content.
XAR_HEADER = b"xar!\x00\x1c\x00\x01" + bytes(20)
EXIT_TIMEOUT = 20.0


class LauncherDesktop(desktop.Desktop):
    """A desktop whose agent watches the launcher's panel. `handler`: whether
    the user's desktop has the recorder as the application for packages."""

    def __init__(self, ctx, number=None, handler=True):
        super().__init__(ctx, number)
        self.record = os.path.join(self.home, "recorded")
        self.recorder = os.path.join(self.home, "recorder.sh")
        self.files = os.path.join(self.home, "Downloads")
        self._user_dir(self.files)
        if handler:
            self._install_recorder()

    def _user_dir(self, path):
        os.makedirs(path, exist_ok=True)
        os.chown(path, self.ctx.user.pw_uid, self.ctx.user.pw_gid)

    def _user_file(self, path, data, mode=0o644):
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        os.chown(path, self.ctx.user.pw_uid, self.ctx.user.pw_gid)
        return path

    def _install_recorder(self):
        self._user_file(self.recorder, ("#!/bin/sh\nprintf '%%s\\n' \"$@\" >> '%s'\n"
                                        % self.record).encode(), 0o755)
        for d in (".local", ".local/share", ".local/share/applications", ".config"):
            self._user_dir(os.path.join(self.home, d))
        self._user_file(os.path.join(self.home, ".local/share/applications/qv-recorder.desktop"),
                        ("[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %%f\n"
                         "MimeType=application/x-xar;\n" % self.recorder).encode())
        self._user_file(os.path.join(self.home, ".config/mimeapps.list"),
                        b"[Default Applications]\napplication/x-xar=qv-recorder.desktop\n")

    def package(self, name):
        return self._user_file(os.path.join(self.files, name), XAR_HEADER + bytes(100))

    def text_file(self, name):
        return self._user_file(os.path.join(self.files, name), b"not an installer\n")

    def _start_agent(self):
        harness.make_traversable(AGENT)
        read_end, write_end = os.pipe()
        argv = self.ctx.as_user_argv([desktop.DBUS_RUN_SESSION, "--", "/usr/bin/python3", "-B",
                                      "-s", "-E", AGENT, APP, str(write_end)])
        self.agent = subprocess.Popen(argv, env=self.base_env(), stdin=subprocess.PIPE,
                                      stdout=self._log, stderr=self._log, pass_fds=(write_end,))
        os.close(write_end)
        self.answers = os.fdopen(read_end, "rb", buffering=0)
        first = self._answer()
        bus = first.get("bus")
        check(isinstance(bus, str) and bus, "agent named no session bus: %r" % first)
        self.env = {"DISPLAY": self.display, "XDG_RUNTIME_DIR": self.runtime,
                    "DBUS_SESSION_BUS_ADDRESS": bus}

    # The launcher.

    def launch(self, args=(), as_root=False, env=None):
        """Starts the launcher with `args`; a list starting with an absolute
        path instead runs that program (the benchmark's anchor)."""
        args = list(args or ())
        argv = args if args and os.path.isabs(args[0]) else [self.ctx.helper] + args
        if not as_root:
            argv = self.ctx.as_user_argv(argv)
        full = self.base_env()
        full.update(self.env if env is None else env)
        # Started from the user's home, as from a desktop's menu.
        return subprocess.Popen(argv, env=full, stdin=subprocess.DEVNULL, cwd=self.home,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def finish(self, proc):
        """The launcher's exit status; it must have written nothing."""
        try:
            out, err = proc.communicate(timeout=EXIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            raise Failure("the launcher did not end")
        check(out == b"" and err == b"", "the launcher wrote %r %r" % (out, err[-2000:]))
        return proc.returncode

    def recorded(self):
        """The paths the recorder was started with, once it has written."""
        a11y_wait(lambda: os.path.exists(self.record), "the recorder")
        with open(self.record) as f:
            return f.read().splitlines()

    def nothing_opened(self):
        """Once the launcher has ended: the recorder neither ran nor runs (it
        would have been started before the launcher ended)."""
        if os.path.exists(self.record):
            with open(self.record) as f:
                raise Failure("the recorder ran: %r" % f.read())
        for pid in os.listdir("/proc"):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmdline = f.read()
            except (FileNotFoundError, ProcessLookupError, PermissionError, NotADirectoryError):
                continue
            check(self.recorder.encode() not in cmdline, "the recorder is running")


def a11y_wait(predicate, what, limit=20.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.1)
    raise Failure("timed out waiting for " + what)


def expect_panel(desk):
    panel = desk.ask("panel")
    check(panel["title"] == TITLE, "panel title %r" % panel["title"])
    check(panel["role"] == "file chooser", "panel role %r" % panel["role"])
    check(MESSAGE in panel["labels"], "message not among the labels %r" % panel["labels"])
    names = [b[0] for b in panel["buttons"]]
    check("Cancel" in names and "Open" in names, "buttons %r" % panel["buttons"])
    check(panel["location"] is not None, "no location field showing")
    return panel


def with_desktop(test, **kw):
    def run(ctx):
        with LauncherDesktop(ctx, **kw) as desk:
            test(ctx, desk)
    return run


def choose_and_open(desk, name, args=()):
    path = desk.package(name)
    proc = desk.launch(args)
    expect_panel(desk)
    desk.ask("choose", path=path)
    check(desk.finish(proc) == 0, "status %r, expected 0" % proc.returncode)
    check(desk.recorded() == [path], "the recorder got %r, expected %r" % (desk.recorded(), path))
    desk.ask("gone")


def open_package(ctx, desk):
    """The panel shows its title and message; a package typed in the location
    field and Open: status 0 and the recorder receives that very file."""
    path = desk.package("QV TALVERN Installer.pkg")
    proc = desk.launch()
    expect_panel(desk)
    shot = os.environ.get("QV_E2E_SCREENSHOT")
    if shot:
        staged = os.path.join(desk.runtime, "panel.png")
        desk.ask("screenshot", path=staged)
        with open(staged, "rb") as src, open(shot, "wb") as dst:
            dst.write(src.read())
    desk.ask("choose", path=path)
    check(desk.finish(proc) == 0, "status %r, expected 0" % proc.returncode)
    check(desk.recorded() == [path], "the recorder got %r" % desk.recorded())


def lists_only_packages(ctx, desk):
    """The panel's one filter is the packages' type: packages (in any letter
    case of the extension) and folders are listed, other files are not."""
    for name in ("listed.pkg", "LISTED.PKG", "notes.txt", "listed.pkg.txt"):
        desk._user_file(os.path.join(desk.home, name), XAR_HEADER if "pkg" in name.lower()
                        else b"not an installer\n")
    proc = desk.launch()
    expect_panel(desk)
    filters = desk.ask("filters")["filters"]
    check(len(filters) == 1, "filters %r" % filters)
    names = desk.ask("listed", expect=["listed.pkg", "LISTED.PKG", "Downloads"])["names"]
    for hidden in ("notes.txt", "listed.pkg.txt", "recorder.sh"):
        check(hidden not in names, "%s is listed: %r" % (hidden, names))
    desk.ask("click", button="Cancel")
    check(desk.finish(proc) == 0, "status %r, expected 0" % proc.returncode)


def lists_only_packages_without_type(ctx, desk):
    """A desktop whose MIME database knows no package type: the panel's one
    filter is then the name in any letter case, and other files stay hidden."""
    for name in ("listed.pkg", "LISTED.PKG", "Mixed.Pkg", "notes.txt", "listed.pkg.txt"):
        desk._user_file(os.path.join(desk.home, name), XAR_HEADER if "pkg" in name.lower()
                        else b"not an installer\n")
    # The system's shared data, but a MIME database without the name of packages
    # (read from its text files: the compiled cache is left out).
    data = os.path.join(desk.home, "data")
    desk._user_dir(data)
    for entry in os.listdir("/usr/share"):
        if entry != "mime":
            os.symlink(os.path.join("/usr/share", entry), os.path.join(data, entry))
    shutil.copytree("/usr/share/mime", os.path.join(data, "mime"), symlinks=True)
    os.unlink(os.path.join(data, "mime", "mime.cache"))
    for globs in ("globs", "globs2"):
        path = os.path.join(data, "mime", globs)
        with open(path) as f:
            kept = [line for line in f if not line.rstrip("\n").lower().endswith("*.pkg")]
        with open(path, "w") as f:
            f.writelines(kept)
    env = dict(desk.env)
    env["XDG_DATA_DIRS"] = data
    env["XDG_DATA_HOME"] = os.path.join(data, "none")
    proc = desk.launch(env=env)
    expect_panel(desk)
    filters = desk.ask("filters")["filters"]
    check(len(filters) == 1, "filters %r" % filters)
    names = desk.ask("listed", expect=["listed.pkg", "LISTED.PKG", "Mixed.Pkg", "Downloads"])["names"]
    for hidden in ("notes.txt", "listed.pkg.txt", "recorder.sh"):
        check(hidden not in names, "%s is listed: %r" % (hidden, names))
    desk.ask("click", button="Cancel")
    check(desk.finish(proc) == 0, "status %r, expected 0" % proc.returncode)


def package_in_capitals(ctx, desk):
    choose_and_open(desk, "INSTALLER.PKG")


def arguments_change_nothing(ctx, desk):
    """Arguments (even ones GTK would obey, or a package's path) are ignored:
    the panel comes up on the session's display and opens what is chosen."""
    other = desk.package("named-on-command-line.pkg")
    choose_and_open(desk, "chosen.pkg", args=["--display=:9999", other, "--help"])


def dismissed(how):
    def test(ctx, desk):
        desk.package("installer.pkg")
        proc = desk.launch()
        expect_panel(desk)
        if how == "Escape":
            desk.ask("key", key="Escape")
        else:
            desk.ask("click", button=how)
        check(desk.finish(proc) == 0, "status %r after %s, expected 0" % (proc.returncode, how))
        desk.nothing_opened()
        desk.ask("gone")
    return test


def not_a_package(ctx, desk):
    """A file that is not a package, typed in the location field: status 1."""
    path = desk.text_file("notes.txt")
    proc = desk.launch()
    expect_panel(desk)
    desk.ask("choose", path=path)
    check(desk.finish(proc) == 1, "status %r, expected 1" % proc.returncode)
    desk.nothing_opened()


def no_handler(ctx, desk):
    """No application for packages on this desktop: the opening is refused, 1."""
    path = desk.package("installer.pkg")
    proc = desk.launch()
    expect_panel(desk)
    desk.ask("choose", path=path)
    check(desk.finish(proc) == 1, "status %r, expected 1" % proc.returncode)
    desk.nothing_opened()


def as_root(ctx, desk):
    """Run as root: status 64, no panel, nothing opened."""
    desk.package("installer.pkg")
    proc = desk.launch(as_root=True)
    check(desk.finish(proc) == 64, "status %r, expected 64" % proc.returncode)
    check(desk.ask("snapshot")["panels"] == 0, "a panel appeared")
    desk.nothing_opened()


def no_display(ctx, desk):
    """DISPLAY names a display where no server runs: nothing is shown and
    nothing opened; status 1, since no choice was made or abandoned."""
    with desktop.DisplayNumber() as number:
        env = dict(desk.env)
        env["DISPLAY"] = number.name
        proc = desk.launch(env=env)
        status = desk.finish(proc)
    check(status == 1, "status %r, expected 1" % status)
    desk.nothing_opened()


if __name__ == "__main__":
    reason = desktop.available()
    if reason is not None:
        print("FAIL: %s (scripts/bootstrap installs it)" % reason)
        raise SystemExit(1)
    harness.main({
        "open_package": with_desktop(open_package),
        "lists_only_packages": with_desktop(lists_only_packages),
        "lists_only_packages_without_type": with_desktop(lists_only_packages_without_type),
        "package_in_capitals": with_desktop(package_in_capitals),
        "arguments_change_nothing": with_desktop(arguments_change_nothing),
        "cancel": with_desktop(dismissed("Cancel")),
        "escape": with_desktop(dismissed("Escape")),
        "not_a_package": with_desktop(not_a_package),
        "no_handler": with_desktop(no_handler, handler=False),
        "as_root": with_desktop(as_root),
        "no_display": with_desktop(no_display),
    })
