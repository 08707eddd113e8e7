#!/usr/bin/env bash
# `make test` and `make screenshots` as root in a container with Docker's
# default settings, on a machine that has no container runtime, and `make
# test-debian13` stopping there at once: a fresh clone of HEAD, in a folder
# whose path holds a space, run under Docker's default seccomp profile (taken
# from Debian's own package of Docker's sources) and Docker's default
# capability set (scripts/confine.py). Run as root; CI calls it after the
# plain `make test`.
set -uo pipefail
top=$(realpath "$(dirname "$0")/..")
say() { echo "check-confined: $*" >&2; }
((EUID == 0)) || { say "run it as root: a container's root is what it plays"; exit 1; }

export DEBIAN_FRONTEND=noninteractive
if ! /usr/bin/python3 -c 'import seccomp' 2>/dev/null; then
  echo "Installing: python3-seccomp"
  if ! { apt-get update -qq && apt-get install -y -qq --no-install-recommends python3 python3-seccomp; }; then
    say "could not install python3-seccomp"; exit 1
  fi
fi

if ! work=$(mktemp -d -t fenola-confined-XXXXXX) || [[ ! -d $work ]]; then
  say "could not make a work directory"; exit 1
fi
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"

# Docker's default profile as Debian ships it, without installing the package.
profile_package=golang-github-docker-docker-dev
profile=$work/profile/usr/share/gocode/src/github.com/docker/docker/profiles/seccomp/default.json
if ! (cd "$work" && apt-get download -qq "$profile_package" >/dev/null 2>&1 ||
  { apt-get update -qq && apt-get download -qq "$profile_package"; }) ||
  ! dpkg-deb -x "$work"/"$profile_package"_*.deb "$work/profile" || [[ ! -f $profile ]]; then
  say "could not take Docker's default seccomp profile from Debian's $profile_package"; exit 1
fi

confined_by() { /usr/bin/python3 "$top/scripts/confine.py" "$@"; }
confined() { confined_by "$profile" "$@"; }

# shellcheck source=tests/expect.sh
source "$top/tests/expect.sh"
refused() { ! confined "$@" >/dev/null 2>&1; }

# The confinement bites where a container's does, so that a pass below means
# something: address randomization cannot be turned off, no namespaces.
expect "confined, setarch -R is refused" refused setarch -R true
expect "confined, unshare is refused" refused unshare --mount --fork true
expect "confined, root keeps only Docker's capabilities" \
  confined grep -qx $'CapBnd:\t00000000a80425fb' /proc/self/status
expect "confined, no_new_privs is left off, as Docker leaves it" \
  confined grep -qx $'NoNewPrivs:\t0' /proc/self/status
# Docker's profile with one rule more that libseccomp cannot load (an argument
# past the six a call has): the confinement must stop, not go on without it.
broken=$work/broken-profile.json
/usr/bin/python3 -c 'import json, sys
profile = json.load(open(sys.argv[1]))
profile["syscalls"].append({"names": ["personality"], "action": "SCMP_ACT_ALLOW",
                            "args": [{"index": 9, "value": 0, "op": "SCMP_CMP_EQ"}]})
json.dump(profile, open(sys.argv[2], "w"))' "$profile" "$broken"
refuses_broken_profile() {
  ! confined_by "$broken" true 2>"$work/broken.err" && grep -q "cannot load the profile's rule" "$work/broken.err"
}
expect "a profile that cannot be loaded whole is an error" refuses_broken_profile

clone="$work/folder with space/checkout"
mkdir -p "$(dirname "$clone")"
"$top/scripts/clone-head.sh" "$clone" || { say "could not clone $top"; exit 1; }

# run DESCRIPTION MAKE_TARGET: the target in the clone, confined, timed.
run() {
  local started=$SECONDS
  confined env CI=true make -C "$clone" "$2"
  local status=$?
  say "$2, confined, took $((SECONDS - started)) s"
  expect "$1" test "$status" -eq 0
}
run "make test passes as a container's root, from a folder with a space" test
run "make screenshots works as a container's root" screenshots

# A container refuses the namespaces that make test-debian13 needs: it must
# stop at once and say so, before it installs or builds anything.
log=$work/test-debian13.log
confined timeout 300 env CI=true make -C "$clone" test-debian13 >"$log" 2>&1
status=$?
stops_saying_why() {
  ((status != 0 && status != 124)) && grep -q "FAILED: .*as in a container" "$log" &&
    ! grep -q "^Installing:" "$log"
}
expect "make test-debian13 stops at once as a container's root, saying why" stops_saying_why
grep "test-debian13: FAILED" "$log" || tail -n 20 "$log"

expect_summary
