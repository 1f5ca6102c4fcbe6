#!/usr/bin/env python3
"""Writes the starting corpus of fuzz_session into fuzz/seeds/session/.

Byte 0 picks the target's mode: 0x00 raw client bytes after the upgrade,
0x01 NUL-separated frame payloads after a valid HELLO ("$SID" stands for the
session identifier)."""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "seeds", "session")
KEY = bytes([0x37, 0xFA, 0x21, 0x3D])


def frame(payload, opcode=1, fin=True, masked=True, form=None):
    if isinstance(payload, str):
        payload = payload.encode()
    n = len(payload)
    out = bytes([(0x80 if fin else 0) | opcode])
    bit = 0x80 if masked else 0
    form = form or ("7" if n <= 125 else "16" if n <= 65535 else "64")
    if form == "7":
        out += bytes([bit | n])
    elif form == "16":
        out += bytes([bit | 126]) + struct.pack(">H", n)
    else:
        out += bytes([bit | 127]) + struct.pack(">Q", n)
    if masked:
        out += KEY + bytes(b ^ KEY[i % 4] for i, b in enumerate(payload))
    else:
        out += payload
    return out


def rid(n):
    return "seed-%017d" % n


NONCE = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
HELLO_PAYLOAD = {
    "client_nonce": NONCE, "plugin_id": "com.example.panel", "plugin_version": "2.4.0",
    "host_app": "PS", "host_version": "25.1.0", "requested_capabilities": ["installer_download_v1"],
}


def hello(n=1, **changes):
    request = {"protocol_version": 2, "request_id": rid(n), "command": "HELLO",
               "payload": dict(HELLO_PAYLOAD)}
    request.update(changes)
    return json.dumps(request, separators=(",", ":"))


def after(n, seq, command="NOOP", payload=None, **changes):
    request = {"protocol_version": 2, "request_id": rid(n), "session_id": "$SID",
               "sequence": seq, "command": command, "payload": {} if payload is None else payload}
    request.update(changes)
    return json.dumps(request, separators=(",", ":"))


RAW = {
    "hello": frame(hello()),
    "hello_then_request": frame(hello()) + frame(after(2, 1).replace("$SID", "A" * 43)),
    "hello_16bit_length": frame(hello(), form="16"),
    "hello_64bit_length": frame(hello(), form="64"),
    "close_frame": frame("", opcode=8),
    "unmasked": frame(hello(), masked=False),
    "ping": frame("", opcode=9),
    "fin_zero": frame(hello(), fin=False),
    "too_large": frame("x" * 8193),
    "invalid_utf8": frame(b'{"a":"\xed\xa0\x80"}'),
    "not_object": frame("[]"),
    "hello_required": frame(after(1, 1)),
    "bad_protocol": frame(hello(protocol_version="2")),
    "truncated": frame(hello())[:20],
}

PAYLOADS = {
    "request": [after(2, 1)],
    "sequence": [after(2, 1), after(3, 2), after(4, 3, "CHECK_RELEASE_SET")],
    "duplicate": [after(1, 1)],
    "missing_sequence_then_retry": [
        json.dumps({"protocol_version": 2, "request_id": rid(2), "session_id": "$SID",
                    "command": "NOOP", "payload": {}}, separators=(",", ":")),
        after(3, 1)],
    "bad_session": [after(2, 1, session_id="B" * 43)],
    "bad_sequence": [after(2, 2)],
    "float_sequence": [after(2, 1.0)],
    "second_hello": [after(2, 1, "HELLO", HELLO_PAYLOAD), hello(3)],
    "protected": [after(2, 1, "BEGIN_INSTALLER_DOWNLOAD", {"x": 1})],
    "pairing": [after(2, 1, "BEGIN_LOCAL_PAIRING_EXTENDED", {"language": "en"}),
                after(3, 2, "CONFIRM_LOCAL_PAIRING", {"code": "123456"})],
    "auth": [after(2, 1, "BEGIN_LOCAL_AUTH", {"client_id": "AAAAAAAAAAAAAAAAAAAAAA"}),
             after(3, 2, "AUTH_PROOF", {"proof": NONCE})],
    "long_command": [after(2, 1, "C" * 62 + "\u00e9")],
    "nested": ['{"protocol_version":2,"payload":' + "[" * 200 + "]" * 200 + "}"],
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, data in RAW.items():
        with open(os.path.join(OUT, "raw_" + name), "wb") as f:
            f.write(b"\x00" + data)
    for name, chunks in PAYLOADS.items():
        with open(os.path.join(OUT, "payload_" + name), "wb") as f:
            f.write(b"\x01" + b"\x00".join(p.encode() for p in chunks))


if __name__ == "__main__":
    main()
