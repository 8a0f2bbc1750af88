"""Printing, as a volunteer meets it: under a window manager, with real key presses (xdotool),
printed to a PDF through GTK's dialog and read back with pdftotext. A page's print() waits for
its dialog, so what the page showed when it called is what prints; a frame prints its own
document; a dialog goes with its page; a page printing in a loop cannot lock the app; an output
window never prints; a dialog belongs to the window that asked, which can always be closed."""

import subprocess
import time

import pytest

from conftest import BASE_URL, on_service
from control import wait_until
from test_keys import focus_page, open_keys_page, press, printed, shell_windows, xdotool


def pdf_text(path):
    return subprocess.run(["pdftotext", "-layout", str(path), "-"], check=True, timeout=30,
                          capture_output=True, text=True).stdout


def dialog_of(client, display):
    return wait_until(lambda: shell_windows(client, display, "Print"), 10, what="a print dialog")[0]


def no_dialog(client, display, timeout=10):
    wait_until(lambda: not shell_windows(client, display, "Print"), timeout, what="no dialog")


def print_to_file(client, display, first=False):
    """Prints through the dialog now open; the first time of a run picks Print to File (the
    first printer: there is no print server), later dialogs keep that choice."""
    xdotool(display, "windowfocus", "--sync", dialog_of(client, display))
    press(display, *(["Down", "Return"] if first else ["Return"]))


def on_key(client, display, script):
    """Runs `script` in the page from its own handler of a key the user presses (F8), as a
    page's print button would: a print() it makes holds the page, and its answers with it."""
    client.eval_js("""
        window.__onF8 = () => { %s };
        if (!window.__f8) addEventListener('keydown', (e) => { if (e.key === 'F8') __onF8(); });
        window.__f8 = true;
        return 1""" % script)
    focus_page(client, display)
    press(display, "F8")


@pytest.fixture
def keys_page(window_manager, shell, xdisplay):
    on_service(shell, timeout=90)
    open_keys_page(shell, xdisplay)
    return shell


# Each case: a script that prints, the text the PDF must hold and the text it must not.
PRINTS = [
    ("a page that shows a name tag, prints and switches back", """
        const list = document.querySelector('main');
        const tag = document.createElement('h1');
        tag.textContent = 'NAME TAG Ama Mensah';
        list.hidden = true;
        document.body.append(tag);
        const started = performance.now();
        print();
        window.__held = performance.now() - started;
        __events.push('returned');
        tag.remove();
        list.hidden = false;
     """, "NAME TAG Ama Mensah", "Attendance list"),
    ("a frame's print()", """
        const frame = document.createElement('iframe');
        frame.srcdoc = '<p>FRAME SLIP Kojo Annan</p>';
        frame.onload = () => frame.contentWindow.print();
        document.body.append(frame);
     """, "FRAME SLIP Kojo Annan", "Attendance list"),
    ("a pop-up printed and closed by its opener", """
        const w = window.open('');
        w.document.write('<p>POPUP SLIP Esi Owusu</p>');
        w.document.close();
        w.print();
        w.close();
     """, "POPUP SLIP Esi Owusu", "Attendance list"),
]


def test_print_holds_the_page_until_its_dialog_is_done_prints_the_asking_document_and_ends_with_it(
        keys_page, xdisplay):
    client = keys_page
    out = client.profile.home / "output.pdf"  # GTK's own choice for Print to File
    client.eval_js("""
        window.__events = [];
        for (const name of ['beforeprint', 'afterprint'])
          addEventListener(name, () => __events.push(name));
        return 1""")
    for i, (what, script, wanted, unwanted) in enumerate(PRINTS):
        if out.exists():
            out.unlink()
        on_key(client, xdisplay, script)
        dialog_of(client, xdisplay)
        time.sleep(0.5)  # the page is held meanwhile
        print_to_file(client, xdisplay, first=i == 0)
        wait_until(lambda: printed(out), 30, what="the PDF of " + what)
        text = pdf_text(out)
        assert wanted in text and unwanted not in text, (what, text[:400])
        no_dialog(client, xdisplay)
        if i == 0:
            # The page saw a browser's order: its print() returned once the dialog had printed.
            assert client.eval_js("return window.__held") >= 500
            assert client.eval_js("return window.__events")[:2] == ["beforeprint", "returned"]
    wait_until(lambda: [w["label"] for w in client.windows()] == ["main"], 10,
               what="the pop-up closed by its opener")
    dialogs_go_with_their_page(client, xdisplay, out)


def dialogs_go_with_their_page(client, xdisplay, out):
    """A dialog open when its page goes is closed, printing nothing."""
    out.unlink()
    # The page's own print(), then the shell takes the window elsewhere.
    on_key(client, xdisplay, "print()")
    dialog_of(client, xdisplay)
    client.navigate(BASE_URL + "/keys?next")
    no_dialog(client, xdisplay)
    client.wait_for_page(BASE_URL + "/keys?next")
    # The print key's dialog, then the page moves itself on (2 s after it saw the key).
    client.eval_js("""
        addEventListener('keydown', (e) => {
          if (e.ctrlKey && e.key === 'p') setTimeout(() => location.assign('/keys?third'), 2000);
        });
        return 1""")
    focus_page(client, xdisplay)
    press(xdisplay, "ctrl+p")
    dialog_of(client, xdisplay)
    no_dialog(client, xdisplay)
    client.wait_for_page(BASE_URL + "/keys?third")
    time.sleep(1)
    assert not out.exists(), "nothing printed"


def close_button(client, display, title):
    """Where the window manager's close button of the window titled `title` is: the right end
    of its title bar, just above the window's own area."""
    wid = shell_windows(client, display, title)[0]
    info = subprocess.run(["xwininfo", "-id", wid], check=True, capture_output=True, text=True,
                          timeout=10, env={"DISPLAY": display.name}).stdout
    geo = dict(line.strip().split(": ", 1) for line in info.splitlines() if ": " in line)
    x, y = int(geo["Absolute upper-left X"]), int(geo["Absolute upper-left Y"])
    return x + int(geo["Width"]) - 11, y - 10


def test_a_print_loop_cannot_lock_the_app_and_dialogs_stay_with_their_window(
        keys_page, xdisplay):
    client = keys_page
    # An output window never prints: its print() opens nothing and returns.
    screen = client.invoke("screens_list")["value"][0]["id"]
    assert client.invoke("screens_open_output", {"kind": "audience", "screen": screen})["ok"]
    client.wait_for_window("output-audience")
    client.wait_for_page(BASE_URL + "/present/audience?output=desktop", window="output-audience")
    assert client.eval_js("print(); return 1", window="output-audience") == 1
    time.sleep(1)
    assert not shell_windows(client, xdisplay, "Print")
    client.close_window("output-audience")

    # A page printing every 300 ms: after Cancel (Escape) the dialog stays away...
    on_key(client, xdisplay, "setInterval(() => print(), 300)")
    xdotool(xdisplay, "windowfocus", "--sync", dialog_of(client, xdisplay))
    press(xdisplay, "Escape")
    no_dialog(client, xdisplay)
    time.sleep(1.5)
    assert not shell_windows(client, xdisplay, "Print"), "the dialog came back after Cancel"
    # ...until the user acts in the page again.
    focus_page(client, xdisplay)
    press(xdisplay, "x")
    dialog_of(client, xdisplay)

    # The dialog is the main window's; closing the main window ends it, and the app.
    x, y = close_button(client, xdisplay, "Lumora")
    xdotool(xdisplay, "mousemove", x, y, "click", 1)
    assert client.process.wait_exit(15) == 0


def test_a_popups_dialog_leaves_the_main_window_free(keys_page, xdisplay):
    client = keys_page
    on_key(client, xdisplay, """
        const w = window.open('/keys?popup', '_blank', 'width=600,height=400');
        w.addEventListener('load', () => setTimeout(() => w.print(), 0));""")
    client.wait_for_window("popup-0")
    dialog = dialog_of(client, xdisplay)
    popup = shell_windows(client, xdisplay, "Attendance list")[0]
    transient = subprocess.run(["xprop", "-id", dialog, "WM_TRANSIENT_FOR"], check=True,
                               capture_output=True, text=True, timeout=10,
                               env={"DISPLAY": xdisplay.name}).stdout
    assert int(transient.split("#")[1], 16) == int(popup), transient
    # The main window still takes the user's clicks: its title bar raises it over the pop-up and
    # the dialog, and its close button closes it. The pop-up keeps its dialog.
    x, y = close_button(client, xdisplay, "Lumora")
    xdotool(xdisplay, "mousemove", x - 300, y, "click", 1)
    xdotool(xdisplay, "mousemove", x, y, "click", 1)
    wait_until(lambda: [w["label"] for w in client.windows()] == ["popup-0"], 15,
               what="the main window closed")
    assert shell_windows(client, xdisplay, "Print") == [dialog]
    xdotool(xdisplay, "windowfocus", "--sync", dialog)
    press(xdisplay, "Escape")
    no_dialog(client, xdisplay)
