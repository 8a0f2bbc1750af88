#!/usr/bin/env bash
# Makes the stand-in's self-signed certificate and key (standin/certs/standin.{crt,key}).
# The dev build trusts exactly this certificate for exactly the hosts below.
# Idempotent: an existing certificate that names every host and is not about to expire is kept.
# --force makes a new one.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
dir="$here/certs"
crt="$dir/standin.crt"
key="$dir/standin.key"
hosts=(app.lumora.test lumora.test releases.lumora.test checkout.stripe.com accounts.google.com www.example.org example.org)

cert_is_good() {
  [[ -s "$crt" && -s "$key" ]] || return 1
  openssl x509 -in "$crt" -noout -checkend 86400 >/dev/null 2>&1 || return 1
  local sans
  sans="$(openssl x509 -in "$crt" -noout -ext subjectAltName 2>/dev/null)" || return 1
  local h
  for h in "${hosts[@]}"; do
    grep -qE "DNS:${h//./\\.}(,|$)" <<<"$sans" || return 1
  done
  # the key must belong to the certificate
  [[ "$(openssl x509 -in "$crt" -noout -pubkey)" == "$(openssl pkey -in "$key" -pubout 2>/dev/null)" ]]
}

if [[ "${1:-}" != "--force" ]] && cert_is_good; then
  exit 0
fi

mkdir -p "$dir"
san="$(printf 'DNS:%s,' "${hosts[@]}")"
san="${san%,}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 825 \
  -keyout "$tmp/standin.key" -out "$tmp/standin.crt" \
  -subj "/O=Lumora development/CN=app.lumora.test" \
  -addext "subjectAltName=$san" \
  -addext "basicConstraints=critical,CA:FALSE" \
  -addext "keyUsage=critical,digitalSignature,keyEncipherment" \
  -addext "extendedKeyUsage=serverAuth" >/dev/null 2>&1
chmod 600 "$tmp/standin.key"
mv -f "$tmp/standin.key" "$key"
mv -f "$tmp/standin.crt" "$crt"
echo "stand-in certificate: $crt"
