"""What a paired panel does: credentials, their keychain records, proofs.

The proof is computed here from docs/auth-notes.md with the standard library
alone, independently of the helper's own code, so a passing test also shows
that the documented bytes are the ones the helper checks."""

import base64
import hashlib
import hmac
import os
import stat
import struct
import time

import harness
from harness import Client, check, expect_error, strictly_equal

SERVICE = "com.qvtalvern.plugin.prod.local-auth.v1"
CURRENT = "local-auth-current"
PENDING = "local-auth-pending"
LABEL = b"qv-talvern-local-auth/1"
ENVIRONMENT = b"DEV"
PROTOCOL_VERSION = 2
CHALLENGE_MS = 10000

KEYCHAIN_NOT_FOUND = 44  # qv-keychain's exit status for a missing item


def b64url_decode(text, n):
    raw = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    check(len(raw) == n and harness.b64url(raw) == text,
          "%r is not canonical base64url of %d bytes" % (text, n))
    return raw


def mac_input(client_id, session_id, client_nonce, helper_nonce, challenge):
    fields = [LABEL, ENVIRONMENT, struct.pack(">H", PROTOCOL_VERSION),
              client_id, session_id, client_nonce, helper_nonce, challenge]
    return b"".join(struct.pack(">H", len(f)) + f for f in fields)


class Credential:
    """A panel's credential: 16-byte client identifier, 32-byte secret."""

    def __init__(self, client_id=None, secret=None):
        self.client_id = client_id if client_id is not None else os.urandom(16)
        self.secret = secret if secret is not None else os.urandom(32)

    @property
    def id_text(self):
        return harness.b64url(self.client_id)

    def current_record(self, magic=b"QVLA", version=1, environment=1):
        return magic + bytes([version, environment]) + self.client_id + self.secret

    def pending_record(self, expires_at):
        return self.current_record() + struct.pack(">Q", expires_at)

    def proof(self, panel, challenge_text, secret=None):
        data = mac_input(self.client_id, b64url_decode(panel.session_id, 32),
                         b64url_decode(panel.client_nonce, 32),
                         b64url_decode(panel.helper_nonce, 32),
                         b64url_decode(challenge_text, 32))
        check(len(data) == 188, "MAC input is %d bytes" % len(data))
        key = self.secret if secret is None else secret
        return harness.b64url(hmac.new(key, data, hashlib.sha256).digest())


def wrong_proof():
    return harness.b64url(os.urandom(32))


# --------------------------------------------------------------------------
# the keychain, through the keychain tool run as the helper's user


def put_item(ctx, home, account, record):
    done = ctx.keychain(home, "add-generic-password", "-s", SERVICE, "-a", account,
                        "-X", "-", "-U", data=record.hex())
    check(done.returncode == 0 and done.stdout == b"",
          "keychain tool add %s: status %d, %r %r"
          % (account, done.returncode, done.stdout, done.stderr))


def remove_item(ctx, home, account):
    done = ctx.keychain(home, "delete-generic-password", "-s", SERVICE, "-a", account)
    check(done.returncode in (0, KEYCHAIN_NOT_FOUND),
          "keychain tool delete %s: status %d, %r" % (account, done.returncode, done.stderr))


def read_item(ctx, home, account):
    """The item's bytes, or None when there is no such item."""
    done = ctx.keychain(home, "find-generic-password", "-s", SERVICE, "-a", account, "-w")
    if done.returncode == KEYCHAIN_NOT_FOUND:
        return None
    check(done.returncode == 0, "keychain tool find %s: status %d, %r"
          % (account, done.returncode, done.stderr))
    return bytes.fromhex(done.stdout.decode().strip())


def keychain_folder(home):
    return os.path.join(home, ".local", "share", "qv-talvern", "keychain")


def item_file(home, account):
    service = SERVICE.encode()
    name = hashlib.sha256(struct.pack(">I", len(service)) + service + account.encode()).hexdigest()
    return os.path.join(keychain_folder(home), name)


def check_keychain_private(ctx, home):
    """The keychain folders are 0700 and every file in them 0600, all the test
    user's; no temporary file is left behind."""
    uid = ctx.user.pw_uid
    folder = keychain_folder(home)
    for path in (os.path.dirname(folder), folder):
        st = os.lstat(path)
        check(stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o700 and st.st_uid == uid,
              "%s: mode %o, owner %d" % (path, st.st_mode, st.st_uid))
    names = sorted(os.listdir(folder))
    check(not [n for n in names if n.startswith(".tmp-")], "temporary files left: %r" % names)
    for name in names:
        st = os.lstat(os.path.join(folder, name))
        check(stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600 and st.st_uid == uid,
              "%s: mode %o, owner %d" % (name, st.st_mode, st.st_uid))
    return names


# --------------------------------------------------------------------------
# a panel's connection


class Panel(Client):
    """A connection that keeps what HELLO returned, for the MAC input."""

    def open(self):
        """Upgrade and HELLO, keeping what HELLO returned. Panels are opened
        right after others were closed, so this one is made again until the
        helper admits it."""
        self.upgrade_when_admitted()
        reply = self.hello()
        self.client_nonce = reply["result"]["client_nonce"]
        self.helper_nonce = reply["result"]["helper_nonce"]
        return self

    def call(self, command, payload=None):
        """Sends one well-formed request and returns (request, reply). Such a
        request always advances the sequence, whatever its answer."""
        self.last_sent_at = time.monotonic()
        req = self.request(command, payload)
        reply = self.recv_json()
        self.sequence += 1
        return req, reply

    def expect(self, command, payload, result):
        req, reply = self.call(command, payload)
        expect_result(reply, req["request_id"], result)
        return reply["result"]

    def refused(self, command, payload, code):
        req, reply = self.call(command, payload)
        expect_error(reply, req["request_id"], code)

    def begin(self, credential):
        """BEGIN_LOCAL_AUTH that must issue a challenge; returns the challenge."""
        req, reply = self.call("BEGIN_LOCAL_AUTH", {"client_id": credential.id_text})
        expect_result(reply, req["request_id"], {"challenge": str, "expires_in_ms": CHALLENGE_MS})
        return reply["result"]["challenge"]

    def authenticate(self, credential):
        challenge = self.begin(credential)
        self.expect("AUTH_PROOF", {"proof": credential.proof(self, challenge)},
                    {"authenticated": True})

    def fail_proof(self, credential):
        """One counted failure: a fresh challenge answered with a wrong proof."""
        self.begin(credential)
        self.refused("AUTH_PROOF", {"proof": wrong_proof()}, "LOCAL_AUTH_FAILED")


def expect_result(reply, request_id, result):
    """A success reply; in `result`, the type str stands for a fresh 43-character
    base64url value (a challenge)."""
    check(set(reply) == {"protocol_version", "request_id", "ok", "result"},
          "expected a result for %r, got %r" % (request_id, reply))
    got = reply["result"]
    check(isinstance(got, dict) and set(got) == set(result), "result keys in %r" % reply)
    for key, want in result.items():
        if want is str:
            check(isinstance(got[key], str) and harness.ID43.fullmatch(got[key]) is not None,
                  "%s is not 43 base64url characters in %r" % (key, reply))
            b64url_decode(got[key], 32)
        else:
            check(strictly_equal(got[key], want), "%s in %r, expected %r" % (key, reply, want))
    check(strictly_equal(reply["protocol_version"], 2) and strictly_equal(reply["ok"], True)
          and reply["request_id"] == request_id, "envelope of %r" % reply)


# --------------------------------------------------------------------------
# protected commands

PROTECTED = ["CHECK_RELEASE_SET", "BEGIN_INSTALLER_DOWNLOAD", "GET_INSTALLER_DOWNLOAD",
             "RECONCILE_INSTALLER_DOWNLOAD", "REVEAL_INSTALLER_DOWNLOAD"]

# What a protected command answers once it has passed the protected section of
# an authenticated connection, in a helper whose user has no installation
# context stored: the release check runs and stops at the missing context (no
# network is touched); a download command with an empty payload reaches the
# download router, which answers an ok reply holding its status record.
PROTECTED_PASSED = {"CHECK_RELEASE_SET": "SECURE_STORE_MISSING"}
PROTECTED_PASSED_OTHERWISE = "REQUEST_INVALID"


def protected_passed_code(command):
    return PROTECTED_PASSED.get(command, PROTECTED_PASSED_OTHERWISE)


def expect_protected_passed(panel, command, payload=None):
    if payload is None:
        payload = ({"plugin_version": "1.0.96", "photoshop_version": "26.1.0"}
                   if command == "CHECK_RELEASE_SET" else {})
    req, reply = panel.call(command, payload)
    error = reply.get("error")
    check(not (isinstance(error, dict) and error.get("code") == "LOCAL_AUTH_REQUIRED"),
          "%s on an authenticated connection: %r" % (command, reply))
    if command == "CHECK_RELEASE_SET":
        expect_error(reply, req["request_id"], protected_passed_code(command))
        return
    expected = {"protocol_version": 2, "request_id": req["request_id"], "ok": True,
                "result": {"status": "ERROR", "code": protected_passed_code(command)}}
    check(reply == expected, "%s after authentication: %r" % (command, reply))


# --------------------------------------------------------------------------
# running


def start_with(ctx, items=(), env=None):
    """A helper whose user's keychain holds `items` [(account, record)] before
    it starts; the helper's home is helper.home, `env` adds to its environment."""
    home = ctx.fresh_home()
    for account, record in items:
        put_item(ctx, home, account, record)
    return ctx.start(home, env)


def now_seconds():
    return int(time.time())
