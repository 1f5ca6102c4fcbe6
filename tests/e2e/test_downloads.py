"""Installer downloads against the real helper, unchanged: an authenticated panel
sees the offer, starts the download, polls it and gets the receipt; the helper's
built-in vendor host is the download test server on 127.0.0.1:443 in this test's
private namespaces (harness.VendorSystem), and the package tools at /usr/sbin are
the stand-ins with the test PKI's trust files, laid over /usr/sbin and /etc for
this mount namespace only. The server records every request, so the test sees
exactly what left the machine."""

import hashlib
import json
import os
import re
import select
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import urllib.parse

import harness
from harness import check, compact, strictly_equal
from localauth import CURRENT, PENDING, Credential, Panel, now_seconds, put_item

HERE = os.path.dirname(os.path.abspath(__file__))
REPLIES = os.path.join(HERE, "..", "support", "replies")
DOWNLOAD_SERVER = os.path.join(HERE, "..", "support", "download_server", "download_server.py")

INSTALLATION_ID = "0123456789abcdef0123456789abcdef"
CREDENTIAL = "qvtak_Zx9_aB3-kL0pQr5StUvWxYz0123456789abcdEFGHIJ"
TICKET_PATH = "/pluginadmin/api/v1/updates/download-ticket.php"
PACKAGE_PATH = "/pluginadmin/api/updates/download.php"
PACKAGE_URL = "https://%s%s" % (harness.VENDOR_HOST, PACKAGE_PATH)
VENDOR_IDENTITY = "Developer ID Installer: Corvin de Lumas Talvern Ostrel (Q7TZ3KX2WM)"
STAGING = "Library/Application Support/QV TALVERN/Installers/PROD/Downloads"
METADATA = {"plugin_version": "1.0.96", "photoshop_version": "26.1.0"}
POLL = 0.25
DOWNLOAD_LIMIT = 60.0
REQUESTS_PER_CONNECTION = 60  # the helper closes at the 64th


class Tools:
    """The stand-in package tools at /usr/sbin and their trust files at
    /etc/qv-platform, for this mount namespace only, and a package builder over
    the same test PKI: the build's, made once per build folder and only read here;
    the trust files are this run's own copies."""

    def __init__(self, ctx):
        build = os.path.dirname(os.path.dirname(ctx.helper))
        self.bin = os.path.dirname(ctx.helper)
        self.folder = tempfile.mkdtemp(prefix="qv-e2e-tools-")
        os.chmod(self.folder, 0o755)
        self.pki = os.path.join(build, "codesign", "pki")
        sysroot = os.path.join(self.folder, "sysroot")
        shutil.copytree(os.path.join(build, "codesign", "sysroot", "etc"), os.path.join(sysroot, "etc"))
        self.platform = os.path.join(sysroot, "etc", "qv-platform")
        sbin = os.path.join(sysroot, "usr", "sbin")
        os.makedirs(sbin)
        for tool in ("pkgutil", "spctl"):
            shutil.copy(os.path.join(build, "sysroot", "usr", "sbin", tool), os.path.join(sbin, tool))
        for root, dirs, files in os.walk(sysroot):
            for name in dirs + files:
                path = os.path.join(root, name)
                os.chmod(path, os.stat(path).st_mode | stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH |
                         (stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH if os.path.isdir(path) or
                          name in ("pkgutil", "spctl") else 0))
        self._overlay(sbin, "/usr/sbin")
        self._overlay(os.path.join(sysroot, "etc"), "/etc")
        check(os.path.isfile("/usr/sbin/pkgutil") and os.path.isdir("/etc/qv-platform"),
              "the stand-in tools are not in place")

    def _overlay(self, upper, target):
        work = tempfile.mkdtemp(prefix="work-", dir=self.folder)
        subprocess.run(["/usr/bin/mount", "-t", "overlay", "overlay", "-o",
                        "lowerdir=%s,upperdir=%s,workdir=%s" % (target, upper, work), target], check=True)

    def package(self, name, variant="good", size=None):
        out = os.path.join(self.folder, name)
        argv = [os.path.join(self.bin, "qv-pkgbuild"), "--pki", self.pki, "--variant", variant,
                "--revoked-list", "/etc/qv-platform/revoked-tickets"]
        if size is not None:
            argv += ["--size", str(size)]
        subprocess.run(argv + [out], check=True, capture_output=True, timeout=120)
        os.chmod(out, 0o644)
        return out

    def cleanup(self):
        shutil.rmtree(self.folder, ignore_errors=True)


class DownloadServer:
    """download_server.py on 127.0.0.1:443 with the vendor host's certificate;
    `paths` as its configuration file."""

    def __init__(self, system, paths):
        self.folder = tempfile.mkdtemp(prefix="qv-e2e-download-")
        self.config = os.path.join(self.folder, "config.json")
        self.record = os.path.join(self.folder, "record.jsonl")
        with open(self.config, "w") as f:
            json.dump({"paths": paths}, f)
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", "-B", "-s", "-E", DOWNLOAD_SERVER, "--certs", system.certs,
             "--config", self.config, "--record", self.record, "--address", "127.0.0.1",
             "--port", "443"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self._line(harness.START_TIMEOUT)
        if not line.startswith(b"listening"):
            self.stop()
            raise harness.Failure("download server did not start: %r" % line)

    def _line(self, timeout):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        return self.proc.stdout.readline() if ready else b""

    def requests(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            entries = [json.loads(line) for line in f if line.strip()]
        return [e for e in entries if e.get("event") == "request"]

    def to(self, path):
        return [r for r in self.requests() if r["target"] == path]

    def stop(self):
        harness.stop_process(self.proc)
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream is not None and not stream.closed:
                stream.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


class SessionBus:
    """A session bus of the test user with a stand-in file manager on it that
    records each ShowItems call and never answers."""

    def __init__(self, ctx):
        self.folder = tempfile.mkdtemp(prefix="qv-e2e-bus-")
        os.makedirs(os.path.join(self.folder, "bus"))
        with open(os.path.join(self.folder, "bus.conf"), "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" '
                    '"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    '<busconfig><type>session</type><listen>unix:dir=%s/bus</listen><auth>EXTERNAL</auth>'
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                    '<allow eavesdrop="true"/><allow own="*"/></policy>'
                    '</busconfig>\n' % self.folder)
        for root, dirs, files in os.walk(self.folder):
            for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                os.chown(name, ctx.user.pw_uid, ctx.user.pw_gid)
        env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
        self.daemon = subprocess.Popen(
            ctx.as_user_argv(["/usr/bin/dbus-daemon", "--config-file=%s/bus.conf" % self.folder, "--nofork",
                              "--nopidfile", "--print-address=1"]),
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.address = self._line(self.daemon).decode().strip()
        check(self.address.startswith("unix:"), "no bus address: %r" % self.address)
        recorder = os.path.join(os.path.dirname(os.path.dirname(ctx.helper)), "tests",
                                "workspace_file_manager_recorder")
        harness.make_traversable(recorder)
        self.recorder = subprocess.Popen(ctx.as_user_argv([recorder, self.address]), env=env,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self._line(self.recorder)
        if line != b"ready\n":
            harness.stop_process(self.recorder, sig=signal.SIGKILL)
            harness.stop_process(self.daemon, sig=signal.SIGKILL)
            raise harness.Failure("the file manager did not start: %r %r" % (line, self.recorder.stderr.read()))

    @staticmethod
    def _line(proc, timeout=harness.REPLY_TIMEOUT):
        ready, _, _ = select.select([proc.stdout], [], [], timeout)
        return proc.stdout.readline() if ready else b""

    def next_call(self):
        """The next ShowItems call the file manager saw (its line), or b"" after 10 s."""
        return self._line(self.recorder)

    def stop(self):
        for proc in (self.recorder, self.daemon):
            harness.stop_process(proc)
            proc.stdout.close()
            proc.stderr.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


_system = None
_tools = None


def world(ctx):
    """One set of tools and one VendorSystem per script run: the overlays come
    first, since the vendor system's files are bound over paths in /etc."""
    global _system, _tools
    if _system is None:
        _tools = Tools(ctx)
        _system = harness.VendorSystem(ctx)
        cleanup = ctx.cleanup

        def all_of_it():
            cleanup()
            _system.cleanup()
            _tools.cleanup()
        ctx.cleanup = all_of_it
    return _system, _tools


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def offer_reply(package, release_set="qvt-2025.06.1-macos"):
    """The release check's reply offering `package` under the vendor's identity."""
    with open(os.path.join(REPLIES, "update_available.json"), encoding="utf-8") as f:
        reply = json.load(f)
    release = reply["public_update"]["release_set"]
    release["release_set_id"] = release_set
    release["installer"].update({"download_url": PACKAGE_URL, "size": os.path.getsize(package),
                                 "sha256": sha256_file(package)})
    release["installer"]["signature"]["identity"] = VENDOR_IDENTITY
    return reply


def server_paths(package, offer=None, package_reply=None):
    offer = offer if offer is not None else offer_reply(package)
    return {
        harness.VENDOR_PATH: [{"status": 200, "headers": [["Content-Type", "application/json"]],
                               "body": json.dumps(offer, ensure_ascii=False)}],
        TICKET_PATH: [{"status": 201, "headers": [["Content-Type", "application/json"]],
                       "ticket": {"expires_in": 300}}],
        PACKAGE_PATH: [package_reply or {"body_file": package, "require_token": True,
                                         "headers": [["Content-Type", "application/octet-stream"]]}],
    }


def context_item(credential=CREDENTIAL):
    return compact({"access_credential": credential, "credential_version": 1,
                    "installation_id": INSTALLATION_ID}).encode()


def start_helper(ctx, credential, home=None, env=None, items=()):
    if home is None:
        home = ctx.fresh_home()
        put_item(ctx, home, CURRENT, credential.current_record())
        for account, record in items:
            put_item(ctx, home, account, record)
        done = ctx.keychain(home, "add-generic-password", "-s", harness.CONTEXT_SERVICE,
                            "-a", harness.CONTEXT_ACCOUNT, "-X", "-", "-U", data=context_item().hex())
        check(done.returncode == 0, "keychain tool: %r" % done.stderr)
    return ctx.start(home, env)


class DownloadPanel:
    """An authenticated panel that reconnects before the helper's request limit."""

    def __init__(self, credential):
        self.credential = credential
        self.panel = None
        self.sent = 0

    def _connect(self):
        if self.panel is not None:
            self.panel.end()
        self.panel = Panel()
        self.panel.upgrade_when_admitted()
        reply = self.panel.hello(harness.hello_payload(plugin_version=METADATA["plugin_version"],
                                                       host_version=METADATA["photoshop_version"]))
        self.panel.client_nonce = reply["result"]["client_nonce"]
        self.panel.helper_nonce = reply["result"]["helper_nonce"]
        self.panel.authenticate(self.credential)
        self.sent = 3

    def call(self, command, payload):
        """The command's result (a download status record, or the release check's)."""
        if self.panel is None or self.sent >= REQUESTS_PER_CONNECTION:
            self._connect()
        req, reply = self.panel.call(command, payload)
        self.sent += 1
        check(reply.get("ok") is True and reply.get("request_id") == req["request_id"],
              "%s: reply %r" % (command, reply))
        return reply["result"]

    def wait(self, operation, limit=DOWNLOAD_LIMIT):
        """Polls GET every 250 ms until the record is no longer PENDING."""
        end = time.monotonic() + limit
        while True:
            record = self.call("GET_INSTALLER_DOWNLOAD", {"operationId": operation})
            if record.get("status") != "PENDING":
                return record
            check(set(record) == {"status", "operationId", "phase"} and record["operationId"] == operation
                  and record["phase"] in ("QUEUED", "NATIVE_OPERATION"), "pending record %r" % record)
            check(time.monotonic() < end, "operation %s still pending after %.0f s" % (operation, limit))
            time.sleep(POLL)

    def end(self):
        if self.panel is not None:
            self.panel.end()
            self.panel = None


def staged(home):
    return os.path.join(home, STAGING)


def check_staged(home, receipt, package):
    """0700 folders from Library down, broker.lock, the VERIFIED record and the
    0600 single-link package, nothing else."""
    root = staged(home)
    folder = home
    for part in STAGING.split("/"):
        folder = os.path.join(folder, part)
        st = os.lstat(folder)
        check(stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o700,
              "%s: mode %o" % (folder, st.st_mode))
    record_name = hashlib.sha256(receipt["releaseSetId"].encode()).hexdigest() + ".json"
    package_name = receipt["receiptId"] + ".pkg"
    names = sorted(os.listdir(root))
    check(names == sorted(["broker.lock", record_name, package_name]), "staging folder holds %r" % names)
    with open(os.path.join(root, record_name)) as f:
        record = json.load(f)
    check(record["state"] == "VERIFIED" and record["receiptId"] == receipt["receiptId"], "record %r" % record)
    st = os.lstat(os.path.join(root, package_name))
    check(stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600 and st.st_nlink == 1,
          "package mode %o, %d links" % (st.st_mode, st.st_nlink))
    check(sha256_file(os.path.join(root, package_name)) == sha256_file(package), "package bytes differ")


def check_no_zombies(helper):
    """The helper has reaped every package tool it ran."""
    children = []
    for task in os.listdir("/proc/%d/task" % helper.pid):
        with open("/proc/%d/task/%s/children" % (helper.pid, task)) as f:
            children += f.read().split()
    states = {}
    for child in children:
        try:
            with open("/proc/%s/stat" % child) as f:
                states[child] = f.read().rsplit(")", 1)[1].split()[0]
        except FileNotFoundError:
            continue
    check("Z" not in states.values(), "zombie children of the helper: %r" % states)


def check_server_saw(server, system, release_set, offers):
    """The offer checks, one ticket POST with the exact body and bearer, one GET
    with its six headers each once plus Host and Accept, no Range."""
    checks = server.to(harness.VENDOR_PATH)
    check(len(checks) == offers, "%d offer checks, expected %d" % (len(checks), offers))
    tickets = server.to(TICKET_PATH)
    check(len(tickets) == 1 and tickets[0]["method"] == "POST", "ticket requests %r" % tickets)
    ticket = tickets[0]
    check(harness.header(ticket, "Authorization") == ["Bearer " + CREDENTIAL], "ticket bearer")
    check(harness.header(ticket, "Content-Type") == ["application/json"], "ticket content type")
    want = {"installation_id": INSTALLATION_ID, "device_hash": system.digest, "device_hash_version": 1,
            "operating_system": "macos", "photoshop_version": METADATA["photoshop_version"],
            "release_set_contract_version": 1, "current_plugin_version": METADATA["plugin_version"],
            "current_release_channel": "stable", "helper_version": "1.1.92", "helper_protocol_version": 2,
            "current_release_set_id": None, "release_set_id": release_set}
    check(strictly_equal(json.loads(ticket["body"]), want), "ticket body %r" % ticket["body"])
    gets = server.to(PACKAGE_PATH)
    check(len(gets) == 1 and gets[0]["method"] == "GET", "package requests %r" % gets)
    get = gets[0]
    names = sorted(n.lower() for n, _ in get["headers"])
    check(names == sorted(["host", "accept", "authorization", "x-download-token", "x-release-set-contract",
                           "x-installation-id", "x-device-hash", "x-device-hash-version"]),
          "package request headers %r" % names)
    check(harness.header(get, "Host") == [harness.VENDOR_HOST], "Host")
    check(harness.header(get, "Authorization") == ["Bearer " + CREDENTIAL], "package bearer")
    check(harness.header(get, "X-Installation-ID") == [INSTALLATION_ID], "X-Installation-ID")
    check(harness.header(get, "X-Device-Hash") == [system.digest], "X-Device-Hash")
    check(harness.header(get, "X-Device-Hash-Version") == ["1"], "X-Device-Hash-Version")
    check(harness.header(get, "X-Release-Set-Contract") == ["1"], "X-Release-Set-Contract")
    check(len(harness.header(get, "X-Download-Token")[0]) == 43, "X-Download-Token")
    check(get["complete"] is True, "package request not complete: %r" % get)


# --------------------------------------------------------------------------
# tests


def happy_path(ctx):
    system, tools = world(ctx)
    package = tools.package("good.pkg")
    offer = offer_reply(package)
    release_set = offer["public_update"]["release_set"]["release_set_id"]
    credential = Credential()
    with DownloadServer(system, server_paths(package, offer)) as server, \
            start_helper(ctx, credential) as helper:
        panel = DownloadPanel(credential)
        checked = panel.call("CHECK_RELEASE_SET", METADATA)
        check(checked["public_update"]["release_set"]["release_set_id"] == release_set,
              "release check %r" % checked)
        accepted = panel.call("BEGIN_INSTALLER_DOWNLOAD", {"releaseSetId": release_set})
        check(set(accepted) == {"status", "operationId"} and accepted["status"] == "ACCEPTED",
              "BEGIN %r" % accepted)
        again = panel.call("BEGIN_INSTALLER_DOWNLOAD", {"releaseSetId": release_set})
        check(again == accepted, "BEGIN again %r, first %r" % (again, accepted))
        receipt = panel.wait(accepted["operationId"])
        want = {"status": "VERIFIED", "releaseSetId": release_set, "sha256": sha256_file(package),
                "bytes": os.path.getsize(package), "signatureVerified": True,
                "notarizationVerified": True, "receiptId": receipt.get("receiptId")}
        check(strictly_equal(receipt, want) and re.fullmatch("[a-f0-9]{32}", receipt["receiptId"]),
              "receipt %r" % receipt)
        check_staged(helper.home, receipt, package)
        # The release check, the download's offer check and the verification's.
        check_server_saw(server, system, release_set, 3)
        check_no_zombies(helper)
        panel.end()


def wait_for_part(home, size, limit=DOWNLOAD_LIMIT):
    """Waits until the staging folder holds a ".part" of `size` bytes; its path."""
    end = time.monotonic() + limit
    while True:
        root = staged(home)
        parts = [n for n in os.listdir(root) if n.endswith(".part")] if os.path.isdir(root) else []
        if len(parts) == 1 and os.path.getsize(os.path.join(root, parts[0])) == size:
            return os.path.join(root, parts[0])
        check(time.monotonic() < end, "no .part of %d bytes in %r" % (size, parts))
        time.sleep(0.02)


def kill(helper, panel):
    """SIGKILL for a helper that was running and had written nothing to stderr."""
    check(helper.alive(), "helper ended before it was killed")
    helper.kill()
    err = helper.proc.stderr.read()
    helper.proc.stdout.close()
    helper.proc.stderr.close()
    check(err == b"", "helper wrote to stderr: %r" % err[-4000:])
    panel.panel.sock.close()
    panel.panel = None


def killed_mid_transfer(ctx):
    """The helper is killed while the server holds the package half sent: a new
    helper on the same home answers GET and RECONCILE UNCONFIRMED, and a new
    BEGIN downloads the package afresh."""
    system, tools = world(ctx)
    package = tools.package("interrupted.pkg")
    size = os.path.getsize(package)
    offer = offer_reply(package)
    release_set = offer["public_update"]["release_set"]["release_set_id"]
    paths = server_paths(package, offer)
    held = dict(paths[PACKAGE_PATH][0], hold_after=size // 2)
    paths[PACKAGE_PATH] = [held, paths[PACKAGE_PATH][0]]
    credential = Credential()
    with DownloadServer(system, paths) as server:
        first = start_helper(ctx, credential).__enter__()
        panel = DownloadPanel(credential)
        operation = panel.call("BEGIN_INSTALLER_DOWNLOAD", {"releaseSetId": release_set})["operationId"]
        wait_for_part(first.home, size // 2)
        kill(first, panel)
        with start_helper(ctx, credential, first.home) as second:
            panel = DownloadPanel(credential)
            got = panel.call("GET_INSTALLER_DOWNLOAD", {"operationId": operation})
            check(got == {"status": "UNCONFIRMED"}, "GET after the restart %r" % got)
            settle = panel.call("RECONCILE_INSTALLER_DOWNLOAD", {"releaseSetId": release_set})
            check(settle["status"] == "ACCEPTED", "RECONCILE %r" % settle)
            check(panel.wait(settle["operationId"]) == {"status": "UNCONFIRMED"}, "reconciled")
            again = panel.call("BEGIN_INSTALLER_DOWNLOAD", {"releaseSetId": release_set})
            check(again["status"] == "ACCEPTED" and again["operationId"] != operation, "BEGIN %r" % again)
            receipt = panel.wait(again["operationId"])
            check(receipt.get("status") == "VERIFIED", "receipt %r" % receipt)
            check_staged(second.home, receipt, package)
            check(len(server.to(PACKAGE_PATH)) >= 1 and len(server.to(TICKET_PATH)) == 2,
                  "requests %r" % [r["target"] for r in server.requests()])
            panel.end()


def promoted_on_reconcile(ctx):
    """Every byte sent but the reply held open when the helper is killed: RECONCILE
    on a new helper promotes the ".part" and returns the receipt, sending nothing."""
    system, tools = world(ctx)
    package = tools.package("complete.pkg")
    size = os.path.getsize(package)
    offer = offer_reply(package)
    release_set = offer["public_update"]["release_set"]["release_set_id"]
    paths = server_paths(package, offer)
    paths[PACKAGE_PATH] = [dict(paths[PACKAGE_PATH][0], hold_after=size, framing="chunked")]
    credential = Credential()
    with DownloadServer(system, paths) as server:
        first = start_helper(ctx, credential).__enter__()
        panel = DownloadPanel(credential)
        panel.call("BEGIN_INSTALLER_DOWNLOAD", {"releaseSetId": release_set})
        wait_for_part(first.home, size)
        kill(first, panel)
        sent = len(server.to(TICKET_PATH))
        with start_helper(ctx, credential, first.home) as second:
            panel = DownloadPanel(credential)
            settle = panel.call("RECONCILE_INSTALLER_DOWNLOAD", {"releaseSetId": release_set})
            receipt = panel.wait(settle["operationId"])
            check(receipt.get("status") == "VERIFIED" and receipt["sha256"] == sha256_file(package),
                  "receipt %r" % receipt)
            check_staged(second.home, receipt, package)
            check(len(server.to(TICKET_PATH)) == sent == 1, "RECONCILE asked for a ticket")
            panel.end()


def download(panel, release_set):
    accepted = panel.call("BEGIN_INSTALLER_DOWNLOAD", {"releaseSetId": release_set})
    check(accepted.get("status") == "ACCEPTED", "BEGIN %r" % accepted)
    return panel.wait(accepted["operationId"])


def reveal(panel, receipt):
    accepted = panel.call("REVEAL_INSTALLER_DOWNLOAD", {"receiptId": receipt["receiptId"]})
    check(accepted.get("status") == "ACCEPTED", "REVEAL %r" % accepted)
    return panel.wait(accepted["operationId"])


def revealed(ctx):
    """REVEAL asks the session's file manager to show the package, by its
    percent-encoded file URI, without waiting for an answer; a package changed
    since it was verified gives FILE_CHANGED and no call."""
    system, tools = world(ctx)
    package = tools.package("shown.pkg")
    credential = Credential()
    with SessionBus(ctx) as bus, \
            start_helper(ctx, credential, env={"DBUS_SESSION_BUS_ADDRESS": bus.address}) as helper:
        panel = DownloadPanel(credential)
        receipts = []
        for release_set in ("qvt-shown-1", "qvt-shown-2"):
            with DownloadServer(system, server_paths(package, offer_reply(package, release_set))):
                receipts.append(download(panel, release_set))
                check(receipts[-1].get("status") == "VERIFIED", "receipt %r" % receipts[-1])
        first, second = (os.path.join(staged(helper.home), r["receiptId"] + ".pkg") for r in receipts)
        uri = lambda path: "file://" + urllib.parse.quote(path)  # noqa: E731
        with DownloadServer(system, server_paths(package, offer_reply(package, "qvt-shown-1"))):
            check(reveal(panel, receipts[0]) == {"status": "REVEAL_REQUESTED"}, "first reveal")
            line = bus.next_call().decode()
            check(line == "ShowItems no-reply=1 startup=[] %s\n" % uri(first), "file manager saw %r" % line)
            with open(first, "r+b") as f:
                f.seek(100)
                byte = f.read(1)
                f.seek(100)
                f.write(bytes([byte[0] ^ 1]))
            got = reveal(panel, receipts[0])
            check(got == {"status": "ERROR", "code": "FILE_CHANGED"}, "reveal of a changed package %r" % got)
        with DownloadServer(system, server_paths(package, offer_reply(package, "qvt-shown-2"))):
            check(reveal(panel, receipts[1]) == {"status": "REVEAL_REQUESTED"}, "second reveal")
            line = bus.next_call().decode()
            check(line == "ShowItems no-reply=1 startup=[] %s\n" % uri(second),
                  "the next call the file manager saw: %r" % line)
        panel.end()


# (package variant, offer changes, the code the panel reads). The publisher check's
# own code is not one the panel is given.
VARIANTS = [
    ("unsigned", {}, "SIGNATURE_REJECTED"),
    ("tampered", {}, "SIGNATURE_REJECTED"),
    ("untrusted", {}, "SIGNATURE_REJECTED"),
    ("expired", {}, "SIGNATURE_REJECTED"),
    ("other-publisher", {}, "DOWNLOAD_UNCONFIRMED"),
    ("no-timestamp", {}, "DOWNLOAD_UNCONFIRMED"),
    ("no-ticket", {}, "NOTARIZATION_UNCONFIRMED"),
    ("foreign-ticket", {}, "NOTARIZATION_UNCONFIRMED"),
    ("revoked-ticket", {}, "GATEKEEPER_REJECTED"),
    ("good", {"sha256": "ab" * 32}, "HASH_MISMATCH"),
]


def package_variants(ctx):
    """Each kind of package the verification refuses ends its download with its
    code, and its record is not VERIFIED."""
    system, tools = world(ctx)
    credential = Credential()
    with start_helper(ctx, credential) as helper:
        panel = DownloadPanel(credential)
        for index, (variant, changes, code) in enumerate(VARIANTS):
            package = tools.package("variant-%d.pkg" % index, variant)
            release_set = "qvt-variant-%d" % index
            offer = offer_reply(package, release_set)
            offer["public_update"]["release_set"]["installer"].update(changes)
            with DownloadServer(system, server_paths(package, offer)) as server:
                got = download(panel, release_set)
                check(got == {"status": "ERROR", "code": code}, "%s: %r, expected %s" % (variant, got, code))
                check(len(server.to(PACKAGE_PATH)) == 1, "%s: package requests" % variant)
            record = hashlib.sha256(release_set.encode()).hexdigest() + ".json"
            with open(os.path.join(staged(helper.home), record)) as f:
                state = json.load(f)["state"]
            check(state != "VERIFIED", "%s: record %s" % (variant, state))
        check_no_zombies(helper)
        panel.end()


def prove_candidate(new, panel):
    """The freshly paired credential `new` proven by another client; `panel`'s
    connection, of the replaced credential, is then closed by the helper. Returns
    the time of the proof."""
    with Panel() as other:
        other.open()
        challenge = other.expect("BEGIN_LOCAL_CANDIDATE_PROOF", {"client_id": new.id_text},
                                 {"challenge": str, "expires_in_ms": 10000,
                                  "proof_target": "PENDING"})["challenge"]
        other.expect("PROVE_LOCAL_CANDIDATE", {"proof": new.proof(other, challenge)},
                     {"proof_target": "PENDING", "helper_current_validated": True,
                      "client_id": new.id_text})
        proven = time.monotonic()
        other.end()
    if panel.panel is not None:
        panel.panel.expect_closed_silently(timeout=harness.REPLY_TIMEOUT)
        panel.panel.close()
        panel.panel = None
    return proven


def proof_during_transfer(ctx):
    """Another client proves its freshly paired credential while a download runs:
    the helper stops the package request within a second, the download's record
    stays STREAM_DISPATCHED with its ".part", and the new client does not see the
    old operation."""
    system, tools = world(ctx)
    package = tools.package("slow.pkg", size=1 << 20)
    offer = offer_reply(package)
    release_set = offer["public_update"]["release_set"]["release_set_id"]
    paths = server_paths(package, offer)
    paths[PACKAGE_PATH] = [dict(paths[PACKAGE_PATH][0], drip={"bytes": 4096, "interval_ms": 50})]
    old, new = Credential(), Credential()
    with DownloadServer(system, paths) as server, \
            start_helper(ctx, old, items=[(PENDING, new.pending_record(now_seconds() + 600))]) as helper:
        panel = DownloadPanel(old)
        operation = panel.call("BEGIN_INSTALLER_DOWNLOAD", {"releaseSetId": release_set})["operationId"]
        root = staged(helper.home)
        end = time.monotonic() + DOWNLOAD_LIMIT
        while not any(n.endswith(".part") and os.path.getsize(os.path.join(root, n)) > 0
                      for n in (os.listdir(root) if os.path.isdir(root) else [])):
            check(time.monotonic() < end, "the package never started to arrive")
            time.sleep(0.02)
        proven = prove_candidate(new, panel)
        end = proven + harness.REPLY_TIMEOUT
        while not server.to(PACKAGE_PATH):
            check(time.monotonic() < end, "the package request did not stop")
            time.sleep(0.02)
        get = server.to(PACKAGE_PATH)[0]
        check(get["complete"] is False and get["bytes_sent"] < (1 << 20), "package request %r" % get)
        check(get["finished"] - proven <= 1.0, "the request stopped %.2f s after the proof"
              % (get["finished"] - proven))
        renewed = DownloadPanel(new)
        got = renewed.call("GET_INSTALLER_DOWNLOAD", {"operationId": operation})
        check(got == {"status": "UNCONFIRMED"}, "GET of the other client's operation %r" % got)
        renewed.end()
        names = os.listdir(root)
        record = hashlib.sha256(release_set.encode()).hexdigest() + ".json"
        with open(os.path.join(root, record)) as f:
            state = json.load(f)
        check(state["state"] == "STREAM_DISPATCHED" and state["receiptId"] + ".part" in names,
              "after the proof: %r, %r" % (state, names))


def record_of(home, release_set):
    path = os.path.join(staged(home), hashlib.sha256(release_set.encode()).hexdigest() + ".json")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def reconcile(panel, release_set):
    accepted = panel.call("RECONCILE_INSTALLER_DOWNLOAD", {"releaseSetId": release_set})
    check(accepted.get("status") == "ACCEPTED", "RECONCILE %r" % accepted)
    return panel.wait(accepted["operationId"])


def settled_after_pairing_again(ctx):
    """After pairing again, the release set downloaded under the old credential:
    BEGIN answers BINDING_CHANGED, RECONCILE retires the record, BEGIN downloads."""
    system, tools = world(ctx)
    package = tools.package("repaired.pkg")
    offer = offer_reply(package)
    release_set = offer["public_update"]["release_set"]["release_set_id"]
    old, new = Credential(), Credential()
    with DownloadServer(system, server_paths(package, offer)) as server, \
            start_helper(ctx, old, items=[(PENDING, new.pending_record(now_seconds() + 600))]) as helper:
        panel = DownloadPanel(old)
        first = download(panel, release_set)
        check(first.get("status") == "VERIFIED", "first download %r" % first)
        prove_candidate(new, panel)
        panel = DownloadPanel(new)
        refused = download(panel, release_set)
        check(refused == {"status": "ERROR", "code": "BINDING_CHANGED"}, "BEGIN after pairing %r" % refused)
        settled = reconcile(panel, release_set)
        check(settled == {"status": "ERROR", "code": "DOWNLOAD_UNCONFIRMED"}, "RECONCILE %r" % settled)
        check(record_of(helper.home, release_set) is None, "the old record was not retired")
        again = download(panel, release_set)
        check(again.get("status") == "VERIFIED" and again["receiptId"] != first["receiptId"],
              "BEGIN after the retirement %r" % again)
        check_staged(helper.home, again, package)
        check(len(server.to(PACKAGE_PATH)) == 2, "package requests")
        panel.end()


def ninth_set_and_stray_file(ctx):
    """Nine release sets one after another, with a stray file in the staging
    folder: each downloads, the store keeps at most eight records, and the stray
    file stays untouched."""
    system, tools = world(ctx)
    package = tools.package("ninth.pkg")
    credential = Credential()
    with start_helper(ctx, credential) as helper:
        panel = DownloadPanel(credential)
        root = staged(helper.home)
        for index in range(9):
            release_set = "qvt-set-%d" % index
            with DownloadServer(system, server_paths(package, offer_reply(package, release_set))):
                got = download(panel, release_set)
            check(got.get("status") == "VERIFIED", "release set %d: %r" % (index, got))
            if index == 0:
                stray = os.path.join(root, ".DS_Store")
                with open(stray, "wb") as f:
                    f.write(b"view settings")
                os.chown(stray, ctx.user.pw_uid, ctx.user.pw_gid)
            records = [n for n in os.listdir(root) if n.endswith(".json")]
            check(len(records) == min(index + 1, 8), "after set %d: %d records" % (index, len(records)))
        check(record_of(helper.home, "qvt-set-8")["state"] == "VERIFIED", "ninth record")
        check(record_of(helper.home, "qvt-set-0") is None, "the oldest set was not retired")
        with open(os.path.join(root, ".DS_Store"), "rb") as f:
            check(f.read() == b"view settings", "the stray file changed")
        panel.end()


def settled_deleted_package(ctx):
    """The user deleted a verified package: a new helper's BEGIN refuses the
    record, RECONCILE retires it, and the next BEGIN downloads again."""
    system, tools = world(ctx)
    package = tools.package("deleted.pkg")
    offer = offer_reply(package)
    release_set = offer["public_update"]["release_set"]["release_set_id"]
    credential = Credential()
    with DownloadServer(system, server_paths(package, offer)) as server:
        with start_helper(ctx, credential) as helper:
            panel = DownloadPanel(credential)
            first = download(panel, release_set)
            check(first.get("status") == "VERIFIED", "first download %r" % first)
            panel.end()
        home = helper.home
        os.unlink(os.path.join(staged(home), first["receiptId"] + ".pkg"))
        with start_helper(ctx, credential, home) as helper:
            panel = DownloadPanel(credential)
            refused = download(panel, release_set)
            check(refused == {"status": "ERROR", "code": "DOWNLOAD_UNCONFIRMED"}, "BEGIN %r" % refused)
            settled = reconcile(panel, release_set)
            check(settled == {"status": "ERROR", "code": "DOWNLOAD_UNCONFIRMED"}, "RECONCILE %r" % settled)
            again = download(panel, release_set)
            check(again.get("status") == "VERIFIED", "BEGIN after the retirement %r" % again)
            check_staged(home, again, package)
            check(len(server.to(PACKAGE_PATH)) == 2, "package requests")
            panel.end()


def operations_of_stale_leases(ctx):
    """32 operations fill the helper's table for its life: the 33rd is refused
    while their lease is live, and still once a new credential's proof made it
    stale; a restarted helper accepts it and the download verifies."""
    system, tools = world(ctx)
    package = tools.package("counted.pkg")
    offer = offer_reply(package)
    release_set = offer["public_update"]["release_set"]["release_set_id"]
    old, new = Credential(), Credential()
    busy = {"status": "ERROR", "code": "DOWNLOAD_BUSY"}
    with DownloadServer(system, server_paths(package, offer)):
        with start_helper(ctx, old, items=[(PENDING, new.pending_record(now_seconds() + 600))]) as helper:
            panel = DownloadPanel(old)
            for index in range(32):
                got = panel.call("RECONCILE_INSTALLER_DOWNLOAD", {"releaseSetId": "qvt-count-%d" % index})
                check(got.get("status") == "ACCEPTED", "operation %d: %r" % (index + 1, got))
            last = got["operationId"]
            check(panel.wait(last).get("status") == "ERROR", "the last operation")
            refused = panel.call("BEGIN_INSTALLER_DOWNLOAD", {"releaseSetId": release_set})
            check(refused == busy, "33rd operation %r" % refused)
            prove_candidate(new, panel)
            panel = DownloadPanel(new)
            refused = panel.call("BEGIN_INSTALLER_DOWNLOAD", {"releaseSetId": release_set})
            check(refused == busy, "33rd operation after the proof %r" % refused)
            panel.end()
        home = helper.home
        with start_helper(ctx, new, home):
            panel = DownloadPanel(new)
            got = download(panel, release_set)
            check(got.get("status") == "VERIFIED", "33rd operation after a restart %r" % got)
            check_staged(home, got, package)
            panel.end()


def retired_set_downloads_again(ctx):
    """Nine release sets in one lease: the ninth retires the first, which was
    VERIFIED. GET of the first's operation answers UNCONFIRMED, and BEGIN of the
    first downloads it again (a new ticket and package request) and verifies it,
    its package on disk."""
    system, tools = world(ctx)
    package = tools.package("again.pkg")
    credential = Credential()
    with start_helper(ctx, credential) as helper:
        panel = DownloadPanel(credential)
        operations = []
        for index in range(9):
            release_set = "qvt-again-%d" % index
            with DownloadServer(system, server_paths(package, offer_reply(package, release_set))):
                accepted = panel.call("BEGIN_INSTALLER_DOWNLOAD", {"releaseSetId": release_set})
                check(accepted.get("status") == "ACCEPTED", "BEGIN %d: %r" % (index, accepted))
                got = panel.wait(accepted["operationId"])
            check(got.get("status") == "VERIFIED", "release set %d: %r" % (index, got))
            operations.append((accepted["operationId"], got))
        first_set = "qvt-again-0"
        check(record_of(helper.home, first_set) is None, "the first set was not retired")
        first, receipt = operations[0]
        got = panel.call("GET_INSTALLER_DOWNLOAD", {"operationId": first})
        check(got == {"status": "UNCONFIRMED"}, "GET of the retired set's operation %r" % got)
        with DownloadServer(system, server_paths(package, offer_reply(package, first_set))) as server:
            accepted = panel.call("BEGIN_INSTALLER_DOWNLOAD", {"releaseSetId": first_set})
            check(accepted.get("status") == "ACCEPTED" and accepted["operationId"] != first,
                  "BEGIN of the retired set %r" % accepted)
            again = panel.wait(accepted["operationId"])
            check(again.get("status") == "VERIFIED" and again["receiptId"] != receipt["receiptId"],
                  "the retired set again %r" % again)
            check(len(server.to(TICKET_PATH)) == 1 and len(server.to(PACKAGE_PATH)) == 1,
                  "the vendor saw %r" % [r["target"] for r in server.requests()])
        check(record_of(helper.home, first_set)["state"] == "VERIFIED", "record of the retired set")
        path = os.path.join(staged(helper.home), again["receiptId"] + ".pkg")
        check(os.path.isfile(path) and sha256_file(path) == sha256_file(package), "its package on disk")
        panel.end()


TESTS = {
    "settled_after_pairing_again": settled_after_pairing_again,
    "ninth_set_and_stray_file": ninth_set_and_stray_file,
    "settled_deleted_package": settled_deleted_package,
    "operations_of_stale_leases": operations_of_stale_leases,
    "retired_set_downloads_again": retired_set_downloads_again,
    "revealed": revealed,
    "proof_during_transfer": proof_during_transfer,
    "package_variants": package_variants,
    "happy_path": happy_path,
    "killed_mid_transfer": killed_mid_transfer,
    "promoted_on_reconcile": promoted_on_reconcile,
}

if __name__ == "__main__":
    harness.main(TESTS, private_mounts=True)
