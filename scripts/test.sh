#!/usr/bin/env bash
# The project's whole test run, as CI runs it:
#   1. Debian packages, the stand-in's certificate
#   2. dev profile with the GTK backend + unit tests; ctest
#   3. unit tests again under AddressSanitizer + UndefinedBehaviorSanitizer (portable core only)
#   4. the UI queue and the threads tests under ThreadSanitizer (GTK backend, those targets only)
#   5. the GTK application's shutdown tests under ASan + UBSan (that target only)
#   6. the end-to-end suite (real binary under Xvfb, stand-in on loopback)
#   7. the Windows lane: the cross build (mingw-w64), every unit test and the Win32 piece tests
#      under wine, and the installer under wine (scripts/build-win.sh --test)
# Exits non-zero on any failure and ends with one line: "N passed, N failed".
set -uo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
repo="$PWD"
artifacts="$repo/artifacts"
mkdir -p "$artifacts"
rm -f "$artifacts"/unit.xml "$artifacts"/unit-asan.xml "$artifacts"/unit-tsan.xml \
  "$artifacts"/unit-gtk-asan.xml "$artifacts"/e2e.xml "$artifacts"/win-unit.xml \
  "$artifacts"/win-installer.xml
jobs="$(nproc 2>/dev/null || echo 2)"
build="${LUMORA_BUILD_DIR:-build}"
asan_build="${LUMORA_ASAN_BUILD_DIR:-build-asan}"
tsan_build="${LUMORA_TSAN_BUILD_DIR:-build-tsan}"
gtk_asan_build="${LUMORA_GTK_ASAN_BUILD_DIR:-build-gtk-asan}"

failed_stages=()
stage() { printf '\n=== %s ===\n' "$*"; }
fail_stage() { echo "FAILED: $1"; failed_stages+=("$1"); }

stage "dependencies"
bash scripts/install-deps.sh || fail_stage "install-deps"
bash standin/make_cert.sh || fail_stage "stand-in certificate"

stage "dev build (GTK backend) and unit tests"
dev_built=0
if cmake -S . -B "$build" -G Ninja -DLUMORA_PROFILE=dev -DLUMORA_BACKEND=gtk -DLUMORA_TESTS=ON \
    >"$artifacts/configure.log" 2>&1 || { cat "$artifacts/configure.log"; false; }; then
  if ninja -C "$build" -j"$jobs"; then
    dev_built=1
    ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 300 \
      --no-tests=error --output-junit "$artifacts/unit.xml" || fail_stage "unit tests"
  else
    fail_stage "dev build"
  fi
else
  fail_stage "dev configure"
fi

stage "unit tests under ASan + UBSan"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
if cmake -S . -B "$asan_build" -G Ninja -DLUMORA_PROFILE=dev -DLUMORA_BACKEND=none \
    -DLUMORA_SANITIZE=ON -DLUMORA_TESTS=ON -DCMAKE_BUILD_TYPE=Debug \
    >"$artifacts/configure-asan.log" 2>&1 || { cat "$artifacts/configure-asan.log"; false; }; then
  if ninja -C "$asan_build" -j"$jobs"; then
    ctest --test-dir "$asan_build" --output-on-failure -j"$jobs" --timeout 600 \
      --no-tests=error --output-junit "$artifacts/unit-asan.xml" || fail_stage "sanitizer unit tests"
  else
    fail_stage "sanitizer build"
  fi
else
  fail_stage "sanitizer configure"
fi
unset ASAN_OPTIONS UBSAN_OPTIONS

# Builds only the named targets in a sanitizer build of the GTK backend and runs the tests whose
# names match. $1 stage name, $2 build dir, $3 cmake flag, $4 test regex, $5 junit file, $6... targets
sanitized_gtk_tests() {
  local name="$1" dir="$2" flag="$3" regex="$4" junit="$5"
  shift 5
  if cmake -S . -B "$dir" -G Ninja -DLUMORA_PROFILE=dev -DLUMORA_BACKEND=gtk "$flag" \
      -DLUMORA_TESTS=ON -DCMAKE_BUILD_TYPE=Debug >"$artifacts/configure-$name.log" 2>&1 ||
      { cat "$artifacts/configure-$name.log"; false; }; then
    if ninja -C "$dir" -j"$jobs" "$@"; then
      ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300 -R "$regex" \
        --no-tests=error --output-junit "$artifacts/$junit" || fail_stage "$name unit tests"
    else
      fail_stage "$name build"
    fi
  else
    fail_stage "$name configure"
  fi
}

stage "UI queue and threads under ThreadSanitizer"
# ui_queue.cpp annotates our own hand-overs to the UI thread; races reported inside GLib itself
# (its GMutex is invisible to TSan) are suppressed by tests/tsan.supp.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$repo/tests/tsan.supp}"
sanitized_gtk_tests tsan "$tsan_build" -DLUMORA_TSAN=ON '^(UiQueue|Threads|Responder)\.' \
  unit-tsan.xml unit_gtk_ui_queue unit_platform
unset TSAN_OPTIONS

stage "GTK application shutdown under ASan + UBSan"
# GTK, fontconfig and WebKit keep allocations for the life of the process: leaks are checked in
# the portable core's stage above, use after free and UB here.
export ASAN_OPTIONS="detect_leaks=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
sanitized_gtk_tests gtk-asan "$gtk_asan_build" -DLUMORA_SANITIZE=ON '^GtkApp\.' \
  unit-gtk-asan.xml unit_gtk_app
unset ASAN_OPTIONS UBSAN_OPTIONS

stage "release build (checked by the e2e suite for leftover test support)"
release_build="${LUMORA_RELEASE_BUILD_DIR:-build-release}"
if cmake -S . -B "$release_build" -G Ninja -DLUMORA_PROFILE=release -DLUMORA_BACKEND=gtk \
    -DLUMORA_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >"$artifacts/configure-release.log" 2>&1 ||
    { cat "$artifacts/configure-release.log"; false; }; then
  ninja -C "$release_build" -j"$jobs" lumora-desktop || fail_stage "release build"
else
  fail_stage "release configure"
fi
export LUMORA_RELEASE_BIN="$repo/$release_build/lumora-desktop"

stage "end-to-end tests (Xvfb + stand-in)"
if [[ $dev_built -eq 1 ]]; then
  LUMORA_BIN="$repo/$build/lumora-desktop" /usr/bin/python3 -m pytest tests/e2e -q \
    --junitxml="$artifacts/e2e.xml" || fail_stage "end-to-end tests"
else
  fail_stage "end-to-end tests (no dev build)"
fi

stage "Windows lane (cross build, tests under wine, installer)"
win_started=$SECONDS
bash scripts/build-win.sh --test || fail_stage "windows lane"
echo "[timing] Windows lane: $((SECONDS - win_started)) s"

stage "summary"
/usr/bin/python3 - "$artifacts" "${#failed_stages[@]}" "${failed_stages[@]}" <<'PY'
import sys, xml.etree.ElementTree as ET
from pathlib import Path
artifacts, n_stages, stages = Path(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
passed = failed = 0
reported = set()
for name in ("unit.xml", "unit-asan.xml", "unit-tsan.xml", "unit-gtk-asan.xml", "e2e.xml",
             "win-unit.xml", "win-installer.xml"):
    path = artifacts / name
    if not path.exists():
        continue
    p = f = 0
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError:
        continue
    for case in root.iter("testcase"):
        kinds = {child.tag for child in case}
        status = case.get("status", "")
        if kinds & {"failure", "error"} or status == "fail":
            f += 1
        elif "skipped" in kinds or status in ("notrun", "disabled"):
            continue
        else:
            p += 1
    print("%-14s %d passed, %d failed" % (name.replace(".xml", ""), p, f))
    passed, failed = passed + p, failed + f
    reported.add(name)
# A stage that failed without a test report behind it (a build, a crash) counts once.
for stage in stages:
    print("stage failed: %s" % stage)
    if not ((stage == "unit tests" and "unit.xml" in reported)
            or (stage == "sanitizer unit tests" and "unit-asan.xml" in reported)
            or (stage == "tsan unit tests" and "unit-tsan.xml" in reported)
            or (stage == "gtk-asan unit tests" and "unit-gtk-asan.xml" in reported)
            or (stage == "end-to-end tests" and "e2e.xml" in reported)
            or (stage == "windows lane" and "win-unit.xml" in reported
                and "win-installer.xml" in reported)):
        failed += 1
print("%d passed, %d failed" % (passed, failed))
sys.exit(1 if failed or n_stages else 0)
PY
