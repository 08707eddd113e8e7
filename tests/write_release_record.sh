#!/usr/bin/env bash
# A stand-in for the release's record, until scripts/release.sh writes it:
# then this file goes, with the lines that run it (in
# tests/verify_release_test.sh and scripts/check-container.sh), which run it
# only where the release wrote no record.
#
#   write_release_record.sh CHECKOUT
#
# After `scripts/release.sh` in CHECKOUT, with the same SIGN_CA_FILE, writes
# dist/release/FenolaDrawetiSetup.exe.buildinfo there, the record as the
# release is to write it: its fields in this order, one `Field: value` a
# line, the toolchain's continuation lines starting with one space.
set -eEuo pipefail
trap 'echo "write_release_record: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
cd "$1"
# shellcheck source=SCRIPTDIR/../scripts/toolchain.sh
source scripts/toolchain.sh
unsigned=dist/FenolaDrawetiSetup.exe
release=dist/release/FenolaDrawetiSetup.exe

if commit=$(git rev-parse --verify -q HEAD 2>/dev/null); then
  work_tree=clean
  [[ -z $(git --no-optional-locks status --porcelain --untracked-files=no) ]] || work_tree=changed
else
  commit=none work_tree=unknown
fi
# Signed when the PE header's certificate table is not empty; the signer as
# osslsigncode verify names it, against the release's trust anchors.
signer=none stamped=no
signature_size=$(x86_64-w64-mingw32-objdump -p "$release" | awk '/Security Directory/ { print $4 }')
if (($((16#${signature_size:-0})) != 0)); then
  trust=()
  [[ -z ${SIGN_CA_FILE:-} ]] || trust=(-CAfile "$SIGN_CA_FILE")
  report=$(osslsigncode verify "${trust[@]}" -in "$release" 2>&1) || true
  signer=$(grep -m1 'Subject:' <<<"$report" | sed 's/^[[:space:]]*Subject:[[:space:]]*//')
  ! grep -q 'Timestamp Server Signature' <<<"$report" || stamped=yes
fi

{
  echo "Format: 1"
  echo "Commit: $commit"
  echo "Work-Tree: $work_tree"
  echo "Debian-Release: $(debian_release)"
  echo "Toolchain:"
  toolchain_versions | sed 's/^/ /'
  echo "Unsigned-SHA256: $(sha256sum <"$unsigned" | cut -d' ' -f1)"
  echo "Release-SHA256: $(sha256sum <"$release" | cut -d' ' -f1)"
  echo "Signer: $signer"
  echo "Time-Stamped: $stamped"
} >"$release.buildinfo"
