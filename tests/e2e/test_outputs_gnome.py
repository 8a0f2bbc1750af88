"""Presentation outputs under a real GNOME Shell (Debian's, headless, three virtual monitors), the
desktop most volunteers run: the shell runs through XWayland, as it chooses to under a GNOME
session. Meta-0 (1280x720, primary: the top bar and the operator's window), Meta-1 (1280x720)
and Meta-2 (1024x768, the smaller projector), in a row. Monitors come, go and move through
mutter's display configuration; XWayland then names a monitor that comes back anew
(XWAYLAND1 returns as XWAYLAND3).

Where windows stand is read from XWayland (xwininfo, xprop), never through the shell.
"""

import os
import shlex
import time

import pytest

import gnome_shell
from conftest import Profile, _binary, _test_failed, on_service
from control import wait_until, x_window
from test_outputs import ARTIFACTS, covers, ok, outputs

MONITORS = [(1280, 720), (1280, 720), (1024, 768)]
ROW = [("Meta-0", 0, 0, True), ("Meta-1", 1280, 0, False), ("Meta-2", 2560, 0, False)]
PROMPT = 3  # seconds: an operator waits no longer than this for an output


@pytest.fixture(scope="module")
def gnome():
    why = gnome_shell.missing()
    if why:
        pytest.skip(why)
    if not gnome_shell.x11_unix_ready():
        pytest.skip("/tmp/.X11-unix is not world-writable and sticky, so mutter starts no "
                    "XWayland, and this user cannot mend it")
    # What the dash launches: a script each test writes (its profile's environment). Named
    # apart from the shell's window class: an entry the shell takes for the running program's
    # would only have its window activated by the shell itself, no second launch.
    launch = "/tmp/lm-gs-launch-%d.sh" % os.getpid()
    with open(launch, "w") as script:
        script.write("exit 0\n")
    entry = ("[Desktop Entry]\nType=Application\nName=Lumora Desktop Test\n"
             "Exec=/bin/sh %s\nStartupNotify=true\n" % launch)
    started = time.monotonic()
    shell = gnome_shell.GnomeShell(MONITORS, {"lumora-e2e-launcher.desktop": entry})
    print("\n[timing] GNOME Shell started in %.1fs" % (time.monotonic() - started))
    shell.launch_script = launch
    try:
        yield shell
    finally:
        shell.stop()
        os.unlink(launch)


@pytest.fixture
def profile(gnome, request):
    """The conftest profile, as a client of the GNOME session; the monitors in a row again."""
    if gnome.monitors() != {c: (x, y, w, h, p) for (c, x, y, p), (w, h) in zip(ROW, MONITORS)}:
        gnome.apply(ROW)
    p = Profile(gnome)
    yield p
    failed = _test_failed(request)
    p.stop_all()
    if failed:
        import sys
        sys.stderr.write("\n" + p.report() + "\n--- gnome-shell ---\n"
                         + gnome.log_text()[-4000:] + "\n")
    p.remove()


def screens(shell):
    return {s["x"]: s for s in ok(shell.invoke("screens_list"))}


def at(shell, x):
    """The id of the listed screen whose left edge is at x."""
    return screens(shell)[x]["id"]


def in_place(gnome, title, rect, timeout=PROMPT):
    """Within `timeout`: shown, full screen as the window manager sees it, exactly on rect."""
    wait_until(lambda: x_window(gnome.env, title) == (*rect, True) and gnome.fullscreen(title),
               timeout, what="%s full screen on %r" % (title, rect))


def steady(gnome, titles, seconds=2.5):
    """What the titled windows look like, sampled past a watcher period."""
    seen = set()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        seen.add(tuple(x_window(gnome.env, t) for t in titles))
        time.sleep(0.1)
    return seen


def test_outputs_under_gnome_shell(gnome, shell):
    # No saved state: the main window opens on the primary monitor, wherever the pointer is.
    main = wait_until(lambda: shell.window("main")["visible"] and shell.window("main"), 10,
                      what="the main window")
    assert 0 <= main["x"] + main["width"] // 2 < 1280, main
    on_service(shell, "/admin")
    wait_until(lambda: len(screens(shell)) == 3, 10, what="three screens")
    meta1, meta2 = at(shell, 1280), at(shell, 2560)

    # Two monitors: full screen, the exact rectangle, within 3 s; the operator keeps the focus.
    ok(shell.invoke("screens_open_output", {"kind": "audience", "screen": meta1}))
    ok(shell.invoke("screens_open_output", {"kind": "stage", "screen": meta2}))
    in_place(gnome, "Lumora Audience", (1280, 0, 1280, 720))
    in_place(gnome, "Lumora Stage", (2560, 0, 1024, 768))
    wait_until(lambda: shell.window("main")["focused"], PROMPT, what="main focused")
    # In place, the watcher leaves them be: no placing again, no asking for the focus.
    assert steady(gnome, ["Lumora Audience", "Lumora Stage"]) == \
        {((1280, 0, 1280, 720, True), (2560, 0, 1024, 768, True))}
    assert "DEMANDS_ATTENTION" not in gnome.x("xprop", "-name", "Lumora",
                                               "_NET_WM_STATE")

    # Unplugged (mutter closes the gap: Meta-2 moves left): the audience hidden within 3 s, and
    # never seen on another monitor meanwhile; the stage follows its monitor.
    # mutter itself moves a full-screen window off a monitor that goes onto another (here the
    # operator's), as it applies the change and before any client hears of it; the shell hides
    # it at the first news. Seen there for that moment only, never later.
    gnome.apply([ROW[0], ("Meta-2", 1280, 0, False)])
    unplugged = time.monotonic()  # the change has been made
    samples = []

    def look():
        samples.append((time.monotonic() - unplugged, x_window(gnome.env, "Lumora Audience")))
        return not samples[-1][1] or not samples[-1][1][4]

    wait_until(look, PROMPT, interval=0.02, what="the audience hidden")
    samples += [(None, g) for g in steady(gnome, ["Lumora Audience"], 2.2) for g in g]
    seen = [(t, g) for t, g in samples if g and g[4]]
    print("\n[gnome] the audience was seen after the unplug for %s"
          % ("%.2fs" % seen[-1][0] if seen else "no sample"))
    assert all(t is not None and t < 0.6 for t, _ in seen), \
        "the audience output was seen elsewhere: %r" % seen[:3]
    status = outputs(shell)["audience"]
    assert (status["visible"], status["waiting"]) == (False, True), status
    in_place(gnome, "Lumora Stage", (1280, 0, 1024, 768))

    # Back at its place, under XWayland's new name: placed again within 3 s.
    gnome.apply(ROW)
    in_place(gnome, "Lumora Audience", (1280, 0, 1280, 720))
    renamed = at(shell, 1280)
    assert renamed != meta1
    wait_until(lambda: outputs(shell)["audience"]["screen"] == renamed, PROMPT, what="the new id")

    # Moved: Meta-1 to the right of Meta-2; both outputs follow their monitors.
    gnome.apply([ROW[0], ("Meta-2", 1280, 0, False), ("Meta-1", 2304, 0, False)])
    in_place(gnome, "Lumora Stage", (1280, 0, 1024, 768))
    in_place(gnome, "Lumora Audience", (2304, 0, 1280, 720))

    # A smaller monitor: the audience, 1280x720 so far, onto the 1024x768 projector; and the
    # projector turned a quarter (768x1024), the stage following.
    ok(shell.invoke("screens_open_output", {"kind": "audience", "screen": at(shell, 1280)}))
    ok(shell.invoke("screens_open_output", {"kind": "stage", "screen": at(shell, 2304)}))
    in_place(gnome, "Lumora Audience", (1280, 0, 1024, 768), timeout=PROMPT + 1)
    in_place(gnome, "Lumora Stage", (2304, 0, 1280, 720), timeout=PROMPT + 1)
    gnome.apply([ROW[0], ("Meta-2", 1280, 0, False, 1), ("Meta-1", 2048, 0, False)])
    in_place(gnome, "Lumora Audience", (1280, 0, 768, 1024))
    in_place(gnome, "Lumora Stage", (2048, 0, 1280, 720))

    # The primary monitor, with GNOME's top bar: the stage opened there covers it whole,
    # nothing over it. (Made primary under a full-screen window, mutter leaves the bar over the
    # window until the next restacking: opened afresh, as an operator does.)
    gnome.apply([("Meta-0", 0, 0, False), ("Meta-2", 1280, 0, False, 1),
                 ("Meta-1", 2048, 0, True)])
    in_place(gnome, "Lumora Stage", (2048, 0, 1280, 720))
    ok(shell.invoke("screens_open_output", {"kind": "stage", "screen": at(shell, 2048)}))
    time.sleep(1.2)  # out of full screen and back
    in_place(gnome, "Lumora Stage", (2048, 0, 1280, 720))
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    shot = ARTIFACTS / "gnome-shell-outputs.png"
    # The stage page's own colour along the top (the window is drawn anew on the moved monitor
    # a moment after it stands there).
    wait_until(lambda: gnome.screenshot(shot) and
               top_rows_colour(shot, 2048, 1280) == (0x2b, 0x1b, 0x08), 10,
               what="the stage's top rows in a screenshot")

    # Closing the main window closes both outputs, and with them the shell.
    shell.close_window("main")
    assert shell.process.wait_exit(15) == 0
    assert not x_window(gnome.env, "Lumora Audience") and not x_window(gnome.env, "Lumora Stage")


def top_rows_colour(path, left, width):
    """The one colour of the screenshot's top 30 rows along the monitor's left quarter (the top
    bar would span it; the shell's notices drop in at the middle), or the colours found there."""
    gnome_shell.gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf
    image = GdkPixbuf.Pixbuf.new_from_file(str(path))
    pixels, stride, n = image.get_pixels(), image.get_rowstride(), image.get_n_channels()
    found = set()
    for y in range(0, 30, 3):
        for x in range(left + 40, left + width // 4, 37):
            i = y * stride + x * n
            found.add(tuple(pixels[i:i + 3]))
    return found.pop() if len(found) == 1 else found


def test_a_second_launch_from_the_shell_brings_the_main_window_forward(gnome, profile, standin):
    process = profile.launch()
    shell = process.client
    on_service(shell, "/admin")
    wait_until(lambda: shell.window("main")["focused"], 10, what="main focused")
    gnome.press("Shift_L")  # the operator last worked here
    # Then in another program, later: the desktop now keeps the focus from a window that asks
    # for it with an older time.
    other = gnome.spawn_client([
        "/usr/bin/python3", "-c",
        "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk; "
        "w = Gtk.Window(title='Another program'); w.connect('destroy', Gtk.main_quit); "
        "w.show_all(); Gtk.main()"])
    try:
        wait_until(lambda: not shell.window("main")["focused"], 10, what="main unfocused")
        gnome.press("Shift_L")
        # The dash's way: the overview's search, then Return; the shell launches the desktop
        # entry with its launch token.
        env = profile.env()
        with open(gnome.launch_script, "w") as script:
            script.write("echo \"$DESKTOP_STARTUP_ID\" > %s.token\nexec env -i %s "
                         "DESKTOP_STARTUP_ID=\"$DESKTOP_STARTUP_ID\" "
                         "XDG_ACTIVATION_TOKEN=\"$XDG_ACTIVATION_TOKEN\" %s\n"
                         % (gnome.launch_script,
                            " ".join(shlex.quote("%s=%s" % kv) for kv in env.items()),
                            shlex.quote(str(_binary()))))
        gnome.set_overview(True)
        time.sleep(0.5)
        gnome.press(*"lumora desktop test")
        time.sleep(1.0)  # the search's results
        gnome.press("Return")
        wait_until(lambda: shell.window("main")["focused"], PROMPT,
                   what="main focused after the second launch")
        assert process.alive()
        assert open(gnome.launch_script + ".token").read().strip(), "launched without a token"
    finally:
        other.terminate()
        other.wait(5)


# Known gap: with every branch of this round together, the output on native Wayland stays
# hidden (full screen, but never shown) on its monitor; the case is kept so the gap stays seen.
@pytest.mark.xfail(reason="native Wayland: the output is never shown on its monitor", strict=False)
def test_wayland_itself_leaves_a_full_screen_output_alone(gnome, profile, standin):
    """With GDK_BACKEND=wayland no client learns where its windows are, only which monitor each
    is on: an output full screen on its monitor must be left so, not placed again every few
    seconds (each time out of full screen and back), until its monitor goes or comes back."""
    shell = profile.launch(extra_env={"GDK_BACKEND": "wayland"}).client
    on_service(shell, "/admin")
    wait_until(lambda: len(screens(shell)) == 3, 10, what="three screens")
    ok(shell.invoke("screens_open_output", {"kind": "audience", "screen": at(shell, 1280)}))

    def state():
        w = shell.window("output-audience")
        return (w["visible"], w["fullscreen"], w["x"], w["y"], w["width"], w["height"])

    placed = (True, True, 1280, 0, 1280, 720)
    # Without positions to read, a surface learns its monitor only once shown there: slower.
    wait_until(lambda: state() == placed, 10, what="the audience full screen on Meta-1")
    seen = set()
    end = time.monotonic() + 4.5  # two watcher periods and more
    while time.monotonic() < end:
        seen.add(state())
        time.sleep(0.05)
    assert seen == {placed}

    gnome.apply([ROW[0], ("Meta-2", 1280, 0, False)])
    wait_until(lambda: not shell.window("output-audience")["visible"], PROMPT, what="hidden")
    gnome.apply(ROW)
    # Without positions to read, a surface learns its monitor only once shown there: slower.
    wait_until(lambda: state() == placed, 10, what="back on Meta-1")
