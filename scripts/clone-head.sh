#!/usr/bin/env bash
# clone-head.sh DEST [USER]: a clone of this checkout's HEAD commit at DEST,
# detached, sharing no files with the checkout; with USER, all of it made
# that user's. CI's checks build and run in such clones, never in the
# checkout itself.
#
# Git is run only on a checkout that is the caller's own, as git itself
# insists: these checks run as root, and root in another user's checkout
# would run that user's git configuration.
set -euo pipefail
top=$(realpath "$(dirname "$0")/..")
dest=${1:?clone-head.sh DEST [USER]}
user=${2:-}
say() { echo "clone-head: $*" >&2; }

if [[ $(stat -c %u "$top") != "$EUID" ]]; then
  say "$top is $(stat -c %U "$top")'s, not yours: run this from a clone of your own"
  exit 1
fi
commit=$(git -C "$top" rev-parse --verify HEAD)
git clone -q --no-hardlinks --no-checkout "$top" "$dest"
git -C "$dest" checkout -q --detach "$commit"
[[ -z $user ]] || chown -R "$user:" "$dest"
