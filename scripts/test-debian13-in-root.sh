#!/bin/sh
# mmdebstrap's last hook in `make test-debian13`: the README's `CI=true make
# test` in a clone of the bundle that the run handed in (/root/head.bundle),
# as the root's root, in a login's environment (nothing of the run's), with no
# terminal. The run uploads it to the root's /root, and the hook runs it from
# outside the root, in mmdebstrap's namespaces, as `sh ROOT/root/in-root.sh
# ROOT`; TEST_DEBIAN13_NAME and TEST_DEBIAN13_COMMIT give the clone's name and
# commit.
set -eu
root=$1
# The run's lock (fd 9) is the checkout's; mmdebstrap keeps it for the run,
# and nothing in the root gets it.
exec 9<&-
# The tests' temporary files go in /root/tmp, closed to every user of the
# machine with the rest of /root, and not in the root's /tmp, which anyone who
# can see the root's path may list. The tests see it as their /tmp, through a
# bind mount in a mount namespace of their own, which ends with them.
# Their /dev/shm is a tmpfs of that namespace's own too: mmdebstrap binds the
# machine's there, where every user of the machine would see what the tests
# put in it, after the run as well.
mkdir -m 1777 "$root/root/tmp"
# shellcheck disable=SC2016  # expanded by the shells they are given to
exec unshare --mount --propagation private /bin/sh -c '
  set -e
  mount --bind "$1/root/tmp" "$1/tmp"
  [ ! -L "$1/dev/shm" ] || { echo "/dev/shm in the root is a link" >&2; exit 1; }
  mkdir -p "$1/dev/shm"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$1/dev/shm"
  exec chroot "$1" /usr/bin/env -i HOME=/root USER=root LOGNAME=root \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    CI=true /bin/bash -c "$2" bash "$3" "$4"' sh "$root" '
    set -e
    cd /root
    git clone -q --no-checkout /root/head.bundle "$1"
    cd "$1"
    git checkout -q --detach "$2"
    echo "Cloned at $(git log -1 --format="%h %s")"
    echo "+ CI=true make test"
    make test
    echo "make test passed, in $((SECONDS / 60)) min $((SECONDS % 60)) s"' \
  "$TEST_DEBIAN13_NAME" "$TEST_DEBIAN13_COMMIT" </dev/null
