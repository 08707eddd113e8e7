#!/usr/bin/env bash
# Runs the README's `make test` as a newcomer would on a fresh Debian 13
# (trixie): builds a minimal root from Debian's packages under build/debian13/,
# clones this repository's HEAD commit into it with the root's own git, and
# runs `CI=true make test` there as root, with no terminal, so that its own
# install step has to find and install everything it needs.
#
# Each step runs in namespaces of its own (mounts, processes, SysV IPC, host
# name): what it mounts is never seen outside, and when it ends, however it
# ends, the kernel takes down every process it started and every mount it made.
#
# The archives are DEBIAN13_MIRROR and DEBIAN13_SECURITY_MIRROR when set, else
# those that this machine's own apt sources use for its release and for its
# security updates: the same archives serve Debian 13. debootstrap verifies
# the archive against Debian's keyring and refuses what it cannot verify; the
# root's own apt does the same.
#
# It needs root; a user runs it through sudo. Whatever it makes outside
# build/debian13/ (build/ itself and the lock) belongs to the checkout's owner;
# build/debian13/ is root's, and `make clean` removes it through `--clean`,
# asking sudo for that alone.
#
# Entries of its own besides the run:
#   --clean               removes build/debian13/ (`make clean` calls it)
#   --archives DIR SUITE  prints the two archives as the settings and the apt
#                         sources in DIR (sources.list, sources.list.d/) give
#                         them for a machine of release SUITE (for the tests)
#   --inside STEP ROOT... one step, inside the namespaces (only as this script
#                         starts it)
set -euo pipefail

self=$(realpath "$0")
top=$(dirname "$(dirname "$self")")
cd "$top"
work=$top/build/debian13
root=$work/root
lock=$top/build/debian13.lock
in_root_src=/srv/host-repository.git  # where the root sees the host's repository

say() { echo "test-debian13: $*" >&2; }
die() { say "FAILED: $*"; exit 1; }
minutes() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }

# isolated LOG ARGUMENTS...: this script with ARGUMENTS in a new mount, PID,
# IPC and UTS namespace, no terminal, its output both to the console and to
# LOG. The step is the PID namespace's first process: when it ends, the kernel
# kills everything left in the namespace, and the mounts go with the namespace.
# If this script dies, the parent death signal and --kill-child end the step
# too; for that setpriv must be this shell's own child, so it is a pipeline's
# simple command here, never inside a function or subshell of the pipeline.
namespaces=(--mount --pid --ipc --uts)
isolated() {
  local log=$1
  shift
  setpriv --pdeathsig KILL -- \
    unshare "${namespaces[@]}" --propagation private --fork --kill-child \
      --mount-proc -- "$self" --inside "$@" </dev/null 2>&1 | tee "$log"
}

# ---- Inside the namespaces: the two steps -------------------------------------

# --inside debootstrap ROOT MIRROR
inside_debootstrap() {
  local root=$1 mirror=$2
  # git and make are what a newcomer installs first; ca-certificates comes
  # with git's recommended packages and lets apt reach an https mirror.
  # --force-check-gpg: without the keyring debootstrap would only warn.
  debootstrap --variant=minbase --force-check-gpg \
    --include=git,make,ca-certificates trixie "$root" "$mirror"
}

# --inside test ROOT GIT_DIR COMMIT NAME
inside_test() {
  local root=$1 git_dir=$2 commit=$3 name=$4

  # The root's / a mount of its own, as a machine's is: its programs (and
  # the tests' own unshare) can then change its propagation.
  mount --bind "$root" "$root"

  # A proc of the new PID namespace whose kernel settings are read-only (a
  # package's install script must not change the host's kernel), a
  # read-only sysfs, and a /dev of its own with only the nodes a build and
  # Wine need: the host's /dev is never bound.
  mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
  local kernel_entry
  for kernel_entry in sys sysrq-trigger irq bus fs; do
    [[ -e $root/proc/$kernel_entry ]] || continue
    mount --bind "$root/proc/$kernel_entry" "$root/proc/$kernel_entry"
    mount -o remount,bind,ro,nosuid,nodev,noexec "$root/proc/$kernel_entry"
  done
  mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$root/sys"
  mount -t tmpfs -o nosuid,noexec,mode=0755,size=16m tmpfs "$root/dev"
  local node n major minor
  for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
    IFS=: read -r n major minor <<<"$node"
    mknod -m 0666 "$root/dev/$n" c "$major" "$minor"
  done
  mkdir "$root/dev/pts" "$root/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5,nosuid,noexec \
    devpts "$root/dev/pts"
  ln -s pts/ptmx "$root/dev/ptmx"
  mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs "$root/dev/shm"
  ln -s /proc/self/fd "$root/dev/fd"
  ln -s /proc/self/fd/0 "$root/dev/stdin"
  ln -s /proc/self/fd/1 "$root/dev/stdout"
  ln -s /proc/self/fd/2 "$root/dev/stderr"

  # The host's repository, read-only, for the root's git to clone from.
  mkdir -p "$root$in_root_src"
  mount --bind "$git_dir" "$root$in_root_src"
  mount -o remount,bind,ro "$root$in_root_src"

  # A login's environment, nothing of this one's; no terminal. The root's
  # bash stays the namespace's first process, so that it reaps the orphans
  # the tests leave to it, and make runs as its child. The repository is its
  # owner's, not root's: git reads it only when told that it is safe, and
  # tells that to the upload-pack that serves the clone apart, since no -c
  # setting reaches it.
  # shellcheck disable=SC2016  # expanded by the root's bash
  exec chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    CI=true /bin/bash -c '
      set -e
      cd /root
      git -c safe.directory="$1" clone -q --no-hardlinks \
        --upload-pack="git -c safe.directory=$1 upload-pack" "$1" "$3"
      cd "$3"
      git checkout -q --detach "$2"
      echo "Cloned at $(git log -1 --format="%h %s")"
      echo "+ CI=true make test"
      make test
      echo "make test passed"' bash "$in_root_src" "$commit" "$name" </dev/null
}

# The steps mount over the root's /proc, /sys and /dev: started any other way
# than by isolated(), they would mount over whatever they were given, in the
# host's own mount namespace, and leave it mounted. So a step runs only as the
# first process of a PID namespace of its own, as the /proc of that namespace
# shows it (--mount-proc mounts one only in a mount namespace of its own), and
# only on this checkout's root.
if [[ ${1:-} == --inside ]]; then
  step=${2:-}
  [[ $step == debootstrap || $step == test ]] || die "--inside: no step '$step'"
  read -r pid_in_proc _ </proc/self/stat
  if ((pid_in_proc != 1)); then
    die "--inside $step runs only as the first process of a PID namespace of" \
      "its own, as \`make test-debian13\` starts it; refusing, nothing mounted"
  fi
  if [[ $(realpath -m -- "${3:-}") != "$root" ]]; then
    die "--inside $step works only on $root, not on '${3:-}'; refusing," \
      "nothing mounted"
  fi
  shift 2
  "inside_$step" "$@"
  exit
fi

# ---- On the host ----------------------------------------------------------------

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

# as_owner COMMAND...: COMMAND as the owner of this checkout, so that what it
# makes is theirs, whoever runs this script.
as_owner() {
  setpriv --reuid="$(stat -c %u "$top")" --regid="$(stat -c %g "$top")" \
    --clear-groups -- "$@"
}

# One run at a time, and no removal under a run: another would remove this
# one's root from under it. The lock is the checkout owner's, opened only to
# read, and the kernel lets it go when the holder ends.
take_lock() {
  if ! { as_owner mkdir -p "$top/build" && as_owner touch "$lock"; }; then
    die "could not make $lock as the owner of $top (if an earlier version" \
      "of this script left build/ or the lock root's, \`sudo rm -rf" \
      "$top/build\` mends that)"
  fi
  exec 9<"$lock"
  flock -n 9 || die "another test-debian13 run holds $lock"
}

# Anything still mounted under the root (which the namespaces should make
# impossible) stops the removal rather than be deleted through;
# --one-file-system guards the same while removing.
remove_work() {
  local mounted
  mounted=$(findmnt -rn -o TARGET | awk -v d="$work" '$0 == d || index($0, d "/") == 1')
  [[ -z $mounted ]] || die "still mounted under $work, not removing it:"$'\n'"$mounted"
  rm -rf --one-file-system "$work" || die "could not remove $work"
}

ask_sudo() {  # ask_sudo WHY ARGUMENTS...: this script again as root
  command -v sudo >/dev/null 2>&1 ||
    die "$1, and this machine has no sudo: run it as root"
  say "$1; asking sudo"
  shift
  exec sudo -- "$@"
}

case ${1:-} in
  --archives)
    choose_archives "${2:?--archives DIR SUITE}" "${3:?--archives DIR SUITE}"
    echo "DEBIAN13_MIRROR=$mirror"
    echo "DEBIAN13_SECURITY_MIRROR=$security"
    exit
    ;;
  --clean)
    [[ -e $work ]] || exit 0
    ((EUID == 0)) || ask_sudo "$work is root's, from a run" "$self" --clean
    take_lock
    remove_work
    exit
    ;;
  ?*) die "unknown argument '$1'" ;;
esac

# shellcheck disable=SC1091  # the machine's own
choose_archives "" "$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
if ((EUID != 0)); then
  ask_sudo "needs root for debootstrap, mounts and namespaces" \
    env DEBIAN13_MIRROR="$mirror" DEBIAN13_SECURITY_MIRROR="$security" "$self"
fi

started=$SECONDS
report_total() { say "total: $(minutes $((SECONDS - started)))"; }
trap report_total EXIT
# The step in progress has been ended too (see isolated); say so rather than
# report it as failing.
trap 'die "interrupted"' INT TERM HUP

for tool in setpriv unshare findmnt flock git; do
  command -v "$tool" >/dev/null 2>&1 || die "this machine lacks $tool"
done

# 1. What the steps need of the kernel, before anything is removed or built:
# namespaces of their own, and a root that can make device nodes, which the
# root of a user namespace (a rootless container's) cannot.
unprivileged() {
  die "root here cannot make the namespaces and device nodes that the steps" \
    "need ($1). An unprivileged container cannot; run it on Debian 12 or 13" \
    "on a real machine or a virtual machine, as root or as a user with sudo"
}
read -r _ uid_outside uid_count </proc/self/uid_map
if [[ $uid_outside != 0 || $uid_count != 4294967295 ]]; then
  unprivileged "it is the root of a user namespace only, uid $uid_outside outside it"
elif ! out=$(unshare "${namespaces[@]}" --fork -- true 2>&1); then
  unprivileged "\"$out\""
fi

take_lock

# 2. The archives, before debootstrap is installed: a mistyped address stops
# the run before it installs anything (unless wget, which comes with
# debootstrap, is missing).
install_debootstrap() {
  scripts/install-deps.sh debian13 ||
    die "could not install debootstrap and Debian's archive keyring (see above)"
}
command -v wget >/dev/null 2>&1 || install_debootstrap
say "archives: main $mirror, security $security"
for url in "$mirror/dists/trixie/Release" "$security/dists/trixie-security/Release"; do
  if ! out=$(wget -nv -T 15 -t 1 -O /dev/null "$url" 2>&1); then
    die "the package archive cannot be reached at $url: ${out##*$'\n'}" \
      "(DEBIAN13_MIRROR / DEBIAN13_SECURITY_MIRROR name other archives)"
  fi
done

# 3. debootstrap, and Debian's keyring for it to verify the archive.
install_debootstrap

# What the root will clone: the commit at HEAD, not the work tree.
host_git=(git -c "safe.directory=$top")
commit=$("${host_git[@]}" rev-parse --verify HEAD) || die "no commit at HEAD in $top"
git_dir=$(realpath "$("${host_git[@]}" rev-parse --git-common-dir)")
if [[ -n $("${host_git[@]}" --no-optional-locks status --porcelain) ]]; then
  say "NOTE: the work tree has uncommitted changes; they are not part of this" \
    "run, which tests commit ${commit:0:12} only"
fi

# 4. A fresh root every run.
if [[ -e $work ]]; then
  say "removing the previous run's $work"
  remove_work
fi
mkdir -p "$work"

say "debootstrap: Debian 13 from $mirror into $root"
log=$work/debootstrap.log
phase=$SECONDS
if ! isolated "$log" debootstrap "$root" "$mirror"; then
  say "debootstrap failed after $(minutes $((SECONDS - phase))); its output: $log"
  detail=$root/debootstrap/debootstrap.log
  [[ -f $detail ]] || detail=$log
  say "last lines of $detail:"
  tail -n 15 "$detail" >&2
  die "debootstrap could not build the Debian 13 root"
fi
say "debootstrap took $(minutes $((SECONDS - phase)))"

# The archives as a fresh Debian 13 install lists them, and the host's resolver.
rm -f "$root/etc/apt/sources.list"
cat >"$root/etc/apt/sources.list.d/debian.sources" <<EOF
Types: deb
URIs: $mirror
Suites: trixie trixie-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: $security
Suites: trixie-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
rm -f "$root/etc/resolv.conf"
cp -L /etc/resolv.conf "$root/etc/resolv.conf" || die "could not copy /etc/resolv.conf into the root"

# 5. The README's command, in a clone, inside the root.
say "make test inside the Debian 13 root (its install step included)"
log=$work/make-test.log
phase=$SECONDS
if ! isolated "$log" test "$root" "$git_dir" "$commit" "$(basename "$top")"; then
  say "make test inside took $(minutes $((SECONDS - phase)))"
  die "\`CI=true make test\` failed (or could not start) in the Debian 13 root; its output: $log"
fi
say "make test inside took $(minutes $((SECONDS - phase)))"
say "passed: \`make test\` works on a fresh Debian 13"
