"""Admission: at most 4 connections at once, at most 20 admissions in 60 s.

A refused connection is closed without a byte. To tell it from an admitted one
without relying on timing, every attempt sends a complete upgrade request: an
admitted connection always answers it with 101, a refused one never does."""

import time

import harness
from harness import REPLY_TIMEOUT, Failure, admitted_within, attempt_upgrade, check

ADMISSIONS_PER_WINDOW = 20
WINDOW = 60.0
MAX_ACTIVE = 4


def expect_refused(what):
    c = attempt_upgrade()
    if c is not None:
        c.close()
        raise Failure("%s was admitted" % what)


def fifth_simultaneous_refused(ctx):
    with ctx.start():
        held = []
        try:
            for _ in range(MAX_ACTIVE):
                c = attempt_upgrade()
                check(c is not None, "connection %d of %d refused" % (len(held) + 1, MAX_ACTIVE))
                held.append(c)
                c.hello()  # the post-HELLO budget keeps them open long enough
            expect_refused("a fifth simultaneous connection")
            expect_refused("a sixth simultaneous connection")
            # Held connections are unharmed by the refusals.
            for c in held:
                c.probe()
            held.pop(0).end()
            c = admitted_within(REPLY_TIMEOUT)
            held.append(c)
            c.hello()
            expect_refused("a fifth connection after the freed slot was taken")
            for c in held:
                c.probe()
        finally:
            for c in held:
                c.close()


def twenty_first_within_window_refused(ctx):
    with ctx.start():
        first = time.monotonic()
        for i in range(ADMISSIONS_PER_WINDOW):
            # One at a time, each ended before the next, so that only the rate
            # limit applies; the slots of the ones ended may still be on their
            # way back, and a refused attempt is not counted.
            c = admitted_within(REPLY_TIMEOUT)
            if i == 0:
                c.hello()
            c.end()
        expect_refused("the twenty-first connection within 60 s")
        # Refused attempts are not counted, and the window is not renewed by them.
        expect_refused("the twenty-second connection within 60 s")
        # The helper admits again once the first admission left the window.
        # Its admission time is later than `first`, so this wait is long enough.
        time.sleep(max(0.0, first + WINDOW + 0.5 - time.monotonic()))
        c = admitted_within(REPLY_TIMEOUT)
        c.hello()
        c.end()


if __name__ == "__main__":
    harness.main({
        "fifth_simultaneous_refused": fifth_simultaneous_refused,
        "twenty_first_within_window_refused": twenty_first_within_window_refused,
    })
