#!/usr/bin/env bash
# shellcheck disable=SC2016  # the checks given to eval expand when they run
# `make test-debian13` as an ordinary user without sudo, in that user's own
# clone: run as root (CI calls it after `make test`), which installs the
# packages first and makes and removes the users.
#
# A throw-away user with subordinate uid and gid ranges, no sudo and a home of
# mode 0700 (Debian 13's) gets a fresh clone of HEAD. As that user:
#   - a run against an archive verified with the wrong keyring is refused;
#   - a run killed with SIGKILL while mmdebstrap builds leaves nothing that the
#     user's `make clean` cannot remove;
#   - a full run passes; then nothing in the clone is anyone else's, `make
#     clean` empties it, and nothing of the user is left in its TMPDIR, under
#     /var/tmp, mounted or running.
# A second user made without ranges is stopped at once, with the fix named.
# Both users and their ranges are removed however this ends.
set -uo pipefail
top=$(realpath "$(dirname "$0")/..")
say() { echo "check-debian13-as-user: $*" >&2; }
((EUID == 0)) || { say "run it as root: it installs packages and makes and removes users"; exit 1; }
"$top/scripts/install-deps.sh" debian13 || { say "could not install what the run needs"; exit 1; }

name=fd13check$$
rangeless=fd13none$$
remove_user() {  # remove_user NAME: its processes, its run directories, itself
  local user=$1
  id "$user" >/dev/null 2>&1 || return 0
  pkill -KILL -u "$user" 2>/dev/null
  find /var/tmp -maxdepth 1 -name 'test-debian13.*' -user "$user" -exec rm -rf --one-file-system {} +
  userdel --force --remove "$user" 2>/dev/null || say "could not remove the user $user"
  # userdel takes the user's subordinate ranges with it; make sure.
  sed -i "/^$user:/d" /etc/subuid /etc/subgid
}
logs=$(mktemp -d -t check-debian13-XXXXXX)  # root's, outside the users' reach
trap 'remove_user "$name"; remove_user "$rangeless"; rm -rf "$logs"' EXIT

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

# make_user NAME [useradd OPTIONS...]: the user, a home of mode 0700 with a
# TMPDIR in it, and a clone of HEAD there that is the user's.
make_user() {
  local user=$1
  shift
  useradd --create-home --shell /bin/bash "$@" "$user" || { say "could not make the user $user"; exit 1; }
  local home
  home=$(getent passwd "$user" | cut -d: -f6)
  chmod 0700 "$home"
  mkdir "$home/tmp"
  if ! { git -c safe.directory='*' clone -q --no-hardlinks "$top" "$home/checkout" &&
    git -C "$home/checkout" checkout -q --detach "$(git -c safe.directory='*' -C "$top" rev-parse HEAD)" &&
    chown -R "$user:" "$home/tmp" "$home/checkout"; }; then
    say "could not clone $top for $user"; exit 1
  fi
}

# as USER COMMAND...: in USER's clone, in a login's environment, nothing of root's.
as() {
  local user=$1 home
  shift
  home=$(getent passwd "$user" | cut -d: -f6)
  (cd "$home/checkout" && runuser -u "$user" -- env -i HOME="$home" USER="$user" LOGNAME="$user" \
    TMPDIR="$home/tmp" PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin "$@")
}

# ---- A user without subordinate ranges --------------------------------------------
make_user "$rangeless" -K SUB_UID_COUNT=0 -K SUB_GID_COUNT=0
log=$logs/$rangeless.log
as "$rangeless" timeout 60 make test-debian13 >"$log" 2>&1
status=$?
cat "$log"
expect "a user without subordinate ranges is stopped at once, with usermod named" "$log" \
  eval '((status != 0 && status != 124)) && grep -q "has no subordinate uid and gid ranges.*usermod --add-subuids" "$log"'
remove_user "$rangeless"

# ---- The user of the runs ------------------------------------------------------------
make_user "$name"
home=$(getent passwd "$name" | cut -d: -f6)
clone=$home/checkout
uid=$(id -u "$name")
IFS=: read -r _ sub_first sub_count < <(grep "^$name:" /etc/subuid)

# nothing_left: nothing of the user's runs in its TMPDIR or under /var/tmp,
# nothing mounted there, nothing of the user running.
nothing_left() {
  local ok=0
  [[ -z $(ls -A "$home/tmp") ]] || { echo "  left in its TMPDIR:"; ls -la "$home/tmp"; ok=1; }
  [[ -z $(find /var/tmp /tmp -maxdepth 1 -user "$name") ]] ||
    { echo "  left in /var/tmp or /tmp:"; find /var/tmp /tmp -maxdepth 1 -user "$name"; ok=1; }
  ! findmnt -rn -o TARGET | grep -e "^$home" -e '^/var/tmp/test-debian13\.' ||
    { echo "  still mounted (above)"; ok=1; }
  # Inside the root, its processes run as the user's subordinate uids.
  local running
  running=$(ps -eo uid=,pid=,args= | awk -v u="$uid" -v first="$sub_first" -v count="$sub_count" \
    '$1 == u || ($1 >= first && $1 < first + count)')
  [[ -z $running ]] || { echo "  still running:"; echo "$running"; ok=1; }
  return $ok
}
only_the_user_s() { [[ -z $(find "$clone" ! -user "$name" -print -quit) ]]; }

# The wrong keyring: a real one, with Debian's keys of past releases only.
log=$logs/$name-wrong-key.log
as "$name" timeout 300 env DEBIAN13_KEYRING=/usr/share/keyrings/debian-archive-removed-keys.gpg \
  make test-debian13 >"$log" 2>&1
status=$?
grep -E 'NO_PUBKEY|not signed|FAILED' "$log"
expect "an archive that the keyring given cannot verify is refused" "$log" \
  eval '((status != 0 && status != 124)) && grep -q "is not signed" "$log"'
expect "the refused run leaves nothing behind" "$log" nothing_left

# Killed with SIGKILL, the whole run at once, while mmdebstrap unpacks.
log=$logs/$name-killed.log
(cd "$clone" && exec runuser -u "$name" -- env -i HOME="$home" USER="$name" LOGNAME="$name" \
  TMPDIR="$home/tmp" PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin \
  setsid make test-debian13 >"$log" 2>&1) &
for _ in $(seq 180); do
  compgen -G '/var/tmp/test-debian13.*/mmdebstrap.*/usr/bin/dpkg' >/dev/null && break
  sleep 1
done
sleep 3
# The whole process group, as a closed terminal or a CI's timeout ends it:
# mmdebstrap and what it runs in the root, under the subordinate uids, too.
run_group=$(ps -o pgid= -p "$(pgrep -u "$name" -x make | head -n 1)" | tr -d ' ')
[[ -n $run_group ]] && kill -KILL -- "-$run_group"
for _ in $(seq 30); do [[ -z $(ps -o pid= -g "$run_group") ]] && break; sleep 1; done
wait
killed_left_a_root() { compgen -G '/var/tmp/test-debian13.*/mmdebstrap.*/usr/bin/dpkg' >/dev/null; }
expect "a run killed while mmdebstrap unpacks leaves its root (the case to clean)" "$log" killed_left_a_root
log=$logs/$name-clean.log
as "$name" make clean >"$log" 2>&1
status=$?
expect "the user's make clean removes what the killed run left" "$log" eval '((status == 0)) && nothing_left'

# The full run.
log=$logs/$name-run.log
started=$SECONDS
as "$name" make test-debian13 >"$log" 2>&1
status=$?
tail -n 5 "$log"
say "the full run took $((SECONDS - started)) s"
expect "make test-debian13 passes as a user without sudo" "$log" test "$status" -eq 0
expect "nothing in the clone is anyone else's" "$log" only_the_user_s
expect "nothing of the run is left in the user's TMPDIR, under /var/tmp, mounted or running" "$log" nothing_left
log=$logs/$name-clean.log
as "$name" make clean >"$log" 2>&1
status=$?
expect "the user's make clean empties the clone: no build/, no dist/" "$log" \
  eval '((status == 0)) && [[ ! -e $clone/build && ! -e $clone/dist ]]'

echo "$passed passed, $failed failed"
((failed == 0))
