"""Admission: at most 4 connections at once, at most 20 admissions in 60 s.

A refused connection is closed without a byte. To tell it from an admitted one
without relying on timing, every attempt sends a complete upgrade request: an
admitted connection always answers it with 101, a refused one never does."""

import socket
import time

import harness
from harness import REPLY_TIMEOUT, Client, Failure, check, upgrade_request

ADMISSIONS_PER_WINDOW = 20
WINDOW = 60.0
MAX_ACTIVE = 4


def attempt():
    """Connects and asks for an upgrade; returns the upgraded client, or None
    when the helper closed the connection without writing a byte."""
    c = Client()
    try:
        c.send(upgrade_request())
    except (BrokenPipeError, ConnectionResetError):
        c.close()
        return None
    try:
        c.recv_head()
    except harness.Closed as closed:
        c.close()
        check(closed.data == b"", "refused connection got bytes %r" % closed.data)
        return None
    except BaseException:
        c.close()
        raise
    return c


def expect_refused(what):
    c = attempt()
    if c is not None:
        c.close()
        raise Failure("%s was admitted" % what)


def admitted_within(seconds):
    """A connection ended on our side frees its slot only once the helper's
    connection thread has finished; refused attempts leave no trace, so retry."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        c = attempt()
        if c is not None:
            return c
        time.sleep(0.05)
    raise Failure("no connection admitted within %.0f s" % seconds)


def fifth_simultaneous_refused(ctx):
    with ctx.start():
        held = []
        try:
            for _ in range(MAX_ACTIVE):
                c = attempt()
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
            # One at a time, each ended before the next, so that at most two are
            # active (one still releasing its slot) and only the rate limit applies.
            c = attempt()
            check(c is not None, "admission %d of %d refused" % (i + 1, ADMISSIONS_PER_WINDOW))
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
