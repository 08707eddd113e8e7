#!/usr/bin/env bash
# Puts the release build in dist/release/, signed with Authenticode when a
# code-signing certificate is configured:
#   SIGN_PKCS12         PKCS#12 file holding the certificate and its key
#   SIGN_PASSWORD       that file's password (read from the environment only;
#                       never passed on a command line, printed or logged)
#   SIGN_TIMESTAMP_URL  optional RFC 3161 time-stamp server; without one the
#                       signature stops verifying when the certificate expires
#   SIGN_CA_FILE        optional trust anchors for the check after signing
#                       (default: the system's)
# A failed signing leaves dist/FenolaDrawetiSetup.exe as it was and puts no
# release in place.
set -euo pipefail
cd "$(dirname "$0")/.."
built=dist/FenolaDrawetiSetup.exe
release_dir=dist/release
release=$release_dir/FenolaDrawetiSetup.exe

fail() {
  echo "release: $*" >&2
  exit 1
}
[[ -f $built ]] || fail "$built is missing; run 'make build' first"
rm -f "$release"
mkdir -p "$release_dir"

if [[ -z ${SIGN_PKCS12:-} ]]; then
  cp "$built" "$release"
  echo "release: no code-signing certificate configured (SIGN_PKCS12); $release is UNSIGNED"
  exit 0
fi
[[ -f $SIGN_PKCS12 && -r $SIGN_PKCS12 ]] || fail "certificate file '$SIGN_PKCS12' (SIGN_PKCS12) cannot be read"
[[ -n ${SIGN_PASSWORD+set} ]] || fail "SIGN_PASSWORD is not set"
command -v osslsigncode >/dev/null || fail "osslsigncode is not installed: 'make release' installs it"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
timestamp=()
[[ -n ${SIGN_TIMESTAMP_URL:-} ]] && timestamp=(-ts "$SIGN_TIMESTAMP_URL")

# The password reaches osslsigncode through a pipe, not its arguments.
if ! osslsigncode sign -pkcs12 "$SIGN_PKCS12" -readpass <(printf '%s' "$SIGN_PASSWORD") -h sha256 \
      "${timestamp[@]}" -in "$built" -out "$work/signed.exe" >"$work/sign.log" 2>&1; then
  grep -v -i pass "$work/sign.log" | sed 's/^/  /' >&2 || true
  why="wrong password, or not a usable code-signing certificate in '$SIGN_PKCS12'"
  [[ -z ${SIGN_TIMESTAMP_URL:-} ]] || why+=", or no time stamp from '$SIGN_TIMESTAMP_URL'"
  fail "signing failed: $why"
fi

trust=()
[[ -n ${SIGN_CA_FILE:-} ]] && trust=(-CAfile "$SIGN_CA_FILE")
if ! osslsigncode verify "${trust[@]}" -in "$work/signed.exe" >"$work/verify.log" 2>&1; then
  sed 's/^/  /' "$work/verify.log" >&2
  fail "the signed file did not verify"
fi

mv "$work/signed.exe" "$release"
echo "release: $release signed ($(grep -m1 -i 'subject' "$work/verify.log" | sed 's/^[[:space:]]*//'))"
# Without a time stamp, a signature is checked against its certificate's
# dates at the time of the check, not of the signing.
[[ -n ${SIGN_TIMESTAMP_URL:-} ]] ||
  echo "release: it has no time stamp (SIGN_TIMESTAMP_URL is not set), so its signature will stop verifying when the certificate expires."
