# shellcheck shell=bash
# shellcheck disable=SC2034  # its variables are for the tests that source it
# The tests' code-signing token: a SoftHSM2 token in the test's own folder,
# with its own configuration (SOFTHSM2_CONF, never the machine's tokens), a
# key generated inside it and a two-day certificate for that key,
# self-signed, so that it is its own trust anchor. GnuTLS's tools take the
# PINs from the environment, so that none is on a command line. Sourced.
#
#   make_test_token DIR  makes it in DIR, the test's own folder, and exports
#                        SOFTHSM2_CONF; when it cannot, the test stops with
#                        "FAILED:" and what the tools said
#   token_signing        then, the release's settings for it (VAR=VALUE
#                        words): the module, the key's URI, the certificate,
#                        the PIN, and the certificate again as SIGN_CA_FILE
#   token_certs          then, the certificate, a PEM file
#   token_module         SoftHSM2's PKCS#11 library
#   token_key            the key's PKCS#11 URI
#   token_pin            the token's PIN
#   token_name           the certificate's common name
#   token_signer         its subject, as osslsigncode prints it
token_module=/usr/lib/softhsm/libsofthsm2.so
token_key="pkcs11:token=fenola-test;object=signer;type=private"
token_pin='fenola-pin-8642'
token_so_pin='fenola-so-pin-1357'
token_name="Fenola Draweti Token Signer"
token_signer="/CN=$token_name"

make_test_token() {
  local dir=$1
  export SOFTHSM2_CONF=$dir/softhsm2.conf
  token_certs=$dir/token-cert.pem
  token_signing=(SIGN_PKCS11_MODULE="$token_module" SIGN_PKCS11_KEY="$token_key" SIGN_CERTS="$token_certs"
    SIGN_PIN="$token_pin" SIGN_CA_FILE="$token_certs")
  {
    mkdir "$dir/tokens" &&
      printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$dir/tokens" >"$SOFTHSM2_CONF" &&
      GNUTLS_SO_PIN=$token_so_pin p11tool --batch --provider "$token_module" --initialize --label fenola-test "pkcs11:token=" &&
      GNUTLS_SO_PIN=$token_so_pin GNUTLS_PIN=$token_pin p11tool --batch --provider "$token_module" --initialize-pin \
        "pkcs11:token=fenola-test" &&
      GNUTLS_PIN=$token_pin p11tool --batch --provider "$token_module" --login --generate-privkey rsa --bits 2048 --label signer \
        "pkcs11:token=fenola-test" &&
      printf 'cn = "%s"\nexpiration_days = 2\nsigning_key\ncode_signing_key\n' "$token_name" >"$dir/token-cert.cfg" &&
      GNUTLS_PIN=$token_pin certtool --provider "$token_module" --generate-self-signed --template "$dir/token-cert.cfg" \
        --load-privkey "$token_key" --load-pubkey "pkcs11:token=fenola-test;object=signer;type=public" \
        --outfile "$token_certs"
  } >"$dir/token-setup.log" 2>&1 ||
    { echo "FAILED: could not make the test's token:"; cat "$dir/token-setup.log"; exit 1; }
}
