"""Pairing with the real helper and its real window, as a person does it: the
helper runs under Xvfb with a session bus, the panel talks to it over the
WebSocket, and the person at the machine (window_agent.py) reads the code from
the window through the accessibility bus and presses its buttons and keys.

Every helper allows three pairing starts in ten minutes, so each test starts
its own helper and uses at most three.

With QV_E2E_SCREENSHOT=FILE.png in the environment, `authorize` also saves
the long English window, before the code is confirmed, to that file."""

import os
import time

import desktop
import harness
from harness import check
from localauth import (CURRENT, PENDING, Credential, Panel, b64url_decode,
                       expect_protected_passed, read_item, start_with)
from pairing import (EXTENDED, PLAIN, PROVISION, PairingPanel, check_not_in_output, code_forms,
                     long_english, new_secret, other_code, read_window, secret_forms,
                     short_spanish, stored)

CANDIDATE_CHALLENGE = {"challenge": str, "expires_in_ms": 10000, "proof_target": "PENDING"}


def with_desktop(test):
    """Runs test(ctx, desk) with a desktop of its own."""
    def run(ctx):
        with desktop.Desktop(ctx) as desk:
            test(ctx, desk)
    return run


def authorize(ctx, desk):
    """The whole pairing: code read from the window, confirmed by the panel,
    authorized by the person, secret provisioned, proven as the candidate,
    and the new credential authenticates."""
    secret = os.urandom(32)
    with ctx.start(env=desk.env) as helper:
        home = helper.home
        with PairingPanel() as p:
            p.open()
            p.begin_pairing("en", mode="FIRST_PAIR")
            code = read_window(desk, long_english)
            # The helper runs in the background: its window shows, but it
            # gets no entry of its own in a taskbar or pager.
            states = desk.wm_states()
            check(len(states) == 1 and {"_NET_WM_STATE_SKIP_TASKBAR",
                                        "_NET_WM_STATE_SKIP_PAGER"} <= set(states[0]),
                  "window manager states of the window %r" % states)
            shot = os.environ.get("QV_E2E_SCREENSHOT")
            if shot:
                desk.screenshot(shot)
            # Authorize cannot be pressed before the panel confirmed the code.
            desk.click("2. AUTHORIZE")
            check(desk.snapshot()["windows"] == 1, "a disabled authorize ended the window")

            req = p.send_confirm(code)
            p.expect_code_confirmed(req)
            shown = desk.wait_enabled("2. AUTHORIZE")
            check(sorted(shown["buttons"]) == [["2. AUTHORIZE", True], ["Cancel", True]],
                  "buttons after the confirmation %r" % shown["buttons"])
            desk.click("2. AUTHORIZE")
            client_id = p.expect_approved(req)
            desk.gone()

            before = int(time.time())
            req, reply = p.provision(client_id, secret)
            after = int(time.time())
            result = reply.get("result", {})
            expires_at = result.get("expires_at")
            check(isinstance(expires_at, int) and before + 600 <= expires_at <= after + 600,
                  "expires_at %r, provisioned between %d and %d" % (reply, before, after))
            harness.check_compact(harness.compact(reply))
            check(reply == {"protocol_version": 2, "request_id": req["request_id"], "ok": True,
                            "result": {"pending_written": True, "client_id": client_id,
                                       "expires_at": expires_at}},
                  "provision reply %r" % reply)
            # The pairing is over: a second provision has nothing to write.
            p.refused(PROVISION, {"client_id": client_id,
                                  "local_auth_secret": harness.b64url(secret)},
                      "LOCAL_PAIRING_FAILED")

        credential = Credential(b64url_decode(client_id, 16), secret)
        check(read_item(ctx, home, PENDING) == credential.pending_record(expires_at),
              "pending item %r" % read_item(ctx, home, PENDING))
        check(read_item(ctx, home, CURRENT) is None, "a current item appeared at provisioning")

        # The panel reconnects and proves its pending credential.
        with Panel() as p:
            p.open()
            p.refused("BEGIN_LOCAL_AUTH", {"client_id": client_id}, "LOCAL_PAIRING_REQUIRED")
            challenge = p.expect("BEGIN_LOCAL_CANDIDATE_PROOF", {"client_id": client_id},
                                 CANDIDATE_CHALLENGE)["challenge"]
            p.expect("PROVE_LOCAL_CANDIDATE", {"proof": credential.proof(p, challenge)},
                     {"proof_target": "PENDING", "helper_current_validated": True,
                      "client_id": client_id})
            p.end()
        check(read_item(ctx, home, CURRENT) == credential.current_record(),
              "current item after the candidate proof %r" % read_item(ctx, home, CURRENT))

        # And once more, to authenticate with the new credential.
        with Panel() as p:
            p.open()
            p.authenticate(credential)
            expect_protected_passed(p, "CHECK_RELEASE_SET")
            p.end()
        check(read_item(ctx, home, PENDING) is None, "the pending item outlived the proof")
    check_not_in_output(helper, secret_forms(secret), "secret")
    check_not_in_output(helper, code_forms(code), "pairing code")


# How the window ends while CONFIRM_LOCAL_PAIRING waits for the person, after
# the code was confirmed: each gives LOCAL_PAIRING_CANCELLED. A key press never
# approves, Return included.
WHILE_CONFIRM_WAITS = [
    ("cancel button", lambda desk, p: desk.click("Cancel")),
    ("Return key", lambda desk, p: desk.key("Return")),
    # The panel sends a request before the answer: the helper takes the
    # connection for ended, ends the pairing and closes the window.
    ("panel request", lambda desk, p: p.request("QV_E2E_PROBE")),
]


def cancel_while_confirm_waits(ctx, desk):
    with ctx.start(env=desk.env):
        for what, act in WHILE_CONFIRM_WAITS:
            with PairingPanel() as p:
                p.open()
                p.begin_pairing("en")
                code = read_window(desk)
                req = p.send_confirm(stored(code))
                p.expect_code_confirmed(req)
                desk.wait_enabled("2. AUTHORIZE")
                act(desk, p)
                try:
                    p.expect_refused(req, "LOCAL_PAIRING_CANCELLED")
                    desk.gone()
                except harness.Failure as e:
                    raise harness.Failure("%s: %s" % (what, e))


def escape_before_confirm(ctx, desk):
    """Escape before the code is confirmed: the panel of an extended begin sees
    its connection shut, the panel of a plain begin keeps it."""
    paired = Credential()
    with start_with(ctx, [(CURRENT, paired.current_record())], env=desk.env):
        with PairingPanel() as p:
            p.open()
            p.begin_pairing("en", mode="RE_PAIR")
            read_window(desk)
            desk.key("Escape")
            p.expect_closed_silently()
            desk.gone()

        # The pairing ended with the window: a new one can begin. The panel
        # going away while the code is shown closes the window.
        with PairingPanel() as p:
            p.open()
            p.begin_pairing("en", mode="RE_PAIR")
            read_window(desk)
        desk.gone()

        with PairingPanel() as p:
            p.open()
            p.begin_pairing(None, mode="RE_PAIR")
            read_window(desk, short_spanish)
            desk.key("Escape")
            desk.gone()
            p.probe()
            p.confirm_refused("0000-0000", "LOCAL_PAIRING_FAILED")
            p.end()


def wrong_codes(ctx, desk):
    with ctx.start(env=desk.env):
        with PairingPanel() as p:
            p.open()
            p.begin_pairing("en")
            code = read_window(desk)
            lower = code.lower() if code != code.lower() else code.replace("-", " ")
            p.confirm_refused(lower, "LOCAL_PAIRING_CODE_INVALID")
            p.confirm_refused(other_code(code), "LOCAL_PAIRING_CODE_INVALID")
            # The third wrong code ends the pairing and its window; the panel
            # keeps its connection, and the right code is now refused.
            p.confirm_refused(code[:3] + "-" + code[3] + code[5:], "LOCAL_PAIRING_FAILED")
            desk.gone()
            p.confirm_refused(code, "LOCAL_PAIRING_FAILED")
            p.probe()

            # Two wrong codes, then the right one is accepted.
            p.begin_pairing("en")
            code = read_window(desk)
            p.confirm_refused(stored(code) + "0", "LOCAL_PAIRING_CODE_INVALID")
            p.confirm_refused(other_code(code), "LOCAL_PAIRING_CODE_INVALID")
            req = p.send_confirm(code)
            p.expect_code_confirmed(req)
            desk.wait_enabled("2. AUTHORIZE")
            desk.click("2. AUTHORIZE")
            p.expect_approved(req)
            desk.gone()


def scripted_attack(ctx, desk):
    """A local program that does not see the screen guesses codes over many
    connections: three tries per code, three starts in ten minutes, then every
    begin is refused; another connection can neither try codes on a running
    pairing nor start a second one."""
    tries = starts = 0
    shown = []
    with ctx.start(env=desk.env) as helper:
        for attempt in range(4):
            with PairingPanel() as attacker:
                attacker.open()
                req, reply = attacker.call(EXTENDED, {"language": "en"})
                if reply.get("ok") is not True:
                    check(attempt == 3, "begin %d refused: %r" % (attempt + 1, reply))
                    harness.expect_error(reply, req["request_id"], "LOCAL_PAIRING_RATE_LIMITED")
                    check(desk.snapshot()["windows"] == 0, "a refused begin showed a window")
                    attacker.refused(PLAIN, {}, "LOCAL_PAIRING_RATE_LIMITED")
                    attacker.end()
                    break
                starts += 1
                code = read_window(desk)
                shown.append(code)

                # A second connection, even one that knows the code.
                with PairingPanel() as other:
                    other.open()
                    other.refused(EXTENDED, {"language": "en"}, "LOCAL_PAIRING_PENDING")
                    other.confirm_refused(code, "LOCAL_PAIRING_FAILED")
                    other.end()

                # Guesses until the helper stops taking them (never the code).
                guess, evaluated = code, 0
                while True:
                    guess = other_code(guess)
                    req, reply = attacker.call("CONFIRM_LOCAL_PAIRING", {"code": guess})
                    evaluated += 1
                    if reply.get("error", {}).get("code") != "LOCAL_PAIRING_CODE_INVALID":
                        harness.expect_error(reply, req["request_id"], "LOCAL_PAIRING_FAILED")
                        break
                    check(evaluated < 3, "a third wrong code was answered %r" % reply)
                tries += evaluated
                desk.gone()
                attacker.confirm_refused(code, "LOCAL_PAIRING_FAILED")
                attacker.end()

        check((starts, tries) == (3, 9), "%d starts and %d tries" % (starts, tries))
        # The block holds on a new connection, and the last code stays dead.
        with PairingPanel() as p:
            p.open()
            p.refused(EXTENDED, {"language": "es"}, "LOCAL_PAIRING_RATE_LIMITED")
            p.confirm_refused(shown[-1], "LOCAL_PAIRING_FAILED")
            p.end()
    for code in shown:
        check_not_in_output(helper, code_forms(code), "pairing code")


def pair_through_window(desk, p):
    """A whole pairing on an open panel connection, with the window of the
    desktop `desk`: the code read from it and confirmed, authorize pressed,
    a secret provisioned."""
    p.begin_pairing("en")
    code = read_window(desk)
    req = p.send_confirm(code)
    p.expect_code_confirmed(req)
    desk.wait_enabled("2. AUTHORIZE")
    desk.click("2. AUTHORIZE")
    client_id = p.expect_approved(req)
    desk.gone()
    req, reply = p.provision(client_id, new_secret())
    check(reply.get("ok") is True and reply["result"].get("pending_written") is True,
          "provision after the approval: %r" % reply)


def pair_after_the_desktop_started(desk):
    """A whole pairing through the window of `desk` on a connection opened now.
    Starting a desktop takes a while on a busy machine, longer than a panel's
    connection may wait for its next request, so the connection that saw the
    display missing is not the one that pairs."""
    with PairingPanel() as p:
        p.open()
        pair_through_window(desk, p)
        p.end()


def display_comes_later(ctx):
    """A helper started before its user's display exists (DISPLAY names a
    display no server runs on) has no window to show: the begin answers
    LOCAL_PAIRING_FAILED and the helper goes on serving. Once the X server
    and the session are up, the next begin shows the window there."""
    with desktop.DisplayNumber() as number:
        desk = desktop.Desktop(ctx, number)
        try:
            # No session bus yet either; the accessibility bus is found
            # through the display once it exists.
            env = {"DISPLAY": number.name, "XDG_RUNTIME_DIR": desk.runtime}
            with ctx.start(env=env):
                with PairingPanel() as p:
                    p.open()
                    p.refused(EXTENDED, {"language": "en"}, "LOCAL_PAIRING_FAILED")
                    p.probe()
                    p.end()
                desk.start()
                pair_after_the_desktop_started(desk)
        finally:
            desk.close()


def display_lost_while_confirm_waits(ctx):
    """The X server ends while the window is up and CONFIRM_LOCAL_PAIRING
    waits for the person: the helper lives on, the pairing ends as for a
    window closed by the user (LOCAL_PAIRING_CANCELLED), a begin without a
    display answers LOCAL_PAIRING_FAILED, and with a new server on the same
    display number (and a new session) the next begin shows the window."""
    with desktop.DisplayNumber() as number:
        desk = desktop.Desktop(ctx, number)
        try:
            desk.start()
            with ctx.start(env=desk.env) as helper:
                with PairingPanel() as p:
                    p.open()
                    p.begin_pairing("en")
                    code = read_window(desk)
                    req = p.send_confirm(code)
                    p.expect_code_confirmed(req)
                    desk.wait_enabled("2. AUTHORIZE")
                    desk.kill_server()
                    p.expect_refused(req, "LOCAL_PAIRING_CANCELLED")
                    check(helper.alive(), "the helper ended with its display")
                    p.probe()
                    p.refused(EXTENDED, {"language": "en"}, "LOCAL_PAIRING_FAILED")
                    p.end()
                desk.start()
                pair_after_the_desktop_started(desk)
        finally:
            desk.close()


def display_lost_before_confirm(ctx):
    """The X server ends while the window shows a code not yet confirmed: as
    for a window closed by the user, the extended begin's connection is shut;
    a new server on the same display number then shows the next window. A
    server that ends while no window is up is left behind just the same."""
    with desktop.DisplayNumber() as number:
        desk = desktop.Desktop(ctx, number)
        try:
            desk.start()
            with ctx.start(env=desk.env) as helper:
                with PairingPanel() as p:
                    p.open()
                    p.begin_pairing("en")
                    read_window(desk)
                    desk.kill_server()
                    p.expect_closed_silently()
                check(helper.alive(), "the helper ended with its display")
                desk.start()
                with PairingPanel() as p:
                    p.open()
                    pair_through_window(desk, p)
                    desk.kill_server()
                    p.probe()
                    check(helper.alive(), "the helper ended with an idle display")
                    p.end()
                desk.start()
                pair_after_the_desktop_started(desk)
        finally:
            desk.close()


if __name__ == "__main__":
    # scripts/bootstrap installs all of it, so a missing piece is a broken machine, not a
    # reason to pass without running.
    reason = desktop.available()
    if reason is not None:
        print("FAIL: %s (scripts/bootstrap installs it)" % reason)
        raise SystemExit(1)
    harness.main({
        "authorize": with_desktop(authorize),
        "cancel_while_confirm_waits": with_desktop(cancel_while_confirm_waits),
        "escape_before_confirm": with_desktop(escape_before_confirm),
        "wrong_codes": with_desktop(wrong_codes),
        "scripted_attack": with_desktop(scripted_attack),
        "display_comes_later": display_comes_later,
        "display_lost_while_confirm_waits": display_lost_while_confirm_waits,
        "display_lost_before_confirm": display_lost_before_confirm,
    })
