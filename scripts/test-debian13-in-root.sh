#!/bin/sh
# mmdebstrap's last hook in `make test-debian13`: the README's `CI=true make
# test` in a clone of the bundle that the run handed in (/root/head.bundle),
# as the root's root, in a login's environment (nothing of the run's), with no
# terminal. scripts/test-debian13.sh copies it beside the root, where the
# root's uid 0 can read it, and gives the clone's name and commit in
# TEST_DEBIAN13_NAME and TEST_DEBIAN13_COMMIT.
set -eu
root=$1
# The run's lock is a handle on the checkout (fd 9); mmdebstrap keeps it for
# the run, and nothing in the root gets it.
exec 9<&-
# shellcheck disable=SC2016  # expanded by the root's bash
exec chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  CI=true /bin/bash -c '
    set -e
    cd /root
    git clone -q --no-checkout /root/head.bundle "$1"
    cd "$1"
    git checkout -q --detach "$2"
    echo "Cloned at $(git log -1 --format="%h %s")"
    echo "+ CI=true make test"
    make test
    echo "make test passed, in $((SECONDS / 60)) min $((SECONDS % 60)) s"' bash "$TEST_DEBIAN13_NAME" "$TEST_DEBIAN13_COMMIT" </dev/null
