#!/usr/bin/env bash
# The project's whole test run, as CI runs it:
#   deps      Debian packages, the stand-in's certificate
#   unit      the layers check (tools/check_layers.py), the documentation's links and command
#             names (tools/check_docs.py); dev profile with the GTK backend + unit tests; ctest
#   asan      unit tests again under AddressSanitizer + UndefinedBehaviorSanitizer (portable core)
#   tsan      the UI queue, threads and outputs tests under ThreadSanitizer (those targets only)
#   gtk-asan  the GTK application's shutdown tests under ASan + UBSan (that target only)
#   release   the release build (checked by the e2e suite for leftover test support)
#   reproducible  the release .deb built twice, the second time from a copy of the tree in
#             another folder under another umask and user name, compared byte for byte
#             (scripts/check-reproducible.sh deb; the release build is the first)
#   e2e       the end-to-end suite (real binary under Xvfb / Xorg, stand-in on loopback), in two
#             pytest-xdist workers; the outputs also under a headless GNOME Shell
#             (tests/e2e/test_outputs_gnome.py)
#   windows   the Windows lane: the cross build (mingw-w64), every unit test and the Win32 piece
#             tests under wine, the installer under wine, unsigned and Authenticode-signed with a
#             throwaway certificate, and the release program and installer built twice and
#             compared (scripts/build-win.sh --test); it
#             starts once the dependencies are in and runs beside every later stage at a lower
#             priority, so it takes the CPU the others leave (configure, links, tests that wait
#             on pages) and the two cores stay busy (LUMORA_WINDOWS_BESIDE=0: after them)
#
#   bash scripts/test.sh                      every stage (what CI runs)
#   bash scripts/test.sh --stage e2e [...]    only the named stages (repeat --stage, or a list
#                                             with commas); a stage uses the builds of earlier
#                                             runs when its own does not make them
# Compiles go through ccache (its folder under the user's cache) when it is installed. Each stage
# prints a "[timing] <stage>: N s (CPU N s)" line. Exits non-zero on any failure and ends with one line:
# "N passed, N failed".
set -uo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
repo="$PWD"
all_stages=(deps unit asan tsan gtk-asan release reproducible e2e windows)
selected=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --stage)
      [[ $# -ge 2 ]] || { echo "test.sh: --stage needs a name (${all_stages[*]})" >&2; exit 2; }
      IFS=, read -ra names <<<"$2"
      for name in "${names[@]}"; do
        if [[ " ${all_stages[*]} " != *" $name "* ]]; then
          echo "test.sh: no stage '$name'; the stages are: ${all_stages[*]}" >&2
          exit 2
        fi
        selected+=("$name")
      done
      shift 2 ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "test.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
[[ ${#selected[@]} -gt 0 ]] || selected=("${all_stages[@]}")
wanted() { [[ " ${selected[*]} " == *" $1 "* ]]; }

artifacts="$repo/artifacts"
mkdir -p "$artifacts"
# The summary counts the reports of this run only.
rm -f "$artifacts"/unit.xml "$artifacts"/unit-asan.xml "$artifacts"/unit-tsan.xml \
  "$artifacts"/unit-gtk-asan.xml "$artifacts"/e2e.xml "$artifacts"/win-unit.xml \
  "$artifacts"/win-installer.xml
jobs="$(nproc 2>/dev/null || echo 2)"
build="${LUMORA_BUILD_DIR:-build}"
asan_build="${LUMORA_ASAN_BUILD_DIR:-build-asan}"
tsan_build="${LUMORA_TSAN_BUILD_DIR:-build-tsan}"
gtk_asan_build="${LUMORA_GTK_ASAN_BUILD_DIR:-build-gtk-asan}"
release_build="${LUMORA_RELEASE_BUILD_DIR:-build-release}"
run_started=$SECONDS

failed_stages=()
stage() { printf '\n=== %s ===\n' "$*"; }
fail_stage() { echo "FAILED: $1"; failed_stages+=("$1"); }
# CPU seconds used so far by the programs this script waited for (user + system), into $cpu_now:
# on a shared machine the wall time varies with the load, the CPU time hardly does. (`times` in
# this shell, not in a subshell, which would count only its own children.)
times_file="$(mktemp)"
trap 'rm -f "$times_file"' EXIT
cpu_now=0
cpu() {
  times >"$times_file"
  cpu_now=$(awk 'NR == 2 { t = 0; for (i = 1; i <= 2; i++) { split($i, a, /[ms]/);
                 t += a[1] * 60 + a[2] } printf "%d", t }' "$times_file")
}
# timing <stage> <wall start> <cpu start>
timing() { cpu; echo "[timing] $1: $((SECONDS - $2)) s (CPU $((cpu_now - $3)) s)"; }

# ccache: every build below (and the 1.4.0 package the e2e suite builds) compiles through it, with
# paths taken relative to the tree so another build folder or another clone hits the same entries.
# It caches compiler output only: every configure and link still runs from this checkout.
launcher=()
use_ccache() {
  command -v ccache >/dev/null || return 0
  export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ccache}"
  export CCACHE_BASEDIR="$repo" CCACHE_NOHASHDIR=1
  # Precompiled headers (LUMORA_PCH) can be cached only with these (ccache's manual).
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
}

# configure <log name> <dir> <cmake args...>: configures, printing the log only on failure.
configure() {
  local log="$artifacts/$1.log" dir="$2"
  shift 2
  cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@" >"$log" 2>&1 || { cat "$log"; false; }
}

stage_deps() {
  bash scripts/install-deps.sh || fail_stage "install-deps"
  bash standin/make_cert.sh || fail_stage "stand-in certificate"
}

dev_built=0
stage_unit() {
  # The layers first: an include across them fails here in a second, before anything compiles.
  /usr/bin/python3 tools/check_layers.py || fail_stage "layers"
  # The documentation's links, pictures and command names, and the check's own cases.
  /usr/bin/python3 tests/unit/tools/check_docs_test.py -q || fail_stage "docs check's tests"
  /usr/bin/python3 tools/check_docs.py || fail_stage "docs links"
  if configure configure "$build" -DLUMORA_PROFILE=dev -DLUMORA_BACKEND=gtk -DLUMORA_TESTS=ON; then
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
}

stage_asan() {
  local ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1}"
  local UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
  export ASAN_OPTIONS UBSAN_OPTIONS
  if configure configure-asan "$asan_build" -DLUMORA_PROFILE=dev -DLUMORA_BACKEND=none \
      -DLUMORA_SANITIZE=ON -DLUMORA_TESTS=ON -DCMAKE_BUILD_TYPE=Debug; then
    if ninja -C "$asan_build" -j"$jobs"; then
      ctest --test-dir "$asan_build" --output-on-failure -j"$jobs" --timeout 600 \
        --no-tests=error --output-junit "$artifacts/unit-asan.xml" ||
        fail_stage "sanitizer unit tests"
    else
      fail_stage "sanitizer build"
    fi
  else
    fail_stage "sanitizer configure"
  fi
}

# Builds only the named targets in a sanitizer build of the GTK backend and runs the tests whose
# names match. $1 stage name, $2 build dir, $3 cmake flag, $4 test regex, $5 junit file, $6... targets
sanitized_gtk_tests() {
  local name="$1" dir="$2" flag="$3" regex="$4" junit="$5"
  shift 5
  if configure "configure-$name" "$dir" -DLUMORA_PROFILE=dev -DLUMORA_BACKEND=gtk "$flag" \
      -DLUMORA_TESTS=ON -DCMAKE_BUILD_TYPE=Debug; then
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

stage_tsan() {
  # ui_queue.cpp annotates our own hand-overs to the UI thread; races reported inside GLib itself
  # (its GMutex is invisible to TSan) are suppressed by tests/tsan.supp.
  local TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$repo/tests/tsan.supp}"
  export TSAN_OPTIONS
  sanitized_gtk_tests tsan "$tsan_build" -DLUMORA_TSAN=ON \
    '^(UiQueue|Threads|Responder|ScreenList|OutputsTest)\.' unit-tsan.xml unit_gtk_ui_queue \
    unit_platform unit_screens
}

stage_gtk_asan() {
  # GTK, fontconfig and WebKit keep allocations for the life of the process: leaks are checked in
  # the portable core's stage, use after free and UB here.
  local ASAN_OPTIONS="detect_leaks=0:strict_string_checks=1"
  local UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export ASAN_OPTIONS UBSAN_OPTIONS
  sanitized_gtk_tests gtk-asan "$gtk_asan_build" -DLUMORA_SANITIZE=ON '^GtkApp\.' \
    unit-gtk-asan.xml unit_gtk_app
}

stage_release() {
  if configure configure-release "$release_build" -DLUMORA_PROFILE=release -DLUMORA_BACKEND=gtk \
      -DLUMORA_TESTS=OFF -DCMAKE_BUILD_TYPE=Release; then
    ninja -C "$release_build" -j"$jobs" lumora-desktop || fail_stage "release build"
  else
    fail_stage "release configure"
  fi
}

stage_reproducible() {
  bash scripts/check-reproducible.sh deb --first-build "$release_build" ||
    fail_stage "reproducible package"
}

stage_e2e() {
  # Run alone, the stage takes the dev build of an earlier run.
  if [[ $dev_built -eq 0 ]] && ! wanted unit && [[ -x "$build/lumora-desktop" ]]; then
    ninja -C "$build" -j"$jobs" lumora-desktop && dev_built=1
  fi
  if [[ $dev_built -ne 1 ]]; then
    fail_stage "end-to-end tests (no dev build)"
    return
  fi
  # Two workers: most of a test's time is spent waiting on pages, windows and the stand-in.
  local workers=(-n "${LUMORA_E2E_WORKERS:-2}" --dist loadgroup)
  [[ "${LUMORA_E2E_WORKERS:-2}" == 0 ]] && workers=(-p no:xdist)
  LUMORA_BIN="$repo/$build/lumora-desktop" LUMORA_E2E_ARTIFACTS="$artifacts" \
    LUMORA_RELEASE_BIN="$repo/$release_build/lumora-desktop" \
    /usr/bin/python3 -m pytest tests/e2e -q "${workers[@]}" --durations=40 \
    --junitxml="$artifacts/e2e.xml" || fail_stage "end-to-end tests"
}

windows_pid=""
windows_log="$artifacts/windows-lane.log"
windows_started=0
start_windows() {
  windows_started=$SECONDS
  echo "(the Windows lane runs beside the next stages; its output follows them: $windows_log)"
  # At a lower priority: the native builds and the e2e suite (which waits on pages and timers)
  # must get the CPU when they ask; the lane's compiles and wine take what is left.
  nice -n 10 bash scripts/build-win.sh --test >"$windows_log" 2>&1 </dev/null &
  windows_pid=$!
}
finish_windows() {
  local status=0 before
  # The lane's CPU time is counted when it is waited for, so only then.
  cpu; before=$cpu_now
  wait "$windows_pid" || status=$?
  stage "Windows lane (cross build, tests under wine, installer)"
  cat "$windows_log"
  [[ $status -eq 0 ]] || fail_stage "windows lane"
  timing "windows (beside the other stages; wall time from its start)" "$windows_started" "$before"
}

if wanted deps; then
  stage "dependencies"
  cpu; t=$SECONDS c=$cpu_now; stage_deps; timing deps $t $c
fi
use_ccache  # after the dependencies: on a new machine they install it
# The lane shares nothing with the native stages but the dependencies and ccache: it starts now
# and is waited for at the end.
beside="${LUMORA_WINDOWS_BESIDE:-${LUMORA_WINDOWS_BESIDE_E2E:-1}}"
if wanted windows && [[ "$beside" == 1 ]] && [[ ${#selected[@]} -gt 1 ]]; then
  start_windows
fi
if wanted unit; then
  stage "dev build (GTK backend) and unit tests"
  cpu; t=$SECONDS c=$cpu_now; stage_unit; timing unit $t $c
fi
if wanted asan; then
  stage "unit tests under ASan + UBSan"
  cpu; t=$SECONDS c=$cpu_now; stage_asan; timing asan $t $c
fi
if wanted tsan; then
  stage "UI queue, threads and presentation outputs under ThreadSanitizer"
  cpu; t=$SECONDS c=$cpu_now; stage_tsan; timing tsan $t $c
fi
if wanted gtk-asan; then
  stage "GTK application shutdown under ASan + UBSan"
  cpu; t=$SECONDS c=$cpu_now; stage_gtk_asan; timing gtk-asan $t $c
fi
if wanted release; then
  stage "release build (checked by the e2e suite for leftover test support)"
  cpu; t=$SECONDS c=$cpu_now; stage_release; timing release $t $c
fi
if wanted reproducible; then
  stage "the release package built twice and compared"
  cpu; t=$SECONDS c=$cpu_now; stage_reproducible; timing reproducible $t $c
fi
if wanted e2e; then
  stage "end-to-end tests (Xvfb, Xorg + openbox, GNOME Shell; stand-in)"
  cpu; t=$SECONDS c=$cpu_now; stage_e2e; timing e2e $t $c
fi
if wanted windows; then
  if [[ -z "$windows_pid" ]]; then
    stage "Windows lane (cross build, tests under wine, installer)"
    cpu; t=$SECONDS c=$cpu_now
    bash scripts/build-win.sh --test || fail_stage "windows lane"
    timing windows $t $c
  else
    finish_windows
  fi
fi
timing total $run_started 0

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
