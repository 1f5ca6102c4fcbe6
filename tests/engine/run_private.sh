#!/bin/sh
# Runs an engine test binary as root in private mount and pid namespaces, with a
# fresh tmpfs at QV_ENGINE_TEST_ROOT (/mnt inside the namespace only), so that the
# tests can create files of any owner, bind files over /dev/console and see only
# their own processes; nothing on the host changes. Without root the tests that need
# it cannot run: exit 77 marks them skipped.
set -u
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the engine tests need root"
  exit 77
fi
if [ "${QV_ENGINE_PRIVATE:-}" != 1 ]; then
  QV_ENGINE_PRIVATE=1 exec /usr/bin/unshare --mount --propagation private --pid --fork --kill-child --mount-proc \
    -- /bin/sh "$0" "$@"
fi
/usr/bin/mount -t tmpfs -o mode=0755,size=256m qv-engine-tests /mnt || exit 1
# The walk judges every folder above the test root; only root may write to them.
umask 022
QV_ENGINE_TEST_ROOT=/mnt exec "$@"
