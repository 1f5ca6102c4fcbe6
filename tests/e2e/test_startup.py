"""Start-up guards, the banner, the single listener and its address."""

import re
import socket

import harness
from harness import BANNER, START_FAILURE, Client, check, upgrade_request

# Connections the helper holds at once; a slot kept by a dropped connection
# would show after this many.
MAX_ACTIVE = 4


def banner_at_once(ctx):
    # The banner must be flushed while the helper keeps running, not at exit;
    # a helper that leaves it in a pipe buffer never shows it here.
    with ctx.start() as helper:
        check(helper.alive(), "helper ended after its banner")
        check(helper.stdout == BANNER, "stdout %r" % helper.stdout)
        # Announced only once the listener is up: the first connection is served.
        with Client() as c:
            c.upgrade()
            c.hello()


def any_argument_refused(ctx):
    for args in (["x"], [""], ["--help"], ["--version"], ["a", "b"]):
        r = ctx.run_once(args)
        check((r.returncode, r.stdout, r.stderr) == (1, b"", b""),
              "args %r: status %r, stdout %r, stderr %r" % (args, r.returncode, r.stdout, r.stderr))
    # Nothing may be listening after a refusal.
    check(harness.connect_refused("127.0.0.1"), "something listens after a refused start")


def root_refused(ctx):
    r = ctx.run_once(as_root=True)
    check((r.returncode, r.stdout, r.stderr) == (1, b"", b""),
          "as root: status %r, stdout %r, stderr %r" % (r.returncode, r.stdout, r.stderr))
    check(harness.connect_refused("127.0.0.1"), "something listens after a refused start")


def split_user_ids_refused(ctx):
    # Real user the test user, effective user nobody: not the plain user context.
    nobody = 65534
    r = ctx.run_once(ruid=ctx.user.pw_uid, euid=nobody)
    err = r.stderr
    if ctx.sanitized:
        # The kernel makes such a process untraceable, so LeakSanitizer cannot
        # stop its threads at exit and says so; it cannot read its options from
        # /proc/self/environ either, so this one message is allowed here.
        err = re.sub(rb"==\d+==(LeakSanitizer has encountered a fatal error\.|HINT: [^\n]*)\n",
                     b"", err)
    check((r.returncode, r.stdout, err) == (1, b"", b""),
          "real %d effective %d: status %r, stdout %r, stderr %r"
          % (ctx.user.pw_uid, nobody, r.returncode, r.stdout, r.stderr))


def second_instance_fails(ctx):
    with ctx.start():
        r = ctx.run_once()
        check((r.returncode, r.stdout, r.stderr) == (1, b"", START_FAILURE),
              "second instance: status %r, stdout %r, stderr %r"
              % (r.returncode, r.stdout, r.stderr))
        # The first one is unaffected.
        with Client() as c:
            c.upgrade()
            c.hello()


def loopback_address_only(ctx):
    with ctx.start():
        # Every 127/8 address and ::1 reach this namespace's loopback; only the
        # listening address itself may answer.
        check(harness.connect_refused("127.0.0.2"), "listener reachable on 127.0.0.2")
        check(harness.connect_refused("127.1.2.3"), "listener reachable on 127.1.2.3")
        if socket.has_ipv6:
            try:
                refused = harness.connect_refused("::1", family=socket.AF_INET6)
            except OSError:  # no IPv6 on loopback: nothing can listen there either
                refused = True
            check(refused, "listener reachable on ::1")
        with Client() as c:
            c.upgrade()


def no_thread_for_the_accept_loop(ctx):
    # The main thread is all its user may have: the accept loop gets none.
    r = ctx.run_once(uid=harness.lone_uid(), nproc=1)
    check((r.returncode, r.stdout, r.stderr) == (1, BANNER, START_FAILURE),
          "one thread allowed: status %r, stdout %r, stderr %r"
          % (r.returncode, r.stdout, r.stderr))


def closed_without_reply(what):
    """Connects and asks for an upgrade, which the helper must close unanswered."""
    with Client() as c:
        try:
            c.send(upgrade_request())
            head = c.recv_head()
        except (BrokenPipeError, ConnectionResetError):
            return
        except harness.Closed as closed:
            check(closed.data == b"", "%s got %r" % (what, closed.data))
            return
        raise harness.Failure("%s was answered %r" % (what, head))


def no_thread_for_a_connection(ctx):
    # Room for the main thread and the accept loop's, none for a connection.
    with ctx.start(uid=harness.lone_uid(), nproc=2) as helper:
        for i in range(MAX_ACTIVE + 1):
            closed_without_reply("connection %d without a thread" % (i + 1))
            check(helper.alive(), "helper ended after connection %d" % (i + 1))
        # Once threads can be had again, connections are served as before.
        helper.lift_process_limit()
        with Client() as c:
            c.upgrade_when_admitted()
            c.hello()


if __name__ == "__main__":
    harness.main({
        "banner_at_once": banner_at_once,
        "any_argument_refused": any_argument_refused,
        "root_refused": root_refused,
        "split_user_ids_refused": split_user_ids_refused,
        "second_instance_fails": second_instance_fails,
        "loopback_address_only": loopback_address_only,
        "no_thread_for_the_accept_loop": no_thread_for_the_accept_loop,
        "no_thread_for_a_connection": no_thread_for_a_connection,
    })
