"""The Debian package: lintian and AppStream accept it, and once installed it starts from its
desktop entry and shows the start page. Uses the 1.4.0 package the update tests serve (a dev
build, so it reaches the stand-in and carries the control socket)."""

import base64
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from conftest import APP_ID, REPO, START_PAGE, _binary
from control import ControlClient, wait_until
from test_update import clean_system, dpkg_version  # noqa: F401  (fixture)

HELPER = "/usr/lib/x86_64-linux-gnu/lumora-desktop/install-update"
POLICY = "usr/share/polkit-1/actions/%s.install-update.policy" % APP_ID


def test_version_prints_and_exits():
    """`--version` answers without a display, a bus or a window."""
    done = subprocess.run([str(_binary()), "--version"], capture_output=True, text=True,
                          timeout=10, env={"PATH": "/usr/bin:/bin"})
    assert (done.returncode, done.stdout, done.stderr) == (0, "lumora-desktop 1.3.0\n", "")


def test_window_class_matches_the_launcher(shell):
    """Docks group a window with its launcher by WM_CLASS: both of its parts are the desktop
    entry's StartupWMClass and the entry's own name."""
    desktop = (_binary().parent / "packaging" / ("%s.desktop" % APP_ID)).read_text()
    wm_class = re.search(r"^StartupWMClass=(.*)$", desktop, re.M).group(1)
    assert wm_class == APP_ID
    wait_until(lambda: shell.window("main"), 30, what="the main window")
    env = dict(os.environ, DISPLAY=shell.profile.display.name)
    ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(shell.process.pid)],
                         env=env, capture_output=True, text=True, timeout=10).stdout.split()
    assert ids
    for window in ids:
        prop = subprocess.run(["xprop", "-id", window, "WM_CLASS"], env=env,
                              capture_output=True, text=True, timeout=10).stdout
        assert prop.strip() == 'WM_CLASS(STRING) = "%s", "%s"' % (wm_class, wm_class), prop


def configure(tmp_path, *args):
    return subprocess.run(["cmake", "-S", str(REPO), "-B", str(tmp_path / "build"), "-G", "Ninja",
                           "-DLUMORA_PROFILE=dev", "-DLUMORA_TESTS=OFF", *args],
                          capture_output=True, text=True, timeout=300)


def test_updater_key_given_to_a_dev_build_is_used_or_refused(tmp_path):
    other = (REPO / "standin" / "certs" / "update-other.pub").read_bytes()
    given = base64.b64encode(other).decode()
    done = configure(tmp_path, "-DLUMORA_UPDATER_PUBKEY=" + given)
    assert done.returncode == 0, done.stderr[-3000:]
    header = (tmp_path / "build" / "generated" / "config" / "build_settings.hpp").read_text()
    assert 'kUpdaterPubkey = "%s";' % given in header

    for bad in ["not a key", base64.b64encode(b"untrusted comment: x\nnot a key line\n").decode()]:
        done = configure(tmp_path, "-DLUMORA_UPDATER_PUBKEY=" + bad)
        assert done.returncode != 0
        assert "LUMORA_UPDATER_PUBKEY is not a minisign public key" in done.stderr


def test_release_build_is_hardened():
    """An optimised build fortifies libc calls too. Needs a release build: LUMORA_RELEASE_BIN,
    or build-release/lumora-desktop."""
    binary = Path(os.environ.get("LUMORA_RELEASE_BIN") or REPO / "build-release" / "lumora-desktop")
    if not binary.exists():
        pytest.skip("no release build at %s" % binary)
    assert_hardened(binary, fortified=True)


def test_release_offers_both_platforms_signed(release_140, tmp_path):
    """latest.json has a member per platform, each the Base64 of a .minisig that verifies its
    own file under the build's key with a trusted comment naming that platform."""
    repo = Path(__file__).resolve().parents[2]
    releases = repo / "standin" / "releases"
    pub = repo / "standin" / "certs" / "update-test.pub"
    expected = {"linux-x86_64": release_140["deb"].name,
                "windows-x86_64": "Lumora_1.4.0_x64-setup.exe"}
    assert set(release_140["platforms"]) == set(expected)
    for target, name in expected.items():
        member = release_140["platforms"][target]
        assert member["url"].startswith("https://") and member["url"].endswith("/" + name)
        sig = tmp_path / (name + ".minisig")
        sig.write_bytes(base64.b64decode(member["signature"]))
        check = subprocess.run(["minisign", "-V", "-p", str(pub), "-m", str(releases / name),
                                "-x", str(sig)], capture_output=True, text=True)
        assert check.returncode == 0, check.stderr
        assert "lumora-desktop 1.4.0 %s %s" % (target, name) in check.stdout
    assert (releases / expected["windows-x86_64"]).read_bytes() == \
        release_140["windows_setup"].read_bytes()


@pytest.mark.parametrize("option,name,content,error", [
    ("--windows-setup", "Lumora_1.3.9_x64-setup.exe", b"MZ....", "must be Lumora_1.4.0_x64-setup.exe"),
    ("--windows-setup", "Lumora_1.4.0_x64-setup.exe", b"#!/bin/sh\n", "is not a Windows program"),
    ("--windows-exe", "lumora-desktop.exe", b"#!/bin/sh\n", "is not a Windows program"),
])
def test_release_refuses_a_windows_installer_of_another_release(tmp_path, option, name, content,
                                                                 error):
    repo = Path(__file__).resolve().parents[2]
    setup = tmp_path / name
    setup.write_bytes(content)
    out, build = tmp_path / "out", tmp_path / "build"
    r = subprocess.run(
        ["bash", str(repo / "scripts" / "release.sh"), "--profile", "dev", "--version", "1.4.0",
         "--out", str(out), "--build-dir", str(build), option, str(setup)],
        capture_output=True, text=True, cwd=repo, timeout=60,
        env=dict(os.environ, LUMORA_SIGNING_KEY=str(repo / "standin" / "certs" / "update-test.key")))
    assert r.returncode != 0
    assert error in r.stderr
    assert not out.exists() and not build.exists(), "refused before building or signing"


def test_package_passes_lintian_and_appstream(release_140):
    deb = release_140["deb"]
    lint = subprocess.run(["lintian", "--fail-on", "error", "--no-tag-display-limit", str(deb)],
                          capture_output=True, text=True, timeout=600)
    assert lint.returncode == 0, lint.stdout + lint.stderr
    assert not [l for l in lint.stdout.splitlines() if l.startswith("E:")], lint.stdout
    assert "no-manual-page" not in lint.stdout, lint.stdout

    fields = subprocess.run(["dpkg-deb", "--field", str(deb), "Package", "Version",
                             "Installed-Size", "Depends"], capture_output=True, text=True,
                            check=True).stdout
    print("\n" + fields)
    assert "Package: lumora-desktop\nVersion: 1.4.0\n" in fields
    assert "libwebkit2gtk-4.1-0" in fields and "libcurl4" in fields  # from dpkg-shlibdeps

    with tempfile.TemporaryDirectory() as root:
        subprocess.run(["dpkg-deb", "-x", str(deb), root], check=True)
        root = Path(root)
        files = {str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()}
        for expected in ["usr/bin/lumora-desktop", HELPER.lstrip("/"), POLICY,
                         "usr/lib/x86_64-linux-gnu/lumora-desktop/webext/liblumora-webext.so",
                         "usr/share/applications/%s.desktop" % APP_ID,
                         "usr/share/metainfo/%s.metainfo.xml" % APP_ID,
                         "usr/share/icons/hicolor/32x32/apps/%s.png" % APP_ID,
                         "usr/share/icons/hicolor/128x128/apps/%s.png" % APP_ID,
                         "usr/share/icons/hicolor/256x256/apps/%s.png" % APP_ID,
                         "usr/share/man/man1/lumora-desktop.1.gz"]:
            assert expected in files, sorted(files)
        metainfo = root / ("usr/share/metainfo/%s.metainfo.xml" % APP_ID)
        check = subprocess.run(["appstreamcli", "validate", "--no-net", str(metainfo)],
                               capture_output=True, text=True)
        assert check.returncode == 0, check.stdout + check.stderr
        # The main window and the offline page, light and dark (docs/images/ holds the shots).
        shots = re.findall(r'<screenshot( environment="([^"]*)")?[^>]*>\s*<caption>[^<]*</caption>'
                           r'\s*<image type="source">https://[^<]*/docs/images/([a-z-]+)\.png<',
                           metainfo.read_text())
        assert sorted((name, env) for _, env, name in shots) == [
            ("main-dark", "gnome:dark"), ("main-light", ""), ("offline-dark", "gnome:dark"),
            ("offline-light", "")], shots
        manual = subprocess.run(["man", "--warnings", "-l",
                                 str(root / "usr/share/man/man1/lumora-desktop.1.gz")],
                                capture_output=True, text=True, timeout=60)
        assert (manual.returncode, manual.stderr) == (0, ""), manual.stderr
        assert "lumora-desktop --version" in manual.stdout, manual.stdout
        desktop = root / ("usr/share/applications/%s.desktop" % APP_ID)
        if shutil.which("desktop-file-validate"):
            check = subprocess.run(["desktop-file-validate", str(desktop)],
                                   capture_output=True, text=True)
            assert check.returncode == 0, check.stdout + check.stderr
        assert "StartupWMClass=%s\n" % APP_ID in desktop.read_text()

        # The root helper runs only under its own polkit action, which names it and says why.
        policy = (root / POLICY).read_text()
        assert '<action id="%s.install-update">' % APP_ID in policy
        assert '<annotate key="org.freedesktop.policykit.exec.path">%s</annotate>' % HELPER \
            in policy
        # Every update asks again: a kept authorisation would only widen what a process of
        # the same user may do with the helper meanwhile.
        defaults = re.findall(r"<(allow_\w+)>(\w+)</", policy)
        assert defaults == [("allow_any", "auth_admin"), ("allow_inactive", "auth_admin"),
                            ("allow_active", "auth_admin")], defaults
        assert "verified an update" in policy
        assert os.stat(root / HELPER.lstrip("/")).st_mode & 0o7777 == 0o755  # no setuid

        # The release notes the manifest carries are in the package too.
        notes = release_140["notes"]
        assert notes and "<p>%s</p>" % notes in metainfo.read_text()
        changelog = gzip.decompress((root / "usr/share/doc/lumora-desktop/changelog.gz")
                                    .read_bytes()).decode()
        assert "  * %s\n" % notes in changelog

        for program in ["usr/bin/lumora-desktop", HELPER.lstrip("/")]:
            assert_hardened(root / program)

    # Info-level tags show only when asked for. This package is the e2e dev build, compiled
    # unoptimised, where glibc does not fortify: that one is checked on a release build below.
    lint = subprocess.run(["lintian", "--display-info", "--tags",
                           "hardening-no-relro,hardening-no-bindnow,hardening-no-pie", str(deb)],
                          capture_output=True, text=True, timeout=600)
    assert "hardening-" not in lint.stdout, lint.stdout


def assert_hardened(binary, fortified=False):
    """PIE, full RELRO with immediate binding (and, for optimised builds, fortified calls)."""
    header = subprocess.run(["readelf", "-h", "-l", "-d", "--dyn-syms", "-W", str(binary)],
                            capture_output=True, text=True, check=True).stdout
    assert "DYN (Position-Independent Executable file)" in header, binary
    assert "GNU_RELRO" in header, binary
    assert "BIND_NOW" in header or "FLAGS_1" in header and "NOW" in header, binary
    if fortified:
        assert "_chk@" in header, binary


def test_installed_package_starts_from_its_desktop_entry(release_140, clean_system, profile,
                                                         standin):  # noqa: F811
    subprocess.run(["apt-get", "install", "-y", "-q", str(release_140["deb"])], check=True,
                   capture_output=True, timeout=600,
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    assert dpkg_version() == "1.4.0"
    profile._start_bus()
    control = profile.runtime_dir / "control-launcher.sock"
    env = dict(profile.env(control=control), XDG_DATA_DIRS="/usr/local/share:/usr/share")
    # The full file name: gtk-launch takes an id that already ends in ".desktop" as a file name.
    # Output to a file: the shell inherits it and outlives gtk-launch.
    log = profile.root / "gtk-launch.log"
    with open(log, "wb") as out:
        launched = subprocess.run(["gtk-launch", APP_ID + ".desktop"], env=env, timeout=30,
                                  stdin=subprocess.DEVNULL, stdout=out, stderr=out)
    assert launched.returncode == 0, log.read_text(errors="replace")
    client = ControlClient(str(control), 60)
    pid = None
    try:
        pid = client.call("pid")
        assert os.readlink("/proc/%d/exe" % pid) == "/usr/bin/lumora-desktop"
        main = wait_until(lambda: client.window("main"), 30, what="the main window")
        assert main["title"] and main["url"]
        # The start page, which hands over to the (stand-in) service once it answers.
        assert main["url"] == START_PAGE or main["url"].startswith("https://app.lumora.test/")
        # The web-process extension was found where the package put it: the bridge answers.
        info = wait_until(lambda: (r := client.invoke("desktop_install_info")).get("ok") and r,
                          30, what="the bridge in the installed shell")
        assert info["value"]["version"] == "1.4.0"
    finally:
        client.close()
        if pid:
            os.kill(pid, 15)


def test_release_binary_carries_no_test_support():
    """A release build names no stand-in, no test key and no test setting. Needs a release
    build: LUMORA_RELEASE_BIN, or build-release/lumora-desktop."""
    from conftest import REPO
    binary = Path(os.environ.get("LUMORA_RELEASE_BIN") or REPO / "build-release" / "lumora-desktop")
    if not binary.exists():
        pytest.skip("no release build at %s" % binary)
    # And its web-process extension (a build tree's, or the package's), whose test switch
    # exists in dev builds only.
    modules = [binary.parent / "webext" / "liblumora-webext.so",
               *binary.parent.parent.glob("lib/*/lumora-desktop/webext/liblumora-webext.so")]
    text = "".join(subprocess.run(["strings", "-n", "6", str(path)], capture_output=True,
                                  text=True, check=True).stdout
                   for path in [binary, *(m for m in modules if m.exists())])
    test_key = (REPO / "standin" / "certs" / "update-test.pub").read_text().split("\n")[1]
    for needle in ["lumora.test", "LUMORA_DEV_", "standin", "__standin", test_key[:20],
                   "answer_box"]:
        assert needle not in text, needle


def test_build_comparison_names_the_member_and_file_that_differ(tmp_path):
    """tools/compare_builds.py, which the reproducibility check reports with: two packages that
    differ in one file's bytes and another's time are named down to those files."""
    debs = []
    for n, (text, mtime) in enumerate([("one\n", 1000), ("two\n", 1000), ("one\n", 2000)]):
        root = tmp_path / ("root%d" % n)
        (root / "DEBIAN").mkdir(parents=True)
        (root / "DEBIAN" / "control").write_text(
            "Package: t\nVersion: 1\nArchitecture: all\nMaintainer: t <t@t>\nDescription: t\n")
        (root / "usr").mkdir()
        (root / "usr" / "a").write_text(text)
        (root / "usr" / "b").write_text("same\n")
        os.utime(root / "usr" / "a", (mtime, mtime))
        for path in [root / "usr" / "b", root / "usr"]:
            os.utime(path, (1000, 1000))
        deb = tmp_path / ("t%d" % n) / "t.deb"
        deb.parent.mkdir()
        subprocess.run(["dpkg-deb", "--root-owner-group", "-Zgzip", "--build", str(root),
                        str(deb)], check=True, capture_output=True,
                       env=dict(os.environ, SOURCE_DATE_EPOCH="5000"))
        debs.append(str(deb))
    compare = [sys.executable, str(REPO / "tools" / "compare_builds.py")]
    same = subprocess.run(compare + [debs[0], debs[0]], capture_output=True, text=True)
    assert same.returncode == 0 and same.stdout.startswith("same "), same.stdout
    for other, expected in [(debs[1], "./usr/a: contents differ"),
                            (debs[2], "./usr/a: header 0 644 0/0 root/root mtime 1000")]:
        done = subprocess.run(compare + [debs[0], other], capture_output=True, text=True)
        assert done.returncode == 1, done.stdout
        assert "DIFFERS t.deb" in done.stdout and expected in done.stdout, done.stdout
        assert "./usr/b" not in done.stdout, done.stdout
