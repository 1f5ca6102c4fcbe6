"""The candidate proof against the real helper: a freshly provisioned (pending)
credential proven by the panel becomes current, the authenticated connections
of other client identifiers are cut off at once, and the new credential then
authenticates; the helper's own keychain writes leave private files."""

import os

import harness
from harness import check
from localauth import (CURRENT, PENDING, Credential, Panel, check_keychain_private,
                       expect_protected_passed, item_file, now_seconds, read_item, start_with,
                       wrong_proof)

CHALLENGE = {"challenge": str, "expires_in_ms": 10000}
# Far below the 30 s idle limit of an authenticated connection, so a close
# within it can only be the revocation.
REVOCATION_WAIT = 5.0


def validated(target, credential):
    return {"proof_target": target, "helper_current_validated": True,
            "client_id": credential.id_text}


def pending_becomes_current(ctx):
    old, new = Credential(), Credential()
    expires_at = now_seconds() + 600
    with start_with(ctx, [(CURRENT, old.current_record()),
                          (PENDING, new.pending_record(expires_at))]) as helper:
        home = helper.home
        current_file = os.stat(item_file(home, CURRENT))

        # An authenticated connection of the old credential, idle.
        old_panel = Panel().open()
        old_panel.authenticate(old)
        expect_protected_passed(old_panel, "CHECK_RELEASE_SET")
        # A connection that never authenticated is not the registry's concern.
        bystander = Panel().open()

        with Panel() as p:
            p.open()
            # A pending credential does not authenticate.
            p.refused("BEGIN_LOCAL_AUTH", {"client_id": new.id_text}, "LOCAL_PAIRING_REQUIRED")
            challenge = p.expect("BEGIN_LOCAL_CANDIDATE_PROOF", {"client_id": new.id_text},
                                 dict(CHALLENGE, proof_target="PENDING"))["challenge"]
            p.expect("PROVE_LOCAL_CANDIDATE", {"proof": new.proof(p, challenge)},
                     validated("PENDING", new))

            # The old credential's idle connection is shut down without a reply.
            old_panel.expect_closed_silently(timeout=REVOCATION_WAIT)
            old_panel.close()
            bystander.probe()
            bystander.end()

            # A proven candidate does not authenticate its connection, and the
            # connection has had its one candidate challenge.
            p.refused("CHECK_RELEASE_SET", {}, "LOCAL_AUTH_REQUIRED")
            p.refused("BEGIN_LOCAL_AUTH", {"client_id": new.id_text}, "LOCAL_AUTH_FAILED")
            p.refused("BEGIN_LOCAL_CANDIDATE_PROOF", {"client_id": new.id_text},
                      "LOCAL_AUTH_FAILED")
            p.probe()
            p.end()

        # The helper wrote the current item (a new file renamed over the old);
        # the pending item stays until the new credential authenticates.
        check(os.stat(item_file(home, CURRENT)).st_ino != current_file.st_ino,
              "the current item file was not rewritten")
        check(read_item(ctx, home, CURRENT) == new.current_record(),
              "current item after the candidate proof: %r" % read_item(ctx, home, CURRENT))
        check(read_item(ctx, home, PENDING) == new.pending_record(expires_at),
              "pending item after the candidate proof: %r" % read_item(ctx, home, PENDING))
        check_keychain_private(ctx, home)

        with Panel() as p:
            p.open()
            p.authenticate(new)
            expect_protected_passed(p, "BEGIN_INSTALLER_DOWNLOAD")
            check(read_item(ctx, home, CURRENT) == new.current_record(),
                  "current item after authentication: %r" % read_item(ctx, home, CURRENT))
            check(read_item(ctx, home, PENDING) is None, "the pending item is still there")
            names = check_keychain_private(ctx, home)
            check(os.path.basename(item_file(home, CURRENT)) in names and
                  os.path.basename(item_file(home, PENDING)) not in names,
                  "keychain files %r" % names)

            # The old credential is gone; the new one's connection is untouched
            # by another connection's attempts.
            with Panel() as q:
                q.open()
                q.refused("BEGIN_LOCAL_AUTH", {"client_id": old.id_text}, "LOCAL_PAIRING_REQUIRED")
                q.refused("BEGIN_LOCAL_CANDIDATE_PROOF", {"client_id": old.id_text},
                          "LOCAL_PAIRING_REQUIRED")
                q.end()
            expect_protected_passed(p, "CHECK_RELEASE_SET")
            p.end()


def current_candidate_and_refusals(ctx):
    a, b = Credential(), Credential()
    expires_at = now_seconds() + 600
    with start_with(ctx, [(CURRENT, a.current_record()),
                          (PENDING, b.pending_record(expires_at))]) as helper:
        home = helper.home
        files = {account: os.stat(item_file(home, account)) for account in (CURRENT, PENDING)}

        # The current credential proven as a candidate: nothing is written, and
        # an authenticated connection of that client stays.
        same = Panel().open()
        same.authenticate(a)
        with Panel() as p:
            p.open()
            challenge = p.expect("BEGIN_LOCAL_CANDIDATE_PROOF", {"client_id": a.id_text},
                                 dict(CHALLENGE, proof_target="CURRENT"))["challenge"]
            p.expect("PROVE_LOCAL_CANDIDATE", {"proof": a.proof(p, challenge)},
                     validated("CURRENT", a))
            p.end()
        expect_protected_passed(same, "CHECK_RELEASE_SET")
        same.end()

        # A wrong proof of the pending credential promotes nothing; the
        # connection gets no second candidate challenge.
        with Panel() as p:
            p.open()
            challenge = p.expect("BEGIN_LOCAL_CANDIDATE_PROOF", {"client_id": b.id_text},
                                 dict(CHALLENGE, proof_target="PENDING"))["challenge"]
            # A proof made with another secret, and a local-auth proof run on a
            # connection whose candidate has a target: both refused.
            p.refused("PROVE_LOCAL_CANDIDATE", {"proof": b.proof(p, challenge, secret=a.secret)},
                      "LOCAL_AUTH_FAILED")
            p.refused("BEGIN_LOCAL_CANDIDATE_PROOF", {"client_id": b.id_text}, "LOCAL_AUTH_FAILED")
            p.refused("PROVE_LOCAL_CANDIDATE", {"proof": wrong_proof()}, "LOCAL_AUTH_FAILED")
            p.refused("AUTH_PROOF", {"proof": wrong_proof()}, "LOCAL_AUTH_FAILED")
            p.probe()
            p.end()

        # While a local-auth challenge is outstanding no candidate is begun.
        with Panel() as p:
            p.open()
            p.begin(a)
            p.refused("BEGIN_LOCAL_CANDIDATE_PROOF", {"client_id": b.id_text}, "LOCAL_AUTH_FAILED")
            p.refused("PROVE_LOCAL_CANDIDATE", {"proof": wrong_proof()}, "LOCAL_AUTH_FAILED")
            p.probe()
            p.end()

        for account, st in files.items():
            now = os.stat(item_file(home, account))
            check((now.st_ino, now.st_mtime_ns) == (st.st_ino, st.st_mtime_ns),
                  "the %s item was written" % account)
        check(read_item(ctx, home, CURRENT) == a.current_record(), "current item changed")
        check(read_item(ctx, home, PENDING) == b.pending_record(expires_at), "pending item changed")

        # The pending credential does not authenticate until it is proven.
        with Panel() as p:
            p.open()
            p.refused("BEGIN_LOCAL_AUTH", {"client_id": b.id_text}, "LOCAL_PAIRING_REQUIRED")
            p.authenticate(a)
            p.end()


if __name__ == "__main__":
    harness.main({
        "pending_becomes_current": pending_becomes_current,
        "current_candidate_and_refusals": current_candidate_and_refusals,
    })
