#!/usr/bin/env bash
# Prints the time a build of this tree carries (SOURCE_DATE_EPOCH, the Reproducible Builds
# convention): as given in the environment, else the last commit's time, else (a tree outside
# git, such as a `git archive` tarball, whose files carry the commit's time) CMakeLists.txt's
# modification time.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
epoch="${SOURCE_DATE_EPOCH:-}"
# Only this tree's own history: a tarball unpacked inside another checkout is not that commit.
if [[ -z "$epoch" && "$(git -C "$repo" rev-parse --show-toplevel 2>/dev/null)" == "$repo" ]]; then
  epoch="$(git -C "$repo" log -1 --format=%ct)"
fi
[[ -n "$epoch" ]] || epoch="$(stat -c %Y "$repo/CMakeLists.txt")"
[[ "$epoch" =~ ^[0-9]+$ ]] || {
  echo "source-date-epoch: SOURCE_DATE_EPOCH must be seconds since 1970, not '$epoch'" >&2; exit 2; }
echo "$epoch"
