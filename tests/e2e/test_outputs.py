"""Presentation outputs on a real X server with two monitors: Xorg with the dummy video driver
(tests/e2e/xorg-dummy.conf, outputs DUMMY0, DUMMY1, ...) and openbox, whose monitors come and go
with xrandr while the shell runs. Xvfb cannot give GTK a second monitor.

The output's place is read from the X server itself (xwininfo), never through the shell.
"""

import os
import re
import select
import shutil
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import Profile, _stop_process, _test_failed, on_service
from control import wait_until, x_window

HERE = Path(__file__).resolve().parent
XORG_CONF = HERE / "xorg-dummy.conf"
DUMMY_DRIVER = "/usr/lib/xorg/modules/drivers/dummy_drv.so"
ARTIFACTS = Path(os.environ.get("LUMORA_E2E_ARTIFACTS")
                 or (Path(os.environ.get("LUMORA_BIN", HERE.parents[1] / "build" / "x")).parent
                     / "e2e-artifacts"))


class XorgDummy:
    """A private Xorg on a free display with the dummy driver; DUMMY0 is on, DUMMY1 off."""

    def __init__(self):
        self.log = tempfile.NamedTemporaryFile(prefix="lumora-xorg-", suffix=".log", delete=False)
        self.log.close()
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xorg", "-displayfd", str(write_fd), "-config", str(XORG_CONF), "-noreset",
             "-nolisten", "tcp", "-logfile", self.log.name],
            pass_fds=(write_fd,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write_fd)
        number = b""
        deadline = time.monotonic() + 20
        try:
            while not number.endswith(b"\n"):
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RuntimeError("Xorg did not start; see %s" % self.log.name)
                ready, _, _ = select.select([read_fd], [], [], 0.2)
                if ready:
                    chunk = os.read(read_fd, 16)
                    if not chunk:
                        raise RuntimeError("Xorg did not report its display; see %s"
                                           % self.log.name)
                    number += chunk
        finally:
            os.close(read_fd)
        self.name = ":" + number.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.name)
        self._mode_added = False

    def run(self, *cmd):
        return subprocess.run(list(cmd), env=self.env, check=True, capture_output=True, text=True,
                              timeout=15).stdout

    def second_on(self, *placement, mode="1920x1080"):
        """DUMMY1 on with `mode`, placed by xrandr arguments (default: right of DUMMY0)."""
        try:
            self.run("xrandr", "--addmode", "DUMMY1", mode)
        except subprocess.CalledProcessError:
            pass  # already there
        self.run("xrandr", "--output", "DUMMY1", "--mode", mode,
                 *(placement or ("--right-of", "DUMMY0")))
        # The dummy driver reports an output connected only when probed; a real one does so on
        # hotplug. Probe, so clients (GDK reads the server's current state) see it connected.
        self.run("xrandr", "--query")

    def second_off(self):
        self.run("xrandr", "--output", "DUMMY1", "--off")

    def monitors(self):
        """{name: (x, y, width, height, primary)} from xrandr --listmonitors."""
        out = {}
        for line in self.run("xrandr", "--listmonitors").splitlines()[1:]:
            m = re.match(r"\s*\d+: \+(\*?)(\S+) (\d+)/\d+x(\d+)/\d+\+(-?\d+)\+(-?\d+)", line)
            if m:
                out[m.group(2)] = (int(m.group(5)), int(m.group(6)), int(m.group(3)),
                                   int(m.group(4)), m.group(1) == "*")
        return out

    def window(self, title):
        return x_window(self.env, title)

    def reset_monitors(self):
        pass  # the Profile fixture's hook for Xvfb; the tests here set their own

    def stop(self):
        _stop_process(self.proc, timeout=10)
        try:
            os.unlink(self.log.name)
        except OSError:
            pass


@pytest.fixture(scope="module")
def xorg():
    if not shutil.which("Xorg") or not os.path.exists(DUMMY_DRIVER) or not shutil.which("openbox"):
        pytest.skip("needs Xorg with the dummy driver and openbox "
                    "(xserver-xorg-core, xserver-xorg-video-dummy, openbox)")
    server = XorgDummy()
    server.second_on()  # before the window manager starts, as a docked laptop would be
    wm = subprocess.Popen(["openbox", "--sm-disable"], env=server.env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          start_new_session=True)
    try:
        wait_until(lambda: "window id" in server.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"),
                   15, what="openbox", ignore=(subprocess.CalledProcessError,))
        yield server
    finally:
        _stop_process(wm)
        server.stop()


@pytest.fixture
def profile(xorg, request):
    """The conftest profile, on the Xorg display; DUMMY1 on, right of DUMMY0, for each test."""
    if xorg.monitors().get("DUMMY1") != (1920, 0, 1920, 1080, False):
        xorg.second_on()
    p = Profile(xorg)
    yield p
    failed = _test_failed(request)
    p.stop_all()
    if failed:
        import sys
        sys.stderr.write("\n" + p.report() + "\n")
    p.remove()


def dashboard(shell):
    on_service(shell, "/admin")
    wait_until(lambda: len(ok(shell.invoke("screens_list"))) == 2, 10, what="two screens")
    return shell


def ok(result):
    assert result["ok"], result
    return result["value"]


def outputs(shell):
    return {o["kind"]: o for o in ok(shell.invoke("screens_outputs"))}


def covers(geometry, rect):
    """The window geometry (x, y, w, h, viewable) is shown and overlaps rect (x, y, w, h)."""
    if not geometry or not geometry[4]:
        return False
    x, y, w, h, _ = geometry
    rx, ry, rw, rh = rect[:4]
    return x < rx + rw and rx < x + w and y < ry + rh and ry < y + h


def wait_placed(xorg, title, rect, timeout=10):
    return wait_until(lambda: xorg.window(title) == (*rect[:4], True), timeout,
                      what="%s covering %r" % (title, rect[:4]))


def test_screens_list_matches_xrandr(xorg, shell):
    dashboard(shell)
    listed = ok(shell.invoke("screens_list"))
    expected = xorg.monitors()
    assert [s["name"] for s in listed] == sorted(expected)  # RandR's order: DUMMY0, DUMMY1
    for s in listed:
        x, y, w, h, primary = expected[s["name"]]
        assert (s["x"], s["y"], s["width"], s["height"]) == (x, y, w, h)
        assert s["primary"] == primary
        assert s["id"] == "%s|%d,%d|%dx%d" % (s["name"], x, y, w, h)
        assert s["scale"] == 1.0


def test_output_stays_on_its_monitor_while_monitors_come_and_go(xorg, shell):
    dashboard(shell)
    dummy0 = xorg.monitors()["DUMMY0"]
    main_before = shell.window("main")
    opened = ok(shell.invoke("screens_open_output", {"kind": "audience",
                                                    "screen": "DUMMY1|1920,0|1920x1080"}))
    assert opened["screen"]["name"] == "DUMMY1"

    # On DUMMY1 exactly, full screen, and the operator keeps the main window's focus.
    wait_placed(xorg, "Lumora Audience", (1920, 0, 1920, 1080))
    wait_until(lambda: shell.window("output-audience")["fullscreen"], 5, what="full screen")
    wait_until(lambda: shell.window("main")["focused"], 5, what="main focused")
    assert outputs(shell)["audience"]["screen"] == "DUMMY1|1920,0|1920x1080"
    # In place, the watcher leaves it alone: no flicker at its 2-second checks.
    seen = set()
    for _ in range(45):
        seen.add(xorg.window("Lumora Audience"))
        time.sleep(0.1)
    assert seen == {(1920, 0, 1920, 1080, True)}

    # Unplugged: hidden and waiting, never on the operator's monitor, main untouched.
    samples, stop = [], threading.Event()

    def sample():
        # At least 21 looks however slow the machine is; more time unplugged only asks more.
        while not stop.is_set() or len(samples) <= 20:
            samples.append(xorg.window("Lumora Audience"))
            time.sleep(0.1)

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        time.sleep(0.3)
        xorg.second_off()
        wait_until(lambda: not shell.window("output-audience")["visible"], 5, what="hidden")
        time.sleep(2.5)  # past a watcher period: it must not bring it back
    finally:
        stop.set()
        sampler.join()
    on_dummy0 = [g for g in samples if covers(g, dummy0)]
    assert not on_dummy0, "the output was seen on DUMMY0: %r" % on_dummy0[:5]
    assert len(samples) > 20
    status = outputs(shell)["audience"]
    assert status == {"kind": "audience", "open": True, "screen": None, "screenName": "DUMMY1",
                      "visible": False, "waiting": True}
    main_after = shell.window("main")
    assert {k: main_after[k] for k in ("x", "y", "width", "height", "visible")} == \
        {k: main_before[k] for k in ("x", "y", "width", "height", "visible")}

    # Back at another place and size: placed there, and the new id is stored.
    xorg.second_on("--pos", "2560x0", mode="1280x1024")
    wait_placed(xorg, "Lumora Audience", (2560, 0, 1280, 1024))
    wait_until(lambda: outputs(shell)["audience"]["screen"] == "DUMMY1|2560,0|1280x1024", 5,
               what="the new id")
    wait_until(lambda: shell.window("output-audience")["fullscreen"], 5, what="full screen")

    # Dragged onto the operator's screen by hand: put back.
    shell.call("move", window="output-audience", x=100, y=100)
    # The move took effect: the output left its place (onto the operator's screen, or hidden
    # while the watcher already puts it back; which of the two a sample sees is a race).
    wait_until(lambda: covers(xorg.window("Lumora Audience"), dummy0)
               or xorg.window("Lumora Audience") != (2560, 0, 1280, 1024, True), 5,
               what="the drag")
    wait_placed(xorg, "Lumora Audience", (2560, 0, 1280, 1024))
    wait_until(lambda: shell.window("output-audience")["fullscreen"], 5, what="full screen")

    # Hidden by hand: shown again.
    shell.call("hide", window="output-audience")
    wait_placed(xorg, "Lumora Audience", (2560, 0, 1280, 1024))


def test_stage_output_and_closing_main(xorg, shell):
    dashboard(shell)
    # The dashboard's own button, as an operator would.
    shell.eval_js("""
        await refreshScreens();
        const row = [...document.querySelectorAll('#screens tr')]
            .find((r) => r.textContent.startsWith('DUMMY1'));
        [...row.querySelectorAll('button')].find((b) => b.textContent === 'Show stage').click();
        return true;""")
    wait_placed(xorg, "Lumora Stage", (1920, 0, 1920, 1080))
    wait_until(lambda: "stage: open on DUMMY1" in shell.eval_js(
        "return document.getElementById('outputs').textContent"), 5, what="the dashboard's line")
    ok(shell.invoke("screens_open_output", {"kind": "audience", "screen": "DUMMY0"}))
    wait_until(lambda: shell.eval_js("return document.readyState === 'complete' && "
                                     "document.getElementById('kind').textContent",
                                     window="output-stage") == "Stage view", 15)
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    shot = ARTIFACTS / "output-stage.png"
    shell.screenshot(shot, window="output-stage")
    assert shot.stat().st_size > 1000
    assert shell.url("output-stage") == "https://app.lumora.test/present/stage?output=desktop"

    # A second open of the same kind moves the one window; nothing is reloaded.
    shell.eval_js("window.__kept = 1; return true", window="output-stage")
    ok(shell.invoke("screens_open_output", {"kind": "stage", "screen": "DUMMY1"}))
    time.sleep(1.5)
    assert shell.eval_js("return window.__kept === 1", window="output-stage")
    assert [w["label"] for w in shell.windows()].count("output-stage") == 1

    # Closing main closes both outputs, and with them the shell.
    shell.close_window("main")
    assert shell.process.wait_exit(15) == 0


def test_outputs_follow_their_monitors_size_and_place(xorg, shell):
    """DUMMY0 changes resolution in place and DUMMY1, right of it, moves with its edge: the
    audience output (on DUMMY0) must take the new size, the stage output (on DUMMY1) the new
    place. Left as they were, either would lie across the other monitor."""
    dashboard(shell)
    try:
        xorg.run("xrandr", "--addmode", "DUMMY0", "1280x720")
    except subprocess.CalledProcessError:
        pass  # already there
    ok(shell.invoke("screens_open_output", {"kind": "audience", "screen": "DUMMY0"}))
    ok(shell.invoke("screens_open_output", {"kind": "stage", "screen": "DUMMY1"}))
    wait_placed(xorg, "Lumora Audience", (0, 0, 1920, 1080))
    wait_placed(xorg, "Lumora Stage", (1920, 0, 1920, 1080))
    steps = [("1280x720", 1280), ("1920x1080", 1920)] * 2
    try:
        for mode, edge in steps:
            width, height = (int(v) for v in mode.split("x"))
            xorg.run("xrandr", "--output", "DUMMY0", "--mode", mode,
                     "--output", "DUMMY1", "--pos", "%dx0" % edge)
            # Promptly, well within the 3 s the outputs were seen stuck for.
            wait_placed(xorg, "Lumora Audience", (0, 0, width, height), timeout=3)
            wait_placed(xorg, "Lumora Stage", (edge, 0, 1920, 1080), timeout=3)
            # And it stays so past a watcher period.
            seen = set()
            for _ in range(25):
                seen.add((xorg.window("Lumora Audience"), xorg.window("Lumora Stage")))
                time.sleep(0.1)
            assert seen == {((0, 0, width, height, True), (edge, 0, 1920, 1080, True))}, seen
    finally:
        xorg.run("xrandr", "--output", "DUMMY0", "--mode", "1920x1080",
                 "--output", "DUMMY1", "--pos", "1920x0")
