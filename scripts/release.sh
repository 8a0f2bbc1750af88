#!/usr/bin/env bash
# Builds the package of one release, signs it with minisign and writes latest.json beside it.
#
#   LUMORA_SIGNING_KEY=/path/to/minisign.key scripts/release.sh [options]
#
#   --profile release|dev   build profile (release)
#   --version X.Y.Z         the version the build reports (the project's own, 1.3.0)
#   --out DIR               where the package, its .minisig and latest.json go (dist-release)
#   --url-base URL          https address the package will be served from, ending in /
#                           (https://<update host>/desktop/)
#   --notes TEXT            release notes for latest.json
#   --build-dir DIR         build folder (build-package-<profile>-<version>)
#   --cmake-arg ARG         passed on to cmake (repeatable)
#
# The secret key never enters the repository; its public key must be the build's
# LUMORA_UPDATER_PUBKEY (the dev profile uses the stand-in's test key).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
repo="$PWD"

profile=release version="" out="dist-release" url_base="" notes="" build_dir="" cmake_args=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --profile) profile="$2"; shift 2 ;;
    --version) version="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --url-base) url_base="$2"; shift 2 ;;
    --notes) notes="$2"; shift 2 ;;
    --build-dir) build_dir="$2"; shift 2 ;;
    --cmake-arg) cmake_args+=("$2"); shift 2 ;;
    *) echo "release.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
key="${LUMORA_SIGNING_KEY:-}"
if [[ -z "$key" || ! -r "$key" ]]; then
  echo "release.sh: set LUMORA_SIGNING_KEY to the minisign secret key file" >&2
  exit 2
fi
[[ "$profile" =~ ^(release|dev)$ ]] || { echo "release.sh: --profile release|dev" >&2; exit 2; }
[[ -z "$version" ]] || cmake_args+=("-DLUMORA_VERSION=$version")
build_dir="${build_dir:-build-package-$profile${version:+-$version}}"

cmake -S . -B "$build_dir" -G Ninja -DLUMORA_PROFILE="$profile" -DLUMORA_BACKEND=gtk \
  -DLUMORA_TESTS=OFF -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr "${cmake_args[@]}" >/dev/null
ninja -C "$build_dir" -j"${LUMORA_JOBS:-2}" >/dev/null
settings="$build_dir/generated/config/build_settings.hpp"
setting() { sed -n "s/.*$1 = \"\\(.*\\)\";/\\1/p" "$settings"; }
version="$(setting kVersion)"
host="$(setting kUpdateHost)"
target="$(setting kPlatformName)-$(setting kArch)"
url_base="${url_base:-https://$host/desktop/}"
[[ "$url_base" == https://*/ ]] || { echo "release.sh: --url-base must be https and end in /" >&2; exit 2; }

(cd "$build_dir" && cpack -G DEB >/dev/null)
deb="$(ls -t "$build_dir"/lumora-desktop_*.deb | head -n1)"
mkdir -p "$out"
name="$(basename "$deb")"
cp "$deb" "$out/$name"
rm -f "$out/$name.minisig"
minisign -S -s "$key" -m "$out/$name" -x "$out/$name.minisig" \
  -t "lumora-desktop $version $target $name" >/dev/null

# The public key the build carries must verify what we just signed.
pub="$(mktemp)"
trap 'rm -f "$pub"' EXIT
setting kUpdaterPubkey | base64 -d >"$pub"
minisign -V -q -p "$pub" -m "$out/$name" -x "$out/$name.minisig" || {
  echo "release.sh: the signing key does not belong to the build's public key" >&2; exit 1; }

/usr/bin/python3 - "$out" "$name" "$version" "$target" "$url_base" "$notes" <<'PY'
import base64, datetime, json, os, sys
out, name, version, target, url_base, notes = sys.argv[1:]
with open(os.path.join(out, name + ".minisig"), "rb") as f:
    signature = base64.b64encode(f.read()).decode()
manifest = {
    "version": version,
    "notes": notes,
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {target: {"signature": signature, "url": url_base + name}},
}
tmp = os.path.join(out, "latest.json.tmp")
with open(tmp, "w") as f:
    json.dump(manifest, f, indent=2)
    f.write("\n")
os.replace(tmp, os.path.join(out, "latest.json"))
PY
echo "$out/$name"
