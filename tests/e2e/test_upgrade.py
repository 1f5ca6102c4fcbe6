"""The HTTP upgrade: the exact 101 response, what is refused (always silently,
and at once), the head size limit, the Origin rule, and no descriptor leaks."""

import time

import harness
from harness import RFC_ACCEPT, RFC_KEY, Client, check, upgrade_request

MAX_HEAD = 16384
# A refused head is closed at once; a helper that instead waited for the
# 5-second upgrade deadline would show up here.
AT_ONCE = 4.0


def expect_upgraded(request, key):
    # Made right after earlier connections were closed: admitted once a slot
    # is back.
    with harness.admitted_within(request=request, key=key) as c:
        # Served in full: HELLO works on it.
        c.hello()
        c.end()


def expect_refused_at_once(request):
    with Client() as c:
        try:
            c.send(request)
        except (BrokenPipeError, ConnectionResetError):
            return
        started = time.monotonic()
        closed_at = c.expect_closed_silently(timeout=harness.REPLY_TIMEOUT)
        check(closed_at - started < AT_ONCE, "refused head closed only after %.1f s: %r"
              % (closed_at - started, request[:200]))


def padded_head(total, terminated=True):
    """A head of exactly `total` bytes, padded with one long header."""
    start = ("GET / HTTP/1.1\r\nSec-WebSocket-Key: %s\r\nX-Pad: " % RFC_KEY).encode()
    end = b"\r\n\r\n" if terminated else b"\r\n"
    pad = total - len(start) - len(end)
    return start + b"a" * pad + end


def rfc_example(helper):
    # RFC 6455's own example key and accept value, byte for byte.
    with Client() as c:
        c.send(upgrade_request(RFC_KEY))
        head = c.recv_head()
        check(head == ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n"
                       % RFC_ACCEPT).encode(), "response %r" % head)
        c.hello()


def key_header_case_and_spaces(helper):
    request = ("GET / HTTP/1.1\r\nsEC-wEBsOCKET-kEY: \t %s \t\r\n\r\n" % RFC_KEY).encode()
    expect_upgraded(request, RFC_KEY)


def key_form_not_checked(helper):
    key = "not a websocket key, but a key"
    expect_upgraded(("GET / HTTP/1.1\r\nSec-WebSocket-Key: %s\r\n\r\n" % key).encode(), key)


def other_headers_ignored(helper):
    request = ("GET /any/path?x=1 HTTP/1.0\r\nConnection: close\r\nUpgrade: h2c\r\n"
               "Sec-WebSocket-Version: 99\r\nSec-WebSocket-Key: %s\r\n\r\n" % RFC_KEY).encode()
    expect_upgraded(request, RFC_KEY)


def first_key_header_wins(helper):
    key = "first-key"
    request = ("GET / HTTP/1.1\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Key: second\r\n\r\n"
               % key).encode()
    expect_upgraded(request, key)


def head_of_exactly_the_limit(helper):
    head = padded_head(MAX_HEAD)
    check(len(head) == MAX_HEAD, "fixture")
    expect_upgraded(head, RFC_KEY)


REFUSED_HEADS = {
    "lower_case_method": ("get / HTTP/1.1\r\nSec-WebSocket-Key: %s\r\n\r\n" % RFC_KEY).encode(),
    "post": ("POST / HTTP/1.1\r\nSec-WebSocket-Key: %s\r\n\r\n" % RFC_KEY).encode(),
    "no_space_after_method": ("GET/ HTTP/1.1\r\nSec-WebSocket-Key: %s\r\n\r\n" % RFC_KEY).encode(),
    "no_key": b"GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
    "empty_key": b"GET / HTTP/1.1\r\nSec-WebSocket-Key:  \t \r\n\r\n",
    "space_before_colon": ("GET / HTTP/1.1\r\nSec-WebSocket-Key : %s\r\n\r\n" % RFC_KEY).encode(),
    "key_in_request_line_only": ("GET /Sec-WebSocket-Key: %s HTTP/1.1\r\n\r\n" % RFC_KEY).encode(),
    "not_utf8": ("GET / HTTP/1.1\r\nSec-WebSocket-Key: %s\r\nX-Bad: " % RFC_KEY).encode()
                + b"\xff\xfe\r\n\r\n",
    "one_byte_over_the_limit": padded_head(MAX_HEAD + 1, terminated=False),
    "empty_line_only": b"\r\n\r\n",
}


def refused_heads(helper):
    for name, request in REFUSED_HEADS.items():
        try:
            expect_refused_at_once(request)
        except harness.Failure as e:
            raise harness.Failure("%s: %s" % (name, e))
    expect_upgraded(upgrade_request(), RFC_KEY)


def over_the_limit_with_terminator_after(helper):
    # The terminator arrives one byte too late: the helper stops at the limit.
    head = padded_head(MAX_HEAD + 1)
    expect_refused_at_once(head)


# The rule against cross-site use from web pages: an upgrade whose Origin
# names a web origin is refused silently; every other Origin, or none, is served.
WEB_ORIGINS = [
    "http://example.com",
    "https://example.com",
    "http://127.0.0.1:8080",
    "https://localhost",
    "HTTP://EXAMPLE.COM",
    "HtTpS://example.com:443",
    "  https://padded.example  ",
]
OTHER_ORIGINS = [
    "null",
    "file://",
    "uxp://com.example.talvern.panel",
    "chrome-extension://abcdefghijklmnop",
    "httpx://example.com",
    "",
]


def web_origins_refused(helper):
    for origin in WEB_ORIGINS:
        for name in ("Origin", "origin", "ORIGIN"):
            if name != "Origin" and origin != WEB_ORIGINS[0]:
                continue  # header name case once is enough
            try:
                expect_refused_at_once(upgrade_request(extra=["%s: %s" % (name, origin)]))
            except harness.Failure as e:
                raise harness.Failure("%s: %r: %s" % (name, origin, e))


def other_origins_served(helper):
    for origin in OTHER_ORIGINS:
        try:
            expect_upgraded(upgrade_request(extra=["Origin: %s" % origin]), RFC_KEY)
        except harness.Failure as e:
            raise harness.Failure("Origin %r: %s" % (origin, e))


def no_descriptor_leak(helper):
    # Warm up (threads, queues), then count the helper's descriptors before and
    # after a run of refused and ended connections.
    expect_upgraded(upgrade_request(), RFC_KEY)
    before = helper.open_fds()
    for request in list(REFUSED_HEADS.values())[:6]:
        expect_refused_at_once(request)
    expect_refused_at_once(upgrade_request(extra=["Origin: https://example.com"]))
    with harness.admitted_within() as c:
        c.hello()
        c.send(harness.client_frame(b"\xff"))  # not UTF-8: answered, then closed
        harness.expect_error(c.recv_json(), None, "REQUEST_INVALID")
        c.expect_closed_silently()
    with harness.admitted_within() as c:
        c.hello()
    # The last one was dropped by us; give its thread a moment to close its socket.
    end = time.monotonic() + harness.REPLY_TIMEOUT
    while helper.open_fds() != before and time.monotonic() < end:
        time.sleep(0.05)
    after = helper.open_fds()
    check(after == before, "descriptors before %r, after %r" % (before, after))


if __name__ == "__main__":
    harness.main(harness.cases({
        "rfc_example": rfc_example,
        "key_header_case_and_spaces": key_header_case_and_spaces,
        "key_form_not_checked": key_form_not_checked,
        "other_headers_ignored": other_headers_ignored,
        "first_key_header_wins": first_key_header_wins,
        "head_of_exactly_the_limit": head_of_exactly_the_limit,
        "refused_heads": refused_heads,
        "over_the_limit_with_terminator_after": over_the_limit_with_terminator_after,
        "web_origins_refused": web_origins_refused,
        "other_origins_served": other_origins_served,
        "no_descriptor_leak": no_descriptor_leak,
    }))
