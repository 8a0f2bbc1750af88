"""lumora-desktop.exe under wine, which has no WebView2 runtime: the program starts, reports
"Failed to setup app: " and the cause on stderr, exits with a failure status, and leaves no window
and no process behind. Runs in the lane's wine prefix (scripts/wine-run.sh) on a private Xvfb
display of its own (wine needs a display to make even a message-only window).

LUMORA_WIN_DESKTOP_EXE names the program; by default build-win/lumora-desktop.exe, with
WebView2Loader.dll beside it."""

import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from private_display import private_display

REPO = Path(__file__).resolve().parents[2]
WINE = [str(REPO / "scripts" / "wine-run.sh")]


@pytest.fixture(scope="module")
def exe():
    named = os.environ.get("LUMORA_WIN_DESKTOP_EXE")
    path = Path(named or REPO / "build-win" / "lumora-desktop.exe")
    assert path.exists() or not named, "the lane names %s, which was not built" % path
    if not path.exists():
        pytest.skip("no cross-built lumora-desktop.exe at %s" % path)
    assert (path.parent / "WebView2Loader.dll").exists(), "the loader is shipped beside the exe"
    return path


@pytest.fixture(scope="module")
def display():
    with private_display(range(140, 200)) as name:
        yield name


def top_level_windows(display):
    """Names of the mapped top-level windows on the display (wine maps one X window per shown
    Win32 window)."""
    out = subprocess.run(["xwininfo", "-root", "-children", "-display", display],
                         capture_output=True, text=True, timeout=20).stdout
    return [line for line in out.splitlines() if '"' in line and "has no name" not in line]


def lumora_processes():
    out = subprocess.run(["ps", "-eo", "pid,args"], capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if "lumora-desktop.exe" in line and "ps -eo" not in line]


def run_exe(path, display, cwd):
    env = dict(os.environ, DISPLAY=display)
    started = time.monotonic()
    r = subprocess.run(WINE + [str(path)], capture_output=True, text=True, timeout=120, env=env,
                       cwd=cwd)
    return r, time.monotonic() - started


@pytest.mark.parametrize("loader_beside, cause", [
    (True, "The Microsoft Edge WebView2 Runtime is not installed"),
    (False, "WebView2Loader.dll was not found beside the program"),
])
def test_without_a_runtime_the_program_fails_setup_and_leaves_nothing(exe, display, tmp_path,
                                                                      loader_beside, cause):
    program = exe
    if not loader_beside:
        # The loader is taken from the program's own folder only, never from the search path.
        program = tmp_path / "alone" / exe.name
        program.parent.mkdir()
        shutil.copy(exe, program)
    r, elapsed = run_exe(program, display, tmp_path)
    lines = [l for l in r.stderr.splitlines() if l.startswith("Failed to setup app: ")]
    assert lines, "stderr:\n" + r.stderr
    assert cause in lines[0], lines[0]
    assert "error while running Lumora" not in r.stderr
    assert r.returncode == 1
    assert elapsed < 60
    # No window of ours is left on the display, and the process has gone.
    assert not [w for w in top_level_windows(display) if "Lumora" in w]
    assert not lumora_processes()
