#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, run and test.
# Idempotent and quiet: when everything is already installed it prints nothing and exits 0.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libgtk-3-dev libwebkit2gtk-4.1-dev glib-networking
  libboost-json1.81-dev libboost-url1.81-dev libbrotli-dev libsodium-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-xserver-utils x11-utils xdotool dbus dbus-x11 fonts-dejavu-core
  python3 python3-pytest python3-pytest-xdist openssl imagemagick minisign openbox
  # the unit tests run the scripts the shell puts into pages in a real engine
  nodejs
  # the screen-reader e2e: the accessibility bus and registry, and pyatspi to read them
  at-spi2-core python3-pyatspi libglib2.0-bin
  xserver-xorg-core xserver-xorg-video-dummy
  dpkg-dev fakeroot lintian appstream desktop-file-utils
  # the Windows cross build, its wine lane and installer (scripts/build-win.sh)
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest autoconf automake libtool
  wine wine64 nsis
  # Authenticode signatures of the Windows program, uninstaller and installer
  osslsigncode
)
# npm fetches axe-core for the accessibility tests; a Node.js that ships its own npm will do.
command -v npm >/dev/null || packages+=(npm)

installed="$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)"
missing=()
for p in "${packages[@]}"; do
  grep -qxF "$p installed" <<<"$installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  if command -v sudo >/dev/null; then sudo=(sudo); else
    echo "install-deps: missing packages (${missing[*]}) and not root" >&2; exit 1
  fi
else
  sudo=()
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq "${missing[@]}" </dev/null >/dev/null
