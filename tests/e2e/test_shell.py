"""The shell as a whole: bootstrap script, link routing, start page, single instance, window
state. Each test runs the real dev binary under Xvfb against the stand-in."""

import json
import re
import subprocess
import time

import pytest

from conftest import BASE_URL, START_PAGE, on_service
from control import wait_until

PLATFORM = "linux"


def page_setup_js():
    return """
        const el = document.documentElement;
        let cookie = null;
        try { cookie = document.cookie; } catch (e) { cookie = 'threw: ' + e; }
        return {url: window.__LUMORA_URL__, desktop: window.__LUMORA_DESKTOP__,
                platform: window.__LUMORA_PLATFORM__, classes: el ? [...el.classList] : [],
                cookie, early: window.__standinEarly || null};
    """


def test_service_page_is_set_up_before_its_own_scripts(service_page):
    early = service_page.eval_js("return window.__standinEarly")
    assert early is not None, "the page's first inline script did not run"
    assert early["url"] == BASE_URL
    assert early["desktop"] is True
    assert early["platform"] == PLATFORM
    classes = (early["classes"] or "").split()
    assert "lm-desktop" in classes and "lm-" + PLATFORM in classes
    assert "lm_desktop=1" in early["cookie"]
    assert early["bridge"] == "function", "the command bridge must exist before page scripts"


def test_start_page_has_globals_and_classes_but_no_cookie(start_page):
    now = start_page.eval_js(page_setup_js())
    assert now["url"] == BASE_URL
    assert now["desktop"] is True
    assert now["platform"] == PLATFORM
    assert {"lm-desktop", "lm-" + PLATFORM} <= set(now["classes"])
    assert "lm_desktop" not in (now["cookie"] or "")


@pytest.mark.parametrize("url, cookie_expected", [
    (BASE_URL + "/test", True),                   # the hosted application
    ("https://lumora.test/page", True),           # the service domain itself
    ("https://www.example.org/page", False),      # any other site, loaded in place
])
def test_desktop_cookie_only_on_the_service_domain(shell, standin, url, cookie_expected):
    on_service(shell, "/admin")
    shell.navigate(url)
    shell.wait_for_page(url)
    cookie = shell.eval_js("return document.cookie")
    assert ("lm_desktop=1" in cookie) == cookie_expected, cookie
    if cookie_expected:
        # ... and the service sees it on the requests that follow
        # a navigation the page makes itself, after its own cookie write
        shell.eval_js("location.href = %s; return true" % json.dumps(url + "?again"))
        shell.wait_for_page(url + "?again")
        host = url.split("/")[2]
        seen = wait_until(lambda: [r for r in standin.requests_to(host)
                                   if r["path"].endswith("?again")], 10, what="the reload")
        assert "lm_desktop=1" in seen[-1]["cookie"]


# Link clicks on a service page: (link id, where it should end up).
#   "opener":   handed to the new-window policy, which gives a foreign host to the opener
#   "in-place": left to the page, which navigates the main window
#   "handler":  left to the page; the navigation hands the address to the system's handler
#   "page":     left to the page, which handles it itself
LINK_CASES = [
    ("foreign", "opener", "https://www.example.org/landing"),
    ("foreign-prevented", "page", None),
    ("same-domain", "in-place", "https://lumora.test/same-domain"),
    ("same-host", "in-place", BASE_URL + "/__standin/echo?same-host"),
    ("mailto", "handler", "mailto:office@grace-chapel.test"),
    ("tel", "handler", "tel:+233200000000"),
    ("javascript", "page", None),
]


@pytest.mark.parametrize("link, outcome, target", LINK_CASES, ids=[c[0] for c in LINK_CASES])
def test_link_clicks_on_a_service_page(service_page, link, outcome, target):
    client = service_page
    page = client.url()
    opened_before = list(client.opened())
    client.eval_js("document.getElementById(%s).click(); return true" % json.dumps(link))

    if outcome == "in-place":
        client.wait_for_url(target)
    elif outcome in ("opener", "handler"):
        wait_until(lambda: target in client.opened()[len(opened_before):], 10,
                   what="%s handed to the opener" % target)
    else:
        time.sleep(1.0)

    time.sleep(0.5)  # anything wrong (a pop-up, a navigation) has had time to show
    labels = [w["label"] for w in client.windows()]
    assert labels == ["main"], "no window may open for a link click: %s" % labels
    if outcome != "in-place":
        assert client.url() == page, "the page must stay where it was"
    if outcome in ("page", "in-place"):
        assert client.opened()[len(opened_before):] == []
    if link == "javascript":
        assert client.eval_js("return window.__standinJsLink === true")


def test_start_page_refuses_scripts_and_style_attributes_outside_its_policy(start_page):
    result = start_page.eval_js("""
        const s = document.createElement('script');
        s.textContent = 'window.__injected = 1;';
        document.head.append(s);
        const box = document.createElement('div');
        box.innerHTML = '<p id="styled" style="color: rgb(1, 2, 3); margin-left: 77px">x</p>';
        document.body.append(box);
        await new Promise((r) => setTimeout(r, 200));
        const p = document.getElementById('styled');
        const style = getComputedStyle(p);
        return {injected: window.__injected === 1, color: style.color,
                margin: style.marginLeft};
    """)
    assert result["injected"] is False, "a script without a matching hash ran"
    assert result["color"] != "rgb(1, 2, 3)" and result["margin"] != "77px", result


# Requests from the start page: (address, allowed by connect-src).
CONNECT_CASES = [
    (BASE_URL + "/__standin/echo?csp-probe", True),
    ("https://www.example.org/csp-probe", False),
    ("https://lumora.test/csp-probe", False),      # the bare service domain is not matched
    ("https://evil.example/csp-probe", False),
]


def test_start_page_requests_follow_connect_src(start_page, standin):
    results = start_page.eval_js("""
        const urls = %s;
        const out = {};
        for (const url of urls) {
            try { await fetch(url, {mode: 'no-cors', cache: 'no-store'}); out[url] = true; }
            catch (e) { out[url] = false; }
        }
        return out;
    """ % json.dumps([u for u, _ in CONNECT_CASES]))
    for url, allowed in CONNECT_CASES:
        assert results[url] == allowed, "%s: %s" % (url, results[url])
    served = {(r["host"], r["path"].split("?")[0]) for r in standin.state()["requests"]}
    assert ("www.example.org", "/csp-probe") not in served
    assert ("lumora.test", "/csp-probe") not in served


@pytest.mark.parametrize("favicon_status", [200, 500])
def test_start_page_hands_over_when_the_service_answers(profile, standin, favicon_status):
    standin.mode(favicon_status=favicon_status)
    client = profile.launch().client
    client.wait_for_url(BASE_URL + "/login?app=desktop", timeout=30)
    assert client.url() == BASE_URL + "/login?app=desktop"

    probes = standin.requests_to("app.lumora.test", "/favicon.ico")
    assert probes and re.match(r"^/favicon\.ico\?desktop=\d{12,}$", probes[0]["path"]), probes

    # The install ping: the desktop info as plain text.
    pings = wait_until(lambda: standin.state()["pings"], 10, what="the install ping")
    info = json.loads(pings[0]["body"])
    assert info["version"] == "1.3.0" and info["platform"] == PLATFORM
    assert re.fullmatch(r"[0-9a-f]{32}", info["install_id"])
    assert pings[0]["content_type"].startswith("text/plain")
    stored = json.loads((profile.data_dir / "install.json").read_text())
    assert stored["install_id"] == info["install_id"]


def test_start_page_goes_offline_and_retries_when_the_service_is_down(profile, standin):
    standin.stop()
    client = profile.launch().client
    client.wait_for_page(START_PAGE)

    text = lambda: client.eval_js("return document.body.innerText")  # noqa: E731
    seen = wait_until(lambda: "Trying again in 9s" in text() and text(), 20, interval=0.05,
                      what="the offline state with its countdown at 9s")
    assert "No internet connection" in seen
    assert client.url() == START_PAGE

    # Back online: the next attempt (at most ten seconds later) hands over.
    standin.start()
    client.wait_for_url(BASE_URL + "/login?app=desktop", timeout=20)


def test_start_page_abandons_a_hanging_probe_after_8_seconds(start_page, standin):
    client = start_page
    # A fresh attempt started now, so its timing is known whatever the launch took.
    seen = len(standin.requests_to("app.lumora.test", "/favicon.ico"))
    client.eval_js("""
        const offline = document.getElementById('offline');
        window.__flip = null;
        new MutationObserver(() => {
            if (!offline.hidden && window.__flip === null)
                window.__flip = {at: performance.now(),
                                 countdown: document.getElementById('countdown').textContent};
        }).observe(offline, {attributes: true});
        window.__start = performance.now();
        window.dispatchEvent(new Event('online'));
        return true;
    """)
    wait_until(lambda: len(standin.requests_to("app.lumora.test", "/favicon.ico")) > seen, 10,
               what="the new probe to reach the service")
    waiting = client.eval_js("""
        return {offline: !document.getElementById('offline').hidden,
                loading: !document.getElementById('loading').hidden,
                elapsed: performance.now() - window.__start};
    """)
    if waiting["elapsed"] < 7000:
        assert waiting["loading"] and not waiting["offline"], waiting

    flip = client.wait_for_js("return window.__flip", timeout=30, what="the offline state")
    start = client.eval_js("return window.__start")
    assert 8000 <= flip["at"] - start < 12000, flip["at"] - start
    assert flip["countdown"] == "Trying again in 9s", flip
    text = client.eval_js("return document.body.innerText")
    assert "No internet connection" in text and "Opening Lumora" not in text
    assert client.url() == START_PAGE, "no hand-over without an answer"


@pytest.mark.parametrize("away", ["minimize", "hide"])
def test_second_launch_brings_back_and_focuses_the_first_and_exits(window_manager, shell,
                                                                    profile, away):
    first = shell.process
    wait_until(lambda: shell.window("main")["focused"], 15, what="the main window to take focus")
    shell.call(away, window="main")
    wait_until(lambda: (lambda w: w if (w["minimized"] if away == "minimize"
                                        else not w["visible"]) and not w["focused"] else None)(
        shell.window("main")), 10, what="the main window to %s and lose focus" % away)

    second = profile.launch(connect=False)
    try:
        code = second.wait_exit(20)
    except subprocess.TimeoutExpired:
        pytest.fail("the second launch kept running")
    assert code == 0
    assert first.alive()
    back = wait_until(lambda: (lambda w: w if w["visible"] and not w["minimized"]
                               and w["focused"] else None)(shell.window("main")), 15,
                      what="the main window restored, shown and focused")
    assert back["label"] == "main"
    assert [w["label"] for w in shell.windows()] == ["main"], "no second window"


def _x_window_of(pid, display):
    env = {"DISPLAY": display, "PATH": "/usr/bin:/bin"}
    out = wait_until(lambda: subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "Lumora"],
        env=env, capture_output=True, text=True, timeout=10).stdout.split(), 15,
        what="the main window on the X display")
    return out[0], env


def test_window_size_and_position_are_restored(profile, standin):
    first = profile.launch()
    client = first.client
    client.wait_for_url(BASE_URL + "/login")
    xid, env = _x_window_of(first.pid, profile.display.name)
    subprocess.run(["xdotool", "windowsize", xid, "1000", "700"], env=env, check=True, timeout=10)
    subprocess.run(["xdotool", "windowmove", xid, "120", "90"], env=env, check=True, timeout=10)
    placed = wait_until(
        lambda: (lambda w: w if (w["width"], w["height"]) == (1000, 700) else None)(
            client.window("main")), 10, what="the resized window")

    client.close_window("main")
    assert first.wait_exit(15) == 0, "closing the last window ends the shell"
    assert profile.window_state.exists(), "the window state was not saved"

    client = profile.launch().client
    again = client.wait_for_window("main")
    assert (again["width"], again["height"]) == (1000, 700)
    assert abs(again["x"] - placed["x"]) <= 2 and abs(again["y"] - placed["y"]) <= 2, \
        (placed, again)


def test_menu_home_leaves_any_page_for_the_admin_home(shell, standin):
    shell.navigate("lumora://localhost/offline.html")
    shell.wait_for_page("lumora://localhost/offline.html")
    shell.menu("no-such-item")          # unknown ids do nothing
    time.sleep(0.5)
    assert shell.eval_js("return location.href") == "lumora://localhost/offline.html"
    shell.menu("home")
    shell.wait_for_page(BASE_URL + "/admin")


def test_main_window_shows_the_product_icon(shell, profile):
    xid, env = _x_window_of(shell.process.pid, profile.display.name)
    out = subprocess.run(["xprop", "-len", "2000000", "-id", xid, "_NET_WM_ICON"], env=env, capture_output=True,
                         text=True, timeout=10).stdout
    sizes = set(re.findall(r"Icon \((\d+) x (\d+)\)", out))
    assert {("16", "16"), ("32", "32"), ("256", "256")} <= sizes, out[:200]
