#!/usr/bin/env bash
# Fetches the WebView2 SDK (NuGet package Microsoft.Web.WebView2, pinned) into a folder of the
# build tree: WebView2.h and the x64 loader. Nothing of it is kept in the repository.
#   scripts/fetch-webview2.sh <dest dir>
# Leaves <dest>/include/WebView2.h, <dest>/x64/WebView2Loader.dll and <dest>/x64/WebView2LoaderStatic.lib.
set -euo pipefail
VERSION=1.0.2903.40
dest=${1:?usage: fetch-webview2.sh <dest dir>}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
stamp="$dest/.version"
if [[ -f "$stamp" && "$(cat "$stamp")" == "$VERSION" && -f "$dest/include/WebView2.h" ]]; then
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# dotnet restores NuGet packages through a throwaway project; the package folder is private.
cat >"$work/fetch.csproj" <<XML
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>netstandard2.0</TargetFramework></PropertyGroup>
  <ItemGroup><PackageReference Include="Microsoft.Web.WebView2" Version="[$VERSION]" /></ItemGroup>
</Project>
XML
export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
mkdir -p "$work/home"
DOTNET_CLI_HOME="$work/home" NUGET_PACKAGES="$work/pkgs" dotnet restore "$work/fetch.csproj" --packages "$work/pkgs" >"$work/restore.log" 2>&1 || {
  cat "$work/restore.log" >&2
  echo "fetch-webview2: dotnet restore of Microsoft.Web.WebView2 $VERSION failed" >&2
  exit 1
}
pkg="$work/pkgs/microsoft.web.webview2/$VERSION"
native="$pkg/build/native"
for f in "$native/include/WebView2.h" "$native/x64/WebView2Loader.dll"; do
  [[ -f "$f" ]] || { echo "fetch-webview2: $f missing from the package" >&2; exit 1; }
done
rm -rf "$dest/include" "$dest/x64"
mkdir -p "$dest/include" "$dest/x64"
cp "$native/include/"*.h "$dest/include/"
cp "$native/x64/"* "$dest/x64/"
# WebView2.h asks for "EventToken.h"; mingw-w64 ships it in lower case, and the file system cares.
printf '#pragma once\n#include <eventtoken.h>\n' >"$dest/include/EventToken.h"
cp "$pkg/LICENSE.txt" "$dest/" 2>/dev/null || true
echo "$VERSION" >"$stamp"
