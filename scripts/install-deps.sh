#!/usr/bin/env bash
# Installs, from Debian's packages, whatever this machine still lacks for
# `build` (the two programs, nothing of the tests), `test` (the builds, the
# tests and the tools they run), `bench` (the tests' needs and NSIS),
# `screenshots` (the tests' needs and Wine's own fonts) or `debian13`
# (mmdebstrap, the uidmap tools its user namespaces need, and the keyring
# it verifies Debian's archive with, for `make test-debian13`).
set -euo pipefail
want=${1:-build}

missing=()
need() {  # need PACKAGE CHECK...
  local package=$1; shift
  "$@" >/dev/null 2>&1 || missing+=("$package")
}
if [[ $want == debian13 ]]; then
  need mmdebstrap command -v mmdebstrap
  need uidmap command -v newuidmap
  need debian-archive-keyring test -f /usr/share/keyrings/debian-archive-keyring.gpg
else
  need cmake command -v cmake
  need make command -v make
  need g++ command -v g++
  need g++-mingw-w64-x86-64 command -v x86_64-w64-mingw32-g++-win32
fi
if [[ $want == test || $want == bench || $want == screenshots ]]; then
  need libgtest-dev test -f /usr/include/gtest/gtest.h
  need wine command -v wine
  need wine64 test -x /usr/lib/wine/wine64
  need xvfb command -v Xvfb
  need liblnk-utils command -v lnkinfo
  need osslsigncode command -v osslsigncode
  need openssl command -v openssl
fi

[[ $want == bench ]] && need nsis command -v makensis
[[ $want == screenshots ]] && need fonts-wine test -f /usr/share/wine/fonts/tahoma.ttf

((${#missing[@]} == 0)) && exit 0
echo "Installing: ${missing[*]}"
sudo=()
((EUID == 0)) || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
