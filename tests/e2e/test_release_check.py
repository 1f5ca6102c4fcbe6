"""CHECK_RELEASE_SET against the real helper, unchanged: an authenticated panel
asks for a release check, the helper reaches its built-in vendor host, which in
this test's private namespaces is the test HTTPS server on 127.0.0.1:443 with a
certificate of the test CA (see harness.VendorSystem), and the panel gets the
public reply or the right error code. The server records every request, so the
test also sees exactly what left the machine. Harness.Helper checks on exit that
the helper wrote nothing but its banner, so nothing secret was logged."""

import json
import os
import time

import harness
from harness import check, compact, expect_error, strictly_equal
from localauth import (CURRENT, PENDING, Credential, Panel, now_seconds, put_item)

REPLIES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "replies")

# The installation that tests/support/replies were written for (its README).
INSTALLATION_ID = "0123456789abcdef0123456789abcdef"
CREDENTIAL = "qvtak_Zx9_aB3-kL0pQr5StUvWxYz0123456789abcdEFGHIJ"
REPLIES_DIGEST = "a3f1c2d4e5b60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90"
OTHER_CREDENTIAL = "qvtak_" + "Q" * 43

PAYLOAD = {"plugin_version": "1.0.96", "photoshop_version": "26.1.0"}
# The handler gives up after 16 s; the transport's own timers end sooner.
OFFLINE_LIMIT = 16.0
# The server holds each answer until the test releases it, so the test changes
# something under the waiting helper while the exchange is certainly still open.
HOLD = ("--hold", "SIGUSR1")

_system = None


def vendor(ctx):
    """One VendorSystem per script run (the namespaces end with the script)."""
    global _system
    if _system is None:
        _system = harness.VendorSystem(ctx)
        cleanup = ctx.cleanup

        def both():
            cleanup()
            _system.cleanup()
        ctx.cleanup = both
    return _system


def reply_file(name):
    return os.path.join(REPLIES, name)


def read_reply(name):
    with open(reply_file(name), encoding="utf-8") as f:
        return f.read()


def context_item(credential=CREDENTIAL, installation=INSTALLATION_ID):
    return compact({"access_credential": credential, "credential_version": 1,
                    "installation_id": installation}).encode()


def put_context(ctx, home, item):
    """Stores the installation context as an installer would, through the keychain
    tool run as the helper's user (data as hex on standard input)."""
    done = ctx.keychain(home, "add-generic-password", "-s", harness.CONTEXT_SERVICE,
                        "-a", harness.CONTEXT_ACCOUNT, "-X", "-", "-U", data=item.hex())
    check(done.returncode == 0 and done.stdout == b"",
          "keychain tool add context: status %d, %r %r"
          % (done.returncode, done.stdout, done.stderr))


def start_helper(ctx, credential, items=()):
    """A helper whose user holds the panel's credential and the installation context."""
    home = ctx.fresh_home()
    put_item(ctx, home, CURRENT, credential.current_record())
    for account, record in items:
        put_item(ctx, home, account, record)
    put_context(ctx, home, context_item())
    return ctx.start(home)


def authenticated(credential):
    panel = Panel().open()
    panel.authenticate(credential)
    return panel


def send(panel, payload=None):
    """Sends CHECK_RELEASE_SET without waiting; returns the request."""
    req = panel.request("CHECK_RELEASE_SET", PAYLOAD if payload is None else payload)
    panel.sequence += 1
    return req


def expected_success(request_id, name):
    server = json.loads(read_reply(name))
    return {"protocol_version": 2, "request_id": request_id, "ok": True,
            "result": {"helper_version": "1.1.92", "protocol_version": 2,
                       "public_update": server["public_update"]}}


def check_request(system, recorded, request_id, payload=PAYLOAD):
    """What reached the vendor's server: one POST of exactly the agreed body, the
    bearer credential and the panel's request identifier."""
    check(recorded["method"] == "POST" and recorded["target"] == harness.VENDOR_PATH and
          recorded["version"] == "HTTP/1.1", "request line %r" % recorded)
    check(harness.header(recorded, "Host") == [harness.VENDOR_HOST], "Host in %r" % recorded)
    check(harness.header(recorded, "Authorization") == ["Bearer " + CREDENTIAL],
          "Authorization in %r" % recorded["headers"])
    check(harness.header(recorded, "X-Request-ID") == [request_id],
          "X-Request-ID in %r" % recorded["headers"])
    check(harness.header(recorded, "Content-Type") == ["application/json"],
          "Content-Type in %r" % recorded["headers"])
    body = json.loads(recorded["body"])
    want = {"installation_id": INSTALLATION_ID, "device_hash": system.digest,
            "device_hash_version": 1, "operating_system": "macos",
            "photoshop_version": payload["photoshop_version"], "release_set_contract_version": 1,
            "current_plugin_version": payload["plugin_version"],
            "current_release_channel": "stable", "helper_version": "1.1.92",
            "helper_protocol_version": 2, "current_release_set_id": None}
    check(strictly_equal(body, want), "request body %r" % recorded["body"])
    check(system.machine_id not in json.dumps(recorded), "the machine identity left the machine")


# --------------------------------------------------------------------------
# tests


def good_release(ctx):
    system = vendor(ctx)
    panel_credential = Credential()
    with system.serve("--body-file", reply_file("current_release.json")) as server, \
            start_helper(ctx, panel_credential):
        p = authenticated(panel_credential)
        req = send(p)
        reply = p.recv_json()
        check(strictly_equal(reply, expected_success(req["request_id"], "current_release.json")),
              "reply %r" % reply)
        got = server.requests()
        check(len(got) == 1, "the server received %d requests" % len(got))
        check_request(system, got[0], req["request_id"])
        # Another release check on the same connection is a new exchange.
        req = send(p, {"plugin_version": "1.0.96", "photoshop_version": "27.0.0"})
        reply = p.recv_json()
        check(strictly_equal(reply, expected_success(req["request_id"], "current_release.json")),
              "second reply %r" % reply)
        got = server.requests()
        check(len(got) == 2, "the server received %d requests" % len(got))
        check_request(system, got[1], req["request_id"],
                      {"plugin_version": "1.0.96", "photoshop_version": "27.0.0"})
        p.end()


# (name, qv-test-https-server options, code the panel gets)
SERVER_FAULTS = [
    ("503", ["--status", "503", "--content-type", "text/html",
             "--body-file", reply_file("service_unavailable.html")], "CONFIGURATION_UNAVAILABLE"),
    ("404", ["--status", "404"], "CONFIGURATION_UNAVAILABLE"),
    ("405", ["--status", "405"], "CONFIGURATION_UNAVAILABLE"),
    ("500", ["--status", "500", "--body-file", reply_file("server_error.json")],
     "INVALID_SERVER_RESPONSE"),
    ("redirect 302", ["--mode", "redirect", "--status", "302",
                      "--location", "https://%s/elsewhere" % harness.VENDOR_HOST],
     "INVALID_SERVER_RESPONSE"),
    ("redirect 308", ["--mode", "redirect", "--status", "308",
                      "--location", "https://example.invalid/"], "INVALID_SERVER_RESPONSE"),
    ("401", ["--mode", "unauthorized"], "INVALID_SERVER_RESPONSE"),
    ("oversized body", ["--mode", "size", "--size", "8193"], "INVALID_SERVER_RESPONSE"),
    ("untrusted certificate", ["--certificate", "untrusted", "--body-file",
                               reply_file("current_release.json")], "INVALID_SERVER_RESPONSE"),
    ("other installation", ["--body-file", reply_file("other_installation.json")],
     "CONTEXT_CHANGED"),
]
# A server that asks for a client certificate, with a reply that would otherwise pass.
CLIENT_CERTIFICATE_FAULTS = [
    ("client certificate %s, TLS %s" % (mode, tls),
     ["--client-certificate", mode, "--body-file", reply_file("current_release.json")] +
     (["--tls", "1.2"] if tls == "1.2" else []), "INVALID_SERVER_RESPONSE")
    for tls in ("1.3", "1.2") for mode in ("optional", "required")]
SERVER_FAULTS += CLIENT_CERTIFICATE_FAULTS
# Faults in the handshake: the request never reaches the server.
REFUSED_IN_HANDSHAKE = {"untrusted certificate"} | {name for name, _, _ in CLIENT_CERTIFICATE_FAULTS}


def server_faults(ctx):
    system = vendor(ctx)
    panel_credential = Credential()
    with start_helper(ctx, panel_credential):
        p = authenticated(panel_credential)
        for name, options, code in SERVER_FAULTS:
            with system.serve(*options) as server:
                req = send(p)
                reply = p.recv_json()
                try:
                    expect_error(reply, req["request_id"], code)
                except harness.Failure as failure:
                    raise harness.Failure("%s: %s" % (name, failure))
                got = server.requests()
                want = 0 if name in REFUSED_IN_HANDSHAKE else 1
                check(len(got) == want, "%s: the server received %d requests" % (name, len(got)))
                if got:
                    check_request(system, got[0], req["request_id"])
        p.probe()
        p.end()


def offline(ctx):
    system = vendor(ctx)
    panel_credential = Credential()
    with system.serve("--mode", "stall-before-head") as server, start_helper(ctx, panel_credential):
        p = authenticated(panel_credential)
        req = send(p)
        started = time.monotonic()
        reply = p.recv_json(timeout=OFFLINE_LIMIT + harness.DEADLINE_SLACK + 5)
        elapsed = time.monotonic() - started
        expect_error(reply, req["request_id"], "CONFIGURATION_OFFLINE")
        check(elapsed <= OFFLINE_LIMIT + harness.DEADLINE_SLACK,
              "CONFIGURATION_OFFLINE after %.2f s" % elapsed)
        print("     offline answer after %.2f s" % elapsed)
        got = server.requests()
        check(len(got) == 1, "the server received %d requests" % len(got))
        check_request(system, got[0], req["request_id"])
        p.probe()
        p.end()


def device_digest_echo(ctx):
    """A reply naming this machine's digest never reaches the panel; the same reply
    naming another machine's does (so the helper compares with the digest it
    derived from the identity bound over /etc/machine-id)."""
    system = vendor(ctx)
    text = read_reply("device_digest_in_changelog.json")
    check(REPLIES_DIGEST in text, "the reply file no longer holds a digest")
    echoing = os.path.join(system.folder, "echo.json")
    with open(echoing, "w", encoding="utf-8") as f:
        f.write(text.replace(REPLIES_DIGEST, system.digest))
    panel_credential = Credential()
    with start_helper(ctx, panel_credential):
        p = authenticated(panel_credential)
        with system.serve("--body-file", echoing) as server:
            req = send(p)
            expect_error(p.recv_json(), req["request_id"], "INVALID_SERVER_RESPONSE")
            check(len(server.requests()) == 1, "the server received %r" % server.requests())
        with system.serve("--body-file", reply_file("device_digest_in_changelog.json")):
            req = send(p)
            reply = p.recv_json()
            check(strictly_equal(reply, expected_success(req["request_id"],
                                                         "device_digest_in_changelog.json")),
                  "reply for another machine's digest %r" % reply)
        p.end()


def context_replaced(ctx):
    system = vendor(ctx)
    panel_credential = Credential()
    with system.serve("--body-file", reply_file("current_release.json"), *HOLD) as server, \
            start_helper(ctx, panel_credential) as helper:
        p = authenticated(panel_credential)
        req = send(p)
        got = server.wait_for_requests(1)
        check_request(system, got[0], req["request_id"])
        # While the server holds its good answer, an installer replaces the context.
        put_context(ctx, helper.home, context_item(credential=OTHER_CREDENTIAL))
        server.release()
        expect_error(p.recv_json(), req["request_id"], "CONTEXT_CHANGED")
        # The connection itself is still good, and the next check uses the new context.
        p.probe()
        req = send(p)
        server.wait_for_requests(2)
        server.release()
        reply = p.recv_json()
        check(strictly_equal(reply, expected_success(req["request_id"], "current_release.json")),
              "reply with the new context %r" % reply)
        got = server.requests()
        check(len(got) == 2 and harness.header(got[1], "Authorization") == [
            "Bearer " + OTHER_CREDENTIAL], "second request %r" % got[1:])
        p.end()


def connection_revoked(ctx):
    """Another client's pending credential, proven on a second connection while the
    first waits for the vendor's server, revokes the first connection: it gets
    CONTEXT_CHANGED for a good reply and is then closed."""
    system = vendor(ctx)
    old, new = Credential(), Credential()
    with system.serve("--body-file", reply_file("current_release.json"), *HOLD) as server, \
            start_helper(ctx, old, [(PENDING, new.pending_record(now_seconds() + 600))]):
        p = authenticated(old)
        req = send(p)
        server.wait_for_requests(1)
        with Panel() as q:
            q.open()
            challenge = q.expect("BEGIN_LOCAL_CANDIDATE_PROOF", {"client_id": new.id_text},
                                 {"challenge": str, "expires_in_ms": 10000,
                                  "proof_target": "PENDING"})["challenge"]
            q.expect("PROVE_LOCAL_CANDIDATE", {"proof": new.proof(q, challenge)},
                     {"proof_target": "PENDING", "helper_current_validated": True,
                      "client_id": new.id_text})
            check(len(server.requests()) == 1, "the exchange ended before the proof")
            server.release()
            expect_error(p.recv_json(), req["request_id"], "CONTEXT_CHANGED")
            p.expect_closed_silently()
            p.close()
            q.end()


# Release checks before the helper's memory is searched for the credential.
CHECKS_BEFORE_SCAN = 6
# The transport's wait for the response head.
FIRST_RESPONSE_SECONDS = 5.0


def credential_not_kept(ctx):
    """The access credential leaves no copy in the helper's memory once its
    release checks are over: not in our own buffers, nor in libcurl's request
    buffers, which libcurl frees without wiping them itself. The same scan run
    while an exchange waits for its answer does find the credential, so the
    scan sees the memory that holds it."""
    system = vendor(ctx)
    panel_credential = Credential()
    needle = CREDENTIAL.encode()
    with system.serve("--body-file", reply_file("current_release.json"), *HOLD) as server, \
            start_helper(ctx, panel_credential) as helper:
        p = authenticated(panel_credential)
        for i in range(CHECKS_BEFORE_SCAN):
            sent = time.monotonic()
            req = send(p)
            got = server.wait_for_requests(i + 1)
            check_request(system, got[i], req["request_id"])
            if i == 0:
                scan_started = time.monotonic()
                held = harness.memory_copies(helper.pid, needle)
                print("     memory scan of the helper took %.2f s" % (time.monotonic() - scan_started))
                check(held > 0, "no copy of the credential found while an exchange runs")
            server.release()
            reply = p.recv_json()
            if i == 0 and not reply.get("ok") and time.monotonic() - sent >= FIRST_RESPONSE_SECONDS:
                # A slow (sanitized) scan may outlast the helper's wait for the head.
                expect_error(reply, req["request_id"], "CONFIGURATION_OFFLINE")
                continue
            check(strictly_equal(reply, expected_success(req["request_id"], "current_release.json")),
                  "reply %r" % reply)
        p.end()
        # The handler and the exchange's thread finish in their own time after
        # the reply: scan until no copy is left, within a bound.
        left = None

        def none_left():
            nonlocal left
            left = harness.memory_copies(helper.pid, needle)
            return left == 0
        try:
            harness.wait_until(none_left, "the credential to leave the helper's memory",
                               interval=0.1)
        except harness.Failure:
            pass
        bearer = harness.memory_copies(helper.pid, b"Bearer " + needle)
        check(left == 0, "%d copies of the credential (%d as \"Bearer ...\") left in the "
              "helper's memory after %d release checks" % (left, bearer, CHECKS_BEFORE_SCAN))


BAD_PAYLOADS = [
    {"plugin_version": "1.0.96", "photoshop_version": "26.1.0", "channel": "beta"},
    {"plugin_version": "1.0.96"},
    {"plugin_version": "01.2.3", "photoshop_version": "26.1.0"},
    {"plugin_version": "1.0.96", "photoshop_version": "26.1"},
    ["1.0.96", "26.1.0"],
]


def refused_before_sending(ctx):
    """A bad payload gives REQUEST_INVALID, an unreadable machine identity
    DEVICE_ID_UNAVAILABLE; neither sends anything to the server."""
    system = vendor(ctx)
    panel_credential = Credential()
    with system.serve("--body-file", reply_file("current_release.json")) as server, \
            start_helper(ctx, panel_credential):
        p = authenticated(panel_credential)
        for payload in BAD_PAYLOADS:
            req = send(p, payload)
            expect_error(p.recv_json(), req["request_id"], "REQUEST_INVALID")
        try:
            system.set_machine_id("uninitialized\n")
            req = send(p)
            expect_error(p.recv_json(), req["request_id"], "DEVICE_ID_UNAVAILABLE")
        finally:
            system.set_machine_id(system.machine_id + "\n")
        check(server.requests() == [], "the server received %r" % server.requests())
        # The record does show a request that is sent.
        req = send(p)
        reply = p.recv_json()
        check(strictly_equal(reply, expected_success(req["request_id"], "current_release.json")),
              "reply %r" % reply)
        check(len(server.requests()) == 1, "the server received %r" % server.requests())
        p.end()


TESTS = {
    "good_release": good_release,
    "server_faults": server_faults,
    "offline": offline,
    "device_digest_echo": device_digest_echo,
    "context_replaced": context_replaced,
    "connection_revoked": connection_revoked,
    "refused_before_sending": refused_before_sending,
    "credential_not_kept": credential_not_kept,
}

if __name__ == "__main__":
    harness.main(TESTS, private_mounts=True)
