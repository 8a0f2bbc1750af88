#!/usr/bin/env bash
# Brings the pictures of the guides (docs/images) up to date from the real app: builds the dev
# profile and runs the e2e module that takes them (tests/e2e/test_docs_images.py) with
# LUMORA_DOCS_IMAGES pointing at docs/images. Run it when the app's look changes, then commit
# the pictures. As root on Debian 12, like scripts/run.sh; it needs no display of its own.
#
#   bash scripts/docs-images.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bin="$PWD/${LUMORA_BUILD_DIR:-build}/lumora-desktop"

bash scripts/install-deps.sh
# An existing build folder keeps its settings (its stand-in ports, say); a new one is the dev
# profile, as scripts/run.sh makes it.
if [[ ! -f "$(dirname "$bin")/CMakeCache.txt" ]]; then
  cmake -S . -B "$(dirname "$bin")" -G Ninja -DLUMORA_PROFILE=dev -DLUMORA_BACKEND=gtk >/dev/null
fi
ninja -C "$(dirname "$bin")" -j"$(nproc 2>/dev/null || echo 2)" lumora-desktop
# The module makes the stand-in's certificate itself.
LUMORA_BIN="$bin" LUMORA_DOCS_IMAGES="$PWD/docs/images" \
  /usr/bin/python3 -m pytest tests/e2e/test_docs_images.py -q -p no:xdist
ls -l docs/images
