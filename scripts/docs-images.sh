#!/usr/bin/env bash
# Brings the pictures of the guides (docs/images) up to date from the real app: builds the dev
# profile and runs the e2e module that takes them (tests/e2e/test_docs_images.py) with
# LUMORA_DOCS_IMAGES pointing at docs/images. Run it when the app's look changes, then commit
# the pictures. As root on Debian 12, like scripts/run.sh; it needs no display of its own.
#
#   bash scripts/docs-images.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
repo="$PWD"
build="${LUMORA_BUILD_DIR:-build}"
mkdir -p artifacts

bash scripts/install-deps.sh
bash standin/make_cert.sh
# An existing build folder keeps its settings (its stand-in ports, say); a new one is the dev
# profile as scripts/run.sh makes it.
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  launcher=()
  command -v ccache >/dev/null &&
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$build" -G Ninja -DLUMORA_PROFILE=dev -DLUMORA_BACKEND=gtk "${launcher[@]}" \
    >artifacts/configure.log 2>&1 || { cat artifacts/configure.log; exit 1; }
fi
ninja -C "$build" -j"$(nproc 2>/dev/null || echo 2)" lumora-desktop

LUMORA_BIN="$repo/$build/lumora-desktop" LUMORA_DOCS_IMAGES="$repo/docs/images" \
  /usr/bin/python3 -m pytest tests/e2e/test_docs_images.py -q -p no:xdist
ls -l docs/images
