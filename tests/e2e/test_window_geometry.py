"""Window geometry in the real shell: the saved window state under a window manager, and the
monitors as the backend reports them.

Without a window manager a window has no frame, so its inner and outer boxes are the same and a
mix-up between them goes unseen; the window-state cases run under openbox, which puts a title bar
and borders around every decorated window.
"""

import json
import os
import re
import subprocess

from conftest import BASE_URL, START_PAGE, on_service
from control import wait_until


def xwin(env, *args):
    return subprocess.run(list(args), env=env, capture_output=True, text=True, timeout=10).stdout


def client_box(pid, display):
    """The main window's page area as the X server has it: (x, y, width, height)."""
    env = dict(os.environ, DISPLAY=display)
    ids = wait_until(lambda: xwin(env, "xdotool", "search", "--onlyvisible", "--pid", str(pid),
                                  "--name", "^Lumora$").split(), 15, what="the main window")
    out = xwin(env, "xwininfo", "-id", ids[0])
    return tuple(int(re.search(pattern + r":\s+(-?\d+)", out).group(1))
                 for pattern in ("Absolute upper-left X", "Absolute upper-left Y", "Width",
                                 "Height"))


def settled_main(client):
    """The main window once it is shown and two reads a little apart agree."""
    last = [None]

    def same():
        w = client.window("main")
        now = w and w["visible"] and (w["x"], w["y"], w["width"], w["height"])
        stable, last[0] = bool(now) and now == last[0], now
        return stable and w

    return wait_until(same, 15, interval=0.3, what="the main window to settle")


def one_run(profile, resize_to=None):
    """Starts the shell, optionally resizes its window through the window manager, closes it and
    returns (what the shell reported, what the X server showed, what was saved)."""
    process = profile.launch()
    client = process.client
    client.wait_for_page(START_PAGE)
    shown = settled_main(client)
    if resize_to:
        env = dict(os.environ, DISPLAY=profile.display.name)
        xid = xwin(env, "xdotool", "search", "--onlyvisible", "--pid", str(process.pid),
                   "--name", "^Lumora$").split()[0]
        subprocess.run(["xdotool", "windowsize", xid, *map(str, resize_to)], env=env,
                       check=True, timeout=10)
        wait_until(lambda: client_box(process.pid, profile.display.name)[2:] == tuple(resize_to),
                   10, what="the resized window")
        shown = settled_main(client)
    box = client_box(process.pid, profile.display.name)
    client.close_window("main")
    assert process.wait_exit(15) == 0
    saved = json.loads(profile.window_state.read_text())["main"]
    return shown, box, saved


def test_size_and_place_hold_over_five_reopenings_under_a_window_manager(
        window_manager, profile, standin):
    standin.mode(hang=True)  # the start page stays put
    runs = [one_run(profile, resize_to=(1000, 700))]
    for _ in range(5):
        runs.append(one_run(profile))

    # What the X server shows is the judge; the shell's own report and file must agree with it.
    boxes = [box for _, box, _ in runs]
    assert boxes == [boxes[0]] * len(runs), boxes
    assert boxes[0][2:] == (1000, 700)
    for shown, _, saved in runs:
        assert (shown["width"], shown["height"]) == (1000, 700), runs
        assert (saved["width"], saved["height"]) == (1000, 700), runs
        assert (saved["x"], saved["y"]) == (runs[0][2]["x"], runs[0][2]["y"]), runs
        assert (shown["x"], shown["y"]) == (runs[0][0]["x"], runs[0][0]["y"]), runs


def test_a_popups_page_request_wins_over_its_saved_state(profile, standin):
    # The label has a saved state from an earlier run (no window manager: scale 1, no frame).
    profile.window_state.parent.mkdir(parents=True, exist_ok=True)
    saved = {"decorations": True, "fullscreen": False, "height": 500, "maximized": False,
             "visible": True, "width": 700, "x": 60, "y": 40}
    profile.window_state.write_text(json.dumps({"popup-0": saved}))
    client = profile.launch().client
    on_service(client)
    url = BASE_URL + "/test?p"

    client.eval_js("window.open(%s, '_blank', 'width=520,height=380,left=300,top=200'); "
                   "return true" % json.dumps(url))
    asked = wait_until(lambda: (lambda w: w if w and w["visible"] else None)(
        client.window("popup-0")), 15, what="the first pop-up")
    geometry = lambda w: (w["x"], w["y"], w["width"], w["height"])  # noqa: E731
    assert wait_until(lambda: geometry(client.window("popup-0")) == (300, 200, 520, 380), 10,
                      what="the asked-for geometry"), asked


def test_monitors_carry_their_connector_names_and_the_primary_flag(shell):
    # Xvfb has one RandR output, named "screen"; GDK 3 does not see monitors added on top of it
    # with xrandr --setmonitor, so several identical screens need a real X server.
    assert shell.monitors() == [{"name": "screen", "x": 0, "y": 0, "width": 1920, "height": 1080,
                                 "scale": 1.0, "primary": True}]
