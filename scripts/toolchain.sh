# shellcheck shell=bash
# What made the .exe's bytes on this machine: sourced by the release, which
# writes it into the release's record, and by the check of a release, which
# compares a record with it. The same source built with other versions of
# these packages gives other bytes (Debian 13's MinGW-w64 another file than
# Debian 12's), so they are what a record must name.
#
#   debian_release       "12 (bookworm)": this machine's Debian release
#   toolchain_packages   the packages whose versions decide the bytes, one a line
#   toolchain_versions   "PACKAGE VERSION" a line for each, in that order;
#                        "PACKAGE (not installed)" for one that is missing
# and what both read off a file, so that the record's fields and the check's
# readings of them cannot differ in form:
#   sha256_of FILE       the file's sha256, in lowercase hex
#   signer_of LOG        the signer's subject, from what `osslsigncode verify`
#                        printed into LOG; nothing when it named none

debian_release() {
  (
    # shellcheck disable=SC1091  # the machine's own
    . /etc/os-release && echo "${VERSION_ID:-unknown} (${VERSION_CODENAME:-unknown})"
  )
}

toolchain_packages() {
  # The compiler (its C++ and C drivers and what they share), the assembler
  # and linker, the headers and import libraries with the C runtime, and the
  # build tool that gives the compiler its flags.
  printf '%s\n' g++-mingw-w64-x86-64-win32 gcc-mingw-w64-x86-64-win32 gcc-mingw-w64-base \
    binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev mingw-w64-common cmake
}

toolchain_versions() {
  local package version
  while read -r package; do
    if version=$(dpkg-query -W -f='${Version}' "$package" 2>/dev/null) && [[ -n $version ]]; then
      echo "$package $version"
    else
      echo "$package (not installed)"
    fi
  done < <(toolchain_packages)
}

sha256_of() {
  local sum _
  read -r sum _ < <(sha256sum -- "$1")
  echo "$sum"
}

signer_of() {
  awk '/^[[:space:]]*Subject:/ { sub(/^[[:space:]]*Subject:[[:space:]]*/, ""); print; exit }' "$1"
}
