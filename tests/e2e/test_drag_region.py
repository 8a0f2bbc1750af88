"""Drag regions in the real shell: the pointer is driven through the X server (xdotool), so the
press reaches the page as a real one and the window is moved by GTK, not by the test.

Under a bare Xvfb there is no window manager; GDK then moves the window itself under a pointer
grab, which is what most cases see. The last cases start openbox, where it is installed, for the
path users have: the manager moves and maximises the window.
"""

import json
import os
import re
import subprocess
import time

import pytest

from conftest import BASE_URL, on_service
from control import wait_until

OFFLINE_URL = "lumora://localhost/offline.html"
MOVE = (120, 80)
TOLERANCE = 6

# A strip like the offline page's, for pages that have none of their own.
ADD_STRIP = """
  const strip = document.createElement('div');
  strip.setAttribute('data-lumora-drag-region', '');
  strip.style.cssText = 'position:fixed;top:0;left:0;right:0;height:28px;z-index:99';
  const inner = document.createElement('span');
  inner.id = 'inside-strip';
  inner.textContent = 'drag me';
  inner.style.cssText = 'display:inline-block;width:200px;height:28px';
  strip.appendChild(inner);
  document.body.appendChild(strip);
  return true;
"""


def xdotool(display, *args):
    subprocess.run(["xdotool", *map(str, args)], env=dict(os.environ, DISPLAY=display.name),
                   check=True, timeout=10)


def geometry(client, window):
    w = client.window(window)
    return w["x"], w["y"]


# Counts the presses the page's document has seen. An answer to a script run after a press comes
# back over the same ordered channel as the press's drag message, so once the count shows the
# press, the shell has dealt with it.
COUNT_PRESSES = """
  if (!window.__presses) {
    window.__presses = 0;
    addEventListener('mousedown', () => { window.__presses += 1; }, true);
  }
  return window.__presses;
"""


def press(client, display, window):
    seen = client.eval_js(COUNT_PRESSES, window=window)
    xdotool(display, "mousedown", 1)
    client.wait_for_js("return window.__presses > %d" % seen, window=window,
                       what="the press to reach the page")


def drag(client, display, window, dx_in, y_in, move=MOVE):
    """Presses the primary button at (dx_in, y_in) inside the window's content, moves the
    pointer by `move` while holding it, and lets go; returns the window's (dx, dy)."""
    x0, y0 = geometry(client, window)
    xdotool(display, "mousemove", x0 + dx_in, y0 + y_in)
    press(client, display, window)
    for step in (1, 2, 3, 4):
        xdotool(display, "mousemove", x0 + dx_in + move[0] * step // 4,
                y0 + y_in + move[1] * step // 4)
        time.sleep(0.1)
    time.sleep(0.2)
    xdotool(display, "mouseup", 1)
    x1, y1 = settled(client, window)
    return x1 - x0, y1 - y0


def settled(client, window):
    """The window's position once two reads a little apart agree."""
    last = [None]

    def same():
        now = geometry(client, window)
        stable, last[0] = now == last[0], now
        return stable and now

    return wait_until(same, 10, interval=0.25, what="the window to stay put")


def moved_by(delta, expected=MOVE):
    return all(abs(d - e) <= TOLERANCE for d, e in zip(delta, expected))


def add_strip(client, window="main"):
    assert client.eval_js(ADD_STRIP, window=window) is True


def open_offline_page(start_page):
    start_page.navigate(OFFLINE_URL)
    start_page.wait_for_js("return location.href === %s && document.readyState === 'complete'"
                           % json.dumps(OFFLINE_URL), timeout=20, what="the offline page")
    assert start_page.eval_js(
        "return !!document.elementFromPoint(innerWidth / 2, 10)"
        ".closest('[data-lumora-drag-region]')"), "the offline page has no drag strip on top"
    return start_page


@pytest.fixture
def offline_page(start_page):
    return open_offline_page(start_page)


def test_offline_strip_moves_the_main_window_and_the_rest_of_the_page_does_not(offline_page,
                                                                               xdisplay):
    client = offline_page
    width = client.window("main")["width"]
    delta = drag(client, xdisplay, "main", width // 2, 10)
    assert moved_by(delta), "a drag on the strip moved the window by %r" % (delta,)
    assert client.url() == OFFLINE_URL

    # A second drag from where the window now is: the move does not depend on where it started.
    delta = drag(client, xdisplay, "main", width // 3, 20, move=(-60, -40))
    assert moved_by(delta, (-60, -40)), delta

    # Below the strip the press is the page's own.
    delta = drag(client, xdisplay, "main", width // 2, 200)
    assert delta == (0, 0), "a drag below the strip moved the window by %r" % (delta,)


def test_a_click_on_the_strip_leaves_the_window_where_it_is(offline_page, xdisplay):
    client = offline_page
    width = client.window("main")["width"]
    before = geometry(client, "main")
    x, y = before
    xdotool(xdisplay, "mousemove", x + width // 2, y + 10)
    xdotool(xdisplay, "click", 1)
    time.sleep(0.5)
    xdotool(xdisplay, "mousemove", x + width // 2 + 150, y + 110)
    time.sleep(0.5)
    assert geometry(client, "main") == before
    # Nor is it left hanging on the pointer for the next click.
    xdotool(xdisplay, "click", 1)
    time.sleep(0.3)
    xdotool(xdisplay, "mousemove", x + width // 2 - 100, y + 300)
    time.sleep(0.5)
    assert geometry(client, "main") == before


def test_pressing_inside_an_element_of_the_region_drags(service_page, xdisplay):
    client = service_page
    add_strip(client)
    # On the hosted application (a subdomain of the service, https) the region works too, also
    # from an element inside it.
    delta = drag(client, xdisplay, "main", 50, 12)
    assert moved_by(delta), delta


def test_page_dispatched_press_does_not_move(offline_page, xdisplay):
    client = offline_page
    before = geometry(client, "main")
    x, y = before
    xdotool(xdisplay, "mousemove", x + 400, y + 300)
    xdotool(xdisplay, "mousedown", 1)
    try:
        # The button is really down, but the press the strip sees is the page's own event.
        client.eval_js("""
            const strip = document.querySelector('[data-lumora-drag-region]');
            strip.dispatchEvent(new MouseEvent('mousedown', {bubbles: true, button: 0,
                                                             detail: 1}));
            return true""")
        time.sleep(0.5)
        xdotool(xdisplay, "mousemove", x + 520, y + 380)
        time.sleep(0.5)
    finally:
        xdotool(xdisplay, "mouseup", 1)
    time.sleep(0.3)
    assert geometry(client, "main") == before


def test_bare_service_domain_page_has_no_drag_region(shell, xdisplay):
    on_service(shell)
    shell.navigate("https://lumora.test/page")
    shell.wait_for_url("https://lumora.test/page")
    shell.wait_for_load()
    add_strip(shell)
    delta = drag(shell, xdisplay, "main", 50, 12)
    assert delta == (0, 0), delta


def test_popup_window_has_no_drag_region(service_page, xdisplay):
    client = service_page
    client.eval_js("window.open(%s, '_blank'); return true" % json.dumps(BASE_URL + "/test?p"))
    client.wait_for_window("popup-0")
    client.wait_for_url(BASE_URL + "/test?p", window="popup-0")
    client.wait_for_load(window="popup-0")
    add_strip(client, window="popup-0")
    # The pop-up opens over the main window; wait until it is placed before pressing on it.
    wait_until(lambda: client.window("popup-0")["width"], 10, what="the pop-up's size")
    time.sleep(0.5)
    delta = drag(client, xdisplay, "popup-0", 50, 12)
    assert delta == (0, 0), delta


# --- under a window manager -------------------------------------------------------------------

@pytest.fixture
def managed_offline_page(window_manager, start_page):
    return open_offline_page(start_page)


def content_origin(client, display):
    """Where the main window's page area starts on the screen (below the manager's title bar)."""
    env = dict(os.environ, DISPLAY=display.name)
    ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(client.pid()),
                          "--name", "^Lumora$"], env=env, capture_output=True, text=True,
                         timeout=10).stdout.split()
    assert len(ids) == 1, ids
    out = subprocess.run(["xwininfo", "-id", ids[0]], env=env, capture_output=True, text=True,
                         timeout=10).stdout
    x, y = (int(re.search(r"Absolute upper-left %s:\s+(-?\d+)" % axis, out).group(1))
            for axis in "XY")
    return x, y


def test_managed_strip_moves_and_double_click_maximises(managed_offline_page, xdisplay):
    client = managed_offline_page
    frame = geometry(client, "main")
    cx, cy = content_origin(client, xdisplay)
    inset = (cx - frame[0], cy - frame[1])  # the manager's frame around the page
    width = client.window("main")["width"]

    delta = drag(client, xdisplay, "main", inset[0] + width // 2, inset[1] + 10)
    assert moved_by(delta), delta

    before = client.window("main")
    assert before["maximized"] is False
    x, y = geometry(client, "main")
    xdotool(xdisplay, "mousemove", x + inset[0] + width // 2, y + inset[1] + 10)
    xdotool(xdisplay, "click", "--repeat", 2, "--delay", 80, 1)
    wait_until(lambda: client.window("main")["maximized"], 10, what="the window to maximise")

    maximised = client.window("main")
    cx, cy = content_origin(client, xdisplay)
    xdotool(xdisplay, "mousemove", cx + 300, cy + 10)
    xdotool(xdisplay, "click", "--repeat", 2, "--delay", 80, 1)
    wait_until(lambda: not client.window("main")["maximized"], 10, what="the window to restore")
    restored = client.window("main")
    assert maximised["width"] > before["width"]
    assert (restored["width"], restored["height"]) == (before["width"], before["height"])


def test_managed_click_on_the_strip_does_not_hang_the_window_on_the_pointer(
        managed_offline_page, xdisplay):
    client = managed_offline_page
    before = settled(client, "main")
    cx, cy = content_origin(client, xdisplay)
    xdotool(xdisplay, "mousemove", cx + 200, cy + 10)
    seen = client.eval_js(COUNT_PRESSES)
    xdotool(xdisplay, "click", 1)
    client.wait_for_js("return window.__presses > %d" % seen, what="the click to reach the page")
    for step in (1, 2, 3):
        xdotool(xdisplay, "mousemove", cx + 200 + 50 * step, cy + 10 + 40 * step)
        time.sleep(0.15)
    assert settled(client, "main") == before
