#!/usr/bin/env bash
# Installs, from Debian's packages, whatever this machine still lacks for
# `build` (the two programs, nothing of the tests), `release` (the build;
# osslsigncode when SIGN_PKCS12 names a certificate; osslsigncode and the
# PKCS#11 engine it reaches a token through when SIGN_PKCS11_MODULE or
# SIGN_PKCS11_KEY names one, but not the token's own library, which is the
# user's), `verify-release` (the build, git, which packs HEAD, and
# osslsigncode, which checks and takes off a signature), `test` (the builds,
# the tests and the tools they run, git among them), `bench` (the tests'
# needs and NSIS), `screenshots` (the tests' needs and Wine's own fonts) or
# `container` (Docker, mmdebstrap and the keyring that verifies Debian's
# archive, for CI's container check).
set -euo pipefail
want=${1:-build}

missing=()
need() {  # need PACKAGE CHECK...
  local package=$1; shift
  "$@" >/dev/null 2>&1 || missing+=("$package")
}
installed() { [[ $(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null) == installed ]]; }
if [[ $want == container ]]; then
  # Debian's client and daemon by their paths: another `docker` may come
  # first on PATH.
  need docker.io test -x /usr/sbin/dockerd -a -x /usr/bin/docker
  need containerd test -x /usr/bin/containerd
  need mmdebstrap command -v mmdebstrap
  need debian-archive-keyring test -f /usr/share/keyrings/debian-archive-keyring.gpg
  need git command -v git
else
  need cmake command -v cmake
  need make command -v make
  need g++ command -v g++
  need g++-mingw-w64-x86-64 command -v x86_64-w64-mingw32-g++-win32
  need nlohmann-json3-dev test -f /usr/include/nlohmann/json.hpp  # the stand-ins' JSON, and the test tools'
fi
if [[ $want == test || $want == bench || $want == screenshots ]]; then
  # The container target's test makes a git checkout of its own: a tree
  # without git (a tarball, a fresh container) needs it.
  need git command -v git
  need libgtest-dev test -f /usr/include/gtest/gtest.h
  need wine command -v wine
  need wine64 test -x /usr/lib/wine/wine64
  need xvfb command -v Xvfb
  need xauth command -v xauth  # xvfb-run, which the Wine example of docs/wine.md runs, needs it
  need liblnk-utils command -v lnkinfo
  need osslsigncode command -v osslsigncode
  need openssl command -v openssl
  need python3 command -v python3  # the release test's time-stamp server
  # The release test's token: SoftHSM2, its key and certificate made with
  # GnuTLS's tools, reached through the engine the release uses, its logins
  # counted by OpenSC's PKCS#11 spy, and every command line of the release
  # recorded by strace.
  need softhsm2 command -v softhsm2-util
  need gnutls-bin command -v p11tool
  need libengine-pkcs11-openssl installed libengine-pkcs11-openssl
  need opensc-pkcs11 installed opensc-pkcs11
  need strace command -v strace
  need shellcheck command -v shellcheck
fi

if [[ $want == release ]]; then
  token=
  [[ -n ${SIGN_PKCS11_MODULE:-} || -n ${SIGN_PKCS11_KEY:-} ]] && token=yes
  [[ -n ${SIGN_PKCS12:-} || -n $token ]] && need osslsigncode command -v osslsigncode
  [[ -n $token ]] && need libengine-pkcs11-openssl installed libengine-pkcs11-openssl
fi
if [[ $want == verify-release ]]; then
  need git command -v git
  need osslsigncode command -v osslsigncode
fi
[[ $want == bench ]] && need nsis command -v makensis
[[ $want == screenshots ]] && need fonts-wine test -f /usr/share/wine/fonts/tahoma.ttf

((${#missing[@]} == 0)) && exit 0

# As root, or through sudo where it works without asking. Debian's sudo drops
# the caller's environment, so apt's noninteractive front end is given on its
# command line: no package may stop to ask a question that nobody sees.
apt=(apt-get install -y -qq --no-install-recommends "${missing[@]}")
if ((EUID == 0)); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  "${apt[@]}"
elif sudo -n true 2>/dev/null; then
  echo "Installing: ${missing[*]} (through sudo)"
  # -n on every call: a ticket that ran out since the probe fails the call
  # rather than ask for a password that nobody may be there to give.
  sudo -n DEBIAN_FRONTEND=noninteractive apt-get update -qq
  sudo -n DEBIAN_FRONTEND=noninteractive "${apt[@]}"
else
  # Without a terminal sudo cannot ask for a password, and a make run wholly
  # as root would leave build/ root's: the user runs the one line as root.
  why="you are not root, and sudo is not there"
  command -v sudo >/dev/null 2>&1 && why="you are not root, and sudo cannot run without asking"
  {
    echo "This machine lacks these Debian packages: ${missing[*]}"
    echo "They cannot be installed from here: $why. Run this one line as root:"
    echo
    echo "    apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
    echo
    echo "then run make again as yourself, not as root, so that what it builds stays yours."
  } >&2
  exit 1
fi
