#!/usr/bin/env bash
# `scripts/release.sh` with a throw-away self-signed certificate: it signs and
# verifies, keeps the password to itself, and fails clearly without touching
# the unsigned build. Signed again with a time stamp from a time-stamp server
# of the test's own, on the loopback address only, the release still verifies
# after its certificate has expired, where the file signed without one fails.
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

# The signer's certificate lasts two days; the time-stamp server's, its own
# root, thirty, so that only the signer's has expired three days from now.
password='correct horse 7'
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj "/CN=Fenola Draweti Test Signer" -addext "extendedKeyUsage=codeSigning" 2>/dev/null
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/cert.p12" -passout "pass:$password"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/tsa.key" -out "$work/tsa.pem" -days 30 \
  -subj "/CN=Fenola Draweti Test Time-Stamp Server" -addext "extendedKeyUsage=critical,timeStamping" 2>/dev/null
after_expiry=$(($(date +%s) + 3 * 86400))
cat >"$work/tsa.cnf" <<EOF
[tsa]
default_tsa = test_tsa
[test_tsa]
serial = $work/tsa.serial
signer_cert = $work/tsa.pem
signer_key = $work/tsa.key
signer_digest = sha256
digests = sha256
default_policy = 1.2.3.4.1
EOF
set +e

release() {  # release LOG [VAR=VALUE...]
  local log=$1
  shift
  env -u SIGN_PKCS12 -u SIGN_PASSWORD -u SIGN_TIMESTAMP_URL "$@" "$work/tree/scripts/release.sh" >"$log" 2>&1
}
signing=(SIGN_PKCS12="$work/cert.p12" SIGN_PASSWORD="$password" SIGN_CA_FILE="$work/cert.pem")
verify() {  # verify FILE LOG [OPTION...]: osslsigncode's own status, its report in LOG
  local file=$1 log=$2
  shift 2
  osslsigncode verify -CAfile "$work/cert.pem" -TSA-CAfile "$work/tsa.pem" "$@" -in "$file" >"$log" 2>&1
}
sections() { x86_64-w64-mingw32-objdump -s "$1" | grep -v "file format"; }
no_time_stamp="release: it has no time stamp (SIGN_TIMESTAMP_URL is not set), so its signature will stop verifying when the certificate expires."

release "$work/unsigned.log"
expect "without a certificate the release is the unsigned build, and says so" \
  bash -c 'cmp -s "$1" "$2" && grep -q UNSIGNED "$3"' _ "$unsigned" "$release" "$work/unsigned.log"

release "$work/signed.log" "${signing[@]}"
expect "signs with the configured certificate" test $? -eq 0
verifies_with_sha256() { verify "$release" "$work/verify.log" && grep -q "Message digest algorithm *: SHA256" "$work/verify.log"; }
expect "the signature verifies with SHA-256" verifies_with_sha256
expect "signing leaves every section of the build byte for byte as it was" \
  cmp -s <(sections "$unsigned") <(sections "$release")
expect "the unsigned build is untouched" test "$(sha256sum <"$unsigned")" = "$sum_before"
expect "signed without a time stamp, the release ends saying that the signature will stop verifying" \
  test "$(tail -n 1 "$work/signed.log")" = "$no_time_stamp"
cp "$release" "$work/unstamped.exe"

# The server ends by itself after a minute; the test stops it before that.
python3 "$source_dir/tests/timestamp_server.py" "$work/tsa.port" "$work/tsa.cnf" 60 2>"$work/tsa.log" &
tsa_pid=$!
trap 'kill "$tsa_pid" 2>/dev/null; rm -rf "$work"' EXIT
until [[ -s $work/tsa.port ]] || ! kill -0 "$tsa_pid" 2>/dev/null; do sleep 0.05; done
tsa_url=http://127.0.0.1:$(cat "$work/tsa.port" 2>/dev/null)/
# no_proxy: a proxy named in the environment is not asked for a loopback address.
release "$work/stamped.log" "${signing[@]}" SIGN_TIMESTAMP_URL="$tsa_url" no_proxy=127.0.0.1
expect "signs with a time stamp from the test's time-stamp server" test $? -eq 0
expect_log=$work/stamped-verify.log
stamp_verifies() { verify "$release" "$expect_log" && grep -q "Timestamp Server Signature verification: ok" "$expect_log"; }
expect "the time stamp verifies against the server's certificate" stamp_verifies
expect_log=$work/later-verify.log
expect "a day after the certificate expired, the time-stamped release still verifies" \
  verify "$release" "$expect_log" -time "$after_expiry"
expect_log=
fails_as_expired() { ! verify "$work/unstamped.exe" "$work/unstamped-verify.log" -time "$after_expiry" &&
  grep -q "certificate has expired" "$work/unstamped-verify.log"; }
expect "... where the same build signed without a time stamp fails, its certificate expired" fails_as_expired
expect "time-stamped, the release does not say that its signature will stop verifying" \
  bash -c '! grep -qF "$1" "$2"' _ "$no_time_stamp" "$work/stamped.log"

kill "$tsa_pid" 2>/dev/null
wait "$tsa_pid" 2>/dev/null
release "$work/no-server.log" "${signing[@]}" SIGN_TIMESTAMP_URL="$tsa_url" no_proxy=127.0.0.1
status=$?
fails_naming_the_server() { ((status != 0)) && [[ ! -e $release ]] &&
  grep -qF "no time stamp from '$tsa_url'" "$work/no-server.log"; }
expect "a time-stamp server that does not answer fails the signing, naming the server" fails_naming_the_server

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
