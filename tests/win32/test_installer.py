"""The Windows installer under wine: a per-user silent install puts the program, the WebView2
loader and the uninstaller under LOCALAPPDATA\\Programs\\Lumora, adds the Start-menu entry and
registers the uninstaller under HKCU; the passive mode the updater uses installs over it without
a question; the uninstaller removes all of it. Runs in the lane's wine prefix (scripts/wine-run.sh).

LUMORA_WIN_EXE names the program to package (the real lumora-desktop.exe once it links; any
Windows program will do for what is checked here)."""

import os
import re
import subprocess
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
WINE = [str(REPO / "scripts" / "wine-run.sh")]
VERSION = re.search(r"project\(lumora_desktop VERSION ([0-9.]+)",
                    (REPO / "CMakeLists.txt").read_text()).group(1)
APP_ID = "app.lumora.desktop"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall" + "\\" + APP_ID


def wine(*args, timeout=180):
    return subprocess.run(WINE + list(args), capture_output=True, text=True, timeout=timeout)


def unix_path(windows_path):
    out = wine("winepath", "-u", windows_path).stdout.strip()
    assert out, windows_path
    return Path(out)


def env_folder(name):
    out = wine("cmd", "/c", "echo %" + name + "%").stdout.strip()
    assert out and "%" not in out, name
    return out


def registry(key):
    r = wine("reg", "query", key)
    return r.returncode, r.stdout


@pytest.fixture(scope="module")
def setup_exe(tmp_path_factory):
    exe = os.environ.get("LUMORA_WIN_EXE")
    if not exe:
        pytest.skip("LUMORA_WIN_EXE names no Windows program to package")
    work = tmp_path_factory.mktemp("installer")
    # The loader the build shipped beside the exe; a stand-in only for a test program.
    loader = Path(exe).parent / "WebView2Loader.dll"
    if not loader.exists():
        loader = work / "WebView2Loader.dll"
        loader.write_bytes(b"MZ" + b"\0" * 62 + b"stand-in loader")
    out = subprocess.run(["bash", str(REPO / "scripts" / "build-win-installer.sh"), "--exe", exe,
                          "--loader", str(loader), "--out", str(work)],
                         capture_output=True, text=True, check=True, timeout=300)
    setup = Path(out.stdout.strip().splitlines()[-1])
    assert setup.name == "Lumora_%s_x64-setup.exe" % VERSION
    assert setup.read_bytes()[:2] == b"MZ"
    return setup, Path(exe), loader


@pytest.fixture(scope="module")
def places():
    install_dir = unix_path(env_folder("LOCALAPPDATA") + r"\Programs\Lumora")
    start_menu = unix_path(env_folder("APPDATA") +
                           r"\Microsoft\Windows\Start Menu\Programs\Lumora.lnk")
    return install_dir, start_menu


def wait_until(check, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.2)
    return check()


def test_silent_install_passive_update_and_uninstall(setup_exe, places):
    setup, exe, loader = setup_exe
    install_dir, start_menu = places

    r = wine(str(setup), "/S")
    assert r.returncode == 0, r.stderr
    assert wait_until(lambda: (install_dir / "uninstall.exe").exists())
    assert (install_dir / "lumora-desktop.exe").read_bytes() == exe.read_bytes()
    assert (install_dir / "WebView2Loader.dll").read_bytes() == loader.read_bytes()
    assert start_menu.exists()
    status, text = registry(UNINSTALL_KEY)
    assert status == 0, text
    assert re.search(r"DisplayVersion\s+REG_SZ\s+%s" % re.escape(VERSION), text)
    assert re.search(r"DisplayName\s+REG_SZ\s+Lumora", text)
    assert re.search(r"UninstallString\s+REG_SZ\s+\"[^\"]*uninstall\.exe\"", text, re.I)
    assert re.search(r"QuietUninstallString\s+REG_SZ\s+\"[^\"]*uninstall\.exe\" /S", text, re.I)

    # The updater's mode: progress only, no question, over the installed copy.
    (install_dir / "lumora-desktop.exe").write_bytes(b"MZ old copy")
    r = wine(str(setup), "/P")
    assert r.returncode == 0, r.stderr
    assert wait_until(lambda: (install_dir / "lumora-desktop.exe").read_bytes() == exe.read_bytes())

    r = wine(str(install_dir / "uninstall.exe"), "/S")
    assert r.returncode == 0, r.stderr
    # The uninstaller runs from a copy of itself in TEMP, so it may still be at work here.
    assert wait_until(lambda: not install_dir.exists() and not start_menu.exists())
    status, _ = registry(UNINSTALL_KEY)
    assert status != 0, "the uninstaller's registration is gone"
