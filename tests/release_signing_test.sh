#!/usr/bin/env bash
# `scripts/release.sh` in a small git checkout of its own, signing both ways:
# through the tests' SoftHSM2 token (tests/test-token.sh: its own
# configuration and token folder, a key generated inside it, a two-day
# certificate for that key) and with a throw-away PKCS#12 file. It signs and verifies, time-stamped by a
# time-stamp server of the test's own on the loopback address; the release
# writes its record; a wrong PIN is tried once and named; each bad or partial
# setting stops the release with one line, leaving no release, no record and
# the unsigned build untouched; and neither the PIN nor the password is on
# any command line that the release starts (strace records them all), in
# any output, or in any file of the tree. A time-stamped release still
# verifies after its certificate has expired, where one without fails.
set -uo pipefail
source_dir=$1
# shellcheck source=SCRIPTDIR/expect.sh
source "$source_dir/tests/expect.sh"
# shellcheck source=SCRIPTDIR/../scripts/toolchain.sh
source "$source_dir/scripts/toolchain.sh"
# shellcheck source=SCRIPTDIR/test-token.sh
source "$source_dir/tests/test-token.sh"
make_work_dir

set -e
# The tree: the release and what it sources, committed in a git checkout of
# their own, with the build in dist/, which git ignores as the project's does.
tree=$work/tree
mkdir -p "$tree/scripts" "$tree/dist"
cp "$source_dir/scripts/release.sh" "$source_dir/scripts/toolchain.sh" "$tree/scripts/"
printf 'dist/\n' >"$tree/.gitignore"
echo "a tracked file to change" >"$tree/notes.txt"
git_in() { git -C "$1" -c user.name=Test -c user.email=test@mirror.example -c commit.gpgsign=false "${@:2}"; }
in_tree_git() { git_in "$tree" "$@"; }
in_tree_git init -q
in_tree_git add .gitignore notes.txt scripts
in_tree_git commit -q -m "the release's fixture"
head_commit=$(in_tree_git rev-parse HEAD)
cp "$source_dir/dist/FenolaDrawetiSetup.exe" "$tree/dist/"
unsigned=$tree/dist/FenolaDrawetiSetup.exe
release=$tree/dist/release/FenolaDrawetiSetup.exe
record=$release.buildinfo
sum_before=$(sha256sum <"$unsigned")

# The signer's certificates last two days; the time-stamp server's, its own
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

# The token, in this test's folder only, its key made inside it.
make_test_token "$work"
cat "$work/cert.pem" "$token_certs" >"$work/signers.pem"  # the anchors of both ways
# OpenSC's PKCS#11 spy stands between the release and the token, writing
# each call to the token (the PIN too, so not into a log of the tree's).
spy=$(dpkg -L opensc-pkcs11 | grep '/pkcs11/pkcs11-spy\.so$') ||
  { echo "FAILED: OpenSC's PKCS#11 spy is not installed (opensc-pkcs11)"; exit 1; }
set +e

# release LOG [VAR=VALUE...]: the tree's release with these settings alone,
# its output in LOG; strace records every command line it starts in
# $work/exec-N.trace, N counting the runs. The settings go into its
# environment by `export`, a builtin: on no command line of the test's.
runs=0
release() {
  local log=$1
  shift
  runs=$((runs + 1))
  (
    unset SIGN_PKCS12 SIGN_PASSWORD SIGN_TIMESTAMP_URL SIGN_CA_FILE \
      SIGN_PKCS11_MODULE SIGN_PKCS11_KEY SIGN_CERTS SIGN_PIN
    # shellcheck disable=SC2163  # the words are VAR=VALUE settings, which export takes as they are
    (($# == 0)) || export "$@"
    exec strace --seccomp-bpf -f -qq -e trace=execve -e signal=none -s 65536 -o "$work/exec-$runs.trace" \
      "$tree/scripts/release.sh"
  ) >"$log" 2>&1
}
last_trace() { echo "$work/exec-$runs.trace"; }
signing=(SIGN_PKCS12="$work/cert.p12" SIGN_PASSWORD="$password" SIGN_CA_FILE="$work/cert.pem")
verify() {  # verify FILE LOG [OPTION...]: osslsigncode's own status, its report in LOG
  local file=$1 log=$2
  shift 2
  osslsigncode verify -CAfile "$work/signers.pem" -TSA-CAfile "$work/tsa.pem" "$@" -in "$file" >"$log" 2>&1
}
sections() { x86_64-w64-mingw32-objdump -s "$1" | grep -v "file format"; }
sha256() { sha256sum "$1" | cut -d' ' -f1; }
no_time_stamp="release: it has no time stamp (SIGN_TIMESTAMP_URL is not set), so its signature will stop verifying when the certificate expires."
# The record the release must write beside what it just made, for the tree
# as it is now: expected_record COMMIT WORK_TREE SIGNER TIME_STAMPED
expected_record() {
  printf 'Format: 1\nCommit: %s\nWork-Tree: %s\nDebian-Release: %s\nToolchain:\n' "$1" "$2" "$(debian_release)"
  toolchain_versions | sed 's/^/ /'
  printf 'Unsigned-SHA256: %s\nRelease-SHA256: %s\nSigner: %s\nTime-Stamped: %s\n' \
    "$(sha256 "$unsigned")" "$(sha256 "$release")" "$3" "$4"
}
record_is() { diff <(expected_record "$@") "$record" >"$work/record.diff" 2>&1; }

# ---- Unsigned, and signed with a PKCS#12 file ------------------------------------------

# An untracked file beside the tracked ones leaves the work tree clean.
touch "$tree/untracked.txt"
release "$work/unsigned.log"
is_the_unsigned_build() {
  cmp -s "$unsigned" "$release" &&
    [[ $(cat "$work/unsigned.log") == "release: no code-signing certificate configured (SIGN_PKCS12); dist/release/FenolaDrawetiSetup.exe is UNSIGNED" ]]
}
expect "without a certificate the release is the unsigned build and says so, in one line as always" is_the_unsigned_build
expect_log=$work/record.diff
expect "the unsigned release's record: this commit, a clean tree, the toolchain, equal sums, no signer, no time stamp" \
  record_is "$head_commit" clean none no
expect_log=

release "$work/signed.log" "${signing[@]}"
expect "signs with the configured certificate" test $? -eq 0
verifies_with_sha256() { verify "$release" "$work/verify.log" && grep -q "Message digest algorithm *: SHA256" "$work/verify.log"; }
expect "the signature verifies with SHA-256" verifies_with_sha256
expect "signing leaves every section of the build byte for byte as it was" \
  cmp -s <(sections "$unsigned") <(sections "$release")
expect "the unsigned build is untouched" test "$(sha256sum <"$unsigned")" = "$sum_before"
expect "signed without a time stamp, the release says so in the two lines it always did" \
  test "$(cat "$work/signed.log")" = "release: dist/release/FenolaDrawetiSetup.exe signed (Subject: /CN=Fenola Draweti Test Signer)
$no_time_stamp"
expect_log=$work/record.diff
expect "the signed release's record: its own sum beside the unsigned build's, and the signer's subject" \
  record_is "$head_commit" clean "/CN=Fenola Draweti Test Signer" no
expect_log=
cp "$release" "$work/unstamped.exe"

# A tracked file changed: the release says so, before the time-stamp
# warning, which stays the last line.
echo "changed" >>"$tree/notes.txt"
release "$work/changed.log" "${signing[@]}"
says_changed_before_warning() {
  [[ $(tail -n 2 "$work/changed.log" | head -n 1) == "release: built from a work tree with uncommitted changes, so it is not the build of commit ${head_commit:0:12} (its record says Work-Tree: changed)" &&
    $(tail -n 1 "$work/changed.log") == "$no_time_stamp" ]]
}
expect "from a changed work tree the release says so in one line, just before the time-stamp warning" \
  says_changed_before_warning
expect_log=$work/record.diff
expect "... and its record says Work-Tree: changed" record_is "$head_commit" changed "/CN=Fenola Draweti Test Signer" no
expect_log=
in_tree_git checkout -q -- notes.txt
# A tree that is no checkout of its own, though it lies in one.
mv "$tree/.git" "$work/tree.git"
git init -q "$work" && git_in "$work" commit -q --allow-empty -m "a checkout around the tree"
release "$work/no-checkout.log"
expect_log=$work/record.diff
expect "a tree that is no git checkout of its own: its record names no commit and an unknown work tree" \
  record_is none unknown none no
expect_log=
expect "... and the release says so" grep -qx "release: not built from a git checkout that git can read, so its record names no commit" \
  "$work/no-checkout.log"
rm -rf "$work/.git"
mv "$work/tree.git" "$tree/.git"

# ---- Through the token, time-stamped ----------------------------------------------

# The server ends by itself after a minute; the test stops it before that.
python3 "$source_dir/tests/timestamp_server.py" "$work/tsa.port" "$work/tsa.cnf" 60 2>"$work/tsa.log" &
tsa_pid=$!
trap 'kill "$tsa_pid" 2>/dev/null; rm -rf "$work"' EXIT
until [[ -s $work/tsa.port ]] || ! kill -0 "$tsa_pid" 2>/dev/null; do sleep 0.05; done
tsa_url=http://127.0.0.1:$(cat "$work/tsa.port" 2>/dev/null)/
# no_proxy: a proxy named in the environment is not asked for a loopback address.
stamping=(SIGN_TIMESTAMP_URL="$tsa_url" no_proxy=127.0.0.1)
through_spy=(SIGN_PKCS11_MODULE="$spy" PKCS11SPY="$token_module" PKCS11SPY_OUTPUT="$work/token-calls.spy")

rm -f "$work/token-calls.spy"
release "$work/token.log" "${token_signing[@]}" "${stamping[@]}" "${through_spy[@]}"
expect "signs through the token, with a time stamp from the test's time-stamp server" test $? -eq 0
expect_log=$work/token-verify.log
token_signature_verifies() {
  verify "$release" "$expect_log" && grep -q "Subject: $token_signer" "$expect_log" &&
    grep -q "Timestamp Server Signature verification: ok" "$expect_log"
}
expect "the token's signature and its time stamp verify, the signer the token's certificate" token_signature_verifies
expect_log=$work/record.diff
expect "the token-signed release's record: the token's signer, time-stamped" \
  record_is "$head_commit" clean "$token_signer" yes
expect_log=
logged_in_once() { [[ $(grep -cE '^[0-9]+: C_Login$' "$work/token-calls.spy") == 1 ]]; }
expect "the release logged in to the token once" logged_in_once
# The trace holds each execve once, with its arguments.
token_calls() { grep -c 'execve(.*osslsigncode.*"-pkcs11module"' "$(last_trace)"; }
expect "... in the one osslsigncode call that is given the token" test "$(token_calls)" = 1
expect "time-stamped, the release does not say that its signature will stop verifying" \
  bash -c '! grep -qF "$1" "$2"' _ "$no_time_stamp" "$work/token.log"

release "$work/stamped.log" "${signing[@]}" "${stamping[@]}"
expect "signs the PKCS#12 way with a time stamp from the test's time-stamp server" test $? -eq 0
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

kill "$tsa_pid" 2>/dev/null
wait "$tsa_pid" 2>/dev/null
release "$work/no-server.log" "${signing[@]}" "${stamping[@]}"
status=$?
fails_naming_the_server() { ((status != 0)) && [[ ! -e $release ]] &&
  grep -qF "no time stamp from '$tsa_url'" "$work/no-server.log"; }
expect "a time-stamp server that does not answer fails the signing, naming the server" fails_naming_the_server

# ---- Failures ---------------------------------------------------------------------

# Each failure follows a release that is there, with its record: a failed
# one leaves neither.
leaves_nothing() { [[ ! -e $release && ! -e $record && $(sha256sum <"$unsigned") == "$sum_before" ]]; }
old_release() { touch "$release" "$record"; }

old_release
rm -f "$work/token-calls.spy"
release "$work/wrong-pin.log" "${token_signing[@]}" SIGN_PIN="not the PIN" "${through_spy[@]}"
status=$?
says_pin_refused() {
  ((status != 0)) && [[ $(wc -l <"$work/wrong-pin.log") == 1 ]] &&
    grep -q "^release: signing failed: the token refused the PIN (SIGN_PIN)" "$work/wrong-pin.log"
}
expect "a wrong PIN fails with one line saying that the token refused the PIN" says_pin_refused
expect "... leaving no release and no record, and the unsigned build untouched" leaves_nothing
expect "... and the token was asked to log in once, no more" logged_in_once
tried_once() { [[ $(grep -c 'execve(.*osslsigncode' "$(last_trace)") == 1 ]]; }
expect "... by the one osslsigncode call of the run" tried_once

old_release
release "$work/wrong.log" SIGN_PKCS12="$work/cert.p12" SIGN_PASSWORD="not the password"
expect "a wrong password fails with a clear message" \
  bash -c '[[ $0 -ne 0 ]] && grep -q "signing failed: wrong password" "$1"' $? "$work/wrong.log"
shows_reasons_indented() {
  local reasons
  reasons=$(head -n -1 "$work/wrong.log")
  [[ -n $reasons ]] && ! grep -qv '^  ' <<<"$reasons"
}
expect "... after osslsigncode's own reasons, indented" shows_reasons_indented
expect "... leaving no release and no record" leaves_nothing

# bad_setting VARIABLE WHAT [VAR=VALUE...]: one line that names VARIABLE, a
# non-zero status, no osslsigncode started, no release and no record left.
stops_naming() {
  ((bad_status != 0)) && [[ $(wc -l <"$bad_log") == 1 ]] && grep -q "^release: .*$1" "$bad_log" &&
    ! grep -q 'execve(.*osslsigncode' "$(last_trace)" && leaves_nothing
}
bad_setting() {
  local variable=$1 what=$2
  shift 2
  bad_log=$work/bad-$((runs + 1)).log
  old_release
  release "$bad_log" "$@"
  bad_status=$?
  expect_log=$bad_log
  expect "$what: one line naming $variable, and nothing signed or left" stops_naming "$variable"
  expect_log=
}
without() {  # without VARIABLE...: the token's settings less those
  local setting variable keep
  for setting in "${token_signing[@]}"; do
    keep=yes
    for variable; do [[ $setting == "$variable="* ]] && keep=; done
    [[ -z $keep ]] || printf '%s\0' "$setting"
  done
}
mapfile -d '' -t token_without_key < <(without SIGN_PKCS11_KEY)
mapfile -d '' -t token_without_module < <(without SIGN_PKCS11_MODULE)
mapfile -d '' -t token_without_pin < <(without SIGN_PIN)
mapfile -d '' -t token_without_certs < <(without SIGN_CERTS)
bad_setting SIGN_PKCS11_KEY "a module without a key" "${token_without_key[@]}"
bad_setting SIGN_PKCS11_MODULE "a key without a module" "${token_without_module[@]}"
bad_setting SIGN_PKCS11_MODULE "a module that is not there" "${token_signing[@]}" SIGN_PKCS11_MODULE="$work/nowhere.so"
bad_setting SIGN_PKCS11_MODULE "a module that is a folder" "${token_signing[@]}" SIGN_PKCS11_MODULE="$work"
bad_setting SIGN_PIN "a token without SIGN_PIN" "${token_without_pin[@]}"
bad_setting SIGN_PIN "a token with an empty SIGN_PIN" "${token_signing[@]}" SIGN_PIN=
bad_setting SIGN_PKCS12 "SIGN_PKCS12 and a token at once" "${token_signing[@]}" "${signing[@]}"
bad_setting SIGN_PKCS11_KEY "a key URI that holds the PIN" "${token_signing[@]}" SIGN_PKCS11_KEY="$token_key?pin-value=$token_pin"
bad_setting SIGN_PKCS11_KEY "a key URI that names a PIN file" "${token_signing[@]}" \
  SIGN_PKCS11_KEY="$token_key?pin-source=file:$work/pin.txt"
bad_setting SIGN_PKCS11_KEY "a key that is no PKCS#11 URI" "${token_signing[@]}" SIGN_PKCS11_KEY="$work/key.pem"
bad_setting SIGN_CERTS "a token without SIGN_CERTS" "${token_without_certs[@]}"
bad_setting SIGN_CERTS "a token whose SIGN_CERTS is not there" "${token_signing[@]}" SIGN_CERTS="$work/nowhere.pem"
bad_setting SIGN_CERTS "SIGN_CERTS without a token" SIGN_CERTS="$token_certs"
bad_setting SIGN_PIN "SIGN_PIN without a token" SIGN_PIN="$token_pin"
bad_setting SIGN_PKCS12 "a PKCS#12 file that is not there" SIGN_PKCS12="$work/nowhere.p12" SIGN_PASSWORD="$password"
bad_setting SIGN_PASSWORD "SIGN_PKCS12 without SIGN_PASSWORD" SIGN_PKCS12="$work/cert.p12"

# ---- The secrets ------------------------------------------------------------------

# The PIN and the password, for grep to read from a pipe.
secrets() { printf '%s\n' "$token_pin" "$password"; }
none_holds_a_secret() { ! grep -q -r -F -f <(secrets) "$@"; }
expect "no command line that a run of the release started holds the PIN or the password" \
  none_holds_a_secret "$work"/exec-*.trace
traced_all_runs() { [[ $(grep -l 'execve(' "$work"/exec-*.trace | wc -l) == "$runs" ]]; }
expect "... and strace recorded the command lines of every run" traced_all_runs
expect "the PIN and the password appear in no output" none_holds_a_secret "$work"/*.log
expect "... and in no file of the tree" none_holds_a_secret "$tree"

expect_summary
