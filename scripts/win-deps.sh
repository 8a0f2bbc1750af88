#!/usr/bin/env bash
# Cross-builds the native libraries the Windows build links (libsodium, brotli, libcurl) for
# x86_64 Windows from Debian's own source packages, with the mingw-w64 posix toolchain, into
# <prefix> (default: the user's cache, ~/.cache/lumora/win-deps/x86_64-w64-mingw32, outside any
# checkout). Static libraries only, so the exe needs no DLLs. The result is cached: a prefix whose
# stamp names the same source versions and script is reused as it is, so a fresh clone on the
# same machine, or a CI rerun, costs nothing. One run at a time per prefix (a lock beside it).
# Boost.JSON and Boost.URL are header-only here: only boost/ is copied from Debian's headers into
# <prefix>/include, so the cross build never sees /usr/include.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
prefix="${1:-${LUMORA_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/lumora}/win-deps/x86_64-w64-mingw32}"
host=x86_64-w64-mingw32
jobs="${LUMORA_JOBS:-2}"
packages=(libsodium brotli curl)

# deb-src entries for the same archive and suites the machine already uses.
src_list=/etc/apt/sources.list.d/lumora-deb-src.sources
ensure_sources() {
  if apt-get source --print-uris -qq libsodium >/dev/null 2>&1; then return; fi
  if [[ $(id -u) -ne 0 ]]; then
    echo "win-deps: no deb-src entries and not root; add them for $(. /etc/os-release; echo "$VERSION_CODENAME")" >&2
    exit 1
  fi
  echo "win-deps: adding deb-src entries ($src_list)"
  # The main archive only: its security mirror does not serve every source package.
  awk 'BEGIN { RS=""; ORS="\n\n" } /URIs: http:\/\/deb.debian.org\/debian\n/' \
    /etc/apt/sources.list.d/debian.sources | sed -E 's/^Types:.*$/Types: deb-src/' >"$src_list"
  apt-get update -qq
}

mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock 9

# The stamp: this script (its commands; comments do not count) plus each package's source version.
ensure_sources
versions=""
for p in "${packages[@]}"; do
  versions+="$(apt-get source --print-uris -qq "$p" | grep -o "'[^']*\.dsc'" | tr -d "'" | xargs -n1 basename) "
done
stamp="$versions$(grep -v '^[[:space:]]*#' "$0" | sha256sum | cut -c1-16)"
if [[ -f "$prefix/.stamp" && "$(cat "$prefix/.stamp")" == "$stamp" ]]; then
  exit 0
fi

# An interrupted run of the same stamp resumes: each finished library leaves a mark in $work.
work="$(dirname "$prefix")/src"
if [[ ! -f "$work/.stamp" || "$(cat "$work/.stamp")" != "$stamp" ]]; then
  rm -rf "$prefix" "$work"
  mkdir -p "$prefix/include" "$prefix/lib" "$work"
  echo "$stamp" >"$work/.stamp"
fi
step() { [[ ! -f "$work/.done-$1" ]]; }
done_step() { touch "$work/.done-$1"; }
export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib
export CFLAGS="-O2" PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig"
# Each library logs to a file of its own, and a failure names it.
fail() { echo "win-deps: $1 failed; the last lines of $work/$1.log:" >&2; tail -n 30 "$work/$1.log" >&2; exit 1; }

cd "$work"
if step sources; then
  for p in "${packages[@]}"; do
    echo "win-deps: fetching $p"
    apt-get source -qq --download-only "$p" >>"$work/sources.log" 2>&1 || fail sources
  done
  for dsc in *.dsc; do dpkg-source -x "$dsc" >>"$work/sources.log" 2>&1 || fail sources; done
  done_step sources
fi

# libsodium: the minimal set holds every function the shell calls (hashes, Ed25519 verification,
# base64, random bytes) and leaves out a fifth of the sources.
build_libsodium() {
  cd libsodium-*/
  autoreconf -fi
  ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static --disable-pie \
    --enable-minimal
  make -j"$jobs"
  make install
}

# brotli: its CMake build; only the static libraries are needed.
build_brotli() {
  cmake -S brotli-*/ -B brotli-build -G Ninja -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER=$CC \
    -DCMAKE_RC_COMPILER=$host-windres -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DBROTLI_DISABLE_TESTS=ON
  ninja -C brotli-build -j"$jobs" brotlicommon-static brotlidec-static brotlienc-static
  cp brotli-build/libbrotli*-static.a "$prefix/lib/"
  for l in common dec enc; do mv "$prefix/lib/libbrotli$l-static.a" "$prefix/lib/libbrotli$l.a"; done
  cp -r brotli-*/c/include/brotli "$prefix/include/"
}

# curl: the system's TLS (Schannel) and nothing else, so no OpenSSL or zlib to carry.
build_curl() {
  cd curl-*/
  ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
    --with-schannel --without-zlib --without-brotli --without-zstd --without-libidn2 \
    --without-libpsl --without-nghttp2 --without-librtmp --without-libssh2 --disable-ldap \
    --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp --disable-pop3 \
    --disable-imap --disable-smtp --disable-gopher --disable-mqtt --disable-smb --disable-ftp \
    --disable-file --disable-manual --disable-docs
  make -C lib -j"$jobs"
  make -C lib install
  make -C include install
}

# The three share nothing, so they build at once: a configure script runs on one core, and the
# others' compiles take the second. Each runs in a subshell that stops at its first failure.
pids=()
names=()
for lib in libsodium brotli curl; do
  step "$lib" || continue
  echo "win-deps: building $lib"
  (set -e; "build_$lib") >"$work/$lib.log" 2>&1 &
  pids+=($!)
  names+=("$lib")
done
failed=""
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then done_step "${names[$i]}"; else failed+="${names[$i]} "; fi
done
for lib in $failed; do
  echo "win-deps: $lib failed; the last lines of $work/$lib.log:" >&2
  tail -n 30 "$work/$lib.log" >&2
done
[[ -z "$failed" ]] || exit 1

# Boost: headers only, copied so /usr/include never joins the cross include path.
cp -r /usr/include/boost "$prefix/include/"

echo "$stamp" >"$prefix/.stamp"
echo "win-deps: done ($prefix)"
