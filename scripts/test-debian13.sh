#!/usr/bin/env bash
# Runs the README's `make test` as a newcomer would on a fresh Debian 13
# (trixie): mmdebstrap builds a minimal root from Debian's packages, this
# repository's HEAD commit is handed into it as a git bundle and cloned there,
# and `CI=true make test` runs in the clone as the root's root, with no
# terminal, so that its own install step has to find and install everything
# it needs.
#
# mmdebstrap's unshare mode does the isolation: an ordinary user needs no sudo,
# only subordinate uid and gid ranges (Debian's useradd gives every new user
# some); inside, the root's uid 0 is one of them. Run by root, it makes mount,
# PID, IPC and UTS namespaces without a user namespace. Either way the root is
# a directory under /var/tmp (not the checkout, whose home may be closed to the
# subordinate uids, and not /tmp, a small tmpfs on Debian 13) that mmdebstrap
# removes when it ends; build/debian13.run names it, so that `make clean`
# finds what a killed run left.
#
# The archives are DEBIAN13_MIRROR and DEBIAN13_SECURITY_MIRROR when set, else
# those that this machine's own apt sources use for its release and for its
# security updates: the same archives serve Debian 13. Both are verified
# against DEBIAN13_KEYRING (Debian's keyring unless set), during the build and
# afterwards by the root's own apt.
#
# In the checkout, a run makes build/ (when missing), build/debian13.log and
# build/debian13.run, all its owner's, whoever runs it. It holds a lock on the
# checkout's directory from its first step to its last, which `make clean`
# respects.
#
# scripts/test-debian13-in-root.sh is the part that runs in the root.
#
# Entries of its own besides the run:
#   --clean [COMMAND...]  removes what killed runs left, then runs COMMAND
#                         under the run's lock (`make clean` calls it)
#   --archives DIR SUITE  prints the two archives as the settings and the apt
#                         sources in DIR (sources.list, sources.list.d/) give
#                         them for a machine of release SUITE (for the tests)
#   --diagnose DIR USER UID  what the run needs of the machine, for USER of
#                         UID, with /etc and /proc read under DIR (for the
#                         tests, which put stubs first on PATH)
set -euo pipefail

self=$(realpath "$0")
top=$(dirname "$(dirname "$self")")
cd "$top"
log=$top/build/debian13.log
record=$top/build/debian13.run  # the run's directory under /var/tmp
run_parent=/var/tmp
debian_keyring=/usr/share/keyrings/debian-archive-keyring.gpg

say() { echo "test-debian13: $*" >&2; }
die() { say "FAILED: $*"; exit 1; }
minutes() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }

# ---- One run at a time, and no cleaning under a run ----------------------------

# The lock is on the checkout's directory itself, which `make clean` never
# removes: a lock file under build/ could be deleted and made anew between a
# run's start and its lock. The kernel lets it go when the run and everything
# it started have ended.
lock_checkout() {  # lock_checkout MESSAGE_WHEN_HELD...
  exec 9<"$top"
  flock -n 9 || die "$*"
}

# as_owner COMMAND...: COMMAND as the owner of this checkout, so that what it
# makes there is theirs when root runs this script in a user's checkout.
owner_uid=$(stat -c %u "$top")
as_owner() {
  if ((EUID == 0 && owner_uid != 0)); then
    setpriv --reuid="$owner_uid" --regid="$(stat -c %g "$top")" --clear-groups -- "$@"
  else
    "$@"
  fi
}

# A run's directory holds what only that run made: its bundle and
# mmdebstrap's root, whose files belong to the subordinate uids. Only a name
# of the form this script gives is ever removed, whatever the record says.
run_dir_pattern="^$run_parent/test-debian13\.[A-Za-z0-9]+\$"
remove_run_dir() {  # remove_run_dir DIR
  local dir=$1
  [[ -e $dir ]] || return 0
  [[ $dir =~ $run_dir_pattern && -d $dir && ! -L $dir ]] ||
    die "$record names '$dir', which is no run's directory; not removing it"
  if ((EUID != 0)) && [[ $(stat -c %u "$dir") != "$EUID" ]]; then
    say "NOTE: $dir is $(stat -c %U "$dir")'s, from a run that user started;" \
      "it removes it with \`rm -rf $dir\`"
    return 0
  fi
  # A killed mmdebstrap leaves files of the subordinate uids, which only a
  # user namespace that maps them can remove; the rest goes without one.
  rm -rf --one-file-system -- "$dir" 2>/dev/null ||
    unshare --map-root-user --map-auto rm -rf --one-file-system -- "$dir" ||
    die "could not remove $dir"
}

remove_recorded_runs() {
  [[ -f $record ]] || return 0
  local dir
  while IFS= read -r dir; do
    [[ -z $dir ]] || remove_run_dir "$dir"
  done <"$record"
  rm -f "$record"
}

# ---- What the machine must give ------------------------------------------------

# check_machine DIR USER UID: the namespaces that mmdebstrap needs, tried
# first; when they are refused, the cause read from /etc and /proc under DIR,
# and one sentence that names the fix.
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

  out=$(unshare --user --map-root-user --map-auto --mount --pid --fork \
    --propagation private true 2>&1) && return 0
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

# choose_archives [APT_DIR] SUITE: sets mirror and security from the settings,
# else from the apt sources (in APT_DIR, else apt's own configuration) of a
# machine of release SUITE; stops naming the settings to give when neither
# names an archive.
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
    lock_checkout "a \`make test-debian13\` run is going on in $top; not" \
      "cleaning under it: wait for it to end, or stop it (Ctrl-C), then clean again"
    remove_recorded_runs
    # The lock stays held (fd 9) while COMMAND runs.
    (($# == 0)) || exec "$@"
    exit
    ;;
  ?*) die "unknown argument '$1'" ;;
esac

# ---- The run ------------------------------------------------------------------------

started=$SECONDS
lock_checkout "another \`make test-debian13\` run holds $top"

if ((EUID != 0 && EUID != owner_uid)); then
  die "this checkout is $(stat -c %U "$top")'s: run it as that user (or as root)," \
    "so that what it makes in $top stays theirs"
fi

# shellcheck disable=SC1091  # the machine's own
choose_archives "" "$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
keyring=${DEBIAN13_KEYRING:-$debian_keyring}

scripts/install-deps.sh debian13 ||
  die "could not install mmdebstrap, uidmap and Debian's archive keyring (see above)"
[[ -r $keyring && -f $keyring ]] ||
  die "the keyring '$keyring' (DEBIAN13_KEYRING) is no readable file"
[[ $keyring != *[[:space:]]* ]] ||
  die "the keyring's path '$keyring' (DEBIAN13_KEYRING) holds a space, which mmdebstrap's hooks cannot take"

check_machine "" "$(id -un)" "$EUID"

commit=$(git -c "safe.directory=$top" rev-parse --verify HEAD) || die "no commit at HEAD in $top"
if [[ -n $(git -c "safe.directory=$top" --no-optional-locks status --porcelain) ]]; then
  say "NOTE: the work tree has uncommitted changes; they are not part of this" \
    "run, which tests commit ${commit:0:12} only"
fi

# What an earlier run that was killed left; then this run's own directory,
# named in the record before anything goes into it.
remove_recorded_runs
as_owner mkdir -p "$top/build" ||
  die "could not make $top/build as the owner of $top"
[[ $(stat -c %u "$top/build") == "$owner_uid" ]] ||
  die "$top/build is $(stat -c %U "$top/build")'s, not the checkout owner's (an" \
    "earlier version of this script ran as root): root removes it with \`rm -rf $top/build\`"
run_dir=$(mktemp -d "$run_parent/test-debian13.XXXXXXXX") ||
  die "could not make a directory under $run_parent"
echo "$run_dir" | as_owner tee "$record" >/dev/null || die "could not write $record"
finish() {
  local status=$?
  remove_run_dir "$run_dir"
  rm -f "$record"
  ((status == 0)) || [[ ! -s $log ]] || say "its log: $log"
  say "total: $(minutes $((SECONDS - started)))"
}
trap finish EXIT
# mmdebstrap is interrupted too, and removes its root before it ends; say so
# rather than report it as failing.
trap 'die "interrupted"' INT TERM HUP

# The root's uid 0 is a subordinate uid, which must reach mmdebstrap's
# directory inside this one: others may pass through it, not list it.
chmod 0711 "$run_dir"
bundle=$run_dir/head.bundle
git -c "safe.directory=$top" bundle create -q "$bundle" HEAD ||
  die "could not bundle HEAD of $top"

# Debian 13's archives as a fresh install lists them, each verified against
# the keyring during the build and by the root's apt afterwards. Debian's
# keyring is in the root already; another one is copied in.
sources=()
for suite in trixie trixie-updates; do
  sources+=("deb [signed-by=$keyring] $mirror $suite main")
done
sources+=("deb [signed-by=$keyring] $security trixie-security main")
hooks=()
if [[ $keyring != "$debian_keyring" ]]; then
  # shellcheck disable=SC2016  # expanded by the hook's shell
  hooks+=(--customize-hook='mkdir -p "$1$(dirname "$TEST_DEBIAN13_KEYRING")"'
    --customize-hook="upload $keyring $keyring")
fi

# The test itself, beside the root where the root's uid 0 can read it.
cp "$top/scripts/test-debian13-in-root.sh" "$run_dir/in-root.sh"
chmod 0755 "$run_dir/in-root.sh"

# The log is the owner's; it ignores Ctrl-C, so that it still takes what
# mmdebstrap says while it removes its root.
log_to() { trap '' INT TERM HUP; as_owner tee "$1"; }

say "archives: main $mirror, security $security; verified against $keyring"
say "building Debian 13 with mmdebstrap in $run_dir, then \`make test\` inside"
phase=$SECONDS
export TEST_DEBIAN13_KEYRING=$keyring TEST_DEBIAN13_COMMIT=$commit
export TEST_DEBIAN13_NAME=${top##*/}
if ! TMPDIR=$run_dir mmdebstrap --mode=unshare --variant=minbase \
  --include=git,make,ca-certificates \
  "${hooks[@]}" \
  --customize-hook="upload $bundle /root/head.bundle" \
  --customize-hook="$run_dir/in-root.sh \"\$1\"" \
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
