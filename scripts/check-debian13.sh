#!/usr/bin/env bash
# shellcheck disable=SC2016  # the checks given to eval expand when they run
# `make test-debian13` as CI sees it on a machine that several people share,
# each in a clone of their own. Run as root (CI calls it after `make test`
# and the container check), which installs the packages first, and makes and
# removes the users.
#
# Root, on a machine whose / is a shared mount, as systemd makes it: in a
# mount namespace of this check's own whose / is made shared, a run killed
# with SIGKILL while mmdebstrap installs leaves no mount there, and root's
# `make clean` removes what it left.
#
# A throw-away user with subordinate uid and gid ranges, no sudo and a home of
# mode 0700 (Debian 13's) gets a fresh clone of HEAD. As that user:
#   - a run against an archive verified with the wrong keyring is refused;
#   - a run killed with SIGKILL while mmdebstrap builds leaves nothing that the
#     user's `make clean` cannot remove;
#   - a full run passes, and while its test runs in the root, another user
#     can read nothing of it; then nothing in the clone is anyone else's,
#     `make clean` empties it, and nothing of the user is left in its TMPDIR,
#     under /var/tmp, in /dev/shm, mounted or running.
# A second user made without ranges is stopped at once, with the fix named.
#
# The users' names are checked free first, and only users that this check
# made are ever removed, with their processes (their subordinate uids'
# included) ended and their ranges freed through the shadow tools first.
set -uo pipefail
self=$(realpath "$0")
top=$(dirname "$(dirname "$self")")
say() { echo "check-debian13: $*" >&2; }
# What a run's directory is named; each check takes the one that its own run's
# record names, never any that matches, since other users' runs may be there.
run_dir_form='^/var/tmp/test-debian13\.[A-Za-z0-9]+$'
# A login's environment, nothing of the caller's.
login_path=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin

# mounts_under DIR [PID]: how many mounts the mount namespace of PID (this
# process's by default) has at DIR or below it; none for a DIR that is no
# run's directory (an empty one would count them all).
mounts_under() {
  [[ $1 =~ $run_dir_form ]] || { echo 0; return; }
  awk -v dir="$1" '$5 == dir || index($5, dir "/") == 1 { n++ } END { print n + 0 }' \
    "/proc/${2:-self}/mountinfo" 2>/dev/null || echo 0
}

# most_mounts_under DIR: the most mounts at DIR or below that the mount
# namespace of any process has.
most_mounts_under() {
  local process most=0 n
  for process in /proc/[0-9]*; do
    n=$(mounts_under "$1" "${process#/proc/}")
    ((n > most)) && most=$n
  done
  echo "$most"
}

# ---- Root's run killed, where / is a shared mount -----------------------------------

# --killed-in-shared-namespace CLONE LOG RESULT: run in a mount namespace of
# its own (private to the machine's); makes its / shared, runs root's `make
# test-debian13` in CLONE, kills it with SIGKILL once mmdebstrap has mounted
# in its root, and writes to RESULT how many mounts mmdebstrap had there, how
# many this namespace saw meanwhile and how many it sees after the kill.
if [[ ${1:-} == --killed-in-shared-namespace ]]; then
  clone=$2 log=$3 result=$4
  mount --make-rshared / || exit 1
  # setsid runs in place here (this shell's job is no group leader): the
  # run's process group is the one of $!.
  (cd "$clone" && exec setsid env -i HOME=/root PATH="$login_path" CI=true \
    make test-debian13 >"$log" 2>&1) &
  group=$!
  run_dir="" inside=0 seen=0
  for _ in $(seq 600); do
    [[ -n $run_dir ]] || run_dir=$(cat "$clone/build/debian13.run" 2>/dev/null)
    if [[ -n $run_dir ]]; then
      n=$(most_mounts_under "$run_dir")
      ((n > inside)) && inside=$n
      n=$(mounts_under "$run_dir")
      ((n > seen)) && seen=$n
      # Past the mounts of /dev's nodes: /proc too, which comes once the
      # essential packages are unpacked.
      grep -q " $run_dir/mmdebstrap\.[^ /]*/proc " /proc/[0-9]*/mountinfo 2>/dev/null && break
    fi
    sleep 0.5
  done
  sleep 2
  n=$(most_mounts_under "$run_dir")
  ((n > inside)) && inside=$n
  n=$(mounts_under "$run_dir")
  ((n > seen)) && seen=$n
  kill -KILL -- "-$group"
  for _ in $(seq 60); do [[ -z $(ps -o pid= -g "$group") ]] && break; sleep 0.5; done
  wait
  # After: what is still mounted in the run's directory, in this namespace
  # (whose / is shared, as the machine's), and in any other.
  printf '%s\n' "run_dir=$run_dir" "inside=$inside" "seen=$seen" \
    "after=$(mounts_under "$run_dir") $(most_mounts_under "$run_dir")" >"$result"
  exit 0
fi

((EUID == 0)) || { say "run it as root: it installs packages and makes and removes users"; exit 1; }
"$top/scripts/install-deps.sh" debian13 || { say "could not install what the run needs"; exit 1; }

# shellcheck source=SCRIPTDIR/../tests/expect.sh
source "$top/tests/expect.sh"
if ! logs=$(mktemp -d -t check-debian13-XXXXXX) || [[ ! -d $logs ]]; then  # root's, outside the users' reach
  say "could not make a folder for the logs"; exit 1
fi
# The machine's accounts and subordinate ranges, to find just so at the end,
# however this ends.
accounts() { getent passwd | cut -d: -f1 | sort; cat /etc/subuid /etc/subgid; }
accounts >"$logs/accounts-before"
accounts_as_before() {
  accounts >"$logs/accounts-after"
  diff "$logs/accounts-before" "$logs/accounts-after" >"$logs/accounts-changed"
}
made_users=()
remove_made_users() {
  local user
  for user in "${made_users[@]}"; do remove_user "$user"; done
  made_users=()
}
finish() {
  local status=$?
  remove_made_users
  if ! accounts_as_before; then
    say "FAILED: the machine's accounts or subordinate ranges changed:"
    cat "$logs/accounts-changed"
    status=1
  fi
  rm -rf "$logs"
  exit "$status"
}
trap finish EXIT

root_clone=$logs/root-checkout
"$top/scripts/clone-head.sh" "$root_clone" || { say "could not clone $top"; exit 1; }
expect_log=$logs/root-killed.log
unshare --mount --propagation private -- "$self" --killed-in-shared-namespace \
  "$root_clone" "$expect_log" "$logs/root-killed.result"
cat "$logs/root-killed.result"
result_of() { sed -n "s/^$1=//p" "$logs/root-killed.result"; }
run_dir=$(result_of run_dir) inside=$(result_of inside) seen=$(result_of seen) after=$(result_of after)
after=${after:-1}
# Each count is of the run's own directory, which its record named.
root_run_was() { [[ $run_dir =~ $run_dir_form ]] && (("$@")); }
expect "root's run, killed: mmdebstrap had mounted in its root" root_run_was "${inside:-0} > 0"
expect "root's run: none of its mounts reached a namespace whose / is shared, while it ran" \
  root_run_was "${seen:-1} == 0"
expect "root's run, killed: no mount left there, nor in any namespace" \
  root_run_was "${after// /+} == 0"
expect_log=$logs/root-clean.log
make -C "$root_clone" clean >"$expect_log" 2>&1
status=$?
expect "root's make clean removes what the killed run left" \
  eval '((status == 0)) && [[ -n $run_dir && ! -e $run_dir && ! -e $root_clone/build ]]'

# ---- Users ----------------------------------------------------------------------------

# free_name BASE: BASE with the first number after it that no user or group
# has yet.
free_name() {
  local n=1
  while getent passwd "$1$n" >/dev/null || getent group "$1$n" >/dev/null; do n=$((n + 1)); done
  echo "$1$n"
}

# in_ranges USER: "UID FIRST COUNT" lines for the user's uid and each of its
# subordinate uid ranges, for the processes to end.
in_ranges() {
  echo "$(id -u "$1") 1"
  awk -F: -v u="$1" '$1 == u { print $2, $3 }' /etc/subuid
}
# end_processes USER: every process of the user or of its subordinate uids
# (the root's users during a run) ended, as long as any is left, up to 30 s.
end_processes() {
  local ranges pids
  ranges=$(in_ranges "$1")
  for _ in $(seq 60); do
    pids=$(ps -eo uid=,pid= | awk -v ranges="$ranges" '
      BEGIN { n = split(ranges, r, "\n"); for (i = 1; i <= n; i++) { split(r[i], f, " "); first[i] = f[1]; count[i] = f[2] } }
      { for (i = 1; i <= n; i++) if ($1 >= first[i] && $1 < first[i] + count[i]) print $2 }')
    [[ -n $pids ]] || return 0
    # shellcheck disable=SC2086  # one pid a word
    kill -KILL $pids 2>/dev/null
    sleep 0.5
  done
  say "processes of $1 or its subordinate uids are still running: $pids"
  return 1
}
# remove_user NAME: a user that this check made: its processes, its run
# directories, its subordinate ranges (through usermod, which takes the
# shadow tools' lock), then the user and its home.
remove_user() {
  local user=$1 ranges
  id "$user" >/dev/null 2>&1 || return 0
  end_processes "$user"
  find /var/tmp -maxdepth 1 -name 'test-debian13.*' -user "$user" -exec rm -rf --one-file-system {} +
  for file_option in subuid:--del-subuids subgid:--del-subgids; do
    ranges=$(awk -F: -v u="$user" '$1 == u { print $2 "-" $2 + $3 - 1 }' "/etc/${file_option%%:*}")
    for range in $ranges; do
      usermod "${file_option#*:}" "$range" "$user" || say "could not free $range of $user"
    done
  done
  userdel --remove "$user" 2>/dev/null || say "could not remove the user $user"
  ! grep -q "^$user:" /etc/subuid /etc/subgid || say "ranges of $user are left in /etc/subuid or /etc/subgid"
}

# make_user BASE [useradd OPTIONS...]: a new user named BASE and a number that
# no user or group has, with a home of mode 0700 holding a TMPDIR and a clone
# of HEAD that are the user's; its name in $user.
make_user() {
  user=$(free_name "$1")
  shift
  useradd --create-home --shell /bin/bash "$@" "$user" || { say "could not make the user $user"; exit 1; }
  made_users+=("$user")
  local home
  home=$(getent passwd "$user" | cut -d: -f6)
  chmod 0700 "$home"
  if ! { mkdir "$home/tmp" && chown "$user:" "$home/tmp"; }; then
    say "could not make $home/tmp"; exit 1
  fi
  "$top/scripts/clone-head.sh" "$home/checkout" "$user" || { say "could not clone $top for $user"; exit 1; }
}

# as USER COMMAND...: in USER's clone, in a login's environment, nothing of root's.
as() {
  local user=$1 home
  shift
  home=$(getent passwd "$user" | cut -d: -f6)
  (cd "$home/checkout" && exec runuser -u "$user" -- env -i HOME="$home" USER="$user" LOGNAME="$user" \
    TMPDIR="$home/tmp" PATH="$login_path" "$@")
}

# ---- A user without subordinate ranges --------------------------------------------
make_user fd13none -K SUB_UID_COUNT=0 -K SUB_GID_COUNT=0
rangeless=$user
expect_log=$logs/$rangeless.log
as "$rangeless" timeout 60 make test-debian13 >"$expect_log" 2>&1
status=$?
cat "$expect_log"
expect "a user without subordinate ranges is stopped at once, with usermod named" \
  eval '((status != 0 && status != 124)) && grep -q "has no subordinate uid and gid ranges.*usermod --add-subuids" "$expect_log"'

# ---- The user of the runs ------------------------------------------------------------
make_user fd13check
name=$user
home=$(getent passwd "$name" | cut -d: -f6)
clone=$home/checkout
uid=$(id -u "$name")
IFS=: read -r _ sub_first sub_count < <(grep "^$name:" /etc/subuid)

# of_the_user: the lines of "UID REST" on stdin whose UID is the user's or
# one of its subordinate uids (the root's users, during a run).
of_the_user() {
  awk -v u="$uid" -v first="$sub_first" -v count="$sub_count" \
    '$1 == u || ($1 >= first && $1 < first + count)'
}
# in_shm: what the user or the root's users have in the machine's /dev/shm,
# which every user of the machine can list.
in_shm() { find /dev/shm -mindepth 1 -printf '%U %p\n' 2>/dev/null | of_the_user; }

# users_run_dir: the directory that the user's own record names, when it is
# a run's directory of the user's.
users_run_dir() {
  local dir
  dir=$(cat "$clone/build/debian13.run" 2>/dev/null) &&
    [[ $dir =~ $run_dir_form && -d $dir && ! -L $dir && $(stat -c %U "$dir") == "$name" ]] &&
    echo "$dir"
}
# root_unpacked DIR: the root in the run's directory DIR has dpkg unpacked,
# as the root's root, one of the user's subordinate uids.
root_unpacked() {
  local dpkg
  for dpkg in "$1"/mmdebstrap.*/usr/bin/dpkg; do
    [[ -f $dpkg ]] && stat -c '%u %n' "$dpkg" | of_the_user | grep -q . && return 0
  done
  return 1
}

# nothing_left: nothing of the user's runs in its TMPDIR, under /var/tmp or in
# /dev/shm, nothing mounted there, nothing of the user running.
nothing_left() {
  local ok=0
  [[ -z $(in_shm) ]] || { echo "  left in /dev/shm:"; in_shm; ok=1; }
  [[ -z $(ls -A "$home/tmp") ]] || { echo "  left in its TMPDIR:"; ls -la "$home/tmp"; ok=1; }
  [[ -z $(find /var/tmp /tmp -maxdepth 1 -user "$name") ]] ||
    { echo "  left in /var/tmp or /tmp:"; find /var/tmp /tmp -maxdepth 1 -user "$name"; ok=1; }
  ! findmnt -rn -o TARGET | grep -e "^$home" -e '^/var/tmp/test-debian13\.' ||
    { echo "  still mounted (above)"; ok=1; }
  # Inside the root, its processes run as the user's subordinate uids.
  local running
  running=$(ps -eo uid=,pid=,args= | of_the_user)
  [[ -z $running ]] || { echo "  still running:"; echo "$running"; ok=1; }
  return $ok
}
only_the_user_s() { [[ -z $(find "$clone" ! -user "$name" -print -quit) ]]; }

# The wrong keyring: a real one, with Debian's keys of past releases only.
expect_log=$logs/$name-wrong-key.log
as "$name" timeout 300 env DEBIAN13_KEYRING=/usr/share/keyrings/debian-archive-removed-keys.gpg \
  make test-debian13 >"$expect_log" 2>&1
status=$?
grep -E 'NO_PUBKEY|not signed|FAILED' "$expect_log"
expect "an archive that the keyring given cannot verify is refused" \
  eval '((status != 0 && status != 124)) && grep -q "is not signed" "$expect_log"'
expect "the refused run leaves nothing behind" nothing_left

# Killed with SIGKILL, the whole run at once, while mmdebstrap unpacks.
expect_log=$logs/$name-killed.log
as "$name" setsid make test-debian13 >"$expect_log" 2>&1 &
killed_dir=""
for _ in $(seq 180); do
  [[ -n $killed_dir ]] || killed_dir=$(users_run_dir)
  [[ -n $killed_dir ]] && root_unpacked "$killed_dir" && break
  sleep 1
done
sleep 3
# The whole process group, as a closed terminal or a CI's timeout ends it:
# mmdebstrap and what it runs in the root, under the subordinate uids, too.
run_group=$(ps -o pgid= -p "$(pgrep -u "$name" -x make | head -n 1)" | tr -d ' ')
[[ -n $run_group ]] && kill -KILL -- "-$run_group"
for _ in $(seq 30); do [[ -z $(ps -o pid= -g "$run_group") ]] && break; sleep 1; done
wait
killed_left_a_root() { [[ -n $killed_dir ]] && root_unpacked "$killed_dir"; }
expect "a run killed while mmdebstrap unpacks leaves its root (the case to clean)" killed_left_a_root
expect_log=$logs/$name-clean.log
as "$name" make clean >"$expect_log" 2>&1
status=$?
expect "the user's make clean removes what the killed run left" eval '((status == 0)) && nothing_left'

# The full run, watched while its test runs in the root.
expect_log=$logs/$name-run.log
started=$SECONDS
as "$name" make test-debian13 >"$expect_log" 2>&1 &
run_pid=$!

# closed_to_others: while the Wine suite runs in the root (a wineserver of
# the root's users is up), nothing of the run can be read by another user:
# no file or folder that the run made beside the root, nothing under the
# root's /root (the bundle, the clone, the tests' temporary files); the log
# and the record in the checkout are the user's, of mode 0600 (the home
# around them is closed anyway, so asking as another user would prove
# nothing); the root's own /tmp, which anyone who sees the root's path may
# list, holds nothing of the tests (mmdebstrap's own files aside), and
# neither does the machine's /dev/shm.
closed_to_others() {
  local run_dir root paths readable in_tmp file ok=0
  for _ in $(seq 1200); do
    pgrep '^wineserver' | while read -r pid; do
      stat -c '%u %n' "/proc/$pid" 2>/dev/null  # it may have ended since
    done | awk -v first="$sub_first" -v count="$sub_count" '$1 >= first && $1 < first + count' | grep -q . && break
    kill -0 "$run_pid" 2>/dev/null || { echo "  the run ended before its Wine suite ran"; return 1; }
    sleep 1
  done
  run_dir=$(users_run_dir) || { echo "  no run's directory of $name's in its record"; return 1; }
  # The root is the one of mmdebstrap's folders there with a /root; it may
  # have others, such as a gpg home.
  root=""
  for candidate in "$run_dir"/mmdebstrap.*; do
    [[ -d $candidate/root ]] && root=$candidate
  done
  [[ -n $root ]] || { echo "  no root in '$run_dir'"; return 1; }
  sleep 5  # a prefix and X server of the suite's under way
  mapfile -t paths < <(find "$run_dir" -maxdepth 2 ! -path "$root" ! -path "$root/*" ! -name keyring.gpg
    find "$root/root" -maxdepth 3)
  readable=$(readable_by_nobody "${paths[@]}")
  [[ -z $readable ]] || { echo "  readable by nobody:"; echo "$readable"; ok=1; }
  for file in "$clone/build/debian13.log" "$clone/build/debian13.run"; do
    [[ $(stat -c %a:%U "$file") == "600:$name" ]] ||
      { echo "  $file is $(stat -c %a:%U "$file"), not 600:$name"; ok=1; }
  done
  [[ -z $(in_shm) ]] || { echo "  in the machine's /dev/shm:"; in_shm; ok=1; }
  in_tmp=$(find "$root/tmp" -mindepth 1 -maxdepth 1 ! -name 'mmdebstrap.*')
  [[ -z $in_tmp ]] || { echo "  in the root's /tmp:"; echo "$in_tmp"; ok=1; }
  return $ok
}
expect "while its test runs in the root, nothing of the run can be read by another user" closed_to_others
wait "$run_pid"
status=$?
tail -n 5 "$expect_log"
say "the full run took $((SECONDS - started)) s"
expect "make test-debian13 passes as a user without sudo" test "$status" -eq 0
expect "nothing in the clone is anyone else's" only_the_user_s
expect "nothing of the run is left in the user's TMPDIR, under /var/tmp, in /dev/shm, mounted or running" nothing_left
expect_log=$logs/$name-clean.log
as "$name" make clean >"$expect_log" 2>&1
status=$?
expect "the user's make clean empties the clone: no build/, no dist/" \
  eval '((status == 0)) && [[ ! -e $clone/build && ! -e $clone/dist ]]'

remove_made_users
expect_log=$logs/accounts-changed
expect "the machine's accounts and subordinate ranges are as they were: its own users gone, no other touched" \
  accounts_as_before

expect_summary
