#!/usr/bin/env bash
# `make test-debian13` run by an ordinary user with sudo leaves the checkout
# theirs. Run as root (CI calls it after `make test`); it never reaches a
# package archive itself, only this machine's apt when sudo is missing.
#
# A throw-away user with sudo rights gets a fresh clone of HEAD. As that user,
# `make test-debian13` against an archive on a closed local port must stop at
# once, naming the address, and leave nothing of the checkout root's; then
# `make build` works, and `make clean` removes everything, a root-owned
# build/debian13/ (as an interrupted run leaves it) included. The user, its
# files and its sudo rights are removed at the end, however it ends; sudo
# stays installed.
set -uo pipefail
top=$(realpath "$(dirname "$0")/..")
say() { echo "check-debian13-as-user: $*" >&2; }
((EUID == 0)) || { say "run it as root: it makes and removes a user"; exit 1; }

if ! command -v sudo >/dev/null 2>&1; then
  echo "Installing: sudo"
  export DEBIAN_FRONTEND=noninteractive
  if ! { apt-get update -qq && apt-get install -y -qq --no-install-recommends sudo; }; then
    say "could not install sudo"; exit 1
  fi
fi

name=fd13check$$
sudoers=/etc/sudoers.d/$name
remove_user() {
  rm -f "$sudoers" "/run/sudo/ts/$name" "/var/lib/sudo/lectured/$name"
  if id "$name" >/dev/null 2>&1; then
    userdel --force --remove "$name" 2>/dev/null || say "could not remove the user $name"
  fi
}
trap remove_user EXIT
useradd --create-home --shell /bin/bash "$name" || { say "could not make the user $name"; exit 1; }
home=$(getent passwd "$name" | cut -d: -f6)
echo "$name ALL=(root) NOPASSWD: ALL" >"$sudoers"
chmod 0440 "$sudoers"
visudo -cqf "$sudoers" || { say "sudo refuses $sudoers"; exit 1; }

# A login's environment, nothing of root's.
as_user() {
  runuser -u "$name" -- env -i HOME="$home" USER="$name" LOGNAME="$name" \
    TMPDIR="$home/tmp" PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin "$@"
}
as_user mkdir "$home/tmp"

clone=$home/checkout
if ! { git -c safe.directory='*' clone -q --no-hardlinks "$top" "$clone" &&
  git -C "$clone" checkout -q --detach "$(git -c safe.directory='*' -C "$top" rev-parse HEAD)" &&
  chown -R "$name:" "$clone"; }; then
  say "could not clone $top for $name"; exit 1
fi

passed=0 failed=0
expect() {  # expect DESCRIPTION LOG COMMAND...: on a failure, LOG's end is shown
  local description=$1 log=$2
  shift 2
  if "$@"; then
    echo "ok: $description"; passed=$((passed + 1))
  else
    echo "FAILED: $description"; failed=$((failed + 1))
    [[ -f $log ]] && tail -n 20 "$log"
  fi
}
nothing_root_s() {  # outside build/debian13, every file of the clone is the user's
  [[ -z $(find "$clone" -path "$clone/build/debian13" -prune -o ! -user "$name" -print -quit) ]]
}

# A port on which nothing listens: connecting is refused at once.
port=47013
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
archive=http://127.0.0.1:$port/debian

log=$home/test-debian13.log
as_user timeout 120 env DEBIAN13_MIRROR="$archive" \
  DEBIAN13_SECURITY_MIRROR="http://127.0.0.1:$port/debian-security" \
  make -C "$clone" test-debian13 >"$log" 2>&1
status=$?
expect "make test-debian13 fails at once against a closed archive" "$log" \
  test "$status" -ne 0 -a "$status" -ne 124
expect "it names the archive's address" "$log" grep -qF "$archive/dists/trixie/Release" "$log"
stopped_before_root() { grep -q "asking sudo" "$log" && [[ ! -e $clone/build/debian13 ]]; }
expect "it went through sudo and stopped before building a root" "$log" stopped_before_root
expect "nothing in the checkout is root's" "$log" nothing_root_s

# What an interrupted run leaves: a root's files under build/debian13.
mkdir -p "$clone/build/debian13/root/etc" && touch "$clone/build/debian13/root/etc/hostname"
log=$home/build.log
as_user make -C "$clone" build >"$log" 2>&1
expect "make build works as the user beside a root-owned build/debian13" "$log" test $? -eq 0
log=$home/clean.log
as_user make -C "$clone" clean >"$log" 2>&1
status=$?
expect "make clean as the user removes build/ and dist/, build/debian13 through sudo" "$log" \
  test "$status" -eq 0 -a ! -e "$clone/build" -a ! -e "$clone/dist"

echo "$passed passed, $failed failed"
((failed == 0))
