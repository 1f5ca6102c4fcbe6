"""The keychain's lock file held by another process of the helper's user.

The keychain is a folder whose operations all take a flock on its file
`.lock`. While another process holds that lock the helper must go on serving:
the commands that need the keychain answer their storage-unavailable error
after a short wait, other connections are answered, deadlines close idle
connections on time and give their admission slots back, and once the lock is
let go everything works again."""

import os
import select
import stat
import subprocess
import time

import harness
from harness import Failure, check, expect_error
from localauth import CURRENT, Credential, Panel, keychain_folder, start_with
from pairing import PLAIN, PairingPanel
from test_deadlines import wait_all_closed

LOCK_FILE = ".lock"
# The helper waits 2 s for the keychain's lock; a pairing begin may first wait
# for another connection's keychain read. Generous for sanitizer builds in a
# parallel run.
ANSWER_LIMIT = 8.0
PRE_AUTH_BUDGET = 15.0

HOLD = r"""
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC)
fcntl.flock(fd, fcntl.LOCK_EX)
sys.stdout.write("held\n")
sys.stdout.flush()
sys.stdin.read()
"""


class KeychainLockHolder:
    """Another process of the helper's user holding the keychain's lock file
    exclusively until `release` (or the end of the with block)."""

    def __init__(self, ctx, home):
        path = os.path.join(keychain_folder(home), LOCK_FILE)
        st = os.lstat(path)
        check(stat.S_ISREG(st.st_mode) and st.st_uid == ctx.user.pw_uid,
              "%s is not the helper's user's lock file" % path)
        argv = ctx.as_user_argv(["/usr/bin/python3", "-B", "-s", "-E", "-c", HOLD, path])
        self.proc = subprocess.Popen(argv, env=ctx.user_env(home), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready, _, _ = select.select([self.proc.stdout], [], [], harness.START_TIMEOUT)
        line = self.proc.stdout.readline() if ready else b""
        if line != b"held\n":
            err = self.proc.stderr.read() if self.proc.poll() is not None else b""
            self.release()
            raise Failure("the lock holder did not take the lock: %r %r" % (line, err))

    def release(self):
        """Ends the holder; its lock goes with it."""
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=harness.REPLY_TIMEOUT)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if not stream.closed:
                stream.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.release()
        return False


def held_keychain_lock(ctx):
    known = Credential()
    with start_with(ctx, [(CURRENT, known.current_record())]) as helper:
        # Four connections, the most the helper admits at once.
        auth = Panel().open()
        pairing = PairingPanel().open()
        third = Panel().open()
        idle = Panel().open()
        with KeychainLockHolder(ctx, helper.home) as holder:
            # Both need the keychain and are sent together; a third connection
            # is answered meanwhile.
            sent = time.monotonic()
            auth_req = auth.request("BEGIN_LOCAL_AUTH", {"client_id": known.id_text})
            auth.sequence += 1
            pairing_req = pairing.request(PLAIN, {})
            pairing.sequence += 1
            third.probe()
            expect_error(auth.recv_json(ANSWER_LIMIT), auth_req["request_id"],
                         "LOCAL_AUTH_STORAGE_UNAVAILABLE")
            expect_error(pairing.recv_json(ANSWER_LIMIT), pairing_req["request_id"],
                         "LOCAL_AUTH_STORAGE_UNAVAILABLE")
            answered = time.monotonic() - sent
            check(answered < ANSWER_LIMIT, "storage answers took %.1f s" % answered)

            # Still held: the same answers again, and the connections stay open.
            auth.refused("BEGIN_LOCAL_AUTH", {"client_id": known.id_text},
                         "LOCAL_AUTH_STORAGE_UNAVAILABLE")
            pairing.refused(PLAIN, {}, "LOCAL_AUTH_STORAGE_UNAVAILABLE")
            third.probe()

            # Deadlines fire: the connections that never began authenticating
            # close 15 s after their HELLO (the one that did has 45 s).
            wait_all_closed({name: (p, p.hello_sent_at, PRE_AUTH_BUDGET)
                             for name, p in (("pairing", pairing), ("third", third),
                                             ("idle", idle))})
            for p in (pairing, third, idle):
                p.close()
            # Their admission slots are free again, each just after its close:
            # connect until admitted. Seven admissions in all, under the limit
            # of 20 in 60 s; a refused attempt is not counted.
            fresh = [PairingPanel().open() for _ in range(3)]
            fresh[0].probe()

            holder.release()
            # The keychain is usable again: the paired panel authenticates on
            # the connection that was refused, and a pairing begin reads the
            # store and goes on to the window, which this helper without a
            # display cannot show.
            auth.authenticate(known)
            fresh[1].refused(PLAIN, {}, "LOCAL_PAIRING_FAILED")
            fresh[2].authenticate(known)
            for p in [auth] + fresh:
                p.end()


if __name__ == "__main__":
    harness.main({"held_keychain_lock": held_keychain_lock})
