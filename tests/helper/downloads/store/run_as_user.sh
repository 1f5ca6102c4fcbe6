#!/bin/sh
# Runs a store test binary as an unprivileged user, because the store's rules compare
# real ownership and refuse root.
#   run_as_user.sh MODE BINARY [ARGS...]
#   MODE: user         a user id that no other process has
#         uid:N        user id N
#         split:R:E    real user id R, effective user id E
# As root it takes a private mount namespace first, so that a small tmpfs (for the
# full-disk case, QV_STORE_SMALL_HOME) vanishes with it; HOME is a fresh folder that
# the user owns. Without root only MODE user can run, as the calling user.
set -u
mode=$1
shift
if [ "$(id -u)" -ne 0 ]; then
  [ "$mode" = user ] && exec "$@"
  echo "skipped: changing user ids needs root"
  exit 77
fi
if [ "${QV_STORE_PRIVATE_MOUNTS:-}" != 1 ]; then
  QV_STORE_PRIVATE_MOUNTS=1 exec /usr/bin/unshare --mount --propagation private -- /bin/sh "$0" "$mode" "$@"
fi

case $mode in
  user) ruid=$((2100000000 + $$)); euid=$ruid ;;
  uid:*) ruid=${mode#uid:}; euid=$ruid ;;
  split:*) ids=${mode#split:}; ruid=${ids%%:*}; euid=${ids#*:} ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac

work=$(mktemp -d /tmp/qv-store-run-XXXXXX) || exit 1
chmod 0755 "$work"
home=$work/home
mkdir -m 0700 "$home" "$home/tmp"
chown -R "$euid:$euid" "$home"
small=$work/small
mkdir -m 0700 "$small"
if /usr/bin/mount -t tmpfs -o "size=64k,nr_inodes=64,mode=0700,uid=$euid,gid=$euid" qv-store-small "$small"; then
  export QV_STORE_SMALL_HOME="$small"
fi

/usr/bin/setpriv --ruid="$ruid" --euid="$euid" --rgid="$euid" --egid="$euid" --clear-groups \
  --inh-caps=-all --bounding-set=-all \
  /usr/bin/env HOME="$home" TMPDIR="$home/tmp" "$@"
status=$?
/usr/bin/umount "$small" 2>/dev/null
rm -rf "$work"
exit $status
