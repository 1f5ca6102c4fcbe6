"""Client frames as they reach the helper: the 8192-byte payload limit, the
frames it refuses, the close frame, and the 64-frame limit of a connection."""

import struct

import harness
from harness import Client, check, client_frame, compact, expect_error, hello_request

MAX_PAYLOAD = 8192
FRAMES_PER_CONNECTION = 64


def upgraded():
    # Tests make one connection after another: each waits for its slot.
    c = Client()
    c.upgrade_when_admitted()
    return c


def padded_hello(size):
    """A HELLO whose JSON text is exactly `size` bytes (white space after it)."""
    req = hello_request()
    text = compact(req).encode()
    check(len(text) <= size, "fixture")
    return req, text + b" " * (size - len(text))


def payload_of_the_limit_accepted(helper):
    with upgraded() as c:
        req, text = padded_hello(MAX_PAYLOAD)
        c.send(client_frame(text))
        c.expect_hello_reply(req)
        c.probe()


def sixty_four_bit_length_accepted(helper):
    # Lengths need not use their shortest form.
    with upgraded() as c:
        req = hello_request()
        c.send_json(req, length_form=64)
        c.expect_hello_reply(req)
        c.probe()


def sixteen_bit_length_below_126_accepted(helper):
    with upgraded() as c:
        req = {"protocol_version": 2, "request_id": harness.new_request_id(), "command": "X",
               "payload": {}}
        text = compact(req)
        check(len(text) < 126, "fixture")
        c.send_text(text, length_form=16)
        expect_error(c.recv_json(), req["request_id"], "HELLO_REQUIRED")
        c.expect_closed_silently()


def over_the_limit(helper):
    # Only the header is sent: the helper answers without waiting for the
    # masking key or the payload.
    for head in (bytes([0x81, 0x80 | 126]) + struct.pack(">H", MAX_PAYLOAD + 1),
                 bytes([0x81, 0x80 | 127]) + struct.pack(">Q", MAX_PAYLOAD + 1),
                 bytes([0x81, 0x80 | 127]) + struct.pack(">Q", 1 << 63)):
        with upgraded() as c:
            c.send(head)
            expect_error(c.recv_json(), None, "PAYLOAD_TOO_LARGE")
            c.expect_closed_silently()


def over_the_limit_after_hello(helper):
    with upgraded() as c:
        c.hello()
        c.probe()
        req, text = padded_hello(MAX_PAYLOAD + 1)
        c.send(client_frame(text))
        expect_error(c.recv_json(), None, "PAYLOAD_TOO_LARGE")
        c.expect_closed_silently()


def reserved_bits_not_examined(helper):
    with upgraded() as c:
        req = hello_request()
        frame = bytearray(client_frame(compact(req)))
        frame[0] |= 0x70  # RSV1-3
        c.send(bytes(frame))
        c.expect_hello_reply(req)
        c.probe()


def deeply_nested_json(helper):
    # As deep as the payload limit allows: refused as any other wrong value,
    # without exhausting the connection thread's stack.
    depth = (MAX_PAYLOAD - 200) // 2
    nested = "[" * depth + "]" * depth
    with upgraded() as c:
        c.send_text(nested)
        expect_error(c.recv_json(), None, "REQUEST_INVALID")
        c.expect_closed_silently()
    with upgraded() as c:
        req = hello_request()
        text = compact(req).replace(compact(req["payload"]), nested)
        check(len(text.encode()) <= MAX_PAYLOAD, "fixture")
        c.send_text(text)
        expect_error(c.recv_json(), req["request_id"], "REQUEST_INVALID")
        c.expect_closed_silently()
    with upgraded() as c:
        c.hello()
        req = {"protocol_version": 2, "request_id": harness.new_request_id(),
               "session_id": c.session_id, "sequence": 1, "command": "QV_E2E_PROBE",
               "payload": 0}
        text = compact(req).replace('"payload":0', '"payload":' + "{\"a\":" * (depth // 3)
                                    + "0" + "}" * (depth // 3))
        check(len(text.encode()) <= MAX_PAYLOAD, "fixture")
        c.send_text(text)
        expect_error(c.recv_json(), req["request_id"], "COMMAND_NOT_ALLOWED")
        c.sequence += 1
        c.probe()


def valid_hello_text():
    return compact(hello_request()).encode()


# Frames the reader refuses: REQUEST_INVALID with a null request_id, then the close.
REFUSED_FRAMES = {
    "unmasked": lambda: client_frame(valid_hello_text(), mask=False),
    "unmasked_empty": lambda: client_frame(b"", mask=False),
    "fin_clear": lambda: client_frame(valid_hello_text(), fin=False),
    "binary": lambda: client_frame(valid_hello_text(), opcode=2),
    "ping": lambda: client_frame(b"", opcode=9),
    "pong": lambda: client_frame(b"", opcode=10),
    "continuation": lambda: client_frame(valid_hello_text(), opcode=0),
    "invalid_utf8": lambda: client_frame(b'{"a":"\xff"}'),
    "overlong_utf8": lambda: client_frame(b'{"a":"\xc0\xaf"}'),
    "truncated_utf8": lambda: client_frame(b'{"a":"\xe2\x82'),
    "surrogate_utf8": lambda: client_frame(b'{"a":"\xed\xa0\x80"}'),
}


def refused_frames(helper):
    for name, make in REFUSED_FRAMES.items():
        with upgraded() as c:
            try:
                c.send(make())
                expect_error(c.recv_json(), None, "REQUEST_INVALID")
                c.expect_closed_silently()
            except harness.Failure as e:
                raise harness.Failure("%s: %s" % (name, e))


def refused_frame_after_hello(helper):
    with upgraded() as c:
        c.hello()
        c.send(client_frame(compact({"x": 1}), opcode=2))
        expect_error(c.recv_json(), None, "REQUEST_INVALID")
        c.expect_closed_silently()


def close_frame_ends_silently(helper):
    # No close frame is sent back, masked close or not, whatever its payload.
    # The helper reads no further than the opcode, so the rest of a masked
    # close frame is left unread and its close may come as a reset.
    for frame in (client_frame(b"", opcode=8),
                  client_frame(struct.pack(">H", 1000) + b"bye", opcode=8),
                  client_frame(b"", opcode=8, mask=False),
                  client_frame(b"", opcode=8, fin=False)):
        with upgraded() as c:
            c.hello()
            c.send(frame)
            c.expect_closed_silently()


def non_ascii_text_accepted(helper):
    with upgraded() as c:
        req = hello_request(payload=harness.hello_payload(plugin_id="panneau-é-日本"))
        c.send_json(req)
        c.expect_hello_reply(req)


def up_to_63(c):
    """HELLO and 62 answered probes: 63 frames read."""
    c.hello()
    for _ in range(FRAMES_PER_CONNECTION - 2):
        c.probe()


def sixty_fourth_frame_answered_then_rate_limited(helper):
    with upgraded() as c:
        up_to_63(c)
        req = c.request("QV_E2E_PROBE")
        expect_error(c.recv_json(), req["request_id"], "COMMAND_NOT_ALLOWED")
        expect_error(c.recv_json(), None, "RATE_LIMITED")
        c.expect_closed_silently()


def sixty_fourth_frame_closing_error_then_rate_limited(helper):
    with upgraded() as c:
        up_to_63(c)
        req = c.request("QV_E2E_PROBE", sequence=c.sequence + 1)
        expect_error(c.recv_json(), req["request_id"], "SEQUENCE_INVALID")
        expect_error(c.recv_json(), None, "RATE_LIMITED")
        c.expect_closed_silently()


def sixty_three_frames_then_close_no_rate_limit(helper):
    with upgraded() as c:
        up_to_63(c)
        c.send(client_frame(b"", opcode=8, mask=False))
        c.expect_closed_silently(allow_reset=False)


def refused_frames_do_not_count(helper):
    # Only frames read completely count: 63 counted frames and then an
    # oversized one end the connection with PAYLOAD_TOO_LARGE alone.
    with upgraded() as c:
        up_to_63(c)
        c.send(bytes([0x81, 0x80 | 126]) + struct.pack(">H", MAX_PAYLOAD + 1))
        expect_error(c.recv_json(), None, "PAYLOAD_TOO_LARGE")
        c.expect_closed_silently()


if __name__ == "__main__":
    harness.main(harness.cases({
        "payload_of_the_limit_accepted": payload_of_the_limit_accepted,
        "sixty_four_bit_length_accepted": sixty_four_bit_length_accepted,
        "sixteen_bit_length_below_126_accepted": sixteen_bit_length_below_126_accepted,
        "over_the_limit": over_the_limit,
        "over_the_limit_after_hello": over_the_limit_after_hello,
        "refused_frames": refused_frames,
        "refused_frame_after_hello": refused_frame_after_hello,
        "close_frame_ends_silently": close_frame_ends_silently,
        "non_ascii_text_accepted": non_ascii_text_accepted,
        "reserved_bits_not_examined": reserved_bits_not_examined,
        "deeply_nested_json": deeply_nested_json,
        "sixty_fourth_frame_answered_then_rate_limited":
            sixty_fourth_frame_answered_then_rate_limited,
        "sixty_fourth_frame_closing_error_then_rate_limited":
            sixty_fourth_frame_closing_error_then_rate_limited,
        "sixty_three_frames_then_close_no_rate_limit": sixty_three_frames_then_close_no_rate_limit,
        "refused_frames_do_not_count": refused_frames_do_not_count,
    }))
