#!/bin/sh
# Checks the node's self-signed TLS certificate with the openssl command-line tool.
# Usage: check_certificate.sh WRITE_IDENTITY_BINARY
set -eu

helper=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

expect() { # name want got
  [ "$3" = "$2" ] || fail "$1: want '$2', got '$3'"
}

public_key=$("$helper" "$dir")
cert=$dir/cert.pem
key=$dir/key.pem

expect subject "subject=CN = $public_key" "$(openssl x509 -in "$cert" -noout -subject)"
expect issuer "issuer=CN = $public_key" "$(openssl x509 -in "$cert" -noout -issuer)"
expect serial "serial=01" "$(openssl x509 -in "$cert" -noout -serial)"
expect notAfter "notAfter=Dec 31 23:59:59 9999 GMT" "$(openssl x509 -in "$cert" -noout -enddate)"

text=$(openssl x509 -in "$cert" -noout -text)
after() { # the line after the first line containing $1, trimmed
  printf '%s\n' "$text" | grep -A1 -F "$1" | sed -n 2p | sed 's/^ *//; s/ *$//'
}
expect version "Version: 3 (0x2)" "$(printf '%s\n' "$text" | grep -F 'Version:' | sed 's/^ *//')"
expect "key usage" "Digital Signature, Key Encipherment" "$(after 'X509v3 Key Usage: critical')"
expect "extended key usage" "TLS Web Server Authentication" "$(after 'X509v3 Extended Key Usage')"
expect "basic constraints" "CA:FALSE" "$(after 'X509v3 Basic Constraints: critical')"
expect "signature algorithm" "2" "$(printf '%s\n' "$text" | grep -c 'Signature Algorithm: ED25519')"
printf '%s\n' "$text" | grep -q 'Subject Alternative Name' && fail "unexpected subject alternative names"

# The self-signature verifies, and a damaged one does not.
openssl verify -check_ss_sig -CAfile "$cert" "$cert" >/dev/null || fail "signature does not verify"
openssl x509 -in "$cert" -outform DER -out "$dir/cert.der"
size=$(wc -c <"$dir/cert.der")
last=$(od -An -tu1 -j $((size - 1)) "$dir/cert.der" | tr -d ' ')
head -c $((size - 1)) "$dir/cert.der" >"$dir/bad.der"
printf "\\$(printf '%03o' $(((last + 1) % 256)))" >>"$dir/bad.der"
openssl x509 -inform DER -in "$dir/bad.der" -out "$dir/bad.pem"
if openssl verify -check_ss_sig -CAfile "$dir/bad.pem" "$dir/bad.pem" >/dev/null 2>&1; then
  fail "a damaged signature verifies"
fi

# The key file is PKCS#8 Ed25519 and belongs to the certificate.
expect "key type" "ED25519 Private-Key:" "$(openssl pkey -in "$key" -noout -text | head -n1)"
expect "key pair" "$(openssl x509 -in "$cert" -noout -pubkey)" "$(openssl pkey -in "$key" -pubout)"
echo "certificate checks passed"
