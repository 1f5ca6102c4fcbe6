"""What a panel does to pair, and what the person at the machine sees.

The window's texts are written out here as the user reads them, not taken
from the helper's code."""

import os
import re

import harness
from harness import check, expect_error, strictly_equal
from localauth import Panel, expect_result

HELPER_APP = "qv-talvern-plugin-helper"
TITLE = "QV TALVERN"
EXTENDED = "BEGIN_LOCAL_PAIRING_EXTENDED"
PLAIN = "BEGIN_LOCAL_PAIRING"
CONFIRM = "CONFIRM_LOCAL_PAIRING"
PROVISION = "PROVISION_LOCAL_SECRET"
ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
DISPLAY_CODE = re.compile(r"\b([%s]{4})-([%s]{4})\b" % (ALPHABET, ALPHABET))


def long_english(code):
    return {"labels": sorted(["QV TALVERN\nSECURITY CODE",
                              code + "\nThe code is valid for 10 minutes\n\n"
                              "STEP 1: Enter and confirm the code in Photoshop.\n"
                              "STEP 2: Select AUTHORIZE in this window."]),
            "cancel": "Cancel", "authorize": "2. AUTHORIZE"}


def short_spanish(code):
    return {"labels": sorted(["QV TALVERN",
                              "Escribe este código en Photoshop. Después, autoriza aquí la "
                              "conexión.\n\n" + code]),
            "cancel": "Cancelar", "authorize": "Autorizar"}


def read_window(desk, texts=long_english):
    """Waits for the window, reads the code shown in it and checks the texts
    for that code, the title and that only cancel can be pressed. Returns the
    code in display form."""
    shown = desk.window()
    check(shown["title"] == TITLE, "window title %r" % shown["title"])
    codes = {m.group(0) for label in shown["labels"] for m in DISPLAY_CODE.finditer(label)}
    check(len(codes) == 1, "codes in the window: %r in %r" % (sorted(codes), shown))
    code = codes.pop()
    want = texts(code)
    check(sorted(shown["labels"]) == want["labels"], "window texts %r, expected %r"
          % (shown["labels"], want["labels"]))
    buttons = dict((name, enabled) for name, enabled in shown["buttons"])
    check(buttons == {want["cancel"]: True, want["authorize"]: False},
          "buttons %r before the code is confirmed" % shown["buttons"])
    return code


def stored(code):
    return code.replace("-", "")


def other_code(code):
    """A well-formed code that is not `code`."""
    symbol = ALPHABET[(ALPHABET.index(code[-1]) + 1) % len(ALPHABET)]
    return code[:-1] + symbol


def new_secret():
    return os.urandom(32)


class PairingPanel(Panel):
    """A panel connection that pairs."""

    def begin_pairing(self, language="en", mode="FIRST_PAIR"):
        """BEGIN_LOCAL_PAIRING_EXTENDED (or the plain begin when language is None)
        that must start a pairing."""
        if language is None:
            return self.expect(PLAIN, {}, {"mode": mode, "expires_in_ms": 90000})
        return self.expect(EXTENDED, {"language": language},
                           {"mode": mode, "expires_in_ms": 600000})

    def send_confirm(self, code):
        """Sends CONFIRM_LOCAL_PAIRING; its reply waits for the user."""
        req = self.request(CONFIRM, {"code": code})
        self.sequence += 1
        return req

    def expect_code_confirmed(self, req):
        """The message the helper pushes when the code matched, before the
        confirm's own reply."""
        reply = self.recv_json()
        want = {"protocol_version": 2, "request_id": req["request_id"], "ok": True,
                "result": {"code_confirmed": True}}
        check(strictly_equal(reply, want), "expected the code_confirmed message, got %r" % reply)

    def expect_approved(self, req, timeout=harness.REPLY_TIMEOUT):
        """The confirm's reply after the user authorized; returns the client_id."""
        reply = self.recv_json(timeout)
        check(set(reply) == {"protocol_version", "request_id", "ok", "result"} and
              set(reply["result"]) == {"approved", "client_id"},
              "expected the approval, got %r" % reply)
        client_id = reply["result"]["client_id"]
        check(isinstance(client_id, str) and harness.ID22.fullmatch(client_id),
              "client_id is not 22 base64url characters: %r" % reply)
        expect_result(reply, req["request_id"], {"approved": True, "client_id": client_id})
        return client_id

    def expect_refused(self, req, code, timeout=harness.REPLY_TIMEOUT):
        expect_error(self.recv_json(timeout), req["request_id"], code)

    def confirm_refused(self, code, error):
        self.refused(CONFIRM, {"code": code}, error)

    def provision(self, client_id, secret):
        return self.call(PROVISION, {"client_id": client_id,
                                     "local_auth_secret": harness.b64url(secret)})


def secret_forms(secret):
    """The forms a secret could leak in."""
    return [secret, harness.b64url(secret).encode(), secret.hex().encode(),
            secret.hex().upper().encode()]


def code_forms(code):
    return [code.encode(), stored(code).encode(), stored(code).lower().encode()]


def check_not_in_output(helper, needles, what):
    """Nothing of `needles` is in what the helper wrote to its standard output
    and standard error (available once the helper has ended)."""
    for needle in needles:
        check(needle not in helper.output, "the helper wrote the %s: %r" % (what, helper.output))
