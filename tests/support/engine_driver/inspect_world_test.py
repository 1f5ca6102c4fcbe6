"""The engine's inspection of what is installed, run as root inside the simulated
system against real receipts (written by the platform's receipt code and read
back through the stand-in pkgutil), signed code of the build's PKI, and journals,
contracts and agent definitions that each case lays down."""

import hashlib
import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "world"))
import world  # noqa: E402
from world import check  # noqa: E402

BASE = "/Library/Application Support/QV TALVERN/Installers/PROD"
PRODUCT = "/Library/Application Support/QV TALVERN"
HELPER = "/Library/Application Support/QV TALVERN/PluginHelper/PROD/qv-talvern-plugin-helper"
AGENT = "/Library/LaunchAgents/com.qvtalvern.plugin.helper.plist"
LAUNCHER = "/Applications/QV TALVERN.app"
CONTRACT = BASE + "/macos/component-contract.json"
JOURNAL = BASE + "/Native/journal.json"
ASSETS = BASE + "/Native/Assets"
RECEIPTS = "/private/var/db/receipts"
COMPONENT = "com.qvtalvern.installers.prod.native-components"
COMPONENT_OLD = "com.qvtalvern.installers.prod.components"
BOOTSTRAP = "com.qvtalvern.installers.prod.bootstrap"
FIXTURES = "/private/var/root/fixtures"
PLAN = FIXTURES + "/plan.json"
TEAM = "Q7TZ3KX2WM"

AGENT_XML = """<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
<key>Label</key><string>com.qvtalvern.plugin.helper</string>
<key>ProgramArguments</key><array><string>%s</string></array>
<key>LimitLoadToSessionType</key><string>Aqua</string>
<key>KeepAlive</key><false/>
<key>RunAtLoad</key><true/>
%%s</dict>
</plist>
""" % HELPER


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def write(path, data, mode=0o644, uid=0):
    os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    os.chown(path, uid, uid)
    os.chmod(path, mode)


class Machine:
    """The world's disk as the engine sees it, and the fixtures cases lay on it."""

    def __init__(self, w):
        self.w = w
        b = w.build_dir
        self.driver = os.path.join(b, "tests", "engine_driver")
        w.install_package_tools()
        # The code anchor of the build's PKI, which signed the payload and the
        # launcher, at the platform's fixed path.
        write("/etc/qv-platform/code-anchor.pem",
              open(os.path.join(b, "codesign", "sysroot", "etc", "qv-platform", "code-anchor.pem"), "rb").read())
        os.makedirs(FIXTURES, exist_ok=True)
        self.target = os.path.join(b, "payload", "qv-talvern-plugin-helper")
        self.ccx = os.path.join(b, "payload", "plugin.ccx")
        # Earlier helpers of the maker: genuine, but not this engine's.
        self.old = self.signed(os.path.join(b, "tests", "engine_write_probe"), "old-helper",
                               "com.qvtalvern.plugin.helper")
        self.unknown = self.signed(self.driver, "unknown-helper", "com.qvtalvern.plugin.helper")
        self.engine = self.signed(os.path.join(b, "tests", "engine_write_probe"), "engine",
                                  "com.qvtalvern.installers.native.stage")
        self.old_ccx = FIXTURES + "/old.ccx"
        write(self.old_ccx, b"PK an earlier plug-in archive\n")
        with open(os.path.join(b, "payload", "packaged_files.json")) as f:
            files = json.load(f)
        self.plan = {"schema": 1, "installer_version": "1.2.0", "plugin_version": "1.0.96",
                     "helper_version": "1.1.97", "profile": "PROD", "port": 48731, "protocol": 2,
                     "plugin_id": "Test-9wq2kd", "helper_sha256": sha(self.target),
                     "ccx_sha256": sha(self.ccx), "packaged_files": files}
        self.old_plan = dict(self.plan, installer_version="1.1.0", plugin_version="1.0.90",
                             helper_version="1.1.90", helper_sha256=sha(self.old),
                             ccx_sha256=sha(self.old_ccx))
        write(PLAN, json.dumps(self.plan))

    def signed(self, source, name, identifier):
        path = FIXTURES + "/" + name
        shutil.copyfile(source, path)
        os.chmod(path, 0o755)
        r = subprocess.run([os.path.join(self.w.build_dir, "bin", "qv-codesign"), "sign", "--identifier",
                            identifier, "--team", TEAM, "--pki",
                            os.path.join(self.w.build_dir, "codesign", "pki"), "--signer", "vendor-code", path],
                           capture_output=True, text=True, timeout=60)
        check(r.returncode == 0, "qv-codesign: %r" % r.stderr)
        return path

    def reset(self):
        for path in (PRODUCT, LAUNCHER, "/Applications/Other.app", "/Applications/MacOS"):
            if os.path.lexists(path):
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path)
                else:
                    os.unlink(path)
        if os.path.lexists(AGENT):
            os.unlink(AGENT)
        for name in os.listdir(RECEIPTS):
            os.unlink(os.path.join(RECEIPTS, name))
        self.w.set_switches(None)
        self.w.install_package_tools()

    def run(self, *args):
        return subprocess.run([self.driver] + list(args), capture_output=True, text=True, timeout=120,
                              stdin=subprocess.DEVNULL, cwd="/",
                              env={"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "LANG": "C.UTF-8"})

    # ------------------------------------------------------------ fixtures

    def receipt(self, version, identifier=COMPONENT, prefix=None):
        r = self.run("write-receipt", identifier, version, *([prefix] if prefix is not None else []))
        check(r.returncode == 0, "write-receipt: %r" % r)

    def contract(self, version="1.2.0", path=CONTRACT, uid=0, **changes):
        mine = version == "1.2.0"
        value = {"plugin_id": "Test-9wq2kd", "profile": "PROD", "platform": "macos",
                 "installer_version": version, "helper_version": "1.1.97" if mine else "1.1.90",
                 "plugin_version": "1.0.96" if mine else "1.0.90",
                 "helper_sha256": sha(self.target if mine else self.old),
                 "ccx_sha256": sha(self.ccx if mine else self.old_ccx)}
        value.update(changes)
        write(path, json.dumps(value), uid=uid)

    def helper(self, source):
        write(HELPER, open(source, "rb").read(), mode=0o755)

    def agent(self, extra=""):
        write(AGENT, AGENT_XML % extra)

    def journal(self, **value):
        write(JOURNAL, json.dumps(value))

    def assets(self, plan, engine=None):
        write(ASSETS + "/plan.json", json.dumps(plan))
        write(ASSETS + "/engine", open(engine or self.engine, "rb").read(), mode=0o755)
        write(ASSETS + "/helper", open(self.old, "rb").read(), mode=0o755)
        write(ASSETS + "/plugin.ccx", open(self.old_ccx, "rb").read())

    def launcher(self):
        shutil.copytree(os.path.join(self.w.build_dir, "launcher", "QV TALVERN.app"), LAUNCHER, symlinks=True)

    # ------------------------------------------------------------ the call

    def inspect(self):
        r = self.run("inspect", PLAN)
        lines = r.stdout.splitlines()
        check(len(lines) == 1 and r.returncode in (0, 1), "inspect: %r" % r)
        return r.returncode, json.loads(lines[0]), r.stderr


def interrupted(m, **extra):
    """A journal of this engine's own unfinished run over this plan."""
    value = {"version": "1.2.0", "plan_identity": m.plan, "state": "preparing"}
    value.update(extra)
    m.journal(**value)


def earlier_installation(m):
    """What an unfinished 1.1.0 run left: its journal, contract, assets, helper and agent."""
    m.journal(version="1.1.0", state="prepared", plan_identity=m.old_plan)
    m.contract("1.1.0")
    m.assets(m.old_plan)
    m.helper(m.old)
    m.agent()


def kill_pkgutil(m):
    """pkgutil raises SIGKILL on itself before it answers (the world's switch)."""
    m.w.set_switches({"pkgutil": {"signal": 9}})


def fail_pkgutil(m, status_line):
    """A pkgutil that ends with a status of its own (no switch gives one)."""
    write("/usr/sbin/pkgutil", "#!/bin/sh\n" + status_line + "\n", mode=0o755)


# name, setup, expected: a failure code, or the record's values that matter
def cases(m):
    owned_1_1 = lambda: (m.receipt("1.1.0"), m.contract("1.1.0"), m.helper(m.old), m.agent())  # noqa: E731
    authorized = dict(previous={"receipt": {"pkg-version": "1.1.0"}, "helper_upgrade_authorized": True,
                                "observed_helper_sha256": sha(m.unknown)})
    backup = BASE + "/Native/backup"
    return [
        ("nothing installed", lambda: None,
         {"classification": "clean", "helper_present": False, "agent_present": False, "receipt": {},
          "observed_helper_sha256": "absent", "helper_upgrade_authorized": False,
          "allow_registered_code_repair": False, "allow_owned_orphan_recovery": False}),
        ("newer receipt, nothing else", lambda: m.receipt("1.3.0"), "newer-installed-product"),
        ("newer receipt under the older identifier", lambda: m.receipt("1.3.0", COMPONENT_OLD),
         "newer-installed-product"),
        ("newer receipt beside an older one", lambda: (m.receipt("1.1.0", COMPONENT_OLD), m.receipt("1.3.0")),
         "newer-installed-product"),
        ("malformed receipt version", lambda: m.receipt("1.2"), "version-unknown"),
        ("receipt of another volume", lambda: m.receipt("1.1.0", prefix="opt"), "receipt-target"),
        ("contract of another plug-in", lambda: (m.receipt("1.1.0"), m.contract("1.1.0", plugin_id="Other-1")),
         "foreign-component-contract"),
        ("contract of another profile", lambda: m.contract("1.2.0", profile="BETA"), "foreign-component-contract"),
        ("contract of a newer helper", lambda: (m.receipt("1.1.0"), m.contract("1.1.0", helper_version="1.2.0")),
         "newer-installed-helper"),
        ("contract with a malformed helper version",
         lambda: (m.receipt("1.1.0"), m.contract("1.1.0", helper_version="1.1")), "version-unknown"),
        ("this plug-in version with other bytes",
         lambda: (m.receipt("1.1.0"), m.contract("1.1.0", plugin_version="1.0.96")), "same-version-different-CCX"),
        ("contract another user can change", lambda: (m.receipt("1.1.0"), m.contract("1.1.0", uid=61001)),
         "unsafe-owned-path"),
        ("helper and agent without any receipt", lambda: (m.helper(m.old), m.agent()), "unreceipted-product"),
        ("owned update", owned_1_1,
         {"classification": "owned-update", "helper_present": True, "agent_present": True,
          "observed_helper_sha256": sha(m.old), "helper_upgrade_authorized": True,
          "allow_registered_code_repair": False, "allow_owned_orphan_recovery": False}),
        ("owned update under the older identifier",
         lambda: (m.receipt("1.1.0", COMPONENT_OLD), m.contract("1.1.0")),
         {"classification": "owned-update", "helper_present": False, "helper_upgrade_authorized": False}),
        ("owned reinstall", lambda: (m.receipt("1.2.0"), m.contract("1.2.0"), m.helper(m.target), m.agent()),
         {"classification": "owned-reinstall", "observed_helper_sha256": sha(m.target),
          "helper_upgrade_authorized": False, "allow_registered_code_repair": True,
          "allow_owned_orphan_recovery": False}),
        ("owned recovery", lambda: (m.receipt("1.1.0"), m.helper(m.target)),
         {"classification": "owned-recovery", "helper_upgrade_authorized": False,
          "allow_registered_code_repair": False}),
        ("receipt older than a contract of this version", lambda: (m.receipt("1.1.0"), m.contract("1.2.0")),
         "previous-contract-receipt"),
        ("receipt and contract of another platform",
         lambda: (m.receipt("1.1.0"), m.contract("1.1.0", platform="windows")), "previous-contract-receipt"),
        ("this run interrupted, no receipt",
         lambda: (interrupted(m), m.contract("1.2.0"), m.helper(m.target), m.agent()),
         {"classification": "recognized-native-interrupted", "helper_upgrade_authorized": False,
          "allow_registered_code_repair": True, "allow_owned_orphan_recovery": False}),
        ("this run interrupted over the receipt it recorded",
         lambda: (m.receipt("1.1.0"), interrupted(m, previous={"receipt": {"pkg-version": "1.1.0"}}),
                  m.contract("1.2.0")),
         {"classification": "recognized-native-interrupted", "allow_registered_code_repair": True}),
        ("an interrupted run that recorded another receipt",
         lambda: (m.receipt("1.1.0"), interrupted(m, previous={"receipt": {"pkg-version": "1.0.0"}}),
                  m.contract("1.2.0")),
         "previous-contract-receipt"),
        ("a finished run is no interruption",
         lambda: (interrupted(m, state="complete"), m.contract("1.2.0"), m.helper(m.target), m.agent()),
         "unreceipted-product"),
        ("an interruption over another plan",
         lambda: (interrupted(m, plan_identity=dict(m.plan, port=48732)), m.contract("1.2.0"), m.helper(m.target),
                  m.agent()),
         "unreceipted-product"),
        ("interrupted run whose plug-in state was owned",
         lambda: (interrupted(m, adobe_before={"state": "orphan-intact"}), m.contract("1.2.0")),
         {"classification": "recognized-native-interrupted", "allow_owned_orphan_recovery": True,
          "allow_registered_code_repair": True}),
        ("interrupted run whose plug-in state was foreign",
         lambda: (interrupted(m, adobe_before={"state": "foreign"}), m.contract("1.2.0")),
         {"classification": "recognized-native-interrupted", "allow_owned_orphan_recovery": False,
          "allow_registered_code_repair": True}),
        ("proven earlier installation", lambda: earlier_installation(m),
         {"classification": "recognized-native-interrupted", "observed_helper_sha256": sha(m.old),
          "helper_upgrade_authorized": True, "allow_registered_code_repair": True}),
        # Receipt and contract agree, so the installation is an owned one; being
        # proven still counts as an interruption for the allowances.
        ("proven earlier installation over its own receipt",
         lambda: (earlier_installation(m), m.receipt("1.1.0")),
         {"classification": "owned-update", "helper_upgrade_authorized": True,
          "allow_registered_code_repair": True}),
        ("earlier installation whose assets hold another plan",
         lambda: (earlier_installation(m), m.assets(dict(m.old_plan, port=1))), "unreceipted-product"),
        ("earlier installation whose engine copy is not genuine",
         lambda: (earlier_installation(m), m.assets(m.old_plan, engine=m.unknown)), "signature-identity"),
        ("earlier installation that finished",
         lambda: (earlier_installation(m), m.journal(version="1.1.0", state="complete",
                                                      plan_identity=m.old_plan)),
         "unreceipted-product"),
        ("earlier journal with a malformed version",
         lambda: (earlier_installation(m), m.journal(version="1.1", state="prepared", plan_identity=m.old_plan)),
         "version-unknown"),
        ("owned helper of unknown bytes", lambda: (owned_1_1(), m.helper(m.unknown)),
         {"classification": "owned-code-recovery", "observed_helper_sha256": sha(m.unknown),
          "helper_upgrade_authorized": False}),
        ("unknown bytes that an interrupted run authorized",
         lambda: (owned_1_1(), m.helper(m.unknown), interrupted(m, backup=backup, **authorized),
                  write(backup + "/qv-talvern-plugin-helper", open(m.unknown, "rb").read(), 0o755)),
         {"classification": "owned-code-recovery", "helper_upgrade_authorized": True}),
        ("authorized unknown bytes whose backup differs",
         lambda: (owned_1_1(), m.helper(m.unknown), interrupted(m, backup=backup, **authorized),
                  write(backup + "/qv-talvern-plugin-helper", open(m.old, "rb").read(), 0o755)),
         "helper-backup-integrity"),
        ("an interrupted run that authorized other bytes",
         lambda: (owned_1_1(), m.helper(m.unknown),
                  interrupted(m, previous=dict(authorized["previous"], observed_helper_sha256=sha(m.old)))),
         {"classification": "owned-code-recovery", "helper_upgrade_authorized": False}),
        ("unknown helper beside a bootstrap receipt", lambda: (m.receipt("1.1.5", BOOTSTRAP), m.helper(m.unknown)),
         "foreign-helper"),
        ("owned helper of the contract that is not genuine",
         lambda: (owned_1_1(), m.contract("1.1.0", helper_sha256=sha(m.driver)), m.helper(m.driver)),
         "signature-identity"),
        ("bootstrap residue with this engine's helper",
         lambda: (m.receipt("1.1.5", BOOTSTRAP), m.helper(m.target), m.agent()),
         {"classification": "recognized-bootstrap-residue", "helper_upgrade_authorized": False,
          "allow_owned_orphan_recovery": False, "allow_registered_code_repair": False}),
        ("a contract alone is residue", lambda: m.contract("1.1.0"),
         {"classification": "recognized-bootstrap-residue", "helper_present": False}),
        ("bootstrap sources of this plug-in",
         lambda: (m.receipt("1.1.5", BOOTSTRAP),
                  m.contract("1.1.5", path=BASE + "/Sources/macos/component-contract.json", plugin_version="1.0.96",
                             ccx_sha256=sha(m.ccx)),
                  write(BASE + "/Sources/macos/ccx/plugin.ccx", open(m.ccx, "rb").read())),
         {"classification": "clean", "allow_owned_orphan_recovery": True, "allow_registered_code_repair": True}),
        ("bootstrap sources of another bootstrap version",
         lambda: (m.receipt("1.1.5", BOOTSTRAP),
                  m.contract("1.1.4", path=BASE + "/Sources/macos/component-contract.json", plugin_version="1.0.96",
                             ccx_sha256=sha(m.ccx)),
                  write(BASE + "/Sources/macos/ccx/plugin.ccx", open(m.ccx, "rb").read())),
         {"classification": "clean", "allow_owned_orphan_recovery": False, "allow_registered_code_repair": False}),
        ("bootstrap sources whose archive differs",
         lambda: (m.receipt("1.1.5", BOOTSTRAP),
                  m.contract("1.1.5", path=BASE + "/Sources/macos/component-contract.json", plugin_version="1.0.96",
                             ccx_sha256=sha(m.ccx)),
                  write(BASE + "/Sources/macos/ccx/plugin.ccx", open(m.old_ccx, "rb").read())),
         {"classification": "clean", "allow_owned_orphan_recovery": False}),
        ("bootstrap sources without a bootstrap receipt",
         lambda: (m.contract("1.1.5", path=BASE + "/Sources/macos/component-contract.json", plugin_version="1.0.96",
                             ccx_sha256=sha(m.ccx)),
                  write(BASE + "/Sources/macos/ccx/plugin.ccx", open(m.ccx, "rb").read())),
         {"classification": "clean", "allow_owned_orphan_recovery": False}),
        ("agent definition with environment variables",
         lambda: (owned_1_1(), m.agent("<key>EnvironmentVariables</key><dict/>")), "foreign-startup-definition"),
        ("agent definition without KeepAlive",
         lambda: (owned_1_1(), write(AGENT, (AGENT_XML % "").replace("<key>KeepAlive</key><false/>", ""))),
         "foreign-startup-definition"),
        ("pkgutil killed", lambda: kill_pkgutil(m), "receipt-query"),
        ("pkgutil failing without its answer", lambda: fail_pkgutil(m, "echo broken >&2; exit 1"), "receipt-query"),
        ("pkgutil failing with another status",
         lambda: fail_pkgutil(m, "echo \"No receipt for '$2' found at '/'.\" >&2; exit 2"), "receipt-query"),
        ("the launcher as built", lambda: m.launcher(), {"classification": "clean"}),
        ("the launcher behind a link",
         lambda: (m.launcher(), os.rename(LAUNCHER, "/Applications/Other.app"),
                  os.symlink("/Applications/Other.app", LAUNCHER)),
         "foreign-launcher-path"),
        ("a launcher whose MacOS folder is a link",
         lambda: (m.launcher(), os.rename(LAUNCHER + "/Contents/MacOS", "/Applications/MacOS"),
                  os.symlink("/Applications/MacOS", LAUNCHER + "/Contents/MacOS")),
         "launcher-link"),
        ("a launcher changed after signing",
         lambda: (m.launcher(), open(LAUNCHER + "/Contents/Info.plist", "ab").write(b"\n")),
         "signature-identity"),
    ]


def classification(w):
    m = Machine(w)
    failed = []
    for name, setup, expected in cases(m):
        m.reset()
        setup()
        status, answer, log = m.inspect()
        if isinstance(expected, str):
            ok = status == 1 and answer.get("code") == expected
        else:
            ok = status == 0 and all(answer.get(k) == v for k, v in expected.items())
            if ok and "receipt" not in expected:
                # The record carries the component receipt as pkgutil gave it.
                receipt = answer["receipt"]
                ok = receipt == {} or (receipt.get("pkgid") in (COMPONENT, COMPONENT_OLD)
                                       and receipt.get("volume") == "/")
            states = [json.loads(line) for line in log.splitlines() if '"native-state"' in line]
            ok = ok and len(states) == 1 and states[0]["facts"]["classification"] == answer["classification"]
        if not ok:
            failed.append("%s: expected %r, got %d %r\n%s" % (name, expected, status, answer, log))
    check(not failed, "\n".join(failed))


def receipt_answers(w):
    """The receipt reader over the stand-in pkgutil: a receipt, none, a killed tool."""
    m = Machine(w)
    m.reset()
    m.receipt("1.1.0")
    r = m.run("receipt", COMPONENT)
    answer = json.loads(r.stdout)
    check(r.returncode == 0 and (answer["pkgid"], answer["pkg-version"], answer["volume"],
                                 answer["install-location"]) == (COMPONENT, "1.1.0", "/", ""), "receipt: %r" % r)
    r = m.run("receipt", BOOTSTRAP)
    check((r.returncode, r.stdout) == (0, "null\n"), "no receipt: %r" % r)
    kill_pkgutil(m)
    r = m.run("receipt", COMPONENT)
    answer = json.loads(r.stdout)
    check(r.returncode == 1 and answer["code"] == "receipt-query" and answer["facts"]["status"] == 137
          and answer["facts"]["termination_signal"] == 9, "killed pkgutil: %r" % r)


if __name__ == "__main__":
    world.main({"classification": classification, "receipt_answers": receipt_answers}, launchd=False)
