#!/usr/bin/env bash
# Runs the README's `make test` as a newcomer would on a fresh Debian 13
# (trixie): builds a minimal root from Debian's packages under build/debian13/,
# clones this repository's HEAD commit into it with the root's own git, and
# runs `CI=true make test` there as root, with no terminal, so that its own
# install step has to find and install everything it needs.
#
# Each step runs in namespaces of its own (mounts, processes, SysV IPC): what
# it mounts is never seen outside, and when it ends, however it ends, the
# kernel takes down every process it started and every mount it made.
#
# DEBIAN13_MIRROR (default http://deb.debian.org/debian) and
# DEBIAN13_SECURITY_MIRROR (default http://deb.debian.org/debian-security)
# name the archives to use. Needs root (it asks sudo when not root), about
# 3 GB of disk and the network to reach those archives.
set -euo pipefail

mirror=${DEBIAN13_MIRROR:-http://deb.debian.org/debian}
security=${DEBIAN13_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
self=$(realpath "$0")
top=$(dirname "$(dirname "$self")")
cd "$top"
work=$top/build/debian13
root=$work/root
in_root_src=/srv/host-repository.git  # where the root sees the host's repository

say() { echo "test-debian13: $*" >&2; }
die() { say "FAILED: $*"; exit 1; }
minutes() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }

# isolated LOG ARGUMENTS...: this script with ARGUMENTS in a new mount, PID
# and IPC namespace, no terminal, its output both to the console and to LOG.
# The step is the PID namespace's first process: when it ends, the kernel kills
# everything left in the namespace, and the mounts go with the namespace. If
# this script dies, the parent death signal and --kill-child end the step too;
# for that setpriv must be this shell's own child, so it is a pipeline's simple
# command here, never inside a function or subshell of the pipeline.
isolated() {
  local log=$1
  shift
  setpriv --pdeathsig KILL -- \
    unshare --mount --propagation private --pid --fork --kill-child \
      --mount-proc --ipc -- "$self" --inside "$@" </dev/null 2>&1 | tee "$log"
}

# ---- Inside the namespaces: the two steps -------------------------------------

# --inside debootstrap ROOT MIRROR
inside_debootstrap() {
  local root=$1 mirror=$2
  # git and make are what a newcomer installs first; ca-certificates comes
  # with git's recommended packages and lets apt reach an https mirror.
  debootstrap --variant=minbase --include=git,make,ca-certificates \
    trixie "$root" "$mirror"
}

# --inside test ROOT GIT_DIR COMMIT NAME
inside_test() {
  local root=$1 git_dir=$2 commit=$3 name=$4

  # A proc of the new PID namespace, a read-only sysfs, and a /dev of its own
  # with only the nodes a build and Wine need: the host's /dev is never bound.
  mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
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
  # the tests leave to it, and make runs as its child.
  # shellcheck disable=SC2016  # expanded by the root's bash
  exec chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    CI=true /bin/bash -c '
      set -e
      cd /root
      git -c safe.directory="$1" clone -q --no-hardlinks "$1" "$3"
      cd "$3"
      git checkout -q --detach "$2"
      echo "Cloned at $(git log -1 --format="%h %s")"
      echo "+ CI=true make test"
      make test
      echo "make test passed"' bash "$in_root_src" "$commit" "$name" </dev/null
}

if [[ ${1:-} == --inside ]]; then
  step=$2
  shift 2
  "inside_$step" "$@"
  exit
fi

# ---- On the host ----------------------------------------------------------------

if ((EUID != 0)); then
  say "needs root for debootstrap, mounts and namespaces; asking sudo"
  exec sudo -- env DEBIAN13_MIRROR="$mirror" DEBIAN13_SECURITY_MIRROR="$security" "$self"
fi

started=$SECONDS
report_total() { say "total: $(minutes $((SECONDS - started)))"; }
trap report_total EXIT

# 1. debootstrap, installed the way scripts/install-deps.sh installs.
if ! command -v debootstrap >/dev/null 2>&1; then
  echo "Installing: debootstrap"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || die "apt-get update on this machine failed (see above)"
  apt-get install -y -qq --no-install-recommends debootstrap ||
    die "could not install debootstrap on this machine (see above)"
fi
for tool in setpriv unshare findmnt flock wget git; do
  command -v "$tool" >/dev/null 2>&1 || die "this machine lacks $tool"
done

# One run at a time: another would remove this one's root from under it.
mkdir -p "$top/build"
exec 9>"$top/build/debian13.lock"
flock -n 9 || die "another test-debian13 run holds $top/build/debian13.lock"

# What the root will clone: the commit at HEAD, not the work tree.
host_git=(git -c "safe.directory=$top")
commit=$("${host_git[@]}" rev-parse --verify HEAD) || die "no commit at HEAD in $top"
git_dir=$(realpath "$("${host_git[@]}" rev-parse --git-common-dir)")
if [[ -n $("${host_git[@]}" --no-optional-locks status --porcelain) ]]; then
  say "NOTE: the work tree has uncommitted changes; they are not part of this" \
    "run, which tests commit ${commit:0:12} only"
fi

# 2. The archives, before anything is removed or built.
for url in "$mirror/dists/trixie/Release" "$security/dists/trixie-security/Release"; do
  if ! out=$(wget -nv -T 15 -t 1 -O /dev/null "$url" 2>&1); then
    die "Debian's package archive cannot be reached at $url: ${out##*$'\n'}" \
      "(set DEBIAN13_MIRROR / DEBIAN13_SECURITY_MIRROR to another mirror)"
  fi
done

# 3. A fresh root every run. Anything still mounted under the old one (which
# the namespaces should make impossible) stops the run rather than be deleted
# through; --one-file-system guards the same while removing.
if [[ -e $work ]]; then
  mounted=$(findmnt -rn -o TARGET | awk -v d="$work" '$0 == d || index($0, d "/") == 1')
  [[ -z $mounted ]] || die "still mounted under $work, not removing it:"$'\n'"$mounted"
  say "removing the previous run's $work"
  rm -rf --one-file-system "$work" || die "could not remove $work"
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

# The archive as a fresh Debian 13 install lists it, and the host's resolver.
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

# 4. The README's command, in a clone, inside the root.
say "make test inside the Debian 13 root (its install step included)"
log=$work/make-test.log
phase=$SECONDS
if ! isolated "$log" test "$root" "$git_dir" "$commit" "$(basename "$top")"; then
  say "make test inside took $(minutes $((SECONDS - phase)))"
  die "\`CI=true make test\` failed (or could not start) in the Debian 13 root; its output: $log"
fi
say "make test inside took $(minutes $((SECONDS - phase)))"
say "passed: \`make test\` works on a fresh Debian 13"
