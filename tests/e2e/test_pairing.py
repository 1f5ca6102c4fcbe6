"""Pairing with the real helper where no window can be shown: a helper started
without a display refuses every pairing at once with LOCAL_PAIRING_FAILED,
counts those starts, and goes on serving. The pairing with a window is in
test_pairing_window.py."""

import harness
from harness import check
from localauth import CURRENT, Credential, start_with
from pairing import CONFIRM, EXTENDED, PLAIN, PROVISION, PairingPanel

# Payloads a begin refuses before it starts a pairing (no start is counted).
REFUSED_BEGINS = [
    (EXTENDED, {"language": "de"}),
    (EXTENDED, {"language": "EN"}),
    (EXTENDED, {"language": ""}),
    (EXTENDED, {"language": 1}),
    (EXTENDED, {"language": None}),
    (EXTENDED, {}),
    (EXTENDED, {"language": "en", "extra": 1}),
    (PLAIN, {"language": "en"}),
]


def without_display(ctx):
    known = Credential()
    with start_with(ctx, [(CURRENT, known.current_record())]) as helper:
        with open("/proc/%d/environ" % helper.pid, "rb") as f:
            names = {item.split(b"=", 1)[0] for item in f.read().split(b"\0") if item}
        check(not names & {b"DISPLAY", b"WAYLAND_DISPLAY"}, "the helper has a display: %r" % names)
        with PairingPanel() as p:
            p.open()
            for command, payload in REFUSED_BEGINS:
                p.refused(command, payload, "REQUEST_INVALID")
            # Starts 1 and 2: the window cannot become visible.
            p.refused(EXTENDED, {"language": "en"}, "LOCAL_PAIRING_FAILED")
            p.probe()
            p.refused(PLAIN, {}, "LOCAL_PAIRING_FAILED")
            # Nothing is left to confirm or provision.
            p.confirm_refused("0000-0000", "LOCAL_PAIRING_FAILED")
            p.refused(PROVISION, {"client_id": Credential().id_text,
                                  "local_auth_secret": harness.b64url(bytes(32))},
                      "LOCAL_PAIRING_FAILED")
            p.refused(PROVISION, {"client_id": "short", "local_auth_secret": "short"},
                      "REQUEST_INVALID")
            p.refused(CONFIRM, {"code": 12345678}, "REQUEST_INVALID")
            p.probe()
            p.end()

        with PairingPanel() as p:
            p.open()
            # Start 3, then the fourth start within ten minutes is refused.
            p.refused(EXTENDED, {"language": "pt"}, "LOCAL_PAIRING_FAILED")
            p.refused(EXTENDED, {"language": "it"}, "LOCAL_PAIRING_RATE_LIMITED")
            p.refused(PLAIN, {}, "LOCAL_PAIRING_RATE_LIMITED")
            p.probe()
            p.end()

        # The helper still serves: a paired panel authenticates.
        with PairingPanel() as p:
            p.open()
            p.authenticate(known)
            p.end()


if __name__ == "__main__":
    harness.main({"without_display": without_display})
