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
#   --windows-setup FILE    the Windows installer of the same version (Lumora_<version>_x64-setup.exe,
#                           from scripts/build-win-installer.sh): signed too and offered as the
#                           windows-x86_64 member of latest.json
#   --windows-exe FILE      instead, the lumora-desktop.exe (win32-release preset) to make that
#                           installer from here, with --windows-loader FILE (its WebView2Loader.dll)
#
# The secret key never enters the repository; its public key must be the build's
# LUMORA_UPDATER_PUBKEY (the dev profile uses the stand-in's test key). With the Authenticode
# settings (scripts/authenticode-sign.sh) the Windows program, uninstaller and installer made
# here are signed, and their signatures go to Lumora_<version>_x64-authenticode/. The files are
# the same, byte for byte, for every build of one commit (SOURCE_DATE_EPOCH, printed with the
# SHA-256 of each file, is the commit's time).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
repo="$PWD"

profile=release version="" out="dist-release" url_base="" notes="" build_dir="" cmake_args=()
windows_setup="" windows_exe="" windows_loader=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --profile) profile="$2"; shift 2 ;;
    --version) version="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --url-base) url_base="$2"; shift 2 ;;
    --notes) notes="$2"; shift 2 ;;
    --build-dir) build_dir="$2"; shift 2 ;;
    --cmake-arg) cmake_args+=("$2"); shift 2 ;;
    --windows-setup) windows_setup="$2"; shift 2 ;;
    --windows-exe) windows_exe="$2"; shift 2 ;;
    --windows-loader) windows_loader="$2"; shift 2 ;;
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
# The notes go into the package (changelog, AppStream release) as into latest.json.
cmake_args+=("-DLUMORA_RELEASE_NOTES=$notes")
build_dir="${build_dir:-build-package-$profile${version:+-$version}}"

# The Windows installer must be this release's: its name carries the version, and it is a program.
# Checked before building when the version is given, so a wrong file costs nothing.
check_windows_setup() {
  [[ -n "$windows_setup" ]] || return 0
  [[ -f "$windows_setup" ]] || { echo "release.sh: no Windows installer at $windows_setup" >&2; exit 2; }
  if [[ "$(basename "$windows_setup")" != "Lumora_${version}_x64-setup.exe" ]]; then
    echo "release.sh: the Windows installer must be Lumora_${version}_x64-setup.exe," \
         "not $(basename "$windows_setup")" >&2
    exit 2
  fi
  [[ "$(head -c2 "$windows_setup")" == "MZ" ]] || {
    echo "release.sh: $windows_setup is not a Windows program" >&2; exit 2; }
}
[[ -z "$version" ]] || check_windows_setup
if [[ -n "$windows_exe" ]]; then
  [[ -z "$windows_setup" ]] || {
    echo "release.sh: --windows-exe or --windows-setup, not both" >&2; exit 2; }
  [[ "$(head -c2 "$windows_exe" 2>/dev/null)" == "MZ" ]] || {
    echo "release.sh: $windows_exe is not a Windows program" >&2; exit 2; }
  [[ -z "$windows_loader" || -f "$windows_loader" ]] || {
    echo "release.sh: no WebView2 loader at $windows_loader" >&2; exit 2; }
fi

cmake_passed=()
for arg in "${cmake_args[@]}"; do cmake_passed+=(--cmake-arg "$arg"); done
deb="$(bash scripts/build-deb.sh --profile "$profile" --build-dir "$build_dir" "${cmake_passed[@]}")"
settings="$build_dir/generated/config/build_settings.hpp"
setting() { sed -n "s/.*$1 = \"\\(.*\\)\";/\\1/p" "${2:-$settings}"; }
version="$(setting kVersion "$build_dir/generated/config/build_version.hpp")"
host="$(setting kUpdateHost)"
target="$(setting kPlatformName)-$(setting kArch)"
url_base="${url_base:-https://$host/desktop/}"
[[ "$url_base" == https://*/ ]] || { echo "release.sh: --url-base must be https and end in /" >&2; exit 2; }

epoch="$(sed -n 's/^LUMORA_SOURCE_DATE_EPOCH:INTERNAL=//p' "$build_dir/CMakeCache.txt")"
if [[ -n "$windows_exe" ]]; then
  windows_setup="$(SOURCE_DATE_EPOCH="$epoch" bash scripts/build-win-installer.sh \
    --exe "$(realpath "$windows_exe")" ${windows_loader:+--loader "$(realpath "$windows_loader")"} \
    --version "$version" --out "$build_dir/windows")"
fi
check_windows_setup
mkdir -p "$out"
name="$(basename "$deb")"
cp "$deb" "$out/$name"
rm -f "$out/$name.minisig"
minisign -S -s "$key" -m "$out/$name" -x "$out/$name.minisig" \
  -t "lumora-desktop $version $target $name" >/dev/null
signed=("$target=$name")
if [[ -n "$windows_setup" ]]; then
  win_name="$(basename "$windows_setup")"
  cp "$windows_setup" "$out/$win_name"
  rm -f "$out/$win_name.minisig"
  minisign -S -s "$key" -m "$out/$win_name" -x "$out/$win_name.minisig" \
    -t "lumora-desktop $version windows-x86_64 $win_name" >/dev/null
  signed+=("windows-x86_64=$win_name")
  # The Authenticode signatures made with it: a rebuild attaches them to get these bytes.
  authenticode="${windows_setup%-setup.exe}-files"
  if compgen -G "$authenticode/*.p7" >/dev/null; then
    mkdir -p "$out/${win_name%-setup.exe}-authenticode"
    cp "$authenticode"/*.p7 "$out/${win_name%-setup.exe}-authenticode/"
  fi
fi

# The public key the build carries must verify what we just signed.
pub="$(mktemp)"
trap 'rm -f "$pub"' EXIT
setting kUpdaterPubkey | base64 -d >"$pub"
for member in "${signed[@]}"; do
  file="${member#*=}"
  minisign -V -q -p "$pub" -m "$out/$file" -x "$out/$file.minisig" || {
    echo "release.sh: the signing key does not belong to the build's public key" >&2; exit 1; }
done

/usr/bin/python3 - "$out" "$version" "$url_base" "$notes" "${signed[@]}" <<'PY'
import base64, datetime, json, os, sys
out, version, url_base, notes = sys.argv[1:5]
platforms = {}
for member in sys.argv[5:]:
    target, name = member.split("=", 1)
    with open(os.path.join(out, name + ".minisig"), "rb") as f:
        signature = base64.b64encode(f.read()).decode()
    platforms[target] = {"signature": signature, "url": url_base + name}
manifest = {
    "version": version,
    "notes": notes,
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": platforms,
}
tmp = os.path.join(out, "latest.json.tmp")
with open(tmp, "w") as f:
    json.dump(manifest, f, indent=2)
    f.write("\n")
os.replace(tmp, os.path.join(out, "latest.json"))
PY
# Anyone who builds this commit gets these bytes (the signatures aside).
echo "SOURCE_DATE_EPOCH=$epoch commit $(git rev-parse HEAD 2>/dev/null || echo unknown)"
for member in "${signed[@]}"; do
  (cd "$out" && sha256sum "${member#*=}" "${member#*=}.minisig")
done
[[ -z "${win_name:-}" || ! -d "$out/${win_name%-setup.exe}-authenticode" ]] ||
  (cd "$out" && sha256sum "${win_name%-setup.exe}-authenticode"/*.p7)
echo "$out/$name"
