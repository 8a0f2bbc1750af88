#!/usr/bin/env bash
# Makes the stand-in's release signing keys (standin/certs/update-test.{key,pub}, and
# update-other.{key,pub} for the wrong-key case) with minisign, without a password.
# The dev build trusts update-test.pub; no real release is ever signed with these.
# Idempotent: existing keys are kept.
set -euo pipefail

dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/certs"
mkdir -p "$dir"
for name in update-test update-other; do
  if [[ -s "$dir/$name.key" && -s "$dir/$name.pub" ]]; then continue; fi
  rm -f "$dir/$name.key" "$dir/$name.pub"
  minisign -G -W -p "$dir/$name.pub" -s "$dir/$name.key" >/dev/null
  chmod 600 "$dir/$name.key"
done
