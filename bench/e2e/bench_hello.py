#!/usr/bin/python3
"""Round trips of the built helper on loopback (a benchmark, not a test).

Usage (as root; Debian's python): /usr/bin/python3 bench/e2e/bench_hello.py HELPER [ROUNDS]

The helper admits at most 20 connections in any 60 s, and every connection is
one admission. So that fresh connections can be measured without waiting out
that window, the helper is restarted after every 20 connections; the restart
is not timed. Measured, per fresh connection:
  upgrade      connect() start until the whole 101 response has been read
  hello        HELLO frame sent until its reply has been read
  total        the two together: what a panel waits for before its first command
And on open connections (62 per connection, the most the 64-frame limit leaves
after HELLO and before the last frame):
  request      an after-HELLO request sent until its reply (COMMAND_NOT_ALLOWED)
                has been read: envelope checks, dispatch and reply writing
The helper runs as in the tests: unprivileged user, private network namespace.
"""

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "e2e"))
sys.dont_write_bytecode = True
import harness  # noqa: E402

ADMISSIONS = 20


def summary(name, samples):
    s = sorted(samples)
    q = lambda p: s[min(len(s) - 1, int(p * len(s)))]
    return "%-8s n=%-5d median %7.1f us   p90 %7.1f us   p99 %7.1f us   min %7.1f us" % (
        name, len(s), statistics.median(s) * 1e6, q(0.90) * 1e6, q(0.99) * 1e6, s[0] * 1e6)


def fresh_connections(ctx, rounds):
    upgrade, hello, total = [], [], []
    done = 0
    while done < rounds:
        with ctx.start():
            for _ in range(min(ADMISSIONS, rounds - done)):
                t0 = time.perf_counter()
                c = harness.Client()
                c.send(harness.upgrade_request())
                c.recv_head()
                t1 = time.perf_counter()
                req = harness.hello_request()
                text = harness.client_frame(harness.compact(req))
                t2 = time.perf_counter()
                c.send(text)
                c.expect_hello_reply(req)
                t3 = time.perf_counter()
                upgrade.append(t1 - t0)
                hello.append(t3 - t2)
                total.append((t1 - t0) + (t3 - t2))
                c.end()  # keeps at most two connections active
                done += 1
    return upgrade, hello, total


def requests_on_open_connections(ctx, connections):
    samples = []
    with ctx.start():
        for _ in range(connections):
            c = harness.Client()
            c.upgrade()
            c.hello()
            for _ in range(62):
                frame = harness.client_frame(harness.compact({
                    "protocol_version": 2, "request_id": harness.new_request_id(),
                    "session_id": c.session_id, "sequence": c.sequence,
                    "command": "QV_BENCH_PROBE", "payload": {}}))
                t0 = time.perf_counter()
                c.send(frame)
                reply = c.recv_json()
                t1 = time.perf_counter()
                harness.check(reply["error"]["code"] == "COMMAND_NOT_ALLOWED", "reply %r" % reply)
                c.sequence += 1
                samples.append(t1 - t0)
            c.end()
    return samples


def main():
    harness.enter_private_network()
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    ctx = harness.Context(sys.argv[1])
    try:
        upgrade, hello, total = fresh_connections(ctx, rounds)
        requests = requests_on_open_connections(ctx, ADMISSIONS - 1)
    finally:
        ctx.cleanup()
    print("helper: %s%s" % (ctx.helper, " (sanitizer build)" if ctx.sanitized else ""))
    print("fresh connections: %d, helper restarted every %d (not timed)" % (rounds, ADMISSIONS))
    for name, s in (("upgrade", upgrade), ("hello", hello), ("total", total),
                    ("request", requests)):
        print(summary(name, s))


if __name__ == "__main__":
    main()
