#!/usr/bin/python3
"""Round trips of the built helper on loopback, as ratios to an anchor measured in
the same run (a benchmark, not a test).

Usage (as root; Debian's python):
    /usr/bin/python3 bench/e2e/bench_hello.py HELPER [ROUNDS]
Needs build/bench/qv-bench-echo next to the helper's build/bin/ (-DQV_BUILD_BENCH=ON).

Anchors, measured by the same client code (tests/e2e/harness.py) against a tiny
echo server (bench/e2e/echo_server.cpp) on loopback in the same network namespace,
interleaved with the helper's measurements so that a change of load hits both:
  connect+echo  connect() start, one byte sent, its echo read: the least a fresh
                connection to a local server costs on this machine; taken before
                every fresh connection to the helper
  echo          one byte sent and its echo read on an open connection; once on each
                anchor connection, and before every request on open connections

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
Each line gives its ratios to the connect+echo anchor of its phase; the round
trips on an open connection (hello, request) also to the echo anchor of their
phase (the requests are a phase of their own, without connects). Two ratios:
  median x   median over the anchor's median: what a client typically waits,
             relative to the machine; it still moves with the load, because the
             helper wakes more threads per round trip than the echo server does
  min x      fastest over the anchor's fastest: the cost when nothing else got in
             the way, the ratio that varies least between runs and machines, given
             enough rounds to find such moments (the default 1000; 100 is too few)
The helper runs as in the tests: unprivileged user, private network namespace.
"""

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
import anchors  # noqa: E402
from anchors import harness  # noqa: E402

ADMISSIONS = 20


def summary(name, samples, *against):
    """One line of figures and, for each (label, anchor samples), the ratio of the
    medians and the ratio of the minima."""
    line = "%-13s n=%-5d median %7.1f us  p90 %7.1f us  p99 %7.1f us  min %6.1f us" % (
        name, len(samples), statistics.median(samples) * 1e6,
        anchors.quantile(samples, 0.90) * 1e6, anchors.quantile(samples, 0.99) * 1e6,
        min(samples) * 1e6)
    for label, anchor in against:
        line += "  | %s: median x%.2f min x%.2f" % (
            label, anchors.ratio(samples, anchor), min(samples) / min(anchor))
    return line


def recv_head(c):
    """The 101 response head, read as it comes. The helper sends nothing after it
    until HELLO arrives, so nothing of a frame can be taken with it; reading it one
    byte per receive, as the tests do, would time the client's loop instead."""
    data = b""
    while b"\r\n\r\n" not in data:
        data += c.recv_exact(1) + c.sock.recv(4096)
    harness.check(data.endswith(b"\r\n\r\n"), "bytes after the 101 response: %r" % data)
    return data


def fresh_connections(ctx, rounds):
    upgrade, hello, total, anchor, echoes = [], [], [], [], []
    expected = harness.upgrade_response(harness.RFC_KEY)
    request = harness.upgrade_request()
    done = 0
    while done < rounds:
        with ctx.start():
            for _ in range(min(ADMISSIONS, rounds - done)):
                seconds, echo = anchors.connect_echo()
                anchor.append(seconds)
                echoes.append(anchors.echo_round_trip(echo))
                echo.close()
                t0 = time.perf_counter()
                c = harness.Client()
                c.send(request)
                head = recv_head(c)
                t1 = time.perf_counter()
                harness.check(head == expected, "upgrade response %r" % head)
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
    return upgrade, hello, total, anchor, echoes


def requests_on_open_connections(ctx, connections):
    samples, anchor = [], []
    with ctx.start():
        for _ in range(connections):
            _, echo = anchors.connect_echo()
            c = harness.Client()
            c.upgrade()
            c.hello()
            for _ in range(62):
                frame = harness.client_frame(harness.compact({
                    "protocol_version": 2, "request_id": harness.new_request_id(),
                    "session_id": c.session_id, "sequence": c.sequence,
                    "command": "QV_BENCH_PROBE", "payload": {}}))
                anchor.append(anchors.echo_round_trip(echo))
                t0 = time.perf_counter()
                c.send(frame)
                reply = c.recv_json()
                t1 = time.perf_counter()
                harness.check(reply["error"]["code"] == "COMMAND_NOT_ALLOWED", "reply %r" % reply)
                c.sequence += 1
                samples.append(t1 - t0)
            c.end()
            echo.close()
    return samples, anchor


def main():
    harness.enter_private_network()
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    ctx = harness.Context(sys.argv[1])
    try:
        with anchors.EchoServer(ctx):
            upgrade, hello, total, connect_anchor, fresh_echo = fresh_connections(ctx, rounds)
            requests, echo_anchor = requests_on_open_connections(ctx, ADMISSIONS - 1)
    finally:
        ctx.cleanup()
    print(anchors.machine())
    print("helper: %s%s" % (ctx.helper, " (sanitizer build)" if ctx.sanitized else ""))
    print("fresh connections: %d, helper restarted every %d (not timed)" % (rounds, ADMISSIONS))
    ce = ("connect+echo", connect_anchor)
    e = ("echo", fresh_echo)
    print(summary("connect+echo", connect_anchor, ce))
    print(summary("echo", fresh_echo, ce, e))
    print(summary("upgrade", upgrade, ce))
    print(summary("hello", hello, ce, e))
    print(summary("total", total, ce))
    print("open connections: %d, 62 requests each, one echo before each request" % (ADMISSIONS - 1))
    e = ("echo", echo_anchor)
    print(summary("echo", echo_anchor, e))
    print(summary("request", requests, e))

if __name__ == "__main__":
    main()
