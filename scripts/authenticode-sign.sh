#!/usr/bin/env bash
# Signs a Windows program in place with Authenticode (osslsigncode, SHA-256), when the settings
# ask for it; without them it leaves the file as it is.
#
#   scripts/authenticode-sign.sh FILE ROLE      ROLE: program, uninstaller or setup
#
# Settings (environment):
#   LUMORA_AUTHENTICODE_CERT       the code-signing certificate (PEM or DER), with its chain
#   LUMORA_AUTHENTICODE_KEY        its private key; kept outside the repository
#   LUMORA_AUTHENTICODE_PASSWORD_FILE  the key's password, if it has one
#   LUMORA_AUTHENTICODE_TIMESTAMP  an RFC 3161 time-stamp server (optional)
#   LUMORA_AUTHENTICODE_SIGNATURES instead of a key: a folder holding a release's signatures
#                                  (<role>.p7), attached as they are, so that a rebuild of that
#                                  release's commit gives its signed files byte for byte
# The signing time is SOURCE_DATE_EPOCH (scripts/source-date-epoch.sh), so without a time-stamp
# server the same key signs the same program into the same bytes; removing the signature gives
# the unsigned program back.
set -euo pipefail
file="${1:?usage: authenticode-sign.sh FILE program|uninstaller|setup}"
role="${2:?usage: authenticode-sign.sh FILE program|uninstaller|setup}"
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
case "$role" in
  program) description="Lumora" ;;
  uninstaller) description="Lumora uninstaller" ;;
  setup) description="Lumora setup" ;;
  *) echo "authenticode-sign: the role is program, uninstaller or setup, not '$role'" >&2; exit 2 ;;
esac
cert="${LUMORA_AUTHENTICODE_CERT:-}" key="${LUMORA_AUTHENTICODE_KEY:-}"
signatures="${LUMORA_AUTHENTICODE_SIGNATURES:-}"
[[ -n "$cert" || -n "$key" || -n "$signatures" ]] || exit 0
command -v osslsigncode >/dev/null ||
  { echo "authenticode-sign: osslsigncode is not installed (scripts/install-deps.sh)" >&2; exit 2; }
signed="$file.signing"
rm -f "$signed"
trap 'rm -f "$signed"' EXIT

if [[ -n "$signatures" ]]; then
  sig="$signatures/$role.p7"
  [[ -r "$sig" ]] || { echo "authenticode-sign: no signature at $sig" >&2; exit 2; }
  # Whether the chain is trusted is the reader's question; here only that it signs these bytes.
  osslsigncode attach-signature -sigin "$sig" -in "$file" -out "$signed" >/dev/null 2>&1 || true
  digests="$( { osslsigncode verify -in "$signed" 2>/dev/null || true; } |
    sed -n 's/^\(Current\|Calculated\) message digest *: *\([0-9A-F]*\).*/\2/p' | sort -u)"
  if [[ ! -s "$signed" || "$(wc -l <<<"$digests")" -ne 1 || -z "$digests" ]]; then
    echo "authenticode-sign: $sig does not sign $file: the two builds differ" >&2
    exit 1
  fi
else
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
  domain="$(sed -n 's/^set(LUMORA_SERVICE_DOMAIN "\([^"]*\)".*/\1/p' "$repo/cmake/release.cmake")"
  args=(sign -certs "$cert" -key "$key" -h sha256 -n "$description" -i "https://$domain/"
        -time "$(bash "$repo/scripts/source-date-epoch.sh")")
  [[ -z "${LUMORA_AUTHENTICODE_PASSWORD_FILE:-}" ]] || args+=(-readpass "$LUMORA_AUTHENTICODE_PASSWORD_FILE")
  [[ -z "${LUMORA_AUTHENTICODE_TIMESTAMP:-}" ]] || args+=(-ts "$LUMORA_AUTHENTICODE_TIMESTAMP")
  osslsigncode "${args[@]}" -in "$file" -out "$signed" >/dev/null ||
    { echo "authenticode-sign: signing $file failed" >&2; exit 1; }
fi
touch -r "$file" "$signed"
mv -f "$signed" "$file"
