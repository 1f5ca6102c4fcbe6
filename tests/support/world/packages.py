"""Fixture packages for the simulated system, made by the build's qv-pkgbuild
with the world's test PKI (World.install_package_tools(pki=True) first).

- script_only(version): the native components' identifier with scripts and
  no payload, at 1.1.0 or 1.3.0 (or any version);
- bootstrap(): a small agent laid in /Library/LaunchAgents and bootstrapped
  into the console user's gui domain by its postinstall;
- helper(path): the product's helper at its installed path with its agent
  definition, bootstrapped the same way.
"""

import os
import subprocess

from world import check, plist

PKI = "/private/var/root/pki"
NATIVE_ID = "com.qvtalvern.installers.prod.native-components"
HELPER_PATH = "/Library/Application Support/QV TALVERN/PluginHelper/PROD/qv-talvern-plugin-helper"
HELPER_LABEL = "com.qvtalvern.plugin.helper"
BOOTSTRAP_LABEL = "com.qvtalvern.fixture.bootstrap"

# The console user is whoever owns /dev/console; no one logged in: nothing to do.
BOOTSTRAP_SCRIPT = """#!/bin/sh
console=$(/usr/bin/stat -c %%u /dev/console)
[ "$console" = 0 ] && exit 0
/bin/launchctl bootout "gui/$console/%(label)s" 2>/dev/null
exec /bin/launchctl bootstrap "gui/$console" "%(plist)s"
"""


class Builder:
    """Collects a package's content; build() runs qv-pkgbuild."""

    def __init__(self, w, identifier, version, work="/private/var/root/fixtures"):
        self.w = w
        self.args = ["--identifier", identifier, "--version", version]
        self.work = work
        os.makedirs(work, mode=0o700, exist_ok=True)
        self.count = 0

    def _source(self, data):
        self.count += 1
        path = os.path.join(self.work, "src-%d-%d" % (os.getpid(), self.count))
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        return path

    def file(self, dest, data, mode=0o644, owner=None):
        spec = "%s=%s:%o" % (dest, self._source(data), mode)
        if owner is not None:
            spec += ":%d:%d" % owner
        self.args += ["--file", spec]
        return self

    def folder(self, dest, mode=0o755, owner=(0, 0)):
        self.args += ["--dir", "%s:%o:%d:%d" % (dest, mode, owner[0], owner[1])]
        return self

    def link(self, dest, target):
        self.args += ["--link", "%s=%s" % (dest, target)]
        return self

    def script(self, name, text):
        self.args += ["--" + name, self._source(text)]
        return self

    def build(self, output, variant="good"):
        r = subprocess.run([os.path.join(self.w.build_dir, "bin", "qv-pkgbuild"), "--pki", PKI,
                            "--variant", variant] + self.args + [output],
                           capture_output=True, text=True, timeout=120)
        check(r.returncode == 0, "qv-pkgbuild: %r" % r)
        os.chmod(output, 0o644)
        return output


def script_only(w, output, version):
    return (Builder(w, NATIVE_ID, version)
            .script("preinstall", "#!/bin/sh\necho \"native components %s: preinstall\"\n" % version)
            .script("postinstall", "#!/bin/sh\necho \"native components %s: postinstall\"\n" % version)
            .build(output))


def bootstrap(w, output):
    agent = "/Library/LaunchAgents/%s.plist" % BOOTSTRAP_LABEL
    return (Builder(w, "com.qvtalvern.fixture.bootstrap", "1.0.0")
            .file(agent.lstrip("/"), plist({"Label": BOOTSTRAP_LABEL,
                                            "ProgramArguments": ["/usr/bin/sleep", "100000"],
                                            "LimitLoadToSessionType": "Aqua", "RunAtLoad": True}))
            .script("postinstall", BOOTSTRAP_SCRIPT % {"label": BOOTSTRAP_LABEL, "plist": agent})
            .build(output))


def helper(w, output, helper_file, version="1.3.0"):
    """The helper built from main at its installed path, and its agent."""
    agent = "/Library/LaunchAgents/%s.plist" % HELPER_LABEL
    with open(helper_file, "rb") as f:
        program = f.read()
    return (Builder(w, "com.qvtalvern.fixture.helper", version)
            .file(HELPER_PATH.lstrip("/"), program, 0o755)
            .file(agent.lstrip("/"), plist({"Label": HELPER_LABEL, "ProgramArguments": [HELPER_PATH],
                                            "LimitLoadToSessionType": "Aqua", "RunAtLoad": True,
                                            "KeepAlive": False}))
            .script("postinstall", BOOTSTRAP_SCRIPT % {"label": HELPER_LABEL, "plist": agent})
            .build(output))
