#!/usr/bin/env bash
# scripts/install-deps.sh for a user who is not root, on a machine that lacks
# what `make build` needs: without a working sudo it tells what to run as root
# and stops, installing nothing; with one, apt runs through it without asking.
# `make release` runs it first, and wants the signing tool only when a
# certificate or a token is configured, and for a token the engine that
# reaches it, never the token's own library; `make verify-release` runs it
# first too.
# apt-get and sudo are stand-ins that record how they were called; PATH holds
# nothing else, and the script's copy looks for headers in a folder that is
# not there, so every package of the build is missing (and git, for
# `make test`). Run as root, the script runs as nobody.
set -uo pipefail
source_dir=$1
# shellcheck source=SCRIPTDIR/expect.sh
source "$source_dir/tests/expect.sh"
make_work_dir
set -e
chmod 0755 "$work"  # nobody reads the stand-ins and the script from here
cp "$source_dir/scripts/install-deps.sh" "$work/"
sed -i 's#/usr/include/#/nonexistent/include/#g' "$work/install-deps.sh"
set +e

as_user=()
((EUID == 0)) && as_user=(as_nobody)
if ((EUID == 0)) && ! "${as_user[@]}" test -r "$work/install-deps.sh"; then
  echo "skipped: nobody cannot reach $work, which it would run the script from (a TMPDIR inside a private home?)"
  echo "0 passed, 0 failed"
  exit 0
fi

# stand_ins KIND: a folder for PATH with apt-get, and the sudo of KIND:
# none, refusing (needs a password it cannot ask for) or working (which, as
# Debian's does, passes none of the caller's environment on).
stand_ins() {
  local bin=$work/bin-$1
  mkdir -p "$bin"
  printf '#!/bin/bash\necho "apt-get $* DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-}" >>%q/calls\n' "$work" >"$bin/apt-get"
  case $1 in
    refusing) printf '#!/bin/bash\necho "sudo: a password is required" >&2\nexit 1\n' >"$bin/sudo" ;;
    working) printf '#!/bin/bash\necho "sudo $*" >>%q/calls\n[[ $1 == -n ]] && shift\nexec /usr/bin/env -i PATH="$PATH:/usr/bin:/bin" "$@"\n' "$work" >"$bin/sudo" ;;
  esac
  chmod -R 0755 "$bin"
  echo "$bin"
}

# run_as_user KIND [WANT [VAR=VALUE...]]: the script for WANT (default
# `build`), its message in $work/said and its status in $status; the calls of
# the stand-ins in $work/calls.
run_as_user() {
  local bin
  bin=$(stand_ins "$1")
  rm -f "$work/calls"
  touch "$work/calls" && chmod 0666 "$work/calls"
  "${as_user[@]}" env -i PATH="$bin" "${@:3}" /bin/bash "$work/install-deps.sh" "${2:-build}" >"$work/said" 2>&1
  status=$?
}
build_packages="cmake make g++ g++-mingw-w64-x86-64 nlohmann-json3-dev"
the_line="    apt-get update && apt-get install -y --no-install-recommends $build_packages"
tells_what_to_run() {
  ((status != 0)) &&
    grep -qx "This machine lacks these Debian packages: $build_packages" "$work/said" &&
    grep -qxF -- "$the_line" "$work/said" &&
    grep -q "Run this one line as root" "$work/said" &&
    grep -q "then run make again as yourself, not as root" "$work/said" &&
    [[ ! -s $work/calls ]]
}

for kind in none refusing; do
  run_as_user "$kind"
  expect "sudo $kind: names the packages and the line to run as root, stops, installs nothing" tells_what_to_run
  [[ $kind == none ]] && expect "sudo $kind: says that there is no sudo" grep -q "sudo is not there" "$work/said"
  [[ $kind == refusing ]] && expect "sudo $kind: says that sudo cannot run without asking" \
    grep -q "sudo cannot run without asking" "$work/said"
done
cat "$work/said"

# A tree without git (from `git archive`, a tarball, a fresh container): the
# tests' install step brings it. The rest of what it names depends on what
# this machine has at fixed paths, so only git is looked for.
run_as_user none test
names_git() { grep "^This machine lacks these Debian packages: " "$work/said" | grep -qw git; }
expect "make test's install step installs git when it is missing" names_git

run_as_user working
installs_noninteractive() {
  ((status == 0)) &&
    grep -qx "apt-get update -qq DEBIAN_FRONTEND=noninteractive" "$work/calls" &&
    grep -qx "apt-get install -y -qq --no-install-recommends $build_packages DEBIAN_FRONTEND=noninteractive" "$work/calls"
}
expect "a working sudo: apt runs through it, with the noninteractive front end" installs_noninteractive
# A ticket may run out between the probe and the calls: then a sudo without
# -n would ask for a password that nobody may be there to give.
never_asks() { ! grep "^sudo " "$work/calls" | grep -qv "^sudo -n "; }
expect "a working sudo is never called in a way that could ask for a password" never_asks
cat "$work/calls"

# What `make release` lacks: the build's packages, osslsigncode only when
# SIGN_PKCS12 or a token is set to sign with, and for a token the PKCS#11
# engine too, but not the token's library, which is the user's.
lacks_exactly() { ((status != 0)) && grep -qx "This machine lacks these Debian packages: $1" "$work/said"; }
run_as_user none release
expect "release, no certificate: wants what the build does, no more" lacks_exactly "$build_packages"
run_as_user none release SIGN_PKCS12=/nowhere/signer.p12
expect "release with a certificate: wants osslsigncode too" lacks_exactly "$build_packages osslsigncode"
run_as_user none release SIGN_PKCS11_MODULE=/nowhere/token-pkcs11.so SIGN_PKCS11_KEY='pkcs11:object=signer'
expect "release with a token: wants osslsigncode and the PKCS#11 engine, not the token's library" \
  lacks_exactly "$build_packages osslsigncode libengine-pkcs11-openssl"
# The check of a release builds, packs HEAD with git, and reads signatures.
run_as_user none verify-release
expect "verify-release: wants what the build does, git and osslsigncode" lacks_exactly "$build_packages git osslsigncode"
# Each target must run its install step before it builds, signs or checks.
install_step_comes_first() {  # install_step_comes_first TARGET
  local recipe
  recipe=$(make -n -s -f "$source_dir/Makefile" -C "$work" "$1" 2>&1)
  [[ $(grep -m1 -E 'install-deps\.sh|cmake|release\.sh' <<<"$recipe") == "scripts/install-deps.sh $1" ]]
}
expect "make release runs the install step for a release first" install_step_comes_first release
expect "make verify-release runs the install step for the check first" install_step_comes_first verify-release

expect_summary
