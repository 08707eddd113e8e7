#!/usr/bin/env bash
# Puts the release build in dist/release/, signed with Authenticode when a
# code-signing key is configured, and beside it its record,
# FenolaDrawetiSetup.exe.buildinfo: the commit and the toolchain that made
# it, the sums of the unsigned build and of the release, and the signer.
#
# With a key on a token (a USB token or smart card, an HSM, a cloud key
# service), the way for a certificate from a public authority, whose key
# never leaves its hardware:
#   SIGN_PKCS11_MODULE  the token's PKCS#11 library, a path
#   SIGN_PKCS11_KEY     the key's PKCS#11 URI (RFC 7512), with no PIN in it
#   SIGN_CERTS          the signing certificate with its chain, a PEM file
#   SIGN_PIN            the token's PIN (from the environment only), tried
#                       once a run: a token locks after a few wrong PINs
# With a PKCS#12 file (a private authority's certificate, or a test's):
#   SIGN_PKCS12         PKCS#12 file holding the certificate and its key
#   SIGN_PASSWORD       that file's password (from the environment only)
# Either way:
#   SIGN_TIMESTAMP_URL  optional RFC 3161 time-stamp server; without one the
#                       signature stops verifying when the certificate expires
#   SIGN_CA_FILE        optional trust anchors for the check after signing
#                       (default: the system's)
# The PIN and the password reach osslsigncode through a pipe: never on a
# command line, which any user of the machine can read, never printed and
# never written to a file.
# A failed release leaves dist/FenolaDrawetiSetup.exe as it was and puts no
# release and no record in place.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=SCRIPTDIR/toolchain.sh
source scripts/toolchain.sh
built=dist/FenolaDrawetiSetup.exe
release_dir=dist/release
release=$release_dir/FenolaDrawetiSetup.exe
record=$release.buildinfo

fail() {
  echo "release: $*" >&2
  exit 1
}
[[ -f $built ]] || fail "$built is missing; run 'make build' first"
rm -f "$release" "$record"
mkdir -p "$release_dir"

# Which way to sign: token, pkcs12 or none. Settings that name no one way
# whole stop the release, naming the variable.
signing_way() {
  local token=
  [[ -n ${SIGN_PKCS11_MODULE:-} || -n ${SIGN_PKCS11_KEY:-} ]] && token=yes
  if [[ -n $token && -n ${SIGN_PKCS12:-} ]]; then
    fail "SIGN_PKCS12 and a token (SIGN_PKCS11_MODULE, SIGN_PKCS11_KEY) are both set: sign one way"
  elif [[ -n $token ]]; then
    echo token
  elif [[ -n ${SIGN_PKCS12:-} ]]; then
    echo pkcs12
  else
    # Half a token's settings would otherwise make an unsigned release.
    local variable
    for variable in SIGN_CERTS SIGN_PIN; do
      [[ -z ${!variable:-} ]] || fail "$variable is set, but no token: set SIGN_PKCS11_MODULE and SIGN_PKCS11_KEY too"
    done
    echo none
  fi
}

check_token_settings() {
  [[ -n ${SIGN_PKCS11_MODULE:-} ]] || fail "SIGN_PKCS11_MODULE is not set: a token needs its PKCS#11 library as well as SIGN_PKCS11_KEY"
  [[ -n ${SIGN_PKCS11_KEY:-} ]] || fail "SIGN_PKCS11_KEY is not set: a token needs the key's PKCS#11 URI as well as SIGN_PKCS11_MODULE"
  [[ -f $SIGN_PKCS11_MODULE && -r $SIGN_PKCS11_MODULE ]] ||
    fail "PKCS#11 library '$SIGN_PKCS11_MODULE' (SIGN_PKCS11_MODULE) cannot be read"
  [[ $SIGN_PKCS11_KEY == pkcs11:* ]] || fail "SIGN_PKCS11_KEY is no PKCS#11 URI: it starts with 'pkcs11:'"
  # The URI goes on osslsigncode's command line, so a PIN in it (pin-value=)
  # would be there for any user to read. pin-source= names a file that the
  # engine reads the PIN from: a second PIN beside SIGN_PIN, so that the one
  # tried (and, when wrong, counted towards the token's lock) would not be
  # the one given, and a PIN kept in a file. Neither message shows the URI.
  case ${SIGN_PKCS11_KEY,,} in
    *pin-value=*) fail "SIGN_PKCS11_KEY holds a PIN (pin-value=): give it in SIGN_PIN only, since the URI goes on a command line" ;;
    *pin-source=*) fail "SIGN_PKCS11_KEY names a PIN file (pin-source=): give the PIN in SIGN_PIN only" ;;
  esac
  [[ -n ${SIGN_CERTS:-} ]] || fail "SIGN_CERTS is not set: a token needs the signing certificate with its chain, a file"
  [[ -f $SIGN_CERTS && -r $SIGN_CERTS ]] || fail "certificate file '$SIGN_CERTS' (SIGN_CERTS) cannot be read"
  [[ -n ${SIGN_PIN:-} ]] || fail "SIGN_PIN is not set: the token's PIN comes from the environment"
}

# The PKCS#11 engine of libp11, as Debian packages it.
pkcs11_engine() {
  dpkg -L libengine-pkcs11-openssl 2>/dev/null | grep '/engines-[0-9]*/pkcs11\.so$'
}

write_record() {  # write_record RELEASE_FILE SIGNER TIME_STAMPED
  echo "Format: 1"
  echo "Commit: $commit"
  echo "Work-Tree: $work_tree"
  echo "Debian-Release: $(debian_release)"
  echo "Toolchain:"
  toolchain_versions | sed 's/^/ /'
  echo "Unsigned-SHA256: $(sha256_of "$built")"
  echo "Release-SHA256: $(sha256_of "$1")"
  echo "Signer: $2"
  echo "Time-Stamped: $3"
}

way=$(signing_way)
case $way in
  token)
    check_token_settings
    secret=$SIGN_PIN
    signer_options=(-pkcs11module "$SIGN_PKCS11_MODULE" -certs "$SIGN_CERTS" -key "$SIGN_PKCS11_KEY")
    ;;
  pkcs12)
    [[ -f $SIGN_PKCS12 && -r $SIGN_PKCS12 ]] || fail "certificate file '$SIGN_PKCS12' (SIGN_PKCS12) cannot be read"
    [[ -n ${SIGN_PASSWORD+set} ]] || fail "SIGN_PASSWORD is not set"
    secret=$SIGN_PASSWORD
    signer_options=(-pkcs12 "$SIGN_PKCS12")
    ;;
esac
if [[ $way != none ]]; then
  command -v osslsigncode >/dev/null || fail "osslsigncode is not installed: 'make release' installs it"
fi
if [[ $way == token ]]; then
  engine=$(pkcs11_engine) || fail "libengine-pkcs11-openssl is not installed: 'make release' installs it"
  # osslsigncode asks OpenSSL for the engine by its id, pkcs11, and OpenSSL
  # loads it from this folder. Not `-pkcs11engine PATH`: Debian 12's
  # osslsigncode (2.5) hands the whole path to the engine as its id, which
  # the engine refuses ("bad engine id"); by id it loads in 2.5 and 2.9.
  export OPENSSL_ENGINES=${engine%/*}
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# What osslsigncode said when signing, for the reader: no line that names a
# password, or that holds the secret itself (which grep reads from a pipe,
# not from its arguments).
show_log() {
  if [[ -n ${secret:-} ]]; then
    grep -v -i pass "$1" | grep -v -F -f <(printf '%s\n' "$secret")
  else
    grep -v -i pass "$1"
  fi | sed 's/^/  /' >&2 || true
}

if [[ $way == none ]]; then
  cp "$built" "$work/release.exe"
  signer=none
else
  timestamp=()
  [[ -n ${SIGN_TIMESTAMP_URL:-} ]] && timestamp=(-ts "$SIGN_TIMESTAMP_URL")
  # The PIN or password reaches osslsigncode through a pipe, not its
  # arguments. A wrong PIN is not tried again: nothing after this logs in.
  if ! osslsigncode sign "${signer_options[@]}" -readpass <(printf '%s' "$secret") -h sha256 \
        "${timestamp[@]}" -in "$built" -out "$work/release.exe" >"$work/sign.log" 2>&1; then
    if [[ $way == token ]] && grep -q 'PIN incorrect' "$work/sign.log"; then
      fail "signing failed: the token refused the PIN (SIGN_PIN); it was tried once, since a token locks after a few wrong PINs"
    fi
    show_log "$work/sign.log"
    if [[ $way == token ]]; then
      why="no usable key at SIGN_PKCS11_KEY through '$SIGN_PKCS11_MODULE', or '$SIGN_CERTS' (SIGN_CERTS) is not its certificate"
    else
      why="wrong password, or not a usable code-signing certificate in '$SIGN_PKCS12'"
    fi
    [[ -z ${SIGN_TIMESTAMP_URL:-} ]] || why+=", or no time stamp from '$SIGN_TIMESTAMP_URL'"
    fail "signing failed: $why"
  fi

  trust=()
  [[ -n ${SIGN_CA_FILE:-} ]] && trust=(-CAfile "$SIGN_CA_FILE")
  if ! osslsigncode verify "${trust[@]}" -in "$work/release.exe" >"$work/verify.log" 2>&1; then
    sed 's/^/  /' "$work/verify.log" >&2
    fail "the signed file did not verify"
  fi
  signer=$(signer_of "$work/verify.log")
  [[ -n $signer ]] || fail "osslsigncode verify named no signer"
fi

# The commit, and whether tracked files differ from it: of this tree's own
# checkout only, not of one that a copy of the tree sits in.
work_tree=unknown
if [[ $(git rev-parse --show-toplevel 2>/dev/null) == "$(pwd -P)" ]] &&
  commit=$(git rev-parse --verify -q HEAD) &&
  changes=$(git --no-optional-locks status --porcelain --untracked-files=no); then
  work_tree=clean
  [[ -z $changes ]] || work_tree=changed
else
  commit=none
fi

time_stamped=no
[[ $way != none && -n ${SIGN_TIMESTAMP_URL:-} ]] && time_stamped=yes
write_record "$work/release.exe" "$signer" "$time_stamped" >"$work/record"
mv "$work/release.exe" "$release"
mv "$work/record" "$record"

if [[ $way == none ]]; then
  echo "release: no code-signing certificate configured (SIGN_PKCS12); $release is UNSIGNED"
else
  echo "release: $release signed (Subject: $signer)"
fi
case $work_tree in
  changed) echo "release: built from a work tree with uncommitted changes, so it is not the build of commit ${commit:0:12} (its record says Work-Tree: changed)" ;;
  unknown) echo "release: not built from a git checkout that git can read, so its record names no commit" ;;
esac
# Without a time stamp, a signature is checked against its certificate's
# dates at the time of the check, not of the signing.
[[ $way == none || $time_stamped == yes ]] ||
  echo "release: it has no time stamp (SIGN_TIMESTAMP_URL is not set), so its signature will stop verifying when the certificate expires."
