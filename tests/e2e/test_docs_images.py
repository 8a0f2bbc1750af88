"""The pictures of the guides (docs/images), taken from the real shell against the stand-in.

    bash scripts/docs-images.sh     rewrites docs/images from the current sources

In the test run the same pictures are made into $LUMORA_E2E_ARTIFACTS/docs-images and checked:
each has the size its window gives it and is not blank. docs/images is written only when
LUMORA_DOCS_IMAGES names it (the script above does).

Pictures: the start page as it opens (main-light/-dark); the offline check-in page (offline-dark,
and with people checked in and waiting offline-light and offline-waiting-light); the start page
offering offline check-in (start-offline-light); the hand-over to the service's sign-in page
(sign-in); the update prompt over the main window (update-prompt); an audience output on the
second of two monitors (output). Page pictures are the web view's own snapshot; the prompt is
taken from the X server, as a user sees it, frame and all.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import BASE_URL, REPO, START_PAGE, Profile, _stop_process, on_service
from control import start_openbox, wait_until
from test_offline_page import OFFLINE_URL
from test_outputs import ARTIFACTS, xorg  # noqa: F401  (the two-monitor X server fixture)

sys.path.insert(0, str(REPO / "standin"))
import sample  # noqa: E402

OUT = Path(os.environ.get("LUMORA_DOCS_IMAGES") or ARTIFACTS / "docs-images")
# The main window's inner size (shell/app.cpp), and so the size of a page's picture.
MAIN_SIZE = (1280, 820)
# A picture over this many bytes is written with a palette of 256 colours.
MAX_BYTES = 300_000
# Decodes the page's pictures, then lets two frames be painted with them: a picture that has
# loaded may still be decoded, and drawn, a frame or two later.
SETTLE = """
await Promise.all([...document.images].map((i) => i.decode().catch(() => null)));
const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 100)));
await frame();
await frame();
return true"""
FAST_UPDATE = {"LUMORA_DEV_UPDATE_DELAY_MS": "300", "LUMORA_DEV_UPDATE_STALL_S": "3"}

pytestmark = pytest.mark.skipif(
    not all(shutil.which(tool) for tool in ("convert", "identify", "import")),
    reason="needs ImageMagick (convert, identify, import)")


def facts(path):
    """(width, height, colours, standard deviation of the grey level) of a picture."""
    out = subprocess.run(["identify", "-format", "%w %h %k %[fx:standard_deviation]", str(path)],
                         check=True, capture_output=True, text=True, timeout=60).stdout.split()
    return int(out[0]), int(out[1]), int(out[2]), float(out[3])


def keep(raw, name, size):
    """Writes the picture `raw` to OUT/name, small, and checks it: `size` exactly, not blank."""
    OUT.mkdir(parents=True, exist_ok=True)
    target = OUT / name
    subprocess.run(["convert", str(raw), "-strip", "-define", "png:compression-level=9",
                    "-define", "png:exclude-chunks=date,time", str(target)],
                   check=True, timeout=120)
    if target.stat().st_size > MAX_BYTES:
        subprocess.run(["convert", str(raw), "-strip", "-dither", "None", "-colors", "256",
                        "-define", "png:exclude-chunks=date,time", "PNG8:" + str(target)],
                       check=True, timeout=120)
    width, height, colours, spread = facts(target)
    assert (width, height) == size, "%s is %dx%d, not %dx%d" % (name, width, height, *size)
    # A blank or single-colour picture (a window not yet painted, a black compositor surface)
    # has a handful of colours and no spread.
    assert colours >= 32 and spread > 0.02, "%s looks blank: %d colours, spread %.3f" % (
        name, colours, spread)
    assert target.stat().st_size <= MAX_BYTES, "%s is %d bytes" % (name, target.stat().st_size)
    return target


def painted(client, window="main"):
    """Waits for the page's pictures and fonts, then for one frame painted with them."""
    client.wait_for_js("return document.fonts.status === 'loaded' && [...document.images]"
                       ".every((i) => i.complete && i.naturalWidth > 0)", window=window,
                       what="the pictures and fonts of %s" % window)
    client.eval_js(SETTLE, window=window)


def page_picture(client, name, tmp_path):
    painted(client)
    raw = tmp_path / ("raw-" + name)
    client.screenshot(raw)
    return keep(raw, name, MAIN_SIZE)


def screen_picture(display, name, tmp_path, crop):
    """The rectangle crop=(x, y, w, h) of the X server's screen, as a user sees it."""
    raw = tmp_path / ("raw-" + name)
    x, y, w, h = crop
    subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (w, h, x, y),
                    "+repage", str(raw)], check=True, timeout=60,
                   env=dict(os.environ, DISPLAY=display))
    return keep(raw, name, (w, h))


def x_tool(display, *args):
    return subprocess.run(list(args), env=dict(os.environ, DISPLAY=display), check=True,
                          capture_output=True, text=True, timeout=10).stdout


def client_rect(display, window):
    """(x, y, width, height) of an X window, from the X server."""
    info = x_tool(display, "xwininfo", "-id", str(window))
    field = {k.strip(): v.strip() for k, v in
             (line.split(":", 1) for line in info.splitlines() if ":" in line)}
    return (int(field["Absolute upper-left X"]), int(field["Absolute upper-left Y"]),
            int(field["Width"]), int(field["Height"]))


def framed_rect(display, pid, title):
    """The shell's window of this title with the window manager's frame around it."""
    window = x_tool(display, "xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name",
                    "^%s$" % title).split()[0]
    x, y, w, h = client_rect(display, window)
    extents = x_tool(display, "xprop", "-id", window, "_NET_FRAME_EXTENTS")
    left, right, top, bottom = (int(v) for v in extents.split("=", 1)[1].split(","))
    return (x - left, y - top, w + left + right, h + top + bottom)


def wait_js(client, js, what, timeout=15):
    return client.wait_for_js("return " + js, timeout=timeout, what=what)


def open_page(client, url, ready, timeout=20):
    """A fresh load of `url`, ready when the script `ready` is true in the new document."""
    client.eval_js("window.__stale = true; return 1")
    client.navigate(url)
    wait_js(client, "!window.__stale && location.href === %s && (%s)" % (json.dumps(url), ready),
            url, timeout)


def seeded_profile(display):
    """A profile holding the stand-in's sample pass and snapshot (320 people, today's services)."""
    profile = Profile(display)
    profile.seed_offline(pass_=sample.make_pass(), snapshot=sample.make_snapshot())
    return profile


@pytest.fixture(scope="module")
def window_manager(xdisplay):
    """openbox for the module: the prompt is drawn as users see it, framed over the main window."""
    proc = start_openbox(xdisplay.name)
    if proc is None:
        pytest.skip("no window manager here (install openbox)")
    yield
    _stop_process(proc)


@pytest.fixture
def offline_shell(request, xdisplay, window_manager, standin):
    """A shell on its start page (the service never answers), in the scheme the test names, with
    a usable pass; in the light scheme the update host offers a newer signed release."""
    dark = request.param == "dark"
    standin.mode(hang=True, **({} if dark else {"update": "small"}))
    profile = seeded_profile(xdisplay)
    try:
        env = dict(FAST_UPDATE, **({"GTK_THEME": "Adwaita:dark"} if dark else {}))
        process = profile.launch(extra_env=env)
        client = process.client
        client.profile, client.process = profile, process
        client.wait_for_page(START_PAGE, timeout=30)
        assert client.eval_js("return matchMedia('(prefers-color-scheme: dark)').matches") is dark
        yield client
    finally:
        profile.stop_all()
        profile.remove()


def check_people_in(client):
    """Two people checked in and a visitor saved, through the page as staff would."""
    open_page(client, OFFLINE_URL, "document.activeElement === document.getElementById('search')")
    for row in (0, 2):
        client.eval_js("""
            const rows = [...document.querySelectorAll('#people .row')].filter(r => !r.hidden);
            rows[%d].querySelector('button').click(); return 1""" % row)
        wait_js(client, "[...document.querySelectorAll('#people .row')].filter(r => !r.hidden)"
                        "[%d].textContent.includes('✓ Checked in')" % row, "check-in %d" % row)
    client.eval_js("""
        document.querySelector('[data-tab=visitor]').click();
        const set = (id, v) => { document.getElementById(id).value = v; };
        set('v-first', 'Kofi'); set('v-last', 'Asante'); set('v-phone', '024 555 0199');
        set('v-notes', 'Invited by Ama');
        document.getElementById('v-save').click(); return 1""")
    wait_js(client, "document.getElementById('count').textContent === '3'", "three waiting")
    client.eval_js("document.querySelector('[data-tab=checkin]').click(); return 1")
    # The toast fades out 2.6 s after its last text.
    wait_js(client, "!document.getElementById('toast').classList.contains('show')", "the toast",
            timeout=10)
    time.sleep(0.4)


@pytest.mark.parametrize("offline_shell", ["light", "dark"], indirect=True)
def test_main_window_and_offline_pictures(offline_shell, standin, request, tmp_path):
    client = offline_shell
    scheme = request.node.callspec.params["offline_shell"]
    # A fresh load: the probe waits up to 8 s, and the page says "Opening Lumora…" meanwhile.
    open_page(client, START_PAGE, "!document.getElementById('loading').hidden")
    page_picture(client, "main-%s.png" % scheme, tmp_path)

    if scheme == "dark":
        open_page(client, OFFLINE_URL,
                  "document.activeElement === document.getElementById('search')")
        page_picture(client, "offline-dark.png", tmp_path)
        return
    check_people_in(client)
    page_picture(client, "offline-light.png", tmp_path)

    client.eval_js("document.querySelector('[data-tab=queue]').click(); return 1")
    page_picture(client, "offline-waiting-light.png", tmp_path)

    # The update prompt has the release it offers; then the service goes away altogether, so the
    # start page's probe fails at once (a hanging one gives up after 8 s) and it offers offline
    # check-in.
    boxes = wait_until(lambda: client.call("boxes"), 60, what="the update prompt")
    assert [b["title"] for b in boxes] == ["Update ready"]
    standin.stop()
    open_page(client, START_PAGE, "!document.getElementById('offline-work').hidden", timeout=30)
    wait_js(client, "document.getElementById('offline-work').textContent"
                    ".includes('3 waiting to be sent.')", "the waiting count")
    page_picture(client, "start-offline-light.png", tmp_path)

    # The prompt, over the main window, as the window manager placed them.
    display = client.profile.display.name
    screen_picture(display, "update-prompt.png", tmp_path,
                   crop=framed_rect(display, client.process.pid, "Lumora"))


def test_sign_in_and_output_pictures(xorg, standin, tmp_path):  # noqa: F811
    """The hand-over to the service's sign-in page; then the dashboard on the first monitor and
    the audience view full screen on the second."""
    profile = seeded_profile(xorg)
    try:
        process = profile.launch()
        client = process.client
        client.process = process
        client.wait_for_page(BASE_URL + "/login", timeout=30)
        page_picture(client, "sign-in.png", tmp_path)
        on_service(client, "/admin")
        wait_until(lambda: len(client.invoke("screens_list")["value"]) == 2, 10,
                   what="two screens")
        # The operator's choice, made on the dashboard's own button.
        client.eval_js("""
            await refreshScreens();
            const row = [...document.querySelectorAll('#screens tr')]
                .find((r) => r.textContent.startsWith('DUMMY1'));
            [...row.querySelectorAll('button')].find((b) => b.textContent === 'Show audience')
                .click();
            return true;""")
        wait_until(lambda: xorg.window("Lumora Audience") == (1920, 0, 1920, 1080, True), 15,
                   what="the audience output on DUMMY1")
        wait_until(lambda: client.eval_js(
            "return document.readyState === 'complete'", window="output-audience"), 15)
        wait_until(lambda: "audience: open on DUMMY1" in client.eval_js(
            "return document.getElementById('outputs').textContent"), 10, what="the dashboard")
        painted(client)
        painted(client, "output-audience")
        # The X server's own copy of a web view is not kept up to date here (WebKit paints
        # through its compositor), so the picture is put together from each window's own
        # picture, placed where the X server has it on the two monitors.
        main_shot, output_shot = tmp_path / "main.png", tmp_path / "audience.png"
        client.screenshot(main_shot)
        client.screenshot(output_shot, window="output-audience")
        assert facts(output_shot)[:2] == (1920, 1080)
        title = client.eval_js("return document.title")
        x, y, _, _ = client_rect(xorg.name, x_tool(
            xorg.name, "xdotool", "search", "--onlyvisible", "--pid", str(client.process.pid),
            "--name", "^%s$" % re.escape(title)).split()[0])
        raw = tmp_path / "raw-output.png"
        subprocess.run(["convert", "-size", "3840x1080", "xc:#1d2330",
                        str(main_shot), "-geometry", "+%d+%d" % (x, y), "-composite",
                        str(output_shot), "-geometry", "+1920+0", "-composite",
                        "-fill", "#8a93a6", "-draw", "rectangle 1916,0 1923,1079",
                        "-resize", "1920x540!", str(raw)], check=True, timeout=60)
        keep(raw, "output.png", (1920, 540))
    finally:
        profile.stop_all()
        profile.remove()
