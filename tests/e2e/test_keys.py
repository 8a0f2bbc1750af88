"""The browser keys of the shell's windows, pressed for real through the X server (xdotool):
find, print, reload, zoom, back and forward, on the stand-in's attendance list (/keys). A key the
page cancels on keydown stays the page's; no key opens developer tools."""

import os
import subprocess
import time

import pytest

from conftest import BASE_URL, on_service
from control import wait_until

KEYS_URL = BASE_URL + "/keys"


def xdotool(display, *args, check=True):
    return subprocess.run(["xdotool", *map(str, args)], env=dict(os.environ, DISPLAY=display.name),
                          check=check, timeout=10, capture_output=True, text=True).stdout


def shell_windows(client, display, name=None):
    """The shell's visible X windows (ids), optionally those with exactly this title."""
    args = ["search", "--all", "--onlyvisible", "--pid", client.pid()]
    if name:
        args += ["--name", "^%s$" % name]
    return xdotool(display, *args, check=False).split()


def focus_page(client, display, title="Lumora"):
    """Gives the X focus to the shell window with this title and GTK's focus to its page."""
    ids = wait_until(lambda: shell_windows(client, display, title), 10, what=title)
    xdotool(display, "windowfocus", "--sync", ids[0])
    return ids[0]


def press(display, *keys):
    for key in keys:
        xdotool(display, "key", "--clearmodifiers", key)


def page_saw(client, key, window="main"):
    """Waits until the page has seen a keydown named like the page names them (ctrl+f)."""
    client.wait_for_js("return window.__keys.includes(%r)" % key, window=window,
                       what="the page's keydown %s" % key)


def settle(client, window="main"):
    """A script answered after a key press: by then the shell has dealt with the press (the
    press reached the page first; its unused remainder came back before this answer)."""
    client.eval_js("await new Promise(r => setTimeout(r, 150)); return true", window=window)


def find_bar(client, window="main"):
    return client.window(window)["find"]


def open_keys_page(client, display, query=""):
    url = KEYS_URL + query
    client.navigate(url)
    client.wait_for_page(url)
    client.wait_for_js("return document.readyState === 'complete' && !!window.__keys")
    focus_page(client, display)
    return url


@pytest.fixture
def keys_page(shell, xdisplay):
    on_service(shell, timeout=90)
    open_keys_page(shell, xdisplay)
    return shell


# --- find -------------------------------------------------------------------------------------

def test_find_counts_a_known_word_and_escape_gives_the_page_back(keys_page, xdisplay):
    client = keys_page
    assert find_bar(client)["open"] is False
    press(xdisplay, "ctrl+f")
    wait_until(lambda: find_bar(client)["open"] and find_bar(client)["entry_focused"], 10,
               what="the find bar, focused")
    page_saw(client, "ctrl+f")  # the page was asked first

    xdotool(xdisplay, "type", "--delay", 30, "mensah")
    wait_until(lambda: find_bar(client)["status"] == "3 matches", 10, what="three matches")
    bar = find_bar(client)
    assert bar["text"] == "mensah"
    # Labelled for screen readers: the entry by name, the count as a status bar.
    assert bar["name"] == "Find in page"
    assert bar["status_role"] == "statusbar"
    # The page's own keys did not see the typing.
    assert "m" not in client.eval_js("return window.__keys")

    press(xdisplay, "F3", "shift+F3", "Return")
    assert find_bar(client)["status"] == "3 matches"
    press(xdisplay, "ctrl+a", "BackSpace")
    xdotool(xdisplay, "type", "--delay", 30, "nobody here")
    wait_until(lambda: find_bar(client)["status"] == "No matches", 10, what="no matches")

    press(xdisplay, "Escape")
    wait_until(lambda: not find_bar(client)["open"], 10, what="the bar closed")
    # The focus is the page's again: its next key reaches it.
    press(xdisplay, "x")
    page_saw(client, "x")

    # F3 opens the bar again, its last text searched anew.
    press(xdisplay, "F3")
    wait_until(lambda: find_bar(client)["open"], 10, what="the bar again")
    assert find_bar(client)["text"] == "nobody here"


def test_find_again_replaces_its_text_and_escape_gives_the_field_back(window_manager, keys_page,
                                                                      xdisplay):
    client = keys_page
    note = "return document.getElementById('note').value"
    client.eval_js("document.getElementById('note').focus(); return 1")
    xdotool(xdisplay, "type", "--delay", 30, "abc")
    client.wait_for_js(note + " === 'abc'", what="the field typed into")
    for word, count in [("mensah", "3 matches"), ("boateng", "1 match"), ("darko", "1 match"),
                        ("mensah", "3 matches")]:
        press(xdisplay, "ctrl+f")
        wait_until(lambda: find_bar(client)["entry_focused"], 10, what="the find bar, focused")
        # The last search's text is selected: typing replaces it.
        xdotool(xdisplay, "type", "--delay", 30, word)
        wait_until(lambda: find_bar(client)["status"] == count, 10,
                   what="%s for %s, not %r" % (count, word, find_bar(client)))
        assert find_bar(client)["text"] == word
        press(xdisplay, "Escape")
        wait_until(lambda: not find_bar(client)["open"], 10, what="the bar closed")
    # The keyboard is the field's again, where it was.
    xdotool(xdisplay, "type", "--delay", 30, "def")
    client.wait_for_js(note + " === 'abcdef'", what="the typing in the field, not %r"
                       % client.eval_js(note))


def test_a_page_that_cancels_ctrl_f_keeps_it(shell, xdisplay):
    on_service(shell, timeout=90)
    open_keys_page(shell, xdisplay, "?cancel=ctrl+f,f5,alt+arrowleft")
    press(xdisplay, "ctrl+f")
    page_saw(shell, "ctrl+f")
    settle(shell)
    assert find_bar(shell)["open"] is False
    # F5 cancelled too: the document is the same one.
    shell.eval_js("window.__same = 1; return 1")
    press(xdisplay, "F5")
    page_saw(shell, "f5")
    settle(shell)
    assert shell.eval_js("return window.__same") == 1
    # A key it leaves alone still works.
    press(xdisplay, "F3")
    wait_until(lambda: find_bar(shell)["open"], 10, what="the bar on F3")


@pytest.mark.parametrize("scheme", ["light", "dark"])
def test_the_find_bar_follows_the_scheme(profile, standin, xdisplay, scheme):
    extra = {"GTK_THEME": "Adwaita:dark"} if scheme == "dark" else {}
    client = profile.launch(extra_env=extra).client
    on_service(client, timeout=90)
    open_keys_page(client, xdisplay)
    press(xdisplay, "ctrl+f")
    wait_until(lambda: find_bar(client)["open"], 10, what="the find bar")
    luma = find_bar(client)["text_luma"]
    assert (luma > 0.6) if scheme == "dark" else (luma < 0.4), luma


# --- reload -----------------------------------------------------------------------------------

@pytest.mark.parametrize("key", ["ctrl+r", "F5"])
def test_reload_keys_load_the_page_again(keys_page, xdisplay, key):
    client = keys_page
    client.eval_js("window.__marker = 1; return 1")
    press(xdisplay, key)
    client.wait_for_js("return window.__marker === undefined && document.readyState === "
                       "'complete' && !!window.__keys", what="the page reloaded")
    assert client.url() == KEYS_URL


# --- zoom -------------------------------------------------------------------------------------

def layout(client):
    return client.eval_js("return {width: window.innerWidth, dpr: window.devicePixelRatio}")


def test_zoom_keys_and_ctrl_wheel_step_and_reset(keys_page, xdisplay):
    client = keys_page
    base = layout(client)
    assert client.window("main")["zoom"] == 1.0

    def zoom_is(level):
        wait_until(lambda: abs(client.window("main")["zoom"] - level) < 1e-6, 10,
                   what="zoom %s, not %s" % (level, client.window("main")["zoom"]))

    press(xdisplay, "ctrl+plus")
    zoom_is(1.1)
    # Said for a moment over the page, then gone.
    wait_until(lambda: client.window("main")["zoom_shown"] == "Zoom 110 %", 10, what="the badge")
    wait_until(lambda: client.window("main")["zoom_shown"] is None, 10, what="the badge gone")
    press(xdisplay, "ctrl+equal")
    zoom_is(1.25)
    # Text and layout together: the page is laid out narrower in CSS pixels.
    wait_until(lambda: layout(client)["width"] < base["width"] * 0.85, 10, what="a narrower layout")

    press(xdisplay, "ctrl+minus")
    zoom_is(1.1)
    press(xdisplay, "ctrl+0")
    zoom_is(1.0)
    wait_until(lambda: layout(client) == base, 10, what="the layout back at 100 %")

    # Ctrl and the wheel: away zooms in, towards zooms out; the page does not scroll meanwhile.
    x, y = center_of(client, xdisplay)
    xdotool(xdisplay, "mousemove", x, y)
    xdotool(xdisplay, "keydown", "ctrl", "click", 4, "keyup", "ctrl")
    zoom_is(1.1)
    xdotool(xdisplay, "keydown", "ctrl", "click", 5, "click", 5, "keyup", "ctrl")
    zoom_is(0.9)
    assert client.eval_js("return window.scrollY") == 0

    # Kept at the ends of the range.
    for _ in range(12):
        press(xdisplay, "ctrl+minus")
    zoom_is(0.5)
    # The level is the window's: it stays across a navigation.
    open_keys_page(client, xdisplay, "?again")
    assert client.window("main")["zoom"] == 0.5


def center_of(client, display):
    wid = shell_windows(client, display, "Lumora")[0]
    out = xdotool(display, "getwindowgeometry", "--shell", wid)
    geo = dict(line.split("=") for line in out.split())
    return int(geo["X"]) + int(geo["WIDTH"]) // 2, int(geo["Y"]) + int(geo["HEIGHT"]) // 2


# --- history ----------------------------------------------------------------------------------

def test_back_and_forward_keys_and_mouse_buttons(keys_page, xdisplay):
    client = keys_page
    first = open_keys_page(client, xdisplay, "?n=1")
    second = open_keys_page(client, xdisplay, "?n=2")

    press(xdisplay, "alt+Left")
    client.wait_for_page(first)
    press(xdisplay, "alt+Right")
    client.wait_for_page(second)

    x, y = center_of(client, xdisplay)
    xdotool(xdisplay, "mousemove", x, y)
    xdotool(xdisplay, "click", 8)
    client.wait_for_page(first)
    xdotool(xdisplay, "click", 9)
    client.wait_for_page(second)


def test_a_page_that_cancels_alt_left_stays(shell, xdisplay):
    on_service(shell, timeout=90)
    open_keys_page(shell, xdisplay)
    url = open_keys_page(shell, xdisplay, "?cancel=alt+arrowleft")
    shell.eval_js("window.__same = 1; return 1")
    press(xdisplay, "alt+Left")
    page_saw(shell, "alt+arrowleft")
    time.sleep(0.5)
    assert shell.url() == url
    assert shell.eval_js("return window.__same") == 1


# --- print ------------------------------------------------------------------------------------

def printed(path):
    """A whole PDF at `path` (WebKit writes it after the dialog has gone)."""
    try:
        data = path.read_bytes()
    except OSError:
        return None
    return data if data.startswith(b"%PDF-") and data.rstrip().endswith(b"%%EOF") else None


def test_ctrl_p_and_window_print_open_the_print_dialog_and_print_to_pdf(keys_page, xdisplay):
    client = keys_page
    out = client.profile.home / "output.pdf"  # GTK's own choice for Print to File

    press(xdisplay, "ctrl+p")
    page_saw(client, "ctrl+p")
    dialog = wait_until(lambda: shell_windows(client, xdisplay, "Print"), 10, what="the dialog")
    # The dialog's printer list has the focus: take its first printer (Print to File, the only
    # one without a print server) and print.
    press(xdisplay, "Down", "Return")
    data = wait_until(lambda: printed(out), 30, what="the PDF")
    assert data.count(b"/Type /Page") >= 2, "no page in the PDF"
    wait_until(lambda: not shell_windows(client, xdisplay, "Print"), 30, what="the dialog gone")

    # The page's own window.print() opens the same dialog, which keeps the last print's choices:
    # Return prints to the same file at once.
    out.unlink()
    # (A moment later: the page is held while its print() has a dialog open.)
    assert client.eval_js("setTimeout(() => window.print(), 200); return 1") == 1
    assert wait_until(lambda: shell_windows(client, xdisplay, "Print"), 10) != dialog
    press(xdisplay, "Return")
    wait_until(lambda: printed(out), 30, what="the second PDF")

    # The page goes on while a dialog is open, and Escape leaves it without printing.
    out.unlink()
    press(xdisplay, "ctrl+p")
    wait_until(lambda: shell_windows(client, xdisplay, "Print"), 10, what="a third dialog")
    assert client.eval_js("return document.title") == "Attendance list"
    # A page calling window.print() over and over gets that one dialog, not a pile of them.
    client.eval_js("for (let i = 0; i < 20; i++) window.print(); return 1")
    settle(client)
    assert len(shell_windows(client, xdisplay, "Print")) == 1
    press(xdisplay, "Escape")
    wait_until(lambda: not shell_windows(client, xdisplay, "Print"), 30, what="the dialog gone")
    time.sleep(1)
    assert not out.exists()


# --- which windows take the keys ----------------------------------------------------------------

def test_a_popup_has_the_keys_and_an_output_window_none(keys_page, xdisplay):
    client = keys_page
    client.eval_js("window.open(%r); return true" % (KEYS_URL + "?popup"))
    client.wait_for_window("popup-0")
    client.wait_for_page(KEYS_URL + "?popup", window="popup-0")
    client.wait_for_js("return document.readyState === 'complete' && !!window.__keys",
                       window="popup-0")
    focus_page(client, xdisplay, "Attendance list")  # the pop-up's title follows its page
    press(xdisplay, "ctrl+f")
    wait_until(lambda: find_bar(client, "popup-0")["open"], 10, what="the pop-up's find bar")
    press(xdisplay, "Escape", "ctrl+plus")
    wait_until(lambda: client.window("popup-0")["zoom"] > 1, 10, what="the pop-up zoomed")
    assert client.window("main")["zoom"] == 1.0  # each window its own level
    assert find_bar(client)["open"] is False

    screen = client.invoke("screens_list")["value"][0]["id"]
    assert client.invoke("screens_open_output", {"kind": "audience", "screen": screen})["ok"]
    client.wait_for_window("output-audience")
    wait_until(lambda: client.window("output-audience")["visible"], 15, what="the output shown")
    assert client.window("output-audience")["find"] is None
    focus_page(client, xdisplay, "Lumora Audience")
    client.wait_for_page(BASE_URL + "/present/audience?output=desktop", window="output-audience")
    client.wait_for_js("return document.readyState === 'complete'", window="output-audience")
    client.eval_js("window.__same = 1; return 1", window="output-audience")
    press(xdisplay, "ctrl+f", "ctrl+plus", "F5", "ctrl+r")
    settle(client, "output-audience")
    assert client.eval_js("return window.__same", window="output-audience") == 1
    assert client.window("output-audience")["zoom"] == 1.0


# --- a view whose web process has gone ----------------------------------------------------------

def test_reload_keys_bring_back_a_dead_view(keys_page, xdisplay):
    from test_web_process import CRASH_PAGE, crash_twice, kill_web_processes, web_processes
    client = keys_page
    crash_twice(client)
    for key in ("F5", "ctrl+r"):
        kill_web_processes(client)  # the explanation's own process: nothing restarts it
        before = web_processes(client)
        focus_page(client, xdisplay)
        press(xdisplay, key)
        wait_until(lambda: web_processes(client) - before, 15, what="a new web process on " + key)
        client.wait_for_page(CRASH_PAGE, timeout=30)
        client.wait_for_js("return document.readyState === 'complete'")


# --- developer tools ------------------------------------------------------------------------------

DEVTOOLS_KEYS = ["F12", "ctrl+shift+i", "ctrl+shift+j", "ctrl+shift+c", "ctrl+shift+d"]


def test_no_key_opens_developer_tools(profile, standin, xdisplay):
    # GTK's inspector answers Ctrl+Shift+I / Ctrl+Shift+D where a user has turned its keys on.
    settings = profile.config_home / "glib-2.0" / "settings"
    settings.mkdir(parents=True)
    (settings / "keyfile").write_text(
        "[org/gtk/settings/debug]\nenable-inspector-keybinding=true\ninspector-warning=false\n")
    client = profile.launch(extra_env={"GSETTINGS_BACKEND": "keyfile"}).client
    on_service(client, timeout=90)
    open_keys_page(client, xdisplay)
    for key in DEVTOOLS_KEYS:
        press(xdisplay, key)
    page_saw(client, "ctrl+shift+d")
    time.sleep(2)
    # Only the main window: GTK's inspector (titled after the program) did not open.
    assert len(shell_windows(client, xdisplay)) == 1
    assert [w["label"] for w in client.windows()] == ["main"]
    assert client.window("main")["inspector"] is False
    # The page had each of them, as any key it may use.
    assert {"f12", "ctrl+shift+i", "ctrl+shift+j", "ctrl+shift+c"} <= set(
        client.eval_js("return window.__keys"))
