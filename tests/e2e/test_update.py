"""The self-updater against the stand-in's update host: no update, broken releases, and a newer
signed release that is installed (as a real Debian package) and restarted into.

The newer release is a 1.4.0 dev build packaged and signed with the stand-in's test key by
scripts/release.sh (built once into build-e2e-release-1.4.0; slow the first time). Installing
needs root and apt: CI runs as root on a machine of its own. The package is removed at the
start and the end of the test.
"""

import json
import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import REPO
from control import ControlClient, wait_until

UPDATE_HOST = "releases.lumora.test"
PROMPT = ("Lumora 1.4.0 is ready. Restart now to update? Anything you're typing in Lumora is "
          "saved by the website, so it's safe to restart.")
FAST = {"LUMORA_DEV_UPDATE_DELAY_MS": "300", "LUMORA_DEV_UPDATE_STALL_S": "3"}


def box_list(client):
    return client.call("boxes")


def update_lines(shell):
    return [l for l in shell.stderr().splitlines() if l.startswith("[update] ")]


def manifest_fetched(standin):
    return bool(standin.requests_to(UPDATE_HOST, "/desktop/latest.json"))


def test_no_update_shows_nothing(profile, standin):
    standin.mode(update="none")
    shell = profile.launch(env=FAST)
    wait_until(lambda: manifest_fetched(standin), 30, what="the update check")
    time.sleep(1.5)
    assert box_list(shell.client) == []
    assert update_lines(shell) == []
    assert not standin.requests_to(UPDATE_HOST, "/desktop/lumora")  # nothing downloaded


def check_line_and_no_box(profile, standin, mode, error):
    standin.mode(update=mode)
    shell = profile.launch(env=FAST)
    wait_until(lambda: update_lines(shell), 40, what="the check log line")
    lines = update_lines(shell)
    assert len(lines) == 1 and lines[0].startswith(error), lines
    assert box_list(shell.client) == []
    assert shell.alive()


@pytest.mark.parametrize("mode, error", [
    ("404", "[update] check failed: Manifest request failed with status: 404"),
    ("hang", "[update] check failed: "),
])
def test_unreachable_release_writes_the_check_line(profile, standin, mode, error):
    check_line_and_no_box(profile, standin, mode, error)


@pytest.mark.parametrize("mode, error", [
    ("tampered", "[update] check failed: the package's signature is not valid: "
                 "the signature does not match the file"),
    ("wrong_key", "[update] check failed: the package's signature is not valid: "
                  "the signature was made with another key"),
])
def test_unsigned_release_is_never_offered(release_140, profile, standin, mode, error):
    check_line_and_no_box(profile, standin, mode, error)


# Validly signed with the right key, but not this release: an older package replayed under a
# newer version, or another package. Refused before anything is offered, whatever the
# trusted comment says (these carry minisign's default one).
@pytest.mark.parametrize("mode", ["replay", "foreign"])
def test_signed_package_of_another_release_is_never_offered(profile, standin, mode):
    check_line_and_no_box(profile, standin, mode,
                          "[update] check failed: the package is not lumora-desktop 1.4.0")


def peak_memory_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % pid)


def test_endless_package_is_cut_at_the_cap_with_flat_memory(profile, standin):
    """A host that streams a chunked body without end: the download stops at the cap, and the
    shell's peak memory does not grow with what the host sends (it streams to a file)."""
    standin.mode(update="endless")
    shell = profile.launch(env=dict(FAST, LUMORA_DEV_UPDATE_DELAY_MS="6000"))
    wait_until(lambda: shell.client.window("main"), 30, what="the main window")
    time.sleep(3)
    before = peak_memory_kib(shell.pid)
    assert not manifest_fetched(standin), "the check started before the baseline was taken"
    wait_until(lambda: update_lines(shell), 120, what="the check log line")
    after = peak_memory_kib(shell.pid)
    lines = update_lines(shell)
    assert len(lines) == 1, lines
    cap = int(lines[0].rsplit(" is larger than ", 1)[1].split()[0])
    assert cap <= 64 << 20, lines[0]
    print("\n[memory] peak %d KiB before the download, %d KiB after (cap %d bytes)"
          % (before, after, cap))
    assert after - before < 16 << 10, (before, after)
    assert box_list(shell.client) == []


def xdo(display, *args):
    return subprocess.run(["xdotool", *map(str, args)], env=dict(os.environ, DISPLAY=display.name),
                          capture_output=True, text=True, timeout=10)


def test_prompt_keeps_out_of_the_way_of_typing(window_manager, xdisplay, profile, standin):
    """Under a window manager the prompt is tied to the main window, does not take the focus
    when it opens, and Enter in it means "Later"."""
    standin.mode(update="small")
    shell = profile.launch(env=FAST)
    main = wait_until(lambda: shell.client.window("main"), 30, what="the main window")
    boxes = wait_until(lambda: box_list(shell.client), 60, what="the update prompt")
    assert [b["title"] for b in boxes] == ["Update ready"]
    time.sleep(1)  # let the window manager settle the focus

    found = xdo(xdisplay, "search", "--sync", "--name", "^Update ready$")
    box_ids = found.stdout.split()
    assert box_ids, found.stderr
    box_id = int(box_ids[0])
    focused = xdo(xdisplay, "getwindowfocus", "getwindowname").stdout.strip()
    assert focused != "Update ready"
    assert focused == main["title"]
    transient = subprocess.run(["xprop", "-id", str(box_id), "WM_TRANSIENT_FOR"],
                               env=dict(os.environ, DISPLAY=xdisplay.name),
                               capture_output=True, text=True, timeout=10).stdout
    assert "window id #" in transient, transient
    parent = int(transient.rsplit("#", 1)[1].strip(), 16)
    assert xdo(xdisplay, "getwindowname", parent).stdout.strip() == main["title"]

    # Somebody typing in the main window and pressing Enter leaves the prompt alone.
    xdo(xdisplay, "key", "--clearmodifiers", "a", "Return")
    time.sleep(0.5)
    assert [b["title"] for b in box_list(shell.client)] == ["Update ready"]

    # In the prompt itself, Enter is "Later": nothing is installed, the shell keeps running.
    xdo(xdisplay, "windowactivate", "--sync", box_id)
    xdo(xdisplay, "key", "--clearmodifiers", "Return")
    wait_until(lambda: box_list(shell.client) == [], 10, what="the prompt to close")
    time.sleep(1)
    assert shell.alive()
    assert update_lines(shell) == []


def dpkg_version(package="lumora-desktop"):
    done = subprocess.run(["dpkg-query", "-W", "-f=${Status} ${Version}", package],
                          capture_output=True, text=True)
    out = done.stdout.strip()
    return out.split()[-1] if done.returncode == 0 and out.startswith("install ok installed") else None


def remove_package():
    if dpkg_version() is not None:
        subprocess.run(["apt-get", "purge", "-y", "-q", "lumora-desktop"], check=True,
                       capture_output=True, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


@pytest.fixture
def clean_system():
    if os.geteuid() != 0 or not shutil.which("apt-get"):
        pytest.skip("installing a release needs root and apt (CI runs as root)")
    remove_package()
    yield
    remove_package()


def test_newer_release_is_offered_installed_and_restarted_into(release_140, clean_system,
                                                                profile, standin):
    assert release_140["version"] == "1.4.0"
    standin.mode(update="newer")
    old = profile.launch(env=FAST)
    t0 = time.monotonic()
    boxes = wait_until(lambda: box_list(old.client), 120, what="the update prompt")
    t_offered = time.monotonic() - t0
    assert len(boxes) == 1
    box = boxes[0]
    assert (box["title"], box["text"], box["kind"], box["buttons"]) == (
        "Update ready", PROMPT, "info", ["Restart now", "Later"])
    downloads = standin.requests_to(UPDATE_HOST, "/desktop/lumora-desktop_1.4.0_")
    assert downloads and downloads[-1]["accept"] == "application/octet-stream"
    assert update_lines(old) == []

    old_pid = old.client.call("pid")
    old.client.call("answer_box", box=box["id"], accept=True)
    t1 = time.monotonic()
    old.wait_exit(300)  # the package tool runs first
    t_installed = time.monotonic() - t1
    assert dpkg_version() == "1.4.0", old.stderr()[-3000:]
    assert update_lines(old) == []

    # The new process took over the same per-user control socket and single-instance claim.
    new = ControlClient(str(old.control_path), 60)
    try:
        new_pid = new.call("pid")
        assert new_pid != old_pid
        assert os.readlink("/proc/%d/exe" % new_pid) == "/usr/bin/lumora-desktop"
        info = wait_until(lambda: (r := new.invoke("desktop_install_info")).get("ok") and r,
                          30, what="desktop_install_info in the new shell")
        assert info["value"]["version"] == "1.4.0"
        # A later launch hands over to the new primary instance and leaves.
        later = profile.launch(connect=False)
        assert later.wait_exit(20) == 0
        assert new.call("pid") == new_pid
    finally:
        new.close()
        try:
            os.kill(new_pid, 15)
        except (ProcessLookupError, UnboundLocalError, NameError):
            pass
    print("\n[timing] prompt %.1fs after launch; install and restart %.1fs"
          % (t_offered, t_installed))
