"""The request envelope, HELLO and the commands this helper does not run yet.

Each case sends one request and checks the exact reply, then whether the
connection was closed or stays open (shown by a further request answered)."""

import harness
from harness import Client, check, compact, expect_error, hello_payload, hello_request, new_request_id

CLOSE, STAY, STAY_ADVANCED = "close", "stay", "stay, sequence advanced"
OWN, NULL = "own", "null"

PROTECTED = ["CHECK_RELEASE_SET", "BEGIN_INSTALLER_DOWNLOAD", "GET_INSTALLER_DOWNLOAD",
             "RECONCILE_INSTALLER_DOWNLOAD", "REVEAL_INSTALLER_DOWNLOAD"]


def before(**changes):
    """A first request: a HELLO with members replaced (or dropped when None)."""
    req = hello_request()
    for k, v in changes.items():
        if v is None:
            req.pop(k)
        else:
            req[k] = v
    return req


def hello_with(**payload_changes):
    payload = hello_payload()
    for k, v in payload_changes.items():
        if v is None:
            payload.pop(k)
        else:
            payload[k] = v
    return hello_request(payload=payload)


def after(c, command="QV_E2E_PROBE", **changes):
    """A request after HELLO with members replaced (or dropped when None)."""
    req = {"protocol_version": 2, "request_id": new_request_id(), "session_id": c.session_id,
           "sequence": c.sequence, "command": command, "payload": {}}
    for k, v in changes.items():
        if v is None:
            req.pop(k)
        else:
            req[k] = v
    return req


NONCE = harness.new_nonce()
# 32 bytes take 43 characters whose last one carries 2 unused bits; "B" sets one.
NON_CANONICAL_NONCE = NONCE[:42] + "B"
ID22 = "abcdefghijklmnopqrstuv"
OTHER_SESSION = "A" * 43

# name: (request maker, or text; expected code; request_id in the reply; effect)
BEFORE_HELLO = {
    "not_json": ("hello", "REQUEST_INVALID", NULL, CLOSE),
    "empty_text": ("", "REQUEST_INVALID", NULL, CLOSE),
    "json_array": ("[1,2]", "REQUEST_INVALID", NULL, CLOSE),
    "json_string": ('"HELLO"', "REQUEST_INVALID", NULL, CLOSE),
    "json_with_trailing_garbage": ('{"a":1} x', "REQUEST_INVALID", NULL, CLOSE),
    "protocol_as_string": (lambda: before(protocol_version="2"), "PROTOCOL_UNSUPPORTED", OWN, CLOSE),
    "protocol_true": (lambda: before(protocol_version=True), "PROTOCOL_UNSUPPORTED", OWN, CLOSE),
    "protocol_null": (lambda: compact(before(protocol_version=2)).replace(
        '"protocol_version":2', '"protocol_version":null'), "PROTOCOL_UNSUPPORTED", OWN, CLOSE),
    "protocol_3": (lambda: before(protocol_version=3), "PROTOCOL_UNSUPPORTED", OWN, CLOSE),
    "protocol_2_5": (lambda: before(protocol_version=2.5), "PROTOCOL_UNSUPPORTED", OWN, CLOSE),
    "protocol_absent": (lambda: before(protocol_version=None), "REQUEST_INVALID", OWN, CLOSE),
    "protocol_wrong_and_id_invalid": (lambda: before(protocol_version="2", request_id="short"),
                                      "PROTOCOL_UNSUPPORTED", NULL, CLOSE),
    "request_id_21_chars": (lambda: before(request_id=ID22[:21]), "REQUEST_INVALID", NULL, CLOSE),
    "request_id_23_chars": (lambda: before(request_id=ID22 + "w"), "REQUEST_INVALID", NULL, CLOSE),
    "request_id_plus": (lambda: before(request_id=ID22[:21] + "+"), "REQUEST_INVALID", NULL, CLOSE),
    "request_id_newline": (lambda: before(request_id=ID22 + "\n"), "REQUEST_INVALID", NULL, CLOSE),
    "request_id_number": (lambda: before(request_id=1234), "REQUEST_INVALID", NULL, CLOSE),
    "request_id_absent": (lambda: before(request_id=None), "REQUEST_INVALID", NULL, CLOSE),
    "command_number": (lambda: before(command=1), "REQUEST_INVALID", OWN, CLOSE),
    "command_absent": (lambda: before(command=None), "REQUEST_INVALID", OWN, CLOSE),
    "command_65_bytes": (lambda: before(command="X" * 65), "REQUEST_INVALID", OWN, CLOSE),
    "command_64_chars_65_bytes": (lambda: before(command="X" * 63 + "é"),
                                  "REQUEST_INVALID", OWN, CLOSE),
    "command_64_bytes_not_hello": (lambda: before(command="X" * 64), "HELLO_REQUIRED", OWN, CLOSE),
    "other_command_first": (lambda: before(command="CHECK_RELEASE_SET"), "HELLO_REQUIRED", OWN, CLOSE),
    "hello_lower_case": (lambda: before(command="hello"), "HELLO_REQUIRED", OWN, CLOSE),
    "hello_with_session_id": (lambda: before(session_id=OTHER_SESSION), "REQUEST_INVALID", OWN, CLOSE),
    "hello_with_sequence": (lambda: before(sequence=0), "REQUEST_INVALID", OWN, CLOSE),
    "hello_without_payload": (lambda: before(payload=None), "REQUEST_INVALID", OWN, CLOSE),
    "hello_payload_array": (lambda: before(payload=[]), "REQUEST_INVALID", OWN, CLOSE),
    "hello_host_app_other": (lambda: hello_with(host_app="AI"), "REQUEST_INVALID", OWN, CLOSE),
    "hello_host_app_lower": (lambda: hello_with(host_app="ps"), "REQUEST_INVALID", OWN, CLOSE),
    "hello_no_capabilities": (lambda: hello_with(requested_capabilities=[]),
                              "REQUEST_INVALID", OWN, CLOSE),
    "hello_nine_capabilities": (lambda: hello_with(requested_capabilities=[
        "installer_download_v1"] + ["cap_%d" % i for i in range(8)]), "REQUEST_INVALID", OWN, CLOSE),
    "hello_repeated_capability": (lambda: hello_with(requested_capabilities=[
        "installer_download_v1", "installer_download_v1"]), "REQUEST_INVALID", OWN, CLOSE),
    "hello_unknown_capability": (lambda: hello_with(requested_capabilities=["teleport_v1"]),
                                 "REQUEST_INVALID", OWN, CLOSE),
    "hello_capabilities_string": (lambda: hello_with(requested_capabilities="installer_download_v1"),
                                  "REQUEST_INVALID", OWN, CLOSE),
    "hello_extra_payload_key": (lambda: hello_with(locale="en"), "REQUEST_INVALID", OWN, CLOSE),
    "hello_missing_payload_key": (lambda: hello_with(host_version=None), "REQUEST_INVALID", OWN, CLOSE),
    "hello_nonce_42_chars": (lambda: hello_with(client_nonce=NONCE[:42]), "REQUEST_INVALID", OWN, CLOSE),
    "hello_nonce_non_canonical": (lambda: hello_with(client_nonce=NON_CANONICAL_NONCE),
                                  "REQUEST_INVALID", OWN, CLOSE),
    "hello_nonce_standard_alphabet": (lambda: hello_with(client_nonce="+" + NONCE[1:]),
                                      "REQUEST_INVALID", OWN, CLOSE),
    "hello_plugin_id_129_bytes": (lambda: hello_with(plugin_id="p" * 129), "REQUEST_INVALID", OWN, CLOSE),
    "hello_plugin_id_number": (lambda: hello_with(plugin_id=7), "REQUEST_INVALID", OWN, CLOSE),
    "hello_plugin_version_65_bytes": (lambda: hello_with(plugin_version="1" * 65),
                                      "REQUEST_INVALID", OWN, CLOSE),
    "hello_host_version_65_bytes": (lambda: hello_with(host_version="2" * 65),
                                    "REQUEST_INVALID", OWN, CLOSE),
}

# name: (request maker given the client; expected code; request_id; effect)
AFTER_HELLO = {
    "unknown_command": (lambda c: after(c, "DELETE_EVERYTHING"), "COMMAND_NOT_ALLOWED", OWN,
                        STAY_ADVANCED),
    "command_64_bytes": (lambda c: after(c, "Y" * 64), "COMMAND_NOT_ALLOWED", OWN, STAY_ADVANCED),
    "second_hello": (lambda c: after(c, "HELLO", payload=hello_payload()), "COMMAND_NOT_ALLOWED",
                     OWN, STAY_ADVANCED),
    "second_hello_in_first_form": (lambda c: hello_request(), "REQUEST_INVALID", OWN, STAY),
    "sequence_1_0": (lambda c: compact(after(c)).replace('"sequence":1', '"sequence":1.0'),
                     "COMMAND_NOT_ALLOWED", OWN, STAY_ADVANCED),
    "sequence_absent": (lambda c: after(c, sequence=None), "REQUEST_INVALID", OWN, STAY),
    "session_absent": (lambda c: after(c, session_id=None), "REQUEST_INVALID", OWN, STAY),
    "extra_key": (lambda c: after(c, extra=1), "REQUEST_INVALID", OWN, STAY),
    "payload_absent": (lambda c: after(c, payload=None), "REQUEST_INVALID", OWN, STAY),
    "reused_hello_request_id": (lambda c: after(c, request_id=c.hello_id), "REQUEST_ID_DUPLICATE",
                                OWN, CLOSE),
    "other_session": (lambda c: after(c, session_id=OTHER_SESSION), "SESSION_INVALID", OWN, CLOSE),
    "session_42_chars": (lambda c: after(c, session_id=c.session_id[:42]), "SESSION_INVALID",
                         OWN, CLOSE),
    "session_number": (lambda c: after(c, session_id=5), "SESSION_INVALID", OWN, CLOSE),
    "sequence_2_first": (lambda c: after(c, sequence=2), "SEQUENCE_INVALID", OWN, CLOSE),
    "sequence_0": (lambda c: after(c, sequence=0), "SEQUENCE_INVALID", OWN, CLOSE),
    "sequence_string": (lambda c: after(c, sequence="1"), "SEQUENCE_INVALID", OWN, CLOSE),
    "sequence_true": (lambda c: after(c, sequence=True), "SEQUENCE_INVALID", OWN, CLOSE),
    "sequence_1_5": (lambda c: after(c, sequence=1.5), "SEQUENCE_INVALID", OWN, CLOSE),
    "sequence_huge": (lambda c: after(c, sequence=1e300), "SEQUENCE_INVALID", OWN, CLOSE),
    "sequence_2_pow_64_plus_1": (lambda c: after(c, sequence=2 ** 64 + 1), "SEQUENCE_INVALID",
                                 OWN, CLOSE),
    "sequence_null": (lambda c: compact(after(c, sequence=-7)).replace(
        '"sequence":-7', '"sequence":null'), "SEQUENCE_INVALID", OWN, CLOSE),
    "protocol_as_string": (lambda c: after(c, protocol_version="2"), "PROTOCOL_UNSUPPORTED",
                           OWN, CLOSE),
    "request_id_invalid": (lambda c: after(c, request_id="x"), "REQUEST_INVALID", NULL, CLOSE),
    "command_65_bytes": (lambda c: after(c, "Z" * 65), "REQUEST_INVALID", OWN, CLOSE),
    "not_an_object": (lambda c: "[]", "REQUEST_INVALID", NULL, CLOSE),
}
for _command in PROTECTED:
    AFTER_HELLO["unauthenticated_" + _command.lower()] = (
        lambda c, command=_command: after(c, command), "LOCAL_AUTH_REQUIRED", OWN, STAY_ADVANCED)


def run_case(c, make, code, rid, effect):
    req = make(c) if c.session_id else make()
    text = req if isinstance(req, str) else compact(req)
    c.send_text(text)
    want_id = None
    if rid == OWN:
        want_id = harness.json.loads(text)["request_id"]
    expect_error(c.recv_json(), want_id, code)
    if effect == CLOSE:
        c.expect_closed_silently()
        return
    if effect == STAY_ADVANCED:
        c.sequence += 1
    c.probe()


def envelope_cases(ctx):
    """Every case on a connection of its own; a fresh helper for each group of
    cases keeps within the admission limit."""
    failures = []
    for phase, table in (("before HELLO", BEFORE_HELLO), ("after HELLO", AFTER_HELLO)):
        names = list(table)
        for start in range(0, len(names), 15):
            with ctx.start():
                for name in names[start:start + 15]:
                    make, code, rid, effect = table[name]
                    if isinstance(make, str):
                        make = (lambda text: lambda *a: text)(make)
                    with Client() as c:
                        c.upgrade_when_admitted()
                        if phase == "after HELLO":
                            c.hello()
                        try:
                            run_case(c, make, code, rid, effect)
                        except (harness.Failure, harness.Closed) as e:
                            failures.append("%s / %s: %s" % (phase, name, e))
                            continue
                        if effect != CLOSE:
                            c.end()
    check(not failures, "\n".join(failures))


def accepted_hello_forms(ctx):
    forms = {
        "protocol_2_0": lambda: compact(hello_request()).replace(
            '"protocol_version":2', '"protocol_version":2.0'),
        "protocol_2e0": lambda: compact(hello_request()).replace(
            '"protocol_version":2', '"protocol_version":2e0'),
        "plugin_id_128_bytes": lambda: hello_with(plugin_id="é" * 64),
        "limits_of_every_string": lambda: hello_with(
            plugin_version="v" * 64, host_version="h" * 64,
            requested_capabilities=["installer_download_v1"]),
        "members_in_another_order": lambda: dict(reversed(list(hello_request().items()))),
    }
    with ctx.start():
        for name, make in forms.items():
            req = make()
            text = req if isinstance(req, str) else compact(req)
            with Client() as c:
                c.upgrade_when_admitted()
                c.send_text(text)
                try:
                    c.expect_hello_reply(harness.json.loads(text))
                    c.probe()
                except (harness.Failure, harness.Closed) as e:
                    raise harness.Failure("%s: %s" % (name, e))
                c.end()


def hello_sessions_are_fresh(ctx):
    # Nonces and session identifiers come from the random source, never repeat.
    seen = set()
    with ctx.start():
        for _ in range(4):
            with Client() as c:
                c.upgrade_when_admitted()
                result = c.hello()["result"]
                for v in (result["helper_nonce"], result["session_id"]):
                    check(v not in seen, "value repeated across connections: %r" % v)
                    seen.add(v)
                c.end()


def missing_sequence_keeps_the_sequence_and_the_identifier(ctx):
    # A request refused for its keys keeps the connection and the expected
    # sequence, but its identifier is taken: reusing it ends the connection.
    with ctx.start():
        with Client() as c:
            c.upgrade()
            c.hello()
            refused = after(c, sequence=None)
            c.send_json(refused)
            expect_error(c.recv_json(), refused["request_id"], "REQUEST_INVALID")
            c.probe()  # still sequence 1
            check(c.sequence == 2, "fixture")
            again = after(c, request_id=refused["request_id"])
            c.send_json(again)
            expect_error(c.recv_json(), refused["request_id"], "REQUEST_ID_DUPLICATE")
            c.expect_closed_silently()


def sequence_follows_every_counted_request(ctx):
    with ctx.start():
        with Client() as c:
            c.upgrade()
            c.hello()
            for command in ["QV_E2E_PROBE", PROTECTED[0], "QV_E2E_PROBE", PROTECTED[1]]:
                req = after(c, command)
                c.send_json(req)
                code = "LOCAL_AUTH_REQUIRED" if command in PROTECTED else "COMMAND_NOT_ALLOWED"
                expect_error(c.recv_json(), req["request_id"], code)
                c.sequence += 1
            # A repeated sequence number is refused and closes.
            req = after(c, sequence=c.sequence - 1)
            c.send_json(req)
            expect_error(c.recv_json(), req["request_id"], "SEQUENCE_INVALID")
            c.expect_closed_silently()


if __name__ == "__main__":
    harness.main({
        "envelope_cases": envelope_cases,
        "accepted_hello_forms": accepted_hello_forms,
        "hello_sessions_are_fresh": hello_sessions_are_fresh,
        "missing_sequence_keeps_the_sequence_and_the_identifier":
            missing_sequence_keeps_the_sequence_and_the_identifier,
        "sequence_follows_every_counted_request": sequence_follows_every_counted_request,
    })
