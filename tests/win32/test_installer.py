"""The Windows installer under wine: a per-user silent install puts the program, the WebView2
loader and the uninstaller under LOCALAPPDATA\\Programs\\Lumora, adds the Start-menu entry and
registers the uninstaller under HKCU; the passive mode the updater uses installs over it without
a question; the uninstaller removes all of it. Runs in the lane's wine prefix (scripts/wine-run.sh).
Signed with a throwaway certificate (the Authenticode settings), the program, the uninstaller the
installer writes and the installer verify, a changed byte fails them, and removing a signature
gives the unsigned build's bytes back.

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
    setup = build_setup(exe, loader, work)
    return setup, packed(setup, "lumora-desktop.exe"), loader


def build_setup(exe, loader, out, env=None):
    done = subprocess.run(["bash", str(REPO / "scripts" / "build-win-installer.sh"), "--exe",
                           str(exe), "--loader", str(loader), "--out", str(out)],
                          capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, **(env or {})))
    assert done.returncode == 0, done.stderr[-3000:]
    setup = Path(done.stdout.strip().splitlines()[-1])
    assert setup.name == "Lumora_%s_x64-setup.exe" % VERSION
    assert setup.read_bytes()[:2] == b"MZ"
    return setup


def packed(setup, name):
    """A file as the installer packed it (lumora-desktop.exe, uninstall.exe)."""
    return setup.parent / setup.name.replace("-setup.exe", "-files") / name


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
    assert (install_dir / "uninstall.exe").read_bytes() == \
        packed(setup, "uninstall.exe").read_bytes()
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


# --- Authenticode ---------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A throwaway code-signing certificate and its key."""
    work = tmp_path_factory.mktemp("authenticode")
    cert, key = work / "cert.pem", work / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=Lumora throwaway code signing", "-addext",
                    "extendedKeyUsage=codeSigning", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True, timeout=60)
    return cert, key


@pytest.fixture(scope="module")
def signed_setup(setup_exe, certificate, tmp_path_factory):
    """The installer of the same program, signed with the throwaway certificate."""
    cert, key = certificate
    _, exe, loader = setup_exe
    return build_setup(exe, loader, tmp_path_factory.mktemp("signed"),
                       env={"LUMORA_AUTHENTICODE_CERT": str(cert),
                            "LUMORA_AUTHENTICODE_KEY": str(key)})


def the_three(setup):
    return {"program": packed(setup, "lumora-desktop.exe"),
            "uninstaller": packed(setup, "uninstall.exe"), "installer": setup}


def verify(path, cert):
    return subprocess.run(["osslsigncode", "verify", "-CAfile", str(cert), "-in", str(path)],
                          capture_output=True, text=True, timeout=120)


def osslsigncode(*args):
    done = subprocess.run(["osslsigncode", *map(str, args)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr


def test_signed_files_verify_and_a_changed_byte_fails(signed_setup, certificate, tmp_path):
    cert, _ = certificate
    for what, path in the_three(signed_setup).items():
        done = verify(path, cert)
        assert done.returncode == 0, (what, done.stdout + done.stderr)
        assert "Message digest algorithm  : SHA256" in done.stdout, (what, done.stdout)
        changed = tmp_path / path.name
        data = bytearray(path.read_bytes())
        data[len(data) // 3] ^= 0x01
        changed.write_bytes(data)
        assert verify(changed, cert).returncode != 0, what


def test_the_signature_is_the_only_difference(setup_exe, signed_setup, tmp_path):
    """The program and the uninstaller, their signatures removed, are the unsigned build's bytes;
    and the release's signatures attached to a build without the key give the signed installer
    byte for byte (the signing time is the commit's), so the signatures are all that differs."""
    setup, exe, loader = setup_exe
    unsigned, signed = the_three(setup), the_three(signed_setup)
    for what in ["program", "uninstaller"]:
        stripped = tmp_path / ("%s.exe" % what)
        osslsigncode("remove-signature", "-in", signed[what], "-out", stripped)
        assert stripped.read_bytes() == unsigned[what].read_bytes(), what
        assert signed[what].read_bytes() != unsigned[what].read_bytes(), what

    signatures = packed(signed_setup, "")
    rebuilt = build_setup(exe, loader, tmp_path / "rebuilt",
                          env={"LUMORA_AUTHENTICODE_SIGNATURES": str(signatures)})
    for what, path in the_three(rebuilt).items():
        assert path.read_bytes() == signed[what].read_bytes(), what
    assert setup.read_bytes() != signed_setup.read_bytes()

    # A release's signature does not go onto another build's file.
    other = tmp_path / "other.exe"
    other.write_bytes(unsigned["uninstaller"].read_bytes())
    done = subprocess.run(["bash", str(REPO / "scripts" / "authenticode-sign.sh"), str(other),
                           "program"], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, LUMORA_AUTHENTICODE_SIGNATURES=str(signatures)))
    assert done.returncode != 0 and "the two builds differ" in done.stderr, done.stderr
    assert other.read_bytes() == unsigned["uninstaller"].read_bytes()


def test_signed_installer_installs_its_signed_files(signed_setup, certificate, places):
    cert, _ = certificate
    install_dir, start_menu = places
    r = wine(str(signed_setup), "/S")
    assert r.returncode == 0, r.stderr
    assert wait_until(lambda: (install_dir / "uninstall.exe").exists())
    for name in ["lumora-desktop.exe", "uninstall.exe"]:
        installed = install_dir / name
        assert wait_until(lambda: installed.read_bytes() == packed(signed_setup, name).read_bytes()), name
        done = verify(installed, cert)
        assert done.returncode == 0, (name, done.stdout + done.stderr)
    r = wine(str(install_dir / "uninstall.exe"), "/S")
    assert r.returncode == 0, r.stderr
    assert wait_until(lambda: not install_dir.exists() and not start_menu.exists())
