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
  # the print e2e reads which document a printed PDF holds
  poppler-utils
  xserver-xorg-core xserver-xorg-video-dummy
  dpkg-dev fakeroot lintian appstream desktop-file-utils
  # the root helper's tests trace what it opens and slow its copy down
  strace
  # the Windows cross build, its wine lane and installer (scripts/build-win.sh)
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest autoconf automake libtool
  wine wine64 nsis
  # the outputs e2e under a real GNOME Shell (headless, through XWayland), driven over D-Bus
  python3-gi gir1.2-gtk-3.0
  # Authenticode signatures of the Windows program, uninstaller and installer
  osslsigncode
)
# Installed without what they recommend: a whole desktop session besides the shell itself.
lean_packages=(gnome-shell mutter xwayland)
# npm fetches axe-core for the accessibility tests; a Node.js that ships its own npm will do.
command -v npm >/dev/null || packages+=(npm)

installed="$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" \
  "${lean_packages[@]}" 2>/dev/null || true)"
missing=() missing_lean=()
for p in "${packages[@]}"; do
  grep -qxF "$p installed" <<<"$installed" || missing+=("$p")
done
for p in "${lean_packages[@]}"; do
  grep -qxF "$p installed" <<<"$installed" || missing_lean+=("$p")
done
[[ ${#missing[@]} -eq 0 && ${#missing_lean[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  if command -v sudo >/dev/null; then sudo=(sudo); else
    echo "install-deps: missing packages (${missing[*]}) and not root" >&2; exit 1
  fi
else
  sudo=()
fi

echo "install-deps: installing ${missing[*]} ${missing_lean[*]}"
export DEBIAN_FRONTEND=noninteractive
# Others may be installing on this machine: wait for the lock rather than fail.
apt=(apt-get -o DPkg::Lock::Timeout=900)
"${sudo[@]}" "${apt[@]}" update -qq
[[ ${#missing[@]} -eq 0 ]] ||
  "${sudo[@]}" "${apt[@]}" install -y -qq "${missing[@]}" </dev/null >/dev/null
[[ ${#missing_lean[@]} -eq 0 ]] ||
  "${sudo[@]}" "${apt[@]}" install -y -qq --no-install-recommends "${missing_lean[@]}" \
    </dev/null >/dev/null
