#!/usr/bin/env bash
# Signs a Windows program in place with Authenticode (osslsigncode, SHA-256), when the settings
# name a certificate and key; without them it leaves the file as it is.
#
#   scripts/authenticode-sign.sh FILE [DESCRIPTION]
#
# Settings (environment):
#   LUMORA_AUTHENTICODE_CERT       the code-signing certificate (PEM or DER), with its chain
#   LUMORA_AUTHENTICODE_KEY        its private key; kept outside the repository
#   LUMORA_AUTHENTICODE_PASSWORD_FILE  the key's password, if it has one
#   LUMORA_AUTHENTICODE_TIMESTAMP  an RFC 3161 time-stamp server (optional)
# The signing time is SOURCE_DATE_EPOCH (scripts/source-date-epoch.sh), so without a time-stamp server the same key signs the
# same program into the same bytes; removing the signature gives the unsigned program back.
set -euo pipefail
file="${1:?usage: authenticode-sign.sh FILE [DESCRIPTION]}"
description="${2:-Lumora}"
cert="${LUMORA_AUTHENTICODE_CERT:-}" key="${LUMORA_AUTHENTICODE_KEY:-}"
[[ -n "$cert" || -n "$key" ]] || exit 0
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [[ -z "$cert" || -z "$key" ]]; then
  echo "authenticode-sign: set both LUMORA_AUTHENTICODE_CERT and LUMORA_AUTHENTICODE_KEY" >&2
  exit 2
fi
for f in "$cert" "$key" ${LUMORA_AUTHENTICODE_PASSWORD_FILE:+"$LUMORA_AUTHENTICODE_PASSWORD_FILE"}; do
  [[ -r "$f" ]] || { echo "authenticode-sign: cannot read $f" >&2; exit 2; }
done
case "$(realpath "$key")" in
  "$repo"/*) echo "authenticode-sign: the private key must not lie inside the repository" >&2
             exit 2 ;;
esac
command -v osslsigncode >/dev/null ||
  { echo "authenticode-sign: osslsigncode is not installed (scripts/install-deps.sh)" >&2; exit 2; }
domain="$(sed -n 's/^set(LUMORA_SERVICE_DOMAIN "\([^"]*\)".*/\1/p' "$repo/cmake/release.cmake")"
args=(sign -certs "$cert" -key "$key" -h sha256 -n "$description" -i "https://$domain/")
[[ -z "${LUMORA_AUTHENTICODE_PASSWORD_FILE:-}" ]] || args+=(-readpass "$LUMORA_AUTHENTICODE_PASSWORD_FILE")
[[ -z "${LUMORA_AUTHENTICODE_TIMESTAMP:-}" ]] || args+=(-ts "$LUMORA_AUTHENTICODE_TIMESTAMP")
args+=(-time "$(bash "$repo/scripts/source-date-epoch.sh")")
signed="$file.signing"
rm -f "$signed"
osslsigncode "${args[@]}" -in "$file" -out "$signed" >/dev/null ||
  { rm -f "$signed"; echo "authenticode-sign: signing $file failed" >&2; exit 1; }
touch -r "$file" "$signed"
mv -f "$signed" "$file"
