"""Connection deadlines before authentication: 5 s from the accept for the
upgrade and HELLO, 15 s from HELLO for everything after it. Each deadline is
absolute: bytes trickling in or answered requests do not extend it.

The connections of one test wait side by side, so each test takes one
deadline's time."""

import select
import time

import harness
from harness import DEADLINE_EARLY, DEADLINE_SLACK, Client, check

UPGRADE_WINDOW = 5.0
HELLO_BUDGET = 15.0


def wait_all_closed(watches, trickle=None):
    """watches: {name: (client, start, window)}: each connection must be closed
    by the helper, without a byte, between start + window and start + window +
    DEADLINE_SLACK. While waiting, `trickle` (name, bytes, interval) sends one
    byte at a time on that connection."""
    closed = {}
    end = max(start + window for _, start, window in watches.values()) + DEADLINE_SLACK
    next_drip = time.monotonic()
    drip = trickle[1] if trickle else b""
    while len(closed) < len(watches) and time.monotonic() < end:
        now = time.monotonic()
        if trickle and trickle[0] not in closed and drip and now >= next_drip:
            try:
                watches[trickle[0]][0].send(drip[:1])
            except (BrokenPipeError, ConnectionResetError):
                pass
            drip = drip[1:]
            next_drip = now + trickle[2]
        open_socks = {w[0].sock: n for n, w in watches.items() if n not in closed}
        ready, _, _ = select.select(list(open_socks), [], [], 0.05)
        for s in ready:
            name = open_socks[s]
            try:
                data = s.recv(65536)
            except ConnectionResetError:
                data = b""
            check(data == b"", "%s: expected a silent close, got %r" % (name, data))
            closed[name] = time.monotonic()
    failures = []
    for name, (c, start, window) in watches.items():
        if name not in closed:
            failures.append("%s: still open %.1f s after its start (deadline %.1f s)"
                            % (name, time.monotonic() - start, window))
            continue
        after = closed[name] - start
        if not window - DEADLINE_EARLY <= after <= window + DEADLINE_SLACK:
            failures.append("%s: closed %.2f s after its start, deadline %.1f s"
                            % (name, after, window))
    check(not failures, "; ".join(failures))


def upgrade_window(ctx):
    # The helper's accept follows each connect, so its deadline is at least
    # UPGRADE_WINDOW after the connect returned here.
    with ctx.start():
        silent, trickling, no_hello, half_frame = Client(), Client(), Client(), Client()
        no_hello.upgrade()
        half_frame.upgrade()
        frame = harness.client_frame(harness.compact(harness.hello_request()))
        half_frame.send(frame[:len(frame) // 2])
        head = harness.upgrade_request()
        # One byte every 0.25 s: the whole head would need longer than the window.
        check(len(head) * 0.25 > UPGRADE_WINDOW + DEADLINE_SLACK, "fixture")
        watches = {name: (c, c.connected_at, UPGRADE_WINDOW) for name, c in (
            ("silent", silent), ("trickling head", trickling),
            ("upgraded without HELLO", no_hello), ("half a HELLO frame", half_frame))}
        wait_all_closed(watches, trickle=("trickling head", head, 0.25))
        for c in (silent, trickling, no_hello, half_frame):
            c.close()


def hello_budget(ctx):
    # The helper takes its HELLO time once the frame has arrived, so its
    # deadline is at least HELLO_BUDGET after the send started here.
    with ctx.start():
        idle, busy = Client(), Client()
        for c in (idle, busy):
            c.upgrade()
            c.hello()
        # Requests within the budget are answered but do not extend it.
        time.sleep(max(0.0, busy.hello_sent_at + HELLO_BUDGET - 5.0 - time.monotonic()))
        busy.probe()
        busy.probe()
        wait_all_closed({
            "idle after HELLO": (idle, idle.hello_sent_at, HELLO_BUDGET),
            "requests after HELLO": (busy, busy.hello_sent_at, HELLO_BUDGET),
        })
        idle.close()
        busy.close()


if __name__ == "__main__":
    harness.main({
        "upgrade_window": upgrade_window,
        "hello_budget": hello_budget,
    })
