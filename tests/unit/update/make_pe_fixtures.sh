#!/usr/bin/env bash
# Makes the Windows programs the version-resource reader is tested on, into folder $1: tiny
# programs built with mingw-w64 (windres + gcc) carrying chosen version resources, and an NSIS
# installer made the way the release's is (makensis).
set -euo pipefail
out="$1"
mkdir -p "$out"
cd "$out"
echo 'void start(void) {}' >start.c

# name  product  product-version-text  fixed-product-version
while read -r name product text fixed; do
  cat >"$name.rc" <<RC
1 VERSIONINFO
FILEVERSION $fixed
PRODUCTVERSION $fixed
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "CompanyName", "$product"
      VALUE "FileDescription", "$product setup"
      VALUE "ProductName", "$product"
      VALUE "ProductVersion", "$text"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
RC
  x86_64-w64-mingw32-windres "$name.rc" -O coff -o "$name.res.o"
  x86_64-w64-mingw32-gcc -nostdlib -Wl,-e,start -Wl,--subsystem,windows start.c "$name.res.o" \
    -o "$name.exe"
done <<'LIST'
lumora-1.4.0 Lumora 1.4.0 1,4,0,0
lumora-1.3.5 Lumora 1.3.5 1,3,5,0
other-1.4.0 Other 1.4.0 1,4,0,0
fixed-1.3.5 Lumora 1.4.0 1,3,5,0
LIST
x86_64-w64-mingw32-gcc -nostdlib -Wl,-e,start -Wl,--subsystem,windows start.c -o plain.exe

cat >nsis-1.4.0.nsi <<'NSI'
Unicode true
Name "Lumora"
OutFile "nsis-1.4.0.exe"
RequestExecutionLevel user
VIProductVersion "1.4.0.0"
VIAddVersionKey "ProductName" "Lumora"
VIAddVersionKey "ProductVersion" "1.4.0"
VIAddVersionKey "FileVersion" "1.4.0"
Section
SectionEnd
NSI
makensis -V1 nsis-1.4.0.nsi
