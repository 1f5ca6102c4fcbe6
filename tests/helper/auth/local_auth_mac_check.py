#!/usr/bin/python3
"""Checks the helper's local-auth MAC input and proof against an independent
computation, written only from the documented byte layout:

  eight fields, each preceded by its length as a big-endian unsigned 16-bit number:
  label "qv-talvern-local-auth/1", environment "DEV", protocol version 2 (u16 BE),
  client id (16), session id (32), client nonce (32), helper nonce (32), challenge (32);
  proof = HMAC-SHA-256(secret, input), unpadded base64url.
"""
import base64
import hashlib
import hmac
import os
import struct
import subprocess
import sys

LABEL = b"qv-talvern-local-auth/1"
assert len(LABEL) == 23


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def mac_input(label, client_id, session_id, client_nonce, helper_nonce, challenge):
    fields = [label, b"DEV", struct.pack(">H", 2), client_id, session_id, client_nonce,
              helper_nonce, challenge]
    return b"".join(struct.pack(">H", len(f)) + f for f in fields)


def exchange(program, values, make_proof):
    proc = subprocess.Popen([program] + [v.hex() for v in values], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    challenge_text = proc.stdout.readline().strip()
    helper_input = bytes.fromhex(proc.stdout.readline().strip())
    proof = make_proof(unb64url(challenge_text))
    out, _ = proc.communicate(proof + "\n", timeout=30)
    assert proc.returncode == 0, proc.returncode
    return challenge_text, helper_input, out.strip()


def main(program):
    failures = 0
    for round_ in range(20):
        client_id, session_id, client_nonce, helper_nonce, secret = (
            os.urandom(16), os.urandom(32), os.urandom(32), os.urandom(32), os.urandom(32))
        values = [client_id, session_id, client_nonce, helper_nonce, secret]

        def good(challenge, label=LABEL):
            data = mac_input(label, client_id, session_id, client_nonce, helper_nonce, challenge)
            return b64url(hmac.new(secret, data, hashlib.sha256).digest())

        challenge_text, helper_input, verdict = exchange(program, values, good)
        challenge = unb64url(challenge_text)
        expected = mac_input(LABEL, client_id, session_id, client_nonce, helper_nonce, challenge)
        checks = [
            ("challenge is 43 characters", len(challenge_text) == 43 and len(challenge) == 32),
            ("MAC input is 188 bytes", len(helper_input) == 188),
            ("MAC input matches", helper_input == expected),
            ("correct proof authenticates", verdict == "AUTHENTICATED"),
        ]

        def flipped(challenge):
            mac = bytearray(unb64url(good(challenge)))
            mac[round_ % 32] ^= 1 << (round_ % 8)
            return b64url(bytes(mac))

        checks.append(("flipped bit refused", exchange(program, values, flipped)[2] == "LOCAL_AUTH_FAILED"))
        other_label = b"qv-talvern-local-auth/2"
        checks.append(("other label refused",
                       exchange(program, values, lambda c: good(c, other_label))[2] == "LOCAL_AUTH_FAILED"))
        for name, ok in checks:
            if not ok:
                failures += 1
                print("FAILED:", name, file=sys.stderr)
    print("local-auth MAC input and proof: %s" % ("ok" if failures == 0 else "%d failures" % failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
