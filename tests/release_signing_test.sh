#!/usr/bin/env bash
# `scripts/release.sh` with a throw-away self-signed certificate: it signs and
# verifies, keeps the password to itself, and fails clearly without touching
# the unsigned build.
set -uo pipefail
source_dir=$1
# shellcheck source=SCRIPTDIR/expect.sh
source "$source_dir/tests/expect.sh"
make_work_dir

# A copy of the tree's dist/ so the real one is never touched.
set -e
mkdir -p "$work/tree/scripts" "$work/tree/dist"
cp "$source_dir/scripts/release.sh" "$work/tree/scripts/"
cp "$source_dir/dist/FenolaDrawetiSetup.exe" "$work/tree/dist/"
unsigned=$work/tree/dist/FenolaDrawetiSetup.exe
release=$work/tree/dist/release/FenolaDrawetiSetup.exe
sum_before=$(sha256sum <"$unsigned")

password='correct horse 7'
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj "/CN=Fenola Draweti Test Signer" -addext "extendedKeyUsage=codeSigning" 2>/dev/null
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/cert.p12" -passout "pass:$password"
set +e

release() {  # release LOG [VAR=VALUE...]
  local log=$1
  shift
  env -u SIGN_PKCS12 -u SIGN_PASSWORD "$@" "$work/tree/scripts/release.sh" >"$log" 2>&1
}

release "$work/unsigned.log"
expect "without a certificate the release is the unsigned build, and says so" \
  bash -c 'cmp -s "$1" "$2" && grep -q UNSIGNED "$3"' _ "$unsigned" "$release" "$work/unsigned.log"

release "$work/signed.log" SIGN_PKCS12="$work/cert.p12" SIGN_PASSWORD="$password" SIGN_CA_FILE="$work/cert.pem"
expect "signs with the configured certificate" test $? -eq 0
expect "the signature verifies with SHA-256" \
  bash -c 'osslsigncode verify -CAfile "$1" -in "$2" 2>&1 | grep -qi sha256' _ "$work/cert.pem" "$release"
expect "signing adds no resources" \
  bash -c '! x86_64-w64-mingw32-objdump -h "$1" | grep -qw .rsrc' _ "$release"
expect "the unsigned build is untouched" test "$(sha256sum <"$unsigned")" = "$sum_before"

release "$work/wrong.log" SIGN_PKCS12="$work/cert.p12" SIGN_PASSWORD="not the password"
expect "a wrong password fails with a clear message" \
  bash -c '[[ $0 -ne 0 ]] && grep -q "signing failed: wrong password" "$1"' $? "$work/wrong.log"
release "$work/missing.log" SIGN_PKCS12="$work/nowhere.p12" SIGN_PASSWORD="$password"
expect "a missing certificate file fails with a clear message" \
  bash -c '[[ $0 -ne 0 ]] && grep -q "cannot be read" "$1"' $? "$work/missing.log"
expect "after a failure no release is left and the unsigned build is untouched" \
  bash -c '[[ ! -e $1 && $(sha256sum <"$2") == "$3" ]]' _ "$release" "$unsigned" "$sum_before"
expect "the password appears in no output" \
  bash -c '! grep -l -F "$1" "$2"/*.log' _ "$password" "$work"

expect_summary
