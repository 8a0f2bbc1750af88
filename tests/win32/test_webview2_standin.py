"""lumora-desktop.exe, unchanged, under wine with the stand-in WebView2Loader.dll
(tests/win32/webview2_standin): the test plays the web runtime. It raises the events a page would
cause (navigations, page messages from a given Source and frame, new-window requests, downloads,
resource requests, a renderer crash) and reads what the program did with them: the document
script it registered, navigations it cancelled, messages it posted and where, responses it gave,
download paths, windows it handed over. No page script runs: what a page does with a reply is
beyond this test.

One program run serves the tests of one area in order (the program is single-instance per wine
prefix, so runs follow one another); the window-state test starts it twice.

LUMORA_WIN_DESKTOP_EXE names the program (default build-win/lumora-desktop.exe);
LUMORA_WEBVIEW2_STANDIN_DLL the stand-in loader (default: where the win32 build puts it)."""

import json
import os
import shutil
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from private_display import private_display

REPO = Path(__file__).resolve().parents[2]
WINE = [str(REPO / "scripts" / "wine-run.sh")]
LOCAL = "http://lumora.localhost"
START_PAGE = LOCAL + "/index.html"
SERVICE_PAGE = "https://app.lumora.test/admin"
FOREIGN_PAGE = "https://evil.example/"


def wine_prefix():
    return Path(os.environ.get("LUMORA_WINEPREFIX", REPO / "build-win" / "wine"))


def unix_path(windows_path):
    """A C:\\ path of the lane's wine prefix as a path on this machine."""
    assert windows_path[1:3] == ":\\", windows_path
    drive = wine_prefix() / ("drive_" + windows_path[0].lower())
    return drive.joinpath(*windows_path[3:].split("\\"))


def wine_name(path):
    """A path on this machine as the lane's wine prefix names it (its Z: drive is /)."""
    return "Z:" + str(path).replace("/", "\\")


def forget_window_state():
    # The state file of earlier runs would move and size the main window.
    for f in (wine_prefix() / "drive_c" / "users").glob("*/AppData/Roaming/*/.window-state.json"):
        f.unlink()


@pytest.fixture(scope="module")
def program(tmp_path_factory):
    """A folder with the program and the stand-in loader beside it."""
    exe = Path(os.environ.get("LUMORA_WIN_DESKTOP_EXE") or REPO / "build-win" / "lumora-desktop.exe")
    dll = Path(os.environ.get("LUMORA_WEBVIEW2_STANDIN_DLL") or
               REPO / "build-win" / "tests" / "win32" / "webview2_standin" / "dll" / "WebView2Loader.dll")
    if not exe.exists() or not dll.exists():
        assert "LUMORA_WIN_DESKTOP_EXE" not in os.environ, "the lane built no %s or %s" % (exe, dll)
        pytest.skip("no cross-built program or stand-in loader")
    folder = tmp_path_factory.mktemp("standin-program")
    for f in (exe, dll):
        try:
            os.link(f, folder / f.name)
        except OSError:
            shutil.copy(f, folder / f.name)
    return folder / exe.name


@pytest.fixture(scope="module")
def display():
    if os.environ.get("DISPLAY"):
        yield os.environ["DISPLAY"]
        return
    with private_display(range(200, 260)) as name:
        yield name


class Runtime:
    """The test's end of the stand-in: commands out, the program's doings back, one JSON object
    a line each way. `runtime` sets the stand-in's version (LUMORA_WEBVIEW2_STANDIN_LACKS /
    _FAILS). What the program hands on to the system is recorded in `opened`, not launched."""

    def __init__(self, exe, display, cwd, runtime=None):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(90)
        port = self.listener.getsockname()[1]
        self.opened_path = Path(cwd) / "opened.txt"
        env = dict(os.environ, DISPLAY=display, LUMORA_WEBVIEW2_STANDIN=str(port),
                   LUMORA_DEV_OPENER_RECORD=wine_name(self.opened_path), **(runtime or {}))
        self.main = 1  # the main window's view, until the browser process is replaced
        self.stderr_path = Path(cwd) / "stderr.txt"
        self.proc = subprocess.Popen(WINE + [str(exe)], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=open(self.stderr_path, "w"))
        try:
            self.conn, _ = self.listener.accept()
        except socket.timeout:
            self.proc.kill()
            raise AssertionError("the program never created its environment:\n" + self.stderr())
        self.log = []
        self.cond = threading.Condition()
        self.seq = 0
        self.closed = False
        threading.Thread(target=self._read, daemon=True).start()

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def opened(self):
        """What the program has handed on to the system (mail, phone, the browser) so far."""
        if not self.opened_path.exists():
            return []
        return self.opened_path.read_text().splitlines()

    def _read(self):
        for line in self.conn.makefile("r", encoding="utf-8", newline="\n"):
            with self.cond:
                self.log.append(json.loads(line))
                self.cond.notify_all()
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def mark(self):
        with self.cond:
            return len(self.log)

    def wait(self, match, since=0, timeout=30):
        """The first event from `since` on for which match(event) holds."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for e in self.log[since:]:
                    if match(e):
                        return e
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    raise AssertionError("no such event; since then: %s\nstderr:\n%s"
                                         % (self.log[since:], self.stderr()))
                self.cond.wait(left)

    def events(self, ev, since=0, **fields):
        with self.cond:
            return [e for e in self.log[since:]
                    if e["ev"] == ev and all(e.get(k) == v for k, v in fields.items())]

    def send(self, cmd, **args):
        """Runs one command on the program's UI thread; returns what it caused before it ended."""
        self.seq += 1
        seq = self.seq
        start = self.mark()
        self.conn.sendall((json.dumps(dict(args, cmd=cmd, seq=seq)) + "\n").encode())
        self.wait(lambda e: e["ev"] == "done" and e["seq"] == seq, since=start)
        with self.cond:
            caused = []
            for e in self.log[start:]:
                if e["ev"] == "done" and e["seq"] == seq:
                    break
                caused.append(e)
        errors = [e for e in caused if e["ev"] == "error"]
        assert not errors, errors
        return caused

    def settle(self):
        """Until everything the program posted to itself has run: one more round trip after a
        short wait."""
        time.sleep(0.2)
        self.send("views")

    def window(self, view=1):
        return [e for e in self.send("window", view=view) if e["ev"] == "window"][0]

    def source(self, view=1):
        views = [e for e in self.send("views") if e["ev"] == "views"][0]["views"]
        return [v for v in views if v["view"] == view][0]["source"]

    def call(self, id, name, source, frame=None, args="{}", view=1):
        """A bridge call as the page-side script sends it; the posts it caused."""
        message = {"view": view, "source": source, "json": json.dumps([id, name, args])}
        if frame is not None:
            message["frame"] = frame
        return [e for e in self.send("web_message", **message) if e["ev"] == "post"]

    def exit_status(self, timeout=60):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.conn.close()  # the stand-in ends the program when the test goes
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.listener.close()


def reply(post):
    return json.loads(post["json"])


@pytest.fixture(scope="module")
def shell(program, display, tmp_path_factory):
    forget_window_state()
    run = Runtime(program, display, tmp_path_factory.mktemp("standin-run"))
    # The main window has its view and its script, and has gone to the start page.
    run.wait(lambda e: e["ev"] == "navigation" and e["view"] == 1)
    run.settle()
    yield run
    unimplemented = run.events("not_implemented")
    run.stop()
    assert not unimplemented, "the program used what the stand-in does not implement"


def goto(shell, url, view=1):
    nav = [e for e in shell.send("navigate", view=view, uri=url) if e["ev"] == "navigation"]
    assert nav and not nav[0]["cancel"], nav


# 1. The main window ---------------------------------------------------------------------------------

def test_main_window_opens_with_its_script_registered_before_any_document(shell):
    log = shell.log
    env = [e for e in log if e["ev"] == "environment"][0]
    assert env["user_data_folder"].endswith("\\EBWebView"), env
    assert env["browser_folder"] == "" and env["options"] is False  # the runtime's defaults
    scripts = [e for e in log if e["ev"] == "script_added" and e["view"] == 1]
    assert len(scripts) == 1
    script = scripts[0]["script"]
    assert "__LUMORA_INVOKE__" in script and "chrome.webview" in script  # the bridge, every frame
    assert "if (window === window.top)" in script and "__LUMORA_DESKTOP__" in script
    assert "'lm-' + \"windows\"" in script and '"https://app.lumora.test"' in script
    # Nothing loads before the script is in: the first navigation comes after it.
    order = [e["ev"] for e in log if e.get("view") == 1 and e["ev"] in ("script_added", "navigate_called")]
    assert order[0] == "script_added", order
    assert [e["uri"] for e in log if e["ev"] == "navigate_called" and e["view"] == 1][0] == START_PAGE
    first = [e for e in log if e["ev"] == "navigation" and e["view"] == 1][0]
    assert first["uri"] == START_PAGE and first["cancel"] is False
    # The local origin is served for every kind of request and source.
    filters = [e for e in log if e["ev"] == "filter_added" and e["view"] == 1]
    assert [(f["uri"], f["context"]) for f in filters] == [("*lumora.localhost*", 0)]
    assert filters[0]["kinds"] == 0xFFFFFFFF
    settings = {e["name"]: e["value"] for e in log if e["ev"] == "setting" and e["view"] == 1}
    assert settings == {"IsWebMessageEnabled": True, "IsScriptEnabled": True,
                        "AreDevToolsEnabled": False, "AreHostObjectsAllowed": False}
    assert [e["a"] for e in log if e["ev"] == "background" and e["view"] == 1] == [0]  # transparent

    w = shell.window()
    assert w["visible"] and w["caption"] and not w["minimized"]
    assert w["title"] == "Lumora"
    left, top, right, bottom = w["client"]
    assert (right - left, bottom - top) == (1280, 820)  # 96 dpi: logical = physical
    assert w["bounds"] == w["client"] and w["view_visible"]
    # Centred on the screen; one wider than the screen keeps its left edge on it.
    ml, mt, mr, mb = w["monitor"]
    x0, y0, x1, y1 = w["rect"]
    assert x0 == ml + max(0, ((mr - ml) - (x1 - x0)) // 2), w
    assert mt <= y0 <= mt + max(0, ((mb - mt) - (y1 - y0)) // 2) + 1, w


# 2. Navigation policy --------------------------------------------------------------------------------

@pytest.mark.parametrize("url, allowed", [
    (SERVICE_PAGE, True),
    ("http://example.com/page", True),    # any web page may load in place
    ("about:blank", True),
    (START_PAGE, True),
    ("ftp://example.com/file", False),    # neither in place nor external: dropped
    ("file:///C:/windows/win.ini", False),
    ("lumora://localhost/index.html", False),  # the GTK build's scheme means nothing here
])
def test_navigation_goes_through_the_policy(shell, url, allowed):
    goto(shell, START_PAGE)
    nav = [e for e in shell.send("navigate", uri=url) if e["ev"] == "navigation"]
    assert nav == [{"ev": "navigation", "view": 1, "uri": url, "cancel": not allowed}]
    # A refused address leaves the document where it was.
    assert shell.source() == (url if allowed else START_PAGE)


def test_what_the_runtime_never_announces_leaves_the_document_and_its_bridge(shell):
    goto(shell, START_PAGE)
    start = shell.mark()
    # javascript:, a fragment, pushState and a page sending itself to data: raise no
    # NavigationStarting: there is nothing for the policy to cancel or allow.
    for url, user in [("javascript:alert(1)", True), (START_PAGE + "#later", True),
                      ("data:text/html,<p>hi</p>", False)]:
        shell.send("navigate", uri=url, user=user)
    shell.send("push_state", uri=START_PAGE + "?step=2")
    assert not shell.events("navigation", since=start)
    posts = shell.call(111, "offline_status", START_PAGE)
    assert [reply(p)["id"] for p in posts] == [111] and reply(posts[0])["ok"] is True


@pytest.mark.parametrize("hop, allowed", [
    (START_PAGE, True),                                # into the local origin: its own page
    ("http://lumora.localhost:8080/index.html", False),  # look-alike local forms reach loopback
    ("http://user@lumora.localhost/index.html", False),
    ("https://lumora.localhost/index.html", False),
    ("http://lumora.localhost./index.html", False),
    ("ftp://example.com/file", False),
])
def test_every_redirect_hop_goes_through_the_policy(shell, hop, allowed):
    goto(shell, SERVICE_PAGE)
    caused = shell.send("navigate", uri="https://app.lumora.test/go", redirects=[hop])
    nav = [(e["uri"], e.get("redirected", False), e["cancel"]) for e in caused
           if e["ev"] == "navigation"]
    assert nav == [("https://app.lumora.test/go", False, False), (hop, True, not allowed)]
    assert shell.source() == (hop if allowed else SERVICE_PAGE)


# 3, 4, 6. The command bridge -----------------------------------------------------------------------

def test_a_page_call_reaches_the_commands_and_its_answer_goes_back_to_that_document(shell):
    goto(shell, START_PAGE)
    posts = shell.call(101, "offline_status", START_PAGE)
    assert [(p["view"], p["frame"]) for p in posts] == [(1, None)]
    answer = reply(posts[0])
    assert answer["id"] == 101 and answer["ok"] is True
    assert "usable" in answer["value"]
    # A known command with a wrong argument: the command surface's own sentence.
    posts = shell.call(102, "offline_remove", START_PAGE, args=json.dumps({"ids": [1]}))
    answer = reply(posts[0])
    assert answer["ok"] is False and answer["id"] == 102
    assert answer["error"].startswith("invalid args `ids` for command `offline_remove`")


def test_a_frame_call_is_answered_in_that_frame_only(shell):
    goto(shell, START_PAGE)
    shell.send("frame_created", frame=7, name="inner")
    shell.send("frame_navigate", frame=7, uri=LOCAL + "/offline.html")
    posts = shell.call(201, "offline_status", LOCAL + "/offline.html", frame=7)
    assert [(p["view"], p["frame"]) for p in posts] == [(1, 7)]
    assert reply(posts[0])["ok"] is True and reply(posts[0])["id"] == 201


def test_a_frame_call_whose_document_was_replaced_is_dropped(shell):
    goto(shell, START_PAGE)
    shell.send("frame_created", frame=12, name="inner")
    shell.send("frame_navigate", frame=12, uri=LOCAL + "/offline.html")
    nav = [e for e in shell.send("frame_navigate", frame=12, uri=SERVICE_PAGE)
           if e["ev"] == "navigation"]
    assert nav and not nav[0]["cancel"], nav
    # The local page's message arrives after its frame went to the hosted application: neither
    # its grant runs nor does its answer reach the service's document.
    assert shell.call(211, "offline_status", LOCAL + "/offline.html", frame=12) == []
    posts = shell.call(212, "offline_status", SERVICE_PAGE, frame=12)
    assert [(p["view"], p["frame"], reply(p)["id"]) for p in posts] == [(1, 12, 212)]


def test_a_frame_redirected_into_the_local_origin_is_that_page(shell):
    goto(shell, START_PAGE)
    shell.send("frame_created", frame=13, name="inner")
    caused = shell.send("frame_navigate", frame=13, uri=SERVICE_PAGE,
                        redirects=[LOCAL + "/offline.html"])
    assert [e["cancel"] for e in caused if e["ev"] == "navigation"] == [False, False]
    posts = shell.call(221, "offline_status", LOCAL + "/offline.html", frame=13)
    assert [(p["frame"], reply(p)["ok"]) for p in posts] == [(13, True)]
    # A hop to a look-alike form is cancelled: the frame keeps its page.
    caused = shell.send("frame_navigate", frame=13, uri=SERVICE_PAGE,
                        redirects=["http://lumora.localhost:8080/offline.html"])
    assert [e["cancel"] for e in caused if e["ev"] == "navigation"] == [False, True]
    posts = shell.call(222, "offline_status", LOCAL + "/offline.html", frame=13)
    assert [(p["frame"], reply(p)["ok"]) for p in posts] == [(13, True)]


@pytest.mark.parametrize("swapped_to", ["about:blank", "about:srcdoc"])
def test_a_frame_swapped_without_a_navigation_while_its_call_is_under_way(shell, swapped_to):
    goto(shell, START_PAGE)
    shell.send("frame_created", frame=14, name="inner")
    shell.send("frame_commit", frame=14)  # about:blank commits first, announced by nothing
    shell.send("frame_navigate", frame=14, uri=LOCAL + "/offline.html")
    posts = shell.call(231, "offline_status", LOCAL + "/offline.html", frame=14)
    assert [reply(p)["ok"] for p in posts] == [True]
    # A script swaps the frame's document: ContentLoading, no NavigationStarting. The local
    # page's message under way is not the new document's: no grant, and no answer reaches it.
    shell.send("frame_commit", frame=14, uri=swapped_to)
    assert shell.call(232, "offline_status", LOCAL + "/offline.html", frame=14) == []
    # The frame's next announced document is judged again.
    shell.send("frame_navigate", frame=14, uri=LOCAL + "/offline.html")
    posts = shell.call(233, "offline_status", LOCAL + "/offline.html", frame=14)
    assert [reply(p)["id"] for p in posts] == [233]


def test_a_nested_frame_is_unseen_and_its_foreign_message_is_dropped(shell):
    goto(shell, SERVICE_PAGE)
    start = shell.mark()
    shell.send("frame_created", frame=15, name="outer")
    shell.send("frame_navigate", frame=15, uri=FOREIGN_PAGE)
    shell.send("frame_created", frame=16, name="inner", parent=15)
    shell.send("frame_navigate", frame=16, uri="https://other.example/")
    assert [e.get("frame") for e in shell.events("navigation", since=start)] == [15]
    # Without a frame object of its own, its message comes on the view's event: another origin
    # than the top document's, so it is neither run nor answered.
    assert shell.call(241, "offline_status", "https://other.example/", frame=16) == []


@pytest.mark.parametrize("top, source, frame", [
    (FOREIGN_PAGE, FOREIGN_PAGE, None),            # a foreign site in the window
    (START_PAGE, FOREIGN_PAGE, 8),                 # a foreign frame in the start page
    (FOREIGN_PAGE, LOCAL + "/offline.html", 9),    # the start page framed by a foreign site
    ("http://example.com/", "http://example.com/", None),
    (START_PAGE, "about:blank", 10),               # a document of no origin
])
def test_a_call_from_a_foreign_source_is_refused_with_the_access_sentence(shell, top, source, frame):
    goto(shell, top)
    if frame is not None:
        shell.send("frame_created", frame=frame, name="f")
        shell.send("frame_navigate", frame=frame, uri=source)
    posts = shell.call(301, "offline_status", source, frame=frame)
    assert [(p["view"], p["frame"]) for p in posts] == [(1, frame)]
    assert reply(posts[0]) == {"error": "Command offline_status not allowed by ACL", "id": 301,
                               "ok": False}


def test_a_call_whose_document_was_replaced_is_dropped(shell):
    goto(shell, START_PAGE)
    goto(shell, SERVICE_PAGE)
    # The start page's message arrives after the window went to the hosted application: no
    # answer, and nothing run.
    assert shell.call(401, "offline_status", START_PAGE) == []
    # The window still answers its current document, and only that call.
    goto(shell, START_PAGE)
    posts = shell.call(403, "offline_status", START_PAGE)
    assert [reply(p)["id"] for p in posts] == [403]


def test_a_call_without_the_bridge_envelope_gets_the_unreadable_sentence_or_nothing(shell):
    goto(shell, START_PAGE)
    bad = shell.send("web_message", source=START_PAGE, json=json.dumps([501, "offline_status"]))
    posts = [e for e in bad if e["ev"] == "post"]
    assert reply(posts[0]) == {"error": "The call could not be read.", "id": 501, "ok": False}
    none = shell.send("web_message", source=START_PAGE, json=json.dumps({"name": "offline_status"}))
    assert [e for e in none if e["ev"] == "post"] == []


def test_an_external_scheme_from_any_frame_is_kept_from_the_runtime_prompt(shell):
    goto(shell, START_PAGE)
    r = [e for e in shell.send("external_scheme", uri="ms-settings:display")
         if e["ev"] == "external_scheme_result"]
    assert r and r[0]["cancel"] is True


@pytest.mark.parametrize("user", [True, False])
@pytest.mark.parametrize("event, url", [
    ("navigate", "mailto:office@example.org"),
    ("new_window", "https://example.org/leaflet"),
    ("external_scheme", "tel:+15550100"),
])
def test_only_what_the_user_started_is_handed_on_to_the_system(shell, event, url, user):
    goto(shell, SERVICE_PAGE)
    before = len(shell.opened())
    caused = shell.send(event, uri=url, user=user)
    # Kept from the shell and from the runtime's own prompt or window either way.
    if event == "navigate":
        assert [e["cancel"] for e in caused if e["ev"] == "navigation"] == [True]
    elif event == "new_window":
        assert [(e["handled"], e["new_window"]) for e in caused
                if e["ev"] == "new_window_result"] == [(True, None)]
    else:
        assert [e["cancel"] for e in caused if e["ev"] == "external_scheme_result"] == [True]
    # A page's script opens no mail, phone or browser window: only a click does.
    assert shell.opened()[before:] == ([url] if user else [])


# 5. The local origin ---------------------------------------------------------------------------------

@pytest.mark.parametrize("url, status", [
    (START_PAGE, 200),
    (LOCAL + "/", 200),
    ("http://user:secret@lumora.localhost/index.html", 400),   # user info
    ("http://lumora.localhost:8080/index.html", 400),           # a port
    ("https://lumora.localhost/index.html", 400),               # another scheme
    ("http://lumora%2Elocalhost/index.html", 200),              # canonicalised by the runtime
    ("http://LUMORA.localhost/index.html", 200),
    (LOCAL + "/no-such-page.html", 404),
])
def test_local_origin_requests_are_answered_and_never_passed_on(shell, url, status):
    results = [e for e in shell.send("resource_request", uri=url) if e["ev"] == "resource_result"]
    assert len(results) == 1
    r = results[0]
    assert r["filtered"] and not r["passed_on"], r
    assert r["status"] == status, r
    headers = dict(line.split(": ", 1) for line in r["headers"].split("\r\n"))
    assert headers["Cache-Control"] == "no-store" and headers["X-Content-Type-Options"] == "nosniff"
    if status == 200:
        assert headers["Content-Type"].startswith("text/html")
        assert "Content-Security-Policy" in headers
        assert "<html" in r["body"].lower()


@pytest.mark.parametrize("url", [
    "http://lumora.localhost.evil.example/index.html",  # a look-alike: another host
    "https://evil.example/?next=lumora.localhost",
    "https://app.lumora.test/admin",                   # not named by the filter at all
])
def test_other_hosts_are_left_to_the_network(shell, url):
    r = [e for e in shell.send("resource_request", uri=url) if e["ev"] == "resource_result"][0]
    assert r["passed_on"] and "status" not in r, r


def test_a_head_request_gets_headers_without_a_body_and_a_post_is_refused(shell):
    head = [e for e in shell.send("resource_request", uri=START_PAGE, method="HEAD")
            if e["ev"] == "resource_result"][0]
    assert head["status"] == 200 and head["body"] == ""
    post = [e for e in shell.send("resource_request", uri=START_PAGE, method="POST")
            if e["ev"] == "resource_result"][0]
    assert post["status"] == 405 and "Allow: GET, HEAD" in post["headers"]


# 7. New windows --------------------------------------------------------------------------------------

def test_an_allowed_new_window_becomes_a_popup_once_its_deferral_completes(shell):
    goto(shell, SERVICE_PAGE)
    start = shell.mark()
    url = "https://checkout.stripe.com/pay/cs_1"
    caused = shell.send("new_window", uri=url, left=40, top=50, width=500, height=400)
    # The handler returned with the request deferred: the window is built afterwards.
    assert not [e for e in caused if e["ev"] == "new_window_result"]
    result = shell.wait(lambda e: e["ev"] == "new_window_result", since=start)
    assert result["deferred"] and result["handled"] and result["new_window"], result
    popup = result["new_window"]
    assert shell.events("controller_created", since=start, view=popup)
    # Its view had the script before it was handed over; the runtime then loads the address.
    assert len(shell.events("script_added", since=start, view=popup)) == 1
    assert shell.events("filter_added", since=start, view=popup)
    nav = shell.wait(lambda e: e["ev"] == "navigation" and e["view"] == popup, since=start)
    assert nav["uri"] == url and not nav["cancel"]
    assert not shell.events("navigate_called", since=start, view=popup)  # no about:blank first

    w = shell.window(popup)
    assert w["visible"] and w["title"] == "Lumora"
    left, top, right, bottom = w["client"]
    assert (right - left, bottom - top) == (500, 400)
    assert w["rect"][:2] == [40, 50]
    # The pop-up's title follows its page; the main window's does not.
    shell.send("title", view=popup, title="Checkout")
    shell.send("title", view=1, title="Admin")
    assert shell.window(popup)["title"] == "Checkout"
    assert shell.window(1)["title"] == "Lumora"
    # The page closes it: the window goes, the main window stays.
    start = shell.mark()
    shell.send("close_request", view=popup)
    shell.wait(lambda e: e["ev"] == "controller_closed" and e["view"] == popup, since=start)
    shell.settle()
    assert not shell.window(popup)["exists"] and shell.window(1)["exists"]


def open_popup(shell, url="https://checkout.stripe.com/pay/cs_2", view=1):
    start = shell.mark()
    shell.send("new_window", uri=url, view=view)
    result = shell.wait(lambda e: e["ev"] == "new_window_result" and e["view"] == view, since=start)
    assert result["new_window"], result
    shell.wait(lambda e: e["ev"] == "navigation" and e["view"] == result["new_window"], since=start)
    return result["new_window"]


@pytest.mark.parametrize("how", ["put_NewWindow fails", "the opener closes meanwhile"])
def test_a_popup_the_runtime_will_not_take_leaves_no_window(shell, how):
    goto(shell, SERVICE_PAGE)
    opener = 1 if how == "put_NewWindow fails" else open_popup(shell)
    start = shell.mark()
    if how == "put_NewWindow fails":
        shell.send("new_window", view=opener, uri="https://checkout.stripe.com/pay/cs_3",
                   fail_new_window=True)
    else:
        shell.send("new_window", view=opener, uri="https://checkout.stripe.com/pay/cs_4",
                   close_opener=True)
    result = shell.wait(lambda e: e["ev"] == "new_window_result", since=start)
    assert result["new_window"] is None and result["handled"], result
    assert shell.events("new_window_refused", since=start), shell.log[start:]
    made = shell.events("controller_created", since=start)[0]["view"]
    shell.wait(lambda e: e["ev"] == "controller_closed" and e["view"] == made, since=start)
    shell.settle()
    assert not shell.window(made)["exists"]
    assert shell.window(1)["exists"] and shell.proc.poll() is None


@pytest.mark.parametrize("url", ["data:text/html,<p>x</p>", "blob:https://app.lumora.test/1"])
def test_a_refused_new_window_opens_nothing(shell, url):
    goto(shell, SERVICE_PAGE)
    start = shell.mark()
    caused = shell.send("new_window", uri=url)
    result = [e for e in caused if e["ev"] == "new_window_result"]
    assert result == [{"ev": "new_window_result", "view": 1, "uri": url, "handled": True,
                       "deferred": False, "new_window": None}]
    shell.settle()
    assert not shell.events("controller_created", since=start)


# 8. Downloads ----------------------------------------------------------------------------------------

def download(shell, url, proposed):
    return [e for e in shell.send("download", uri=url, result_path=proposed)
            if e["ev"] == "download_result"][0]


def test_a_download_gets_a_reserved_path_in_the_downloads_folder(shell, tmp_path):
    name = "standin-%d.pdf" % os.getpid()
    url = "https://app.lumora.test/files/" + name
    first = download(shell, url, "C:\\proposed\\" + name)
    second = download(shell, url, "C:\\proposed\\" + name)
    made = [unix_path(first["result_path"]), unix_path(second["result_path"])]
    try:
        assert not first["cancel"] and not second["cancel"]
        assert first["result_path"].endswith("\\Downloads\\" + name), first
        assert second["result_path"].endswith("\\Downloads\\standin-%d (1).pdf" % os.getpid())
        # Reserved: created empty for this download, so no other takes the name meanwhile.
        assert all(p.is_file() and p.stat().st_size == 0 for p in made)
    finally:
        for p in made:
            p.unlink(missing_ok=True)


def test_a_download_is_cancelled_when_no_file_can_be_reserved(shell):
    # A name the file system refuses: no file can be made for it under any number, and the
    # download does not go to the runtime's own choice instead.
    r = download(shell, "https://app.lumora.test/files/x", "C:\\proposed\\a*b?.pdf")
    assert r["cancel"] is True, r


# 11. Monitors ----------------------------------------------------------------------------------------

def test_a_display_change_leaves_the_shell_answering(shell):
    goto(shell, START_PAGE)
    shell.send("display_change")
    shell.settle()
    assert reply(shell.call(601, "offline_status", START_PAGE)[0])["ok"] is True


def until(check, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.25)


def test_an_output_is_full_screen_on_its_screen_and_put_back_after_a_display_change(shell):
    goto(shell, SERVICE_PAGE)
    listed = reply(shell.call(701, "screens_list", SERVICE_PAGE)[0])
    assert listed["ok"] and listed["value"], listed
    screen = listed["value"][0]
    start = shell.mark()
    args = json.dumps({"kind": "audience", "screen": screen["id"]})
    opened = reply(shell.call(702, "screens_open_output", SERVICE_PAGE, args=args)[0])
    assert opened["ok"] and opened["value"]["kind"] == "audience", opened
    assert opened["value"]["screen"]["id"] == screen["id"]
    out = shell.wait(lambda e: e["ev"] == "controller_created", since=start)["view"]

    def full_screen():
        w = shell.window(out)
        return w if w["visible"] and not w["caption"] and w["rect"] == w["monitor"] else None

    assert until(full_screen), shell.window(out)
    # Knocked off its place, then the system reports a display change: the output is hidden and
    # the watcher puts it back over its screen.
    start = shell.mark()
    caused = shell.send("display_change", view=out, x=10, y=10, width=300, height=200)
    # Hidden by the change itself, within the message, not later by the watcher.
    assert [e["value"] for e in caused if e["ev"] == "shown" and e["view"] == out] == [False]
    assert until(full_screen), shell.window(out)
    start = shell.mark()
    closed = reply(shell.call(703, "screens_close_output", SERVICE_PAGE,
                              args=json.dumps({"kind": "audience"}))[0])
    assert closed["ok"], closed
    shell.wait(lambda e: e["ev"] == "controller_closed" and e["view"] == out, since=start)


# 9. A crashed page ----------------------------------------------------------------------------------

def test_a_renderer_crash_reloads_once_then_shows_the_crashed_page(shell):
    goto(shell, SERVICE_PAGE)
    start = shell.mark()
    shell.send("process_failed", kind=3)  # a frame's renderer: not the page's crash
    shell.settle()
    assert not shell.events("reload_called", since=start) + shell.events("navigate_called", since=start)

    start = shell.mark()
    shell.send("process_failed", kind=1)
    shell.wait(lambda e: e["ev"] == "reload_called" and e["view"] == 1, since=start)
    nav = shell.wait(lambda e: e["ev"] == "navigation" and e["view"] == 1, since=start)
    assert nav["uri"] == SERVICE_PAGE and not nav["cancel"]

    start = shell.mark()
    shell.send("process_failed", kind=1)  # again, soon after: no reload loop
    called = shell.wait(lambda e: e["ev"] == "navigate_called" and e["view"] == 1, since=start)
    assert called["uri"] == LOCAL + "/crashed.html"
    nav = shell.wait(lambda e: e["ev"] == "navigation" and e["view"] == 1, since=start)
    assert nav["uri"] == LOCAL + "/crashed.html" and not nav["cancel"]
    assert not shell.events("reload_called", since=start)
    page = [e for e in shell.send("resource_request", uri=LOCAL + "/crashed.html")
            if e["ev"] == "resource_result"][0]
    assert page["status"] == 200

    start = shell.mark()
    shell.send("process_failed", kind=1)  # the crashed page itself: left as it is
    shell.settle()
    assert not shell.events("reload_called", since=start) + shell.events("navigate_called", since=start)


def test_when_the_browser_process_exits_every_window_gets_a_new_view_and_loads_again(shell):
    # Straight after the crashes above: the main window shows the crashed page, a new pop-up
    # has a crash history of its own.
    popup = open_popup(shell)
    windows = {1: shell.window(1)["hwnd"], popup: shell.window(popup)["hwnd"]}
    was = {1: shell.source(1), popup: shell.source(popup)}
    assert was[1] == LOCAL + "/crashed.html"

    def replaced(start):
        made = {}
        for old, hwnd in windows.items():
            made[old] = shell.wait(lambda e: e["ev"] == "controller_created" and
                                   e["parent"] == hwnd, since=start)["view"]
        loads = {old: shell.wait(lambda e: e["ev"] == "navigation" and e["view"] == view,
                                 since=start) for old, view in made.items()}
        assert not [n for n in loads.values() if n["cancel"]], loads
        return made, {old: n["uri"] for old, n in loads.items()}

    start = shell.mark()
    shell.send("browser_exited")
    env = shell.wait(lambda e: e["ev"] == "environment", since=start)
    assert env["user_data_folder"].endswith("\\EBWebView")
    made, loaded = replaced(start)
    assert loaded == was  # each window loads its address again, once
    assert not shell.events("dead_view_call", since=start), shell.events("dead_view_call", since=start)
    shell.main = made[1]
    # The new view has the script, serves the local origin and answers its page.
    assert len(shell.events("script_added", since=start, view=made[1])) == 1
    assert shell.events("filter_added", since=start, view=made[1])
    goto(shell, START_PAGE, view=made[1])
    posts = shell.call(801, "offline_status", START_PAGE, view=made[1])
    assert [(p["view"], reply(p)["ok"]) for p in posts] == [(made[1], True)]
    # Soon again: no reload loop, the crashed page in every window.
    start = shell.mark()
    shell.send("browser_exited", view=made[1])
    made, loaded = replaced(start)
    assert loaded == {1: LOCAL + "/crashed.html", popup: LOCAL + "/crashed.html"}
    shell.main = made[1]
    start = shell.mark()
    shell.send("close_request", view=made[popup])
    shell.wait(lambda e: e["ev"] == "controller_closed" and e["view"] == made[popup], since=start)


# 10. Window state (last: it closes the run) ---------------------------------------------------------

def test_closing_the_main_window_ends_the_program_and_its_place_comes_back(shell, program, display,
                                                                          tmp_path):
    shell.send("move_window", x=60, y=40, width=1000, height=700, view=shell.main)
    left = shell.window(shell.main)
    assert left["rect"] == [60, 40, 1060, 740], left
    start = shell.mark()
    shell.send("close_request", view=shell.main)  # window.close() from the page
    shell.wait(lambda e: e["ev"] == "controller_closed" and e["view"] == shell.main, since=start)
    assert shell.exit_status() == 0, shell.stderr()

    again = Runtime(program, display, tmp_path)
    try:
        again.wait(lambda e: e["ev"] == "navigation" and e["view"] == 1)
        again.settle()
        back = again.window()
        assert back["rect"] == left["rect"] and back["visible"], back
        again.send("close_request", view=1)
        assert again.exit_status() == 0
    finally:
        again.stop()
        forget_window_state()


# 12. Runtimes the shell cannot run on safely -------------------------------------------------------

def run_alone(program, display, tmp_path, runtime):
    """One program run on a stand-in of the given version; its stderr and status once it ended."""
    forget_window_state()
    run = Runtime(program, display, tmp_path, runtime)
    try:
        status = run.exit_status()
        return run, status
    finally:
        run.stop()


@pytest.mark.parametrize("runtime", [
    {"LUMORA_WEBVIEW2_STANDIN_LACKS": "ICoreWebView2_22,ICoreWebView2_18"},
    {"LUMORA_WEBVIEW2_STANDIN_FAILS": "AddWebResourceRequestedFilterWithRequestSourceKinds"},
], ids=["without the source-kind filter", "the source-kind filter fails"])
def test_a_too_old_runtime_opens_no_window_and_says_to_update_it(program, display, tmp_path, runtime):
    run, status = run_alone(program, display, tmp_path, runtime)
    lines = [l for l in run.stderr().splitlines() if l.startswith("Failed to setup app: ")]
    assert lines == ["Failed to setup app: The Microsoft Edge WebView2 Runtime on this computer is "
                     "too old for Lumora: update the WebView2 Runtime, then start Lumora again."], \
        run.stderr()
    assert status == 1
    # Its window went before it was shown, and nothing was loaded into its view.
    assert not run.events("navigate_called") and not run.events("navigation")
    assert not [e for e in run.events("shown") if e["value"]]
    assert run.events("controller_closed")


def test_when_no_new_browser_process_can_start_the_program_ends_with_a_sentence(program, display,
                                                                               tmp_path):
    forget_window_state()
    run = Runtime(program, display, tmp_path)
    try:
        run.wait(lambda e: e["ev"] == "navigation" and e["view"] == 1)
        run.settle()
        run.send("browser_exited", restart_fails=True)
        assert run.exit_status() == 1
        assert "The web view stopped and could not be started again: The WebView2 runtime could " \
               "not be started" in run.stderr(), run.stderr()
    finally:
        run.stop()
        forget_window_state()
