"""Local authentication of a paired panel against the real helper: challenge
and proof, the protected commands before and after it, failed proofs per
connection and across connections, and what the helper answers for each state
of the stored credential.

Credentials are put in place with the keychain tool, as the test user, before
the helper starts or while it runs. Proofs are computed in localauth.py from the
documented MAC input."""

import os
import time

import harness
from harness import check, expect_error
from localauth import (CURRENT, PENDING, PROTECTED, Credential, Panel, expect_protected_passed,
                       item_file, keychain_folder, now_seconds, put_item, read_item, remove_item,
                       start_with, wrong_proof)

MAX_FAILED_PROOFS = 5
FAILURES_FOR_COOLDOWN = 20
COOLDOWN = 60.0


def proof_authenticates(ctx):
    a = Credential()
    with start_with(ctx, [(CURRENT, a.current_record())]):
        with Panel() as p:
            p.open()
            # Before the proof every protected command is refused and the
            # connection stays.
            for command in PROTECTED:
                p.refused(command, {}, "LOCAL_AUTH_REQUIRED")
            p.refused("AUTH_PROOF", {"proof": wrong_proof()}, "LOCAL_AUTH_FAILED")  # no challenge
            p.probe()
            p.authenticate(a)
            for command in PROTECTED:
                expect_protected_passed(p, command)
            # Authentication is final for the connection; refusing more of it
            # keeps the connection.
            p.refused("BEGIN_LOCAL_AUTH", {"client_id": a.id_text}, "LOCAL_AUTH_FAILED")
            p.refused("AUTH_PROOF", {"proof": wrong_proof()}, "LOCAL_AUTH_FAILED")
            p.refused("BEGIN_LOCAL_CANDIDATE_PROOF", {"client_id": a.id_text}, "LOCAL_AUTH_FAILED")
            expect_protected_passed(p, "CHECK_RELEASE_SET")
            p.probe()
            p.end()

        # The proof binds the connection: one made over another connection's
        # session identifier and nonces fails, the right one then succeeds.
        with Panel() as first, Panel() as second:
            first.open()
            second.open()
            challenge = second.begin(a)
            second.refused("AUTH_PROOF", {"proof": a.proof(first, challenge)}, "LOCAL_AUTH_FAILED")
            # The failed proof used the challenge up.
            second.refused("AUTH_PROOF", {"proof": a.proof(second, challenge)}, "LOCAL_AUTH_FAILED")
            # A challenge is refused while another one of this connection is
            # outstanding; the panel answers it instead.
            challenge = second.begin(a)
            second.refused("BEGIN_LOCAL_AUTH", {"client_id": a.id_text}, "LOCAL_AUTH_FAILED")
            second.expect("AUTH_PROOF", {"proof": a.proof(second, challenge)},
                          {"authenticated": True})
            expect_protected_passed(second, "GET_INSTALLER_DOWNLOAD")
            # The other connection is still unauthenticated.
            first.refused("CHECK_RELEASE_SET", {}, "LOCAL_AUTH_REQUIRED")
            first.end()
            second.end()


def fifth_counted_failure_closes(ctx):
    a = Credential()
    with start_with(ctx, [(CURRENT, a.current_record())]):
        # Malformed proofs are counted like wrong ones once a challenge was used.
        bad = [wrong_proof(), wrong_proof()[:42], wrong_proof()[:42] + "B", "",
               wrong_proof()]
        with Panel() as p:
            p.open()
            for i, proof in enumerate(bad):
                p.begin(a)
                req, reply = p.call("AUTH_PROOF", {"proof": proof})
                expect_error(reply, req["request_id"], "LOCAL_AUTH_FAILED")
                if i < MAX_FAILED_PROOFS - 1:
                    p.probe()
            p.expect_closed_silently()

        # Refusals that use no challenge are not counted: four counted failures,
        # then proofs with no challenge and a malformed request, then the right
        # proof authenticates and the connection stays.
        with Panel() as p:
            p.open()
            for _ in range(MAX_FAILED_PROOFS - 1):
                p.fail_proof(a)
            for _ in range(3):
                p.refused("AUTH_PROOF", {"proof": wrong_proof()}, "LOCAL_AUTH_FAILED")
            p.refused("AUTH_PROOF", {"proof": wrong_proof(), "extra": 1}, "REQUEST_INVALID")
            p.authenticate(a)
            # After the successful proof nothing more is counted: refusals keep
            # the connection.
            for _ in range(3):
                p.refused("AUTH_PROOF", {"proof": wrong_proof()}, "LOCAL_AUTH_FAILED")
            expect_protected_passed(p, "CHECK_RELEASE_SET")
            p.end()

        # Candidate proofs count towards the same five.
        with Panel() as p:
            p.open()
            for _ in range(MAX_FAILED_PROOFS - 1):
                p.fail_proof(a)
            p.expect("BEGIN_LOCAL_CANDIDATE_PROOF", {"client_id": a.id_text},
                     {"challenge": str, "expires_in_ms": 10000, "proof_target": "CURRENT"})
            req, reply = p.call("PROVE_LOCAL_CANDIDATE", {"proof": wrong_proof()})
            expect_error(reply, req["request_id"], "LOCAL_AUTH_FAILED")
            p.expect_closed_silently()

        # A successful candidate proof after four failures: the connection stays.
        with Panel() as p:
            p.open()
            for _ in range(MAX_FAILED_PROOFS - 1):
                p.fail_proof(a)
            challenge = p.expect("BEGIN_LOCAL_CANDIDATE_PROOF", {"client_id": a.id_text},
                                 {"challenge": str, "expires_in_ms": 10000,
                                  "proof_target": "CURRENT"})["challenge"]
            p.expect("PROVE_LOCAL_CANDIDATE", {"proof": a.proof(p, challenge)},
                     {"proof_target": "CURRENT", "helper_current_validated": True,
                      "client_id": a.id_text})
            for _ in range(3):
                p.refused("PROVE_LOCAL_CANDIDATE", {"proof": wrong_proof()}, "LOCAL_AUTH_FAILED")
            p.probe()
            p.end()
        # 18 counted failures in all: below the cooldown, so this still works.
        with Panel() as p:
            p.open()
            p.authenticate(a)
            p.end()


def cooldown_after_twenty_failures(ctx):
    a = Credential()
    stranger = Credential()
    with start_with(ctx, [(CURRENT, a.current_record())]):
        per_connection = MAX_FAILED_PROOFS
        connections = FAILURES_FOR_COOLDOWN // per_connection
        waiting = None
        for n in range(connections):
            with Panel() as p:
                p.open()
                for i in range(per_connection):
                    last = n == connections - 1 and i == per_connection - 1
                    if last:
                        # After 19 counted failures challenges are still issued;
                        # this one is answered once the cooldown runs.
                        waiting = Panel().open()
                        waiting_challenge = waiting.begin(a)
                    p.begin(a)
                    if last:
                        twentieth_sent = time.monotonic()
                    p.refused("AUTH_PROOF", {"proof": wrong_proof()}, "LOCAL_AUTH_FAILED")
                    if last:
                        twentieth_answered = time.monotonic()
                p.expect_closed_silently()

        # The cooldown runs: the right proof is not checked, the connection stays.
        with waiting:
            waiting.refused("AUTH_PROOF", {"proof": a.proof(waiting, waiting_challenge)},
                            "LOCAL_AUTH_RATE_LIMITED")
            waiting.probe()
            waiting.end()

        with Panel() as p:
            p.open()
            p.refused("BEGIN_LOCAL_AUTH", {"client_id": a.id_text}, "LOCAL_AUTH_RATE_LIMITED")
            # The credential is checked before the cooldown.
            p.refused("BEGIN_LOCAL_AUTH", {"client_id": stranger.id_text}, "LOCAL_PAIRING_REQUIRED")
            p.refused("BEGIN_LOCAL_CANDIDATE_PROOF", {"client_id": a.id_text},
                      "LOCAL_AUTH_RATE_LIMITED")
            p.probe()
            p.end()

        # The cooldown began at the twentieth failure, which the helper read
        # after it was sent: shortly before 60 s from then it still runs.
        time.sleep(max(0.0, twentieth_sent + COOLDOWN - 3.0 - time.monotonic()))
        with Panel() as p:
            p.open()
            p.refused("BEGIN_LOCAL_AUTH", {"client_id": a.id_text}, "LOCAL_AUTH_RATE_LIMITED")
            p.end()

        # It ends 60 s after the failure, which the helper read before answering.
        time.sleep(max(0.0, twentieth_answered + COOLDOWN + 0.5 - time.monotonic()))
        with Panel() as p:
            p.open()
            p.authenticate(a)
            expect_protected_passed(p, "CHECK_RELEASE_SET")
            p.end()


def _chmod(path, mode):
    def run(ctx, home):
        os.chmod(path(home), mode)
    return run


def _put(account, record):
    return lambda ctx, home: put_item(ctx, home, account, record)


def _damage(account):
    def run(ctx, home):
        # Written in place by root: owner and mode stay, the content is not an item.
        with open(item_file(home, account), "r+b") as f:
            f.write(b"XXXX")
    return run


A = Credential()
B = Credential()
STRANGER = Credential()
# 16 bytes take 22 characters whose last one carries 4 unused bits; "B" sets one.
NON_CANONICAL_ID = A.id_text[:21] + "B"
BEGIN, CANDIDATE = "BEGIN_LOCAL_AUTH", "BEGIN_LOCAL_CANDIDATE_PROOF"

# name: (changes to the keychain before the request; command; client_id; code)
# The changes accumulate, in this order, on one helper's keychain.
STORAGE_CASES = [
    ("no keychain at all", [], BEGIN, A.id_text, "LOCAL_PAIRING_REQUIRED"),
    ("no keychain, candidate", [], CANDIDATE, A.id_text, "LOCAL_PAIRING_REQUIRED"),
    ("only a pending credential", [_put(PENDING, A.pending_record(now_seconds() + 600))],
     BEGIN, A.id_text, "LOCAL_PAIRING_REQUIRED"),
    ("current of another client", [lambda ctx, home: remove_item(ctx, home, PENDING),
                                   _put(CURRENT, B.current_record())],
     BEGIN, A.id_text, "LOCAL_PAIRING_REQUIRED"),
    ("candidate of an unknown client", [], CANDIDATE, A.id_text, "LOCAL_PAIRING_REQUIRED"),
    ("client_id not canonical", [], BEGIN, NON_CANONICAL_ID, "REQUEST_INVALID"),
    ("client_id 23 characters", [], BEGIN, B.id_text + "A", "REQUEST_INVALID"),
    ("pending expired one second ago", [_put(PENDING, A.pending_record(now_seconds() - 1))],
     CANDIDATE, A.id_text, "LOCAL_PAIRING_EXPIRED"),
    ("pending malformed", [_put(PENDING, A.pending_record(now_seconds() + 600)[:61])],
     CANDIDATE, A.id_text, "LOCAL_AUTH_STORAGE_INVALID"),
    ("current 53 bytes", [_put(CURRENT, B.current_record()[:53])],
     BEGIN, B.id_text, "LOCAL_AUTH_STORAGE_INVALID"),
    ("current with the pending record's length",
     [_put(CURRENT, B.pending_record(now_seconds() + 600))],
     BEGIN, B.id_text, "LOCAL_AUTH_STORAGE_INVALID"),
    ("current magic QVLB", [_put(CURRENT, B.current_record(magic=b"QVLB"))],
     BEGIN, B.id_text, "LOCAL_AUTH_STORAGE_INVALID"),
    ("current version 2", [_put(CURRENT, B.current_record(version=2))],
     BEGIN, B.id_text, "LOCAL_AUTH_STORAGE_INVALID"),
    ("current environment PROD", [_put(CURRENT, B.current_record(environment=2))],
     BEGIN, B.id_text, "LOCAL_AUTH_STORAGE_INVALID"),
    ("current malformed, other client", [], BEGIN, STRANGER.id_text,
     "LOCAL_AUTH_STORAGE_INVALID"),
    ("current malformed, candidate", [], CANDIDATE, B.id_text, "LOCAL_AUTH_STORAGE_INVALID"),
    ("keychain folder writable by its group", [_put(CURRENT, B.current_record()),
                                               _chmod(keychain_folder, 0o770)],
     BEGIN, B.id_text, "LOCAL_AUTH_STORAGE_UNAVAILABLE"),
    ("current item damaged", [_chmod(keychain_folder, 0o700), _damage(CURRENT)],
     BEGIN, B.id_text, "LOCAL_AUTH_STORAGE_UNAVAILABLE"),
]


def credential_states(ctx):
    """One helper; the keychain is changed while it runs, one connection per case."""
    with ctx.start() as helper:
        home = helper.home
        failures = []
        for name, changes, command, client_id, code in STORAGE_CASES:
            for change in changes:
                change(ctx, home)
            before = {account: _peek(ctx, home, account) for account in (CURRENT, PENDING)}
            with Panel() as p:
                p.open()
                req, reply = p.call(command, {"client_id": client_id})
                try:
                    expect_error(reply, req["request_id"], code)
                    p.probe()
                except harness.Failure as e:
                    failures.append("%s: %s" % (name, e))
                p.end()
            # Refusing never repairs or removes an item.
            after = {account: _peek(ctx, home, account) for account in (CURRENT, PENDING)}
            if after != before:
                failures.append("%s: keychain changed from %r to %r" % (name, before, after))
        check(not failures, "\n".join(failures))
        # Put right, the same keychain serves again.
        put_item(ctx, home, CURRENT, B.current_record())
        with Panel() as p:
            p.open()
            p.authenticate(B)
            p.end()


def _peek(ctx, home, account):
    try:
        with open(item_file(home, account), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


if __name__ == "__main__":
    harness.main({
        "proof_authenticates": proof_authenticates,
        "fifth_counted_failure_closes": fifth_counted_failure_closes,
        "cooldown_after_twenty_failures": cooldown_after_twenty_failures,
        "credential_states": credential_states,
    })
