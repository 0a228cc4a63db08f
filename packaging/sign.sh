#!/usr/bin/env bash
# Signs a program or a package in place with Authenticode (osslsigncode):  sign.sh FILE
# The key comes from the environment (the build's MORVANE_SIGN_* settings):
#   MORVANE_SIGN_CERT            the certificate: a PKCS#12 file (.pfx/.p12) holding the key, or,
#                                with MORVANE_SIGN_PKCS11_MODULE, the certificate file (PEM/DER)
#   MORVANE_SIGN_PASSWORD_FILE   a file whose first line is the PKCS#12 password, or the token's
#                                PIN with a PKCS#11 key (optional)
#   MORVANE_SIGN_PKCS11_MODULE   a PKCS#11 module (a token or HSM) that holds the key (optional)
#   MORVANE_SIGN_PKCS11_KEY      the key's PKCS#11 URI or id in that module
#   MORVANE_SIGN_TIMESTAMP_URL   an RFC 3161 timestamp server (optional): the signature then
#                                stays valid after the certificate expires
set -euo pipefail
file=$1
: "${MORVANE_SIGN_CERT:?sign.sh needs MORVANE_SIGN_CERT}"
arguments=(sign -h sha256 -n morvaneCom)
if [ -n "${MORVANE_SIGN_PKCS11_MODULE:-}" ]; then
  : "${MORVANE_SIGN_PKCS11_KEY:?MORVANE_SIGN_PKCS11_MODULE needs MORVANE_SIGN_PKCS11_KEY}"
  arguments+=(-pkcs11module "$MORVANE_SIGN_PKCS11_MODULE" -key "$MORVANE_SIGN_PKCS11_KEY"
              -certs "$MORVANE_SIGN_CERT")
else
  arguments+=(-pkcs12 "$MORVANE_SIGN_CERT")
fi
# Read from a file, so that the password is neither on a command line nor in the build's cache.
if [ -n "${MORVANE_SIGN_PASSWORD_FILE:-}" ]; then
  arguments+=(-readpass "$MORVANE_SIGN_PASSWORD_FILE")
fi
if [ -n "${MORVANE_SIGN_TIMESTAMP_URL:-}" ]; then
  arguments+=(-ts "$MORVANE_SIGN_TIMESTAMP_URL")
fi
unsigned="$file.unsigned"
mv -f "$file" "$unsigned"
if ! osslsigncode "${arguments[@]}" -in "$unsigned" -out "$file" >/dev/null; then
  mv -f "$unsigned" "$file"
  echo "sign.sh: signing $file failed" >&2
  exit 1
fi
rm -f "$unsigned"
