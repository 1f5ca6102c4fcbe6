"""Connection deadlines around local authentication: 15 s from HELLO before
BEGIN_LOCAL_AUTH, 45 s from HELLO once it was taken, 30 s from the last
activity (the proof, or the start of a protected command) once authenticated.
Each close is silent.

The connections of one test act on a schedule side by side, then wait for
their closes together, so each test takes about one deadline's time. A close is
measured from the moment the request that set the deadline was sent, which the
helper's own clock reading can only follow."""

import time

import harness
from harness import check
from localauth import CURRENT, Credential, Panel, expect_protected_passed, start_with, wrong_proof
from test_deadlines import wait_all_closed

PRE_AUTH_BUDGET = 15.0
AUTH_BEGUN_BUDGET = 45.0
AUTHENTICATED_IDLE = 30.0


def run_schedule(t0, events):
    """events: [(seconds after t0, action)], run in time order."""
    for at, action in sorted(events, key=lambda e: e[0]):
        time.sleep(max(0.0, t0 + at - time.monotonic()))
        action()


def open_all(names):
    panels = {}
    for name in names:
        panels[name] = Panel().open()
    return panels


def candidate_proof(p, credential, right=True):
    challenge = p.expect("BEGIN_LOCAL_CANDIDATE_PROOF", {"client_id": credential.id_text},
                         {"challenge": str, "expires_in_ms": 10000,
                          "proof_target": "CURRENT"})["challenge"]
    if right:
        p.expect("PROVE_LOCAL_CANDIDATE", {"proof": credential.proof(p, challenge)},
                 {"proof_target": "CURRENT", "helper_current_validated": True,
                  "client_id": credential.id_text})
    else:
        p.refused("PROVE_LOCAL_CANDIDATE", {"proof": wrong_proof()}, "LOCAL_AUTH_FAILED")


def pre_auth_budget(ctx):
    """Without BEGIN_LOCAL_AUTH, nothing extends the 15 s after HELLO: not
    refused protected commands, nor a candidate proof, right or wrong."""
    a = Credential()
    with start_with(ctx, [(CURRENT, a.current_record())]):
        p = open_all(["idle", "protected refused", "candidate proven", "candidate failed"])
        t0 = time.monotonic()
        run_schedule(t0, [
            (5.0, lambda: p["protected refused"].refused("CHECK_RELEASE_SET", {},
                                                         "LOCAL_AUTH_REQUIRED")),
            (8.0, lambda: candidate_proof(p["candidate proven"], a)),
            (10.0, lambda: candidate_proof(p["candidate failed"], a, right=False)),
            (12.0, lambda: p["protected refused"].probe()),
        ])
        wait_all_closed({name: (c, c.hello_sent_at, PRE_AUTH_BUDGET) for name, c in p.items()})
        for c in p.values():
            c.close()


def auth_begun_budget(ctx):
    """BEGIN_LOCAL_AUTH gives the connection 45 s from HELLO, whatever happens
    later: counted failures, a late proof, a later challenge."""
    a, stranger = Credential(), Credential()
    with start_with(ctx, [(CURRENT, a.current_record())]):
        p = open_all(["challenge, then idle", "failures, a late proof, a later challenge",
                      "begin refused"])
        t0 = time.monotonic()
        late = p["failures, a late proof, a later challenge"]
        challenges = {}

        def failures_then_challenge():
            for _ in range(4):
                late.fail_proof(a)
            challenges["late"] = late.begin(a)

        def late_proof():
            # Past the challenge's 10 s: refused and not counted, so after four
            # counted failures the connection stays.
            late.refused("AUTH_PROOF", {"proof": a.proof(late, challenges["late"])},
                         "LOCAL_AUTH_FAILED")

        run_schedule(t0, [
            (0.0, lambda: p["challenge, then idle"].begin(a)),
            (0.0, failures_then_challenge),
            (10.5, late_proof),
            # The session refuses the client, the dispatcher has taken the begin.
            (12.0, lambda: p["begin refused"].refused("BEGIN_LOCAL_AUTH",
                                                      {"client_id": stranger.id_text},
                                                      "LOCAL_PAIRING_REQUIRED")),
            (30.0, lambda: late.begin(a)),
        ])
        wait_all_closed({name: (c, c.hello_sent_at, AUTH_BEGUN_BUDGET) for name, c in p.items()})
        for c in p.values():
            c.close()


def authenticated_idle(ctx):
    """Authenticated, a connection closes 30 s after its proof or after the
    start of its last protected command; refused requests do not count."""
    a = Credential()
    with start_with(ctx, [(CURRENT, a.current_record())]):
        names = ["idle", "protected command at 20 s", "refusals at 20 s",
                 "authenticated at 10 s"]
        p = open_all(names)
        starts = {}

        def authenticate(name):
            p[name].authenticate(a)
            starts[name] = p[name].last_sent_at  # the AUTH_PROOF

        def protected(name):
            expect_protected_passed(p[name], "CHECK_RELEASE_SET")
            starts[name] = p[name].last_sent_at

        def refusals(name):
            c = p[name]
            c.refused("BEGIN_LOCAL_AUTH", {"client_id": a.id_text}, "LOCAL_AUTH_FAILED")
            c.refused("AUTH_PROOF", {"proof": wrong_proof()}, "LOCAL_AUTH_FAILED")
            c.refused("PROVE_LOCAL_CANDIDATE", {"proof": wrong_proof()}, "LOCAL_AUTH_FAILED")
            c.probe()

        for name in names[:3]:
            authenticate(name)
        t0 = time.monotonic()
        run_schedule(t0, [
            (10.0, lambda: authenticate("authenticated at 10 s")),
            (20.0, lambda: protected("protected command at 20 s")),
            (20.0, lambda: refusals("refusals at 20 s")),
        ])
        check(set(starts) == set(names), "schedule incomplete: %r" % starts)
        wait_all_closed({name: (p[name], starts[name], AUTHENTICATED_IDLE) for name in names})
        for c in p.values():
            c.close()


if __name__ == "__main__":
    harness.main({
        "pre_auth_budget": pre_auth_budget,
        "auth_begun_budget": auth_begun_budget,
        "authenticated_idle": authenticated_idle,
    })
