#!/usr/bin/env bash
# Runs the README's `make test` as a newcomer would on a fresh Debian 13
# (trixie): mmdebstrap builds a minimal root from Debian's packages, this
# repository's HEAD commit is handed into it as a git bundle and cloned there,
# and `CI=true make test` runs in the clone as the root's root, with no
# terminal, so that its own install step has to find and install everything
# it needs.
#
# Only the checkout's owner runs it, root in its own checkout included: root
# in another user's checkout is refused, as git refuses it, since git would
# run that user's configuration (hooks, fsmonitor) as root.
#
# mmdebstrap's unshare mode does the isolation: an ordinary user needs no sudo,
# only subordinate uid and gid ranges (Debian's useradd gives every new user
# some); inside, the root's uid 0 is one of them. Run by root, it makes mount,
# PID, IPC and UTS namespaces without a user namespace, and runs here in a
# mount namespace of private mounts, so that none of its mounts reaches the
# machine. Either way the root is in a directory under /var/tmp (not the
# checkout, whose home may be closed to the subordinate uids, and not /tmp, a
# small tmpfs on Debian 13) that mmdebstrap's users may pass through but no one
# may list. What other users must not read (the bundle, the part that runs in
# the root) is in a private folder there, which mmdebstrap reads as the user;
# in the root it is under /root, closed to all but the root's root.
# build/debian13.run names the directory, so that `make clean` finds what a
# killed run left.
#
# The archives are DEBIAN13_MIRROR and DEBIAN13_SECURITY_MIRROR when set, else
# those that this machine's own apt sources use for its release and for its
# security updates: the same archives serve Debian 13. Each must be one
# http(s) address. Both are verified against DEBIAN13_KEYRING (an absolute
# path to a keyring of public keys only; Debian's keyring unless set), during
# the build and afterwards by the root's own apt.
#
# The checkout is the folder it is started in (make's, `make -C` included):
# it is taken as `.`, that one folder, and its path is never read again: its
# owner, its lock, its build/ and what is removed are all found from there, so
# that a name swapped for a link under a run, or under root's clean, sends
# nothing elsewhere. Its path only appears in messages.
#
# In the checkout, a run makes build/ (when missing), build/debian13.log and
# build/debian13.run, the last two readable by the owner only, and the lock
# .test-debian13.lock (mode 0600, the owner's, kept). It holds that lock from
# its first step to its last, which `make clean` respects, and marks its own
# directory as this checkout's, so that a clean of another checkout never
# removes it.
#
# scripts/test-debian13-in-root.sh is the part that runs in the root.
#
# Entries of its own besides the run:
#   --clean [COMMAND...]  removes what this checkout's killed runs left, then
#                         runs COMMAND under the run's lock (`make clean`
#                         calls it); as root in a user's checkout, the
#                         removing is done as that user
#   --archives DIR SUITE  prints the two archives as the settings and the apt
#                         sources in DIR (sources.list, sources.list.d/) give
#                         them for a machine of release SUITE (for the tests)
#   --diagnose DIR USER UID  what the run needs of the machine, for USER of
#                         UID, with /etc and /proc read under DIR (for the
#                         tests, which put stubs first on PATH)
set -euo pipefail

run_parent=/var/tmp
debian_keyring=/usr/share/keyrings/debian-archive-keyring.gpg
log=build/debian13.log
record=build/debian13.run  # the run's directory under /var/tmp
lock_name=.test-debian13.lock
self=./scripts/test-debian13.sh

say() { echo "test-debian13: $*" >&2; }
die() { say "FAILED: $*"; exit 1; }
minutes() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }

# ---- One run at a time, and no cleaning under a run ----------------------------

# The lock is .test-debian13.lock at the checkout's top, a file of the
# owner's that only the owner can open (mode 0600), so that no other user can
# hold it and stop the owner's runs; root can, as it can everything. It is
# never removed (a clean removes build/ and dist/ only), so that a clean
# cannot delete it and make it anew between a run's start and its lock. The
# kernel lets it go when the run and everything it started have ended.
#
# locked_exec MESSAGE_WHEN_HELD COMMAND...: COMMAND in place of this process,
# with the lock held on fd 9. The file is opened without following a link or
# waiting on a FIFO, and taken only when it is a plain file of the owner's;
# root never makes it in a user's checkout (the owner's own step does). The
# owner's run closes it to others again if its mode was opened.
locked_exec() {
  local held=$1
  shift
  if [[ ! -e $lock_name && ! -L $lock_name ]]; then
    if ((EUID == owner_uid)); then
      (umask 077 && set -o noclobber && : >"$lock_name") 2>/dev/null || true
    else
      as_owner "$self" --make-lock || die "could not make $here/$lock_name as $owner_name"
    fi
  fi
  # shellcheck disable=SC2016  # perl's own variables
  exec perl -MFcntl=:DEFAULT,:flock,:mode -MPOSIX=dup2 -e '
    my ($name, $owner, $shown, $held) = splice @ARGV, 0, 4;
    my $refused = "test-debian13: FAILED: $shown is no plain file of the checkout owner\x27s,"
      . " which is all a run locks: not using it (remove it and try again)\n";
    sysopen(my $lock, $name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY) or do {
      print STDERR $!{ELOOP} ? $refused : "test-debian13: FAILED: cannot open $shown: $!\n";
      exit 1;
    };
    my @about = stat $lock;
    unless (S_ISREG($about[2]) && $about[4] == $owner) { print STDERR $refused; exit 1 }
    chmod 0600, $lock if $> == $owner && ($about[2] & 077);
    unless (flock($lock, LOCK_EX | LOCK_NB)) { print STDERR "test-debian13: FAILED: $held\n"; exit 1 }
    defined dup2(fileno($lock), 9) or die "dup2: $!\n";
    exec { $ARGV[0] } @ARGV or die "cannot run $ARGV[0]: $!\n";
  ' "$lock_name" "$owner_uid" "$here/$lock_name" "$held" "$@"
}

# holds_lock: whether fd 9 is this checkout's lock, as the locked entries
# are only ever started.
holds_lock() { [[ -e /proc/$$/fd/9 && /proc/$$/fd/9 -ef $lock_name ]]; }

# A run and a clean act in build/ itself: a link there could send root's
# clean, or a run, to write or remove where it points.
refuse_linked_build() {
  [[ ! -L build ]] ||
    die "$here/build is a symbolic link, which neither a run nor a clean follows:" \
      "remove the link (\`rm $here/build\`) and try again"
}

# as_owner COMMAND...: COMMAND as the checkout's owner alone, when root cleans
# a user's checkout, so that what that user's files say is taken with that
# user's rights only: their uid and the primary group that the passwd
# database gives them, no supplementary group (removing their own runs needs
# none); a session of its own with no terminal; stdin from /dev/null; no
# descriptor of root's but its output, a pipe that root prints from with
# control characters dropped; and an environment of nothing but PATH.
as_owner() {
  if ((EUID == 0 && owner_uid != 0)); then
    local group
    group=$(getent passwd "$owner_uid" | cut -d: -f4) || true
    [[ $group =~ ^[0-9]+$ ]] ||
      die "the checkout's owner (uid $owner_uid) is not in the passwd database: not acting as them"
    # shellcheck disable=SC2016  # the inner shell's own
    bash -c 'for fd in /proc/$$/fd/*; do
        fd=${fd##*/}; ((fd > 2)) && eval "exec $fd>&-"
      done
      exec "$@"' as-owner \
      setsid --wait env -i PATH="$PATH" \
      setpriv --reuid="$owner_uid" --regid="$group" --clear-groups -- "$@" </dev/null 2>&1 |
      LC_ALL=C tr -d '\000-\010\013-\037\177' >&2
    return "${PIPESTATUS[0]}"
  else
    "$@"
  fi
}

# ---- What runs leave ---------------------------------------------------------------

# remove_tree DIR: DIR and all in it, as the caller. A killed mmdebstrap
# leaves files of the subordinate uids, which only a user namespace that maps
# them can remove; root needs none. Mounts are never crossed.
remove_tree() {
  rm -rf --one-file-system -- "$1" 2>/dev/null ||
    { ((EUID != 0)) && unshare --map-root-user --map-auto rm -rf --one-file-system -- "$1"; } ||
    die "could not remove $1"
}

# remove_run_dir DIR: a directory that the record names, removed only when it
# is what a run of this checkout made: a name of the form this script gives,
# the checkout owner's, and marked with this checkout. (This checkout's own
# runs are over: the caller holds the checkout's lock.) Run as the checkout's
# owner.
run_dir_pattern="^$run_parent/test-debian13\.[A-Za-z0-9]+\$"
remove_run_dir() {
  local dir=$1 not_ours="$here/$record names '$1', which is no directory that a run of this checkout left"
  local fix="not removing it (remove $here/$record if it is wrong)"
  [[ -e $dir || -L $dir ]] || return 0
  [[ $dir =~ $run_dir_pattern && -d $dir && ! -L $dir ]] || die "$not_ours; $fix"
  [[ $(stat -c %u "$dir") == "$owner_uid" ]] ||
    die "$not_ours: it is $(stat -c %U "$dir")'s; $fix"
  [[ $(cat "$dir/private/checkout" 2>/dev/null) == "$checkout_id" ]] ||
    die "$not_ours: another checkout's run made it; $fix"
  remove_tree "$dir"
}

remove_recorded_runs() {
  [[ -e $record || -L $record ]] || return 0
  [[ -f $record && ! -L $record ]] || die "$here/$record is no plain file; not reading it"
  local dir
  while IFS= read -r -u 3 dir; do
    [[ -z $dir ]] || remove_run_dir "$dir" 3<&-
  done 3<"$record"
  rm -f "$record"
}

# ---- What the machine must give ------------------------------------------------

# check_machine DIR USER UID: the namespaces that mmdebstrap needs, tried
# first; when they are refused, the cause read from /etc and /proc under DIR,
# and one sentence that names the fix. It needs nothing that the install step
# brings, so that a machine that cannot run it is told so before anything is
# installed.
check_machine() {
  local facts=$1 user=$2 uid=$3 out
  read_fact() { cat "$facts$1" 2>/dev/null || true; }
  local seccomp cap_eff
  seccomp=$(awk '$1 == "Seccomp:" { print $2 }' "$facts/proc/self/status" 2>/dev/null || true)
  cap_eff=$(awk '$1 == "CapEff:" { print $2 }' "$facts/proc/self/status" 2>/dev/null || true)

  if ((uid == 0)); then
    out=$(unshare --mount --pid --ipc --uts --fork --propagation private true 2>&1) && return 0
    # CAP_SYS_ADMIN is capability 21.
    if [[ -n $cap_eff ]] && (((0x$cap_eff >> 21 & 1) == 0)); then
      die "root here lacks CAP_SYS_ADMIN, as in a container, so it cannot make" \
        "the mount and PID namespaces that mmdebstrap needs (\"$out\"): run it" \
        "on a real or virtual machine, or as an ordinary user there"
    fi
    [[ $seccomp == 2 ]] &&
      die "a seccomp filter here, as a container has, refuses the mount and PID" \
        "namespaces that mmdebstrap needs (\"$out\"): run it on a real or" \
        "virtual machine, or in a container without that filter"
    die "root here cannot make the mount and PID namespaces that mmdebstrap" \
      "needs (\"$out\"): run it on a real or virtual machine"
  fi

  # The user namespace is tried with the user's own uid alone: mapping the
  # subordinate ranges takes newuidmap, which the install step brings.
  if ! out=$(unshare --user --map-root-user --mount --pid --fork \
    --propagation private true 2>&1); then
    [[ $(read_fact /proc/sys/kernel/unprivileged_userns_clone) == 0 ]] &&
      die "unprivileged user namespaces are switched off here" \
        "(kernel.unprivileged_userns_clone = 0): as root, run \`sysctl -w" \
        "kernel.unprivileged_userns_clone=1\`, and put it in /etc/sysctl.d/ to keep it"
    [[ $(read_fact /proc/sys/user/max_user_namespaces) == 0 ]] &&
      die "user namespaces are switched off here (user.max_user_namespaces = 0):" \
        "as root, run \`sysctl -w user.max_user_namespaces=15000\`, and put it in" \
        "/etc/sysctl.d/ to keep it"
    [[ $(read_fact /proc/sys/kernel/apparmor_restrict_unprivileged_userns) == 1 ]] &&
      die "AppArmor here keeps unprivileged user namespaces from mounting" \
        "(kernel.apparmor_restrict_unprivileged_userns = 1): as root, run" \
        "\`sysctl -w kernel.apparmor_restrict_unprivileged_userns=0\`, or give" \
        "mmdebstrap an AppArmor profile that allows userns"
    [[ $seccomp == 2 ]] &&
      die "a seccomp filter here, as a container has, refuses the user namespace" \
        "that mmdebstrap needs (\"$out\"): run it on a real or virtual machine," \
        "or in a container that allows user namespaces"
    die "this machine refuses the user namespace that mmdebstrap needs" \
      "(\"$out\"): run it on a real or virtual machine whose user namespaces are on"
  fi

  local subuid subgid first
  subuid=$(awk -F: -v u="$user" -v n="$uid" '($1 == u || $1 == n) && $3 > 0' \
    "$facts/etc/subuid" 2>/dev/null || true)
  subgid=$(awk -F: -v u="$user" -v n="$uid" '($1 == u || $1 == n) && $3 > 0' \
    "$facts/etc/subgid" 2>/dev/null || true)
  if [[ -z $subuid || -z $subgid ]]; then
    # The first ids above every range given so far, and above 100000.
    first=$(cat "$facts/etc/subuid" "$facts/etc/subgid" 2>/dev/null |
      awk -F: 'BEGIN { f = 100000 } $2 + $3 > f { f = $2 + $3 } END { print f }')
    die "$user has no subordinate uid and gid ranges in /etc/subuid and" \
      "/etc/subgid, which mmdebstrap maps the root's users to: as root, run" \
      "\`usermod --add-subuids $first-$((first + 65535)) --add-subgids" \
      "$first-$((first + 65535)) $user\` (ids that no other range holds)"
  fi
}

# ---- Which archives --------------------------------------------------------------

# archive_serving SUITE: the first http(s) archive that apt's sources (as
# listed in $apt_sources_listed) name for SUITE, without its trailing slash.
archive_serving() {
  awk -v suite="$1" '
    !found && $1 == "deb" && $2 == suite && $3 ~ /^https?:\/\// {
      sub(/\/$/, "", $3); print $3; found = 1
    }' <<<"$apt_sources_listed"
}

# check_archive SETTING ADDRESS: ADDRESS goes into apt's sources as one word,
# so it must be one http(s) address and nothing more: a space, a newline or a
# bracket would let it add options or whole lines, such as an archive trusted
# without verification. Host names and paths only: no user or password, no
# IPv6 literal.
archive_form="^https?://[A-Za-z0-9.-]+(:[0-9]+)?(/[A-Za-z0-9._~%!\$&'()*+,;=:@/-]*)?\$"
check_archive() {
  [[ $2 =~ $archive_form ]] ||
    die "the archive ${2@Q} ($1) is no single http(s) address: give one such" \
      "as http://mirror.example/debian, with no spaces, newlines or brackets"
}

# choose_archives [APT_DIR] SUITE: sets mirror and security from the settings,
# else from the apt sources (in APT_DIR, else apt's own configuration) of a
# machine of release SUITE; stops naming the settings to give when neither
# names an archive, or when one is no single http(s) address.
choose_archives() {
  local apt_dir=$1 suite=$2
  apt_sources_listed=""
  if [[ -z ${DEBIAN13_MIRROR:-} || -z ${DEBIAN13_SECURITY_MIRROR:-} ]] &&
    command -v apt-get >/dev/null 2>&1; then
    local apt_options=()
    [[ -z $apt_dir ]] || apt_options=(-o "Dir::Etc::sourcelist=$apt_dir/sources.list"
      -o "Dir::Etc::sourceparts=$apt_dir/sources.list.d")
    # shellcheck disable=SC2016  # apt's own placeholders
    apt_sources_listed=$(apt-get "${apt_options[@]}" indextargets --no-release-info \
      --format '$(TARGET_OF) $(RELEASE) $(REPO_URI)') ||
      die "apt could not read this machine's sources (see above)"
  fi
  mirror=${DEBIAN13_MIRROR:-$(archive_serving "$suite")}
  security=${DEBIAN13_SECURITY_MIRROR:-$(archive_serving "$suite-security")}

  [[ -n $suite ]] || say "/etc/os-release names no codename for this" \
    "machine's release, so its apt sources cannot tell which archive serves it"
  [[ -n $mirror ]] || say "this machine's apt sources name no http(s) archive" \
    "that serves its release '$suite': set DEBIAN13_MIRROR to the address of" \
    "Debian's package archive, or of a mirror of it"
  [[ -n $security ]] || say "this machine's apt sources name no http(s) archive" \
    "that serves '$suite-security': set DEBIAN13_SECURITY_MIRROR to the" \
    "address of Debian's security archive, or of a mirror of it"
  [[ -n $mirror && -n $security ]] || die "no archive to build Debian 13 from"
  check_archive DEBIAN13_MIRROR "$mirror"
  check_archive DEBIAN13_SECURITY_MIRROR "$security"
}

# check_keyring FILE: FILE is a keyring of public keys and nothing else, as
# gpg reads its packets (without importing anything, in a home of its own
# that is removed after): it is copied where every user can read it, so a
# secret key, or any other file named by mistake, must never get there.
# Nothing of the file is printed.
check_keyring() {
  local file=$1 home packets status=0
  home=$(mktemp -d) || die "could not make a folder for gpg"
  packets=$(gpg --batch --no-tty --no-options --no-autostart --homedir "$home" \
    --list-packets -- "$file" 2>/dev/null) || status=$?
  rm -rf "$home"
  local named="the keyring '$file' (DEBIAN13_KEYRING)" fix="name a file of public keys (\`gpg --export\`)"
  ((status == 0)) || die "$named is nothing that gpg reads as OpenPGP keys: $fix"
  local kinds
  kinds=$(grep -o '^:[^:]*packet:' <<<"$packets" | sort -u)
  grep -q '^:secret' <<<"$kinds" &&
    die "$named holds a secret key, which the run would copy where every user" \
      "can read it: not using it; $fix, not \`gpg --export-secret-keys\`"
  grep -q '^:public key packet:$' <<<"$kinds" || die "$named holds no public key: $fix"
  grep -qv -e '^:public key packet:$' -e '^:public sub key packet:$' -e '^:user ID packet:$' \
    -e '^:attribute packet:$' -e '^:signature packet:$' -e '^:trust packet:$' \
    -e '^:marker packet:$' <<<"$kinds" &&
    die "$named holds more than public keys: not using it; $fix"
  return 0
}

# ---- The checkout -------------------------------------------------------------------

# checkout: the checkout is `.`, as make starts this (from the checkout's top,
# as scripts/test-debian13.sh); its owner and its mark are read from that
# folder, and $here, its path, is for messages only.
checkout() {
  [[ -f $self && $self -ef $0 ]] ||
    die "run it from the checkout's top folder, as \`make test-debian13\` and \`make clean\` do"
  here=$PWD
  owner_uid=$(stat -c %u .)
  owner_name=$(stat -c %U .)
  # Which checkout a run's directory belongs to: its folder's device and
  # inode, which stay when the checkout is moved and differ in a copy of it.
  checkout_id=$(stat -c %d:%i .)
}

refuse_other_owner() {
  if ((EUID != owner_uid)); then
    ((EUID != 0)) || die "this checkout is $owner_name's, and root runs nothing of" \
      "another user's checkout (git refuses to, too): run \`make test-debian13\` as $owner_name"
    die "this checkout is $owner_name's: run it as $owner_name, so that what it" \
      "makes in $here stays theirs"
  fi
}

# ---- Entries other than the run -------------------------------------------------

case ${1:-} in
  --archives)
    choose_archives "${2:?--archives DIR SUITE}" "${3:?--archives DIR SUITE}"
    echo "DEBIAN13_MIRROR=$mirror"
    echo "DEBIAN13_SECURITY_MIRROR=$security"
    exit
    ;;
  --diagnose)
    check_machine "${2:?--diagnose DIR USER UID}" "${3:?--diagnose DIR USER UID}" \
      "${4:?--diagnose DIR USER UID}"
    echo "test-debian13: this machine gives what the run needs"
    exit
    ;;
  --clean)
    shift
    checkout
    locked_exec "a \`make test-debian13\` run is going on in $here; not cleaning under it: wait for it to end, or stop it (Ctrl-C), then clean again" \
      "$self" --clean-locked "$@"
    ;;
  --clean-locked)  # --clean with the lock held
    shift
    checkout
    holds_lock || die "--clean-locked is --clean's own step, under the lock"
    refuse_linked_build
    as_owner "$self" --remove-recorded-runs || exit
    (($# == 0)) || exec "$@"
    exit
    ;;
  --remove-recorded-runs)  # --clean-locked's step, as the owner, while it holds the lock
    checkout
    remove_recorded_runs
    exit
    ;;
  --make-lock)  # the lock made as the checkout's owner, for root's clean
    checkout
    ((EUID == owner_uid)) || die "--make-lock is the owner's step"
    (umask 077 && set -o noclobber && : >"$lock_name") 2>/dev/null || true
    exit
    ;;
  --run-locked)  # the run, with the lock held
    checkout
    holds_lock || die "--run-locked is the run's own step, under the lock"
    ;;
  ?*) die "unknown argument '$1'" ;;
  *)
    checkout
    # Root runs nothing of another user's, and makes nothing there: refused
    # before the lock, which would be a file of root's in their checkout.
    refuse_other_owner
    locked_exec "another \`make test-debian13\` run holds $here" "$self" --run-locked
    ;;
esac

# ---- The run ------------------------------------------------------------------------

started=$SECONDS
refuse_linked_build

check_machine "" "$(id -un)" "$EUID"

# shellcheck disable=SC1091  # the machine's own
choose_archives "" "$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
keyring=${DEBIAN13_KEYRING:-$debian_keyring}
if [[ -n ${DEBIAN13_KEYRING:-} ]]; then
  [[ $keyring == /* ]] ||
    die "DEBIAN13_KEYRING is '$keyring', which is not an absolute path: name the keyring from /"
  [[ -f $keyring && -r $keyring ]] ||
    die "the keyring '$keyring' (DEBIAN13_KEYRING) is no file that you can read"
fi

scripts/install-deps.sh debian13 ||
  die "could not install mmdebstrap, uidmap and Debian's archive keyring (see above)"
[[ -f $keyring && -r $keyring ]] || die "the keyring '$keyring' is no file that you can read"
[[ -z ${DEBIAN13_KEYRING:-} ]] || check_keyring "$keyring"

commit=$(git rev-parse --verify HEAD) || die "no commit at HEAD in $here"
if [[ -n $(git --no-optional-locks status --porcelain) ]]; then
  say "NOTE: the work tree has uncommitted changes; they are not part of this" \
    "run, which tests commit ${commit:0:12} only"
fi

# What an earlier run that was killed left; then this run's own directory,
# marked as this checkout's before the record names it.
remove_recorded_runs
mkdir -p build || die "could not make $here/build"
run_dir=$(mktemp -d "$run_parent/test-debian13.XXXXXXXX") ||
  die "could not make a directory under $run_parent"
finish() {
  local status=$?
  remove_tree "$run_dir"
  rm -f "$record"
  ((status == 0)) || [[ ! -s $log ]] || say "its log: $here/$log"
  say "total: $(minutes $((SECONDS - started)))"
}
trap finish EXIT
# mmdebstrap is interrupted too, and removes its root before it ends; say so
# rather than report it as failing.
trap 'die "interrupted"' INT TERM HUP
# The root's users (subordinate uids) must reach mmdebstrap's directory inside
# this one: others may pass through it, not list it. What they must not read
# is in private/, which only mmdebstrap itself reads, as this user.
chmod 0711 "$run_dir"
private=$run_dir/private
mkdir -m 0700 "$private"
echo "$checkout_id" >"$private/checkout"
(umask 077 && echo "$run_dir" >"$record") || die "could not write $here/$record"

git bundle create -q "$private/head.bundle" HEAD || die "could not bundle HEAD of $here"
cp scripts/test-debian13-in-root.sh "$private/in-root.sh"

# Debian 13's archives as a fresh install lists them, each verified against
# the keyring during the build and by the root's apt afterwards. Debian's
# keyring is in the root already. Another one is copied beside the root,
# where apt's unprivileged users read it (a keyring holds public keys only),
# and into the root at the same path.
signed_by=$keyring
# shellcheck disable=SC2016  # expanded by the hooks' shell
hooks=(--customize-hook='chmod 0700 "$1/root"')
if [[ -n ${DEBIAN13_KEYRING:-} ]]; then
  signed_by=$run_dir/keyring.gpg
  install -m 0644 -- "$keyring" "$signed_by" || die "could not copy the keyring '$keyring'"
  hooks+=(--customize-hook="mkdir -p \"\$1$run_dir\""
    --customize-hook="upload $signed_by $signed_by")
fi
sources=()
for suite in trixie trixie-updates; do
  sources+=("deb [signed-by=$signed_by] $mirror $suite main")
done
sources+=("deb [signed-by=$signed_by] $security trixie-security main")

# As root, mmdebstrap's mount namespace would share its mounts (the root's
# /dev, /proc and /sys) with the machine's where / is a shared mount, as
# systemd makes it, and a killed run would leave them there; in a namespace
# whose mounts are private, they stay in it.
isolate=()
((EUID != 0)) || isolate=(unshare --mount --propagation private --)

# The log is the owner's only; it ignores Ctrl-C, so that it still takes
# what mmdebstrap says while it removes its root.
rm -f "$log"
(umask 077 && : >"$log") || die "could not write $here/$log"
log_to() { trap '' INT TERM HUP; tee "$1"; }

say "archives: main $mirror, security $security; verified against $keyring"
say "building Debian 13 with mmdebstrap in $run_dir, then \`make test\` inside"
phase=$SECONDS
export TEST_DEBIAN13_COMMIT=$commit TEST_DEBIAN13_NAME=${here##*/}
# shellcheck disable=SC2016  # expanded by the hook's shell
if ! TMPDIR=$run_dir "${isolate[@]}" mmdebstrap --mode=unshare --variant=minbase \
  --include=git,make,ca-certificates \
  "${hooks[@]}" \
  --customize-hook="upload $private/head.bundle /root/head.bundle" \
  --customize-hook="upload $private/in-root.sh /root/in-root.sh" \
  --customize-hook='exec sh "$1/root/in-root.sh" "$1"' \
  trixie /dev/null "${sources[@]}" </dev/null 2>&1 | log_to "$log"; then
  took=$(minutes $((SECONDS - phase)))
  # Which part failed, from what it printed: the test's own markers, else
  # apt's words for an archive it could not verify or reach.
  if grep -q '^+ CI=true make test$' "$log"; then
    die "\`CI=true make test\` failed in the Debian 13 root after $took (see above)"
  elif grep -Eq "is not signed|NO_PUBKEY|couldn't be verified" "$log"; then
    die "the archives could not be verified against $keyring (see above): a" \
      "mirror signed with a site's own key needs DEBIAN13_KEYRING to name that key"
  elif grep -Eq "Failed to fetch|Could not resolve|Could not connect|Unable to connect" "$log"; then
    die "the package archive could not be reached (see above): DEBIAN13_MIRROR" \
      "and DEBIAN13_SECURITY_MIRROR name other archives"
  fi
  die "mmdebstrap could not build the Debian 13 root (see above), after $took"
fi
say "passed: \`make test\` works on a fresh Debian 13 ($(minutes $((SECONDS - phase))) for the root and the test)"
