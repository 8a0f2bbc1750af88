"""Who the caller is: the document that made the call, as committed. A foreign document that
calls while its frame navigates to a service or local page (or after that navigation is
cancelled) never speaks with the new page's grant; the shell's own pages cannot be framed by
other pages; command names match exactly; the arguments' nesting has its own sentence."""

import json
import struct
import time
import zlib
from pathlib import Path
from urllib.parse import quote, unquote

import pytest

from conftest import BASE_URL, on_service
from control import wait_until

ATTACKER = "https://www.example.org"
GONE = "The page that made the call has gone."
TARGETS = [
    BASE_URL + "/test",
    "lumora://localhost/offline.html",
    "lumora://localhost/index.html",
]


def refused(name):
    return "Command %s not allowed by ACL" % name


@pytest.fixture
def armed(profile, standin):
    """A shell whose offline files hold a usable pass and the people list: what an attacker
    would be after. Returns the client, on the service's test page."""
    status, body = standin.request("GET", "/api/offline/bundle")
    assert status == 200
    bundle = json.loads(body)
    profile.seed_offline(pass_=bundle["pass"], snapshot=bundle["snapshot"])
    client = profile.launch().client
    client.profile = profile
    on_service(client)
    return client


def attack_reports(standin, kind):
    out = []
    for r in standin.requests_to("www.example.org", "/attack-report/" + kind):
        query = r["path"].split("?", 1)[1] if "?" in r["path"] else ""
        out.append(json.loads(unquote(query)))
    return out


def assert_nothing_taken(profile, standin):
    """No answer reached the attacker, and nothing was done on its behalf."""
    assert attack_reports(standin, "bad") == []
    assert (profile.offline_dir / "pass.json").exists(), "offline_clear_pass ran"
    queue = profile.read_offline("queue.json") or []
    assert [r for r in queue if r.get("id") == "attack-1"] == [], "offline_add ran"


@pytest.mark.parametrize("target", TARGETS)
@pytest.mark.parametrize("stop", [False, True], ids=["navigates", "cancels"])
def test_foreign_page_calling_while_it_navigates_the_main_window(armed, standin, target, stop):
    client = armed
    client.navigate(ATTACKER + "/attack")
    client.wait_for_page(ATTACKER + "/attack")
    client.eval_js("return window.__attackStart(%s, {stop: %s, seconds: 3})"
                   % (json.dumps(target), "true" if stop else "false"))
    if not stop:
        summary = wait_until(lambda: attack_reports(standin, "summary"), 30,
                             what="the attack page's summary as it leaves")[0]
        assert summary["answers"] > 0, summary
        assert summary["answers"] == summary["refused"] + summary["gone"], summary
    else:
        time.sleep(4)
        if client.url().startswith(ATTACKER):
            state = client.eval_js("return window.__attack")
            assert state["answers"] > 0, state
            assert state["bad"] == [], state
            assert state["answers"] == state["refused"] + state["gone"], state
            # Nothing pending any more, and the document still speaks only for itself.
            for name in ("offline_snapshot", "desktop_install_info", "offline_status"):
                assert client.invoke(name) == {"ok": False, "error": refused(name)}
    assert_nothing_taken(client.profile, standin)


@pytest.mark.parametrize("target", TARGETS)
def test_third_party_frame_calling_while_it_navigates(armed, standin, target):
    client = armed
    attack = ATTACKER + "/attack?seconds=3&to=" + quote(target, safe="")
    url = BASE_URL + "/test?frame=" + quote(attack, safe="")
    client.navigate(url)
    client.wait_for_page(url)
    summary = wait_until(lambda: attack_reports(standin, "summary"), 15,
                         what="the framed attack page's summary")[0]
    assert summary["answers"] > 0, summary
    assert summary["answers"] == summary["refused"] + summary["gone"], summary
    time.sleep(1)
    assert_nothing_taken(client.profile, standin)


def png_pixels(path):
    """(width, height, rows of (r, g, b)) of an 8-bit, non-interlaced RGB or RGBA PNG."""
    data = Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, header
    step = 3 if colour == 2 else 4
    raw, stride = zlib.decompress(idat), width * step
    rows, prev, i = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - step] if x >= step else 0
            b, c = prev[x], prev[x - step] if x >= step else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, step)])
        prev = line
    return width, height, rows


# The exact local address, and look-alikes that a lenient parser takes for it.
FRAMED_LOCAL = [
    "lumora://localhost/offline.html",
    "lumora://localhost/index.html",
    "lumora://u@localhost/offline.html",
    "lumora://localhost:1/index.html",
    "lumora://local%68ost/offline.html",
    "lumora://LOCALHOST/offline.html",
]
FRAMED_IDS = ["offline", "index", "user-info", "port", "escaped-host", "upper-case-host"]


@pytest.mark.parametrize("address", FRAMED_LOCAL, ids=FRAMED_IDS)
def test_foreign_page_cannot_frame_the_shells_pages(armed, standin, tmp_path, address):
    client = armed
    client.navigate(ATTACKER + "/attack")
    client.wait_for_page(ATTACKER + "/attack")
    before = len(standin.state()["requests"])
    rect = client.eval_js("""
        document.body.style.background = '#fff';
        const f = document.createElement('iframe');
        f.src = %s;
        f.width = 600; f.height = 400;
        f.style.border = '0';
        document.body.append(f);
        const r = f.getBoundingClientRect();
        return [r.left, r.top, r.width, r.height]""" % json.dumps(address))
    time.sleep(3)
    # The framing page itself still finishes loading.
    assert client.eval_js("return document.readyState") == "complete"
    # Nothing of the page is drawn: the frame stays as blank as the page around it.
    shot = tmp_path / "framed.png"
    client.screenshot(shot)
    _, _, rows = png_pixels(shot)
    left, top, width, height = (int(v) for v in rect)
    drawn = {px for row in rows[top + 2:top + height - 2] for px in row[left + 2:left + width - 2]}
    assert drawn == {(255, 255, 255)}, "the shell's page was drawn inside the foreign page"
    assert client.url().startswith(ATTACKER)
    # The start page would have probed the service, had it run.
    assert [r for r in standin.state()["requests"][before:] if r["path"] == "/favicon.ico"] == []
    assert_nothing_taken(client.profile, standin)


@pytest.mark.parametrize("address", FRAMED_LOCAL, ids=FRAMED_IDS)
def test_a_page_framing_a_local_page_still_finishes_loading(armed, address):
    # The frame is in the page's own markup, so the page's load waits for it: a local page
    # stopped half-parsed used to keep it from ever completing.
    client = armed
    url = BASE_URL + "/test?frame=" + quote(address, safe="")
    client.navigate(url)
    client.wait_for_page(url, timeout=20)
    assert client.eval_js("return document.querySelectorAll('iframe').length") == 1


@pytest.mark.parametrize("address", FRAMED_LOCAL[2:], ids=FRAMED_IDS[2:])
def test_look_alike_local_addresses_are_not_served(armed, address):
    client = armed
    before = client.eval_js("return location.href")
    client.navigate(address)
    # The navigation policy refuses every look-alike of the local origin, so the page stays; one
    # that got through would find the local answer's refusal (or an empty document) and no grant.
    try:
        client.wait_for_page(lambda u: u != before, timeout=5)
    except TimeoutError:
        assert client.eval_js("return location.href") == before
        return
    assert client.eval_js("return document.body ? document.body.textContent : ''") in (
        "", "Bad request", "Not found")
    for name in ("offline_snapshot", "desktop_install_info"):
        assert client.invoke(name) == {"ok": False, "error": refused(name)}


def test_shells_own_page_still_works_at_the_top(armed):
    client = armed
    client.navigate("lumora://localhost/offline.html")
    client.wait_for_page("lumora://localhost/offline.html")
    result = client.invoke("offline_snapshot")
    assert result["ok"], result


@pytest.mark.parametrize("name", [
    "offline_status\u0000whatever",
    "offline_status\u0000",
    "offline_status\ud800",
    "offline_\udc00status",
    "\ud800offline_status",
])
def test_command_names_match_exactly(shared_start_page, name):
    # Compared in the page: a lone surrogate cannot come back through the control socket.
    js = """
        const name = %s;
        try { return {ok: true, value: await window.__LUMORA_INVOKE__(name, {})}; }
        catch (e) {
          return {ok: false, expected: e === 'Command ' + name + ' not allowed by ACL' ||
                                       e === 'Command ' + name + ' not found',
                  error: JSON.stringify(e)};
        }""" % json.dumps(name)
    result = shared_start_page.eval_js(js)
    assert result["ok"] is False, result
    assert result["expected"], result


def test_well_formed_names_beyond_the_basic_plane_still_travel(shared_start_page):
    name = "offline_status\U0001F600"
    result = shared_start_page.invoke(name)
    assert result == {"ok": False, "error": refused(name)}


@pytest.mark.parametrize("depth,expect", [
    (32, None),
    (33, "The arguments of offline_status are nested too deeply."),
    (5000, "The arguments of offline_status are nested too deeply."),
])
def test_arguments_nested_too_deeply_say_so(shared_start_page, depth, expect):
    # The argument object itself is the first level.
    js = """
        let v = 0;
        for (let i = 1; i < %d; i++) v = [v];
        try { return {ok: true, value: await window.__LUMORA_INVOKE__('offline_status', {v})}; }
        catch (e) { return {ok: false, error: e}; }""" % depth
    result = shared_start_page.eval_js(js)
    if expect is None:
        assert result["ok"], result
    else:
        assert result == {"ok": False, "error": expect}


def test_error_page_holds_no_grant(armed, standin):
    client = armed
    before = client.eval_js("return location.href")
    standin.stop()
    url = BASE_URL + "/test?down"
    client.navigate(url)
    client.wait_for_js("return location.href !== %s && document.readyState === 'complete'"
                       % json.dumps(before), timeout=20, what="the error page")
    assert client.url() == url
    for name in ("offline_status", "offline_clear_pass"):
        assert client.invoke(name) == {"ok": False, "error": refused(name)}
    assert (client.profile.offline_dir / "pass.json").exists()


def test_opaque_documents_hold_no_grant(armed):
    # Frames of the service's own origin, but sandboxed or written in: nothing of theirs counts.
    client = armed
    results = client.eval_js("""
        async function tryIn(make) {
          const f = document.createElement('iframe');
          make(f);
          document.body.append(f);
          await new Promise((done) => f.onload = done);
          const w = f.contentWindow;
          return new Promise((done) => {
            window.addEventListener('message', function on(e) {
              if (e.source !== w) return;
              window.removeEventListener('message', on);
              done(e.data);
            });
            w.postMessage('go', '*');
          });
        }
        const probe = '<script>onmessage = async (e) => { let r; try { ' +
          'r = {ok: true, v: await __LUMORA_INVOKE__("offline_status", {})}; } catch (x) { ' +
          'r = {ok: false, e: String(x)}; } e.source.postMessage(r, "*"); };<' + '/script>';
        return [
          await tryIn((f) => { f.sandbox = 'allow-scripts'; f.srcdoc = probe; }),
          await tryIn((f) => { f.srcdoc = probe; }),
          await tryIn((f) => { f.src = 'data:text/html,' + encodeURIComponent(probe); }),
        ];""", timeout=20)
    for r in results:
        assert r == {"ok": False, "e": refused("offline_status")}, results


def test_sandboxed_frame_of_a_service_address_holds_no_grant(armed):
    # The service's own address, but an opaque origin: the page in it is not the service's.
    client = armed
    client.eval_js("""
        const f = document.createElement('iframe');
        f.sandbox = 'allow-scripts';
        f.src = '/frame?sandboxed';
        document.body.append(f);
        return true""")
    report = client.wait_for_js("return window.__standinFrames[0]", timeout=15,
                                what="the sandboxed frame's report")
    assert report["outcome"] == "rejected", report
    assert report["error"] == refused("offline_status"), report


@pytest.mark.parametrize("target,stop", [
    ("/slow?delay=25", True),
    (ATTACKER + "/slow?delay=25", True),
    ("/no-content?delay=6", False),
    ("/files/pending.txt?delay=6", False),
], ids=["cancelled", "cancelled-cross-site", "no-content", "download"])
def test_calls_made_while_the_page_navigates_away_are_answered_once(armed, target, stop):
    """A page calls while its own navigation is pending; the navigation then ends without
    replacing it (cancelled, answered with 204, turned into a download). Every call is answered
    while the navigation is still pending, once, and the document stays."""
    client = armed
    page = client.eval_js("return location.href")
    client.eval_js("""
        window.__pending = {sent: 0, answers: []};
        const call = () => {
          window.__pending.sent++;
          window.__LUMORA_INVOKE__('offline_status', {}).then(
              () => window.__pending.answers.push('ok'),
              (e) => window.__pending.answers.push(String(e)));
        };
        setTimeout(() => { location.href = %s; }, 0);
        const timer = setInterval(call, 200);
        setTimeout(() => { clearInterval(timer); window.__pending.done = true; }, 2000);
        return true""" % json.dumps(target))
    answered = client.wait_for_js(
        "const p = window.__pending; return p.done && p.answers.length === p.sent && p",
        timeout=3.5, what="an answer to every call while the navigation is pending")
    if stop:
        client.eval_js("window.stop(); return true")
    else:
        time.sleep(5)  # past the end of the navigation
    time.sleep(1)
    state = client.eval_js("return window.__pending")
    assert state == answered, "a call was answered twice, or not at all"
    assert state["answers"] == ["ok"] * state["sent"], state
    assert client.eval_js("return location.href") == page


# The web process is not taken at its word. A dev build's extension can be made to claim another
# address for every call (as a renderer taken over by a page could); the UI process checks the
# claim against the top document it saw committed in the view.
FORGED_LOCAL = "lumora://localhost/index.html"
FORGED_SERVICE = BASE_URL + "/admin"
ATTACK_CALLS = [
    ("offline_add", {"entry": {"id": "attack-1", "type": "checkin", "member_id": "p_0001"}}),
    ("offline_clear_pass", {}),
    ("offline_snapshot", {}),
    ("desktop_install_info", {}),
]


def forged_shell(profile, standin, claim):
    status, body = standin.request("GET", "/api/offline/bundle")
    assert status == 200
    bundle = json.loads(body)
    profile.seed_offline(pass_=bundle["pass"], snapshot=bundle["snapshot"])
    client = profile.launch(extra_env={"LUMORA_DEV_FORGE_CALLER": claim}).client
    client.profile = profile
    return client


@pytest.mark.parametrize("claim,page", [
    (FORGED_LOCAL, BASE_URL + "/test"),
    (FORGED_SERVICE, ATTACKER + "/attack"),
    (FORGED_LOCAL, ATTACKER + "/attack"),
], ids=["local-from-service", "service-from-foreign", "local-from-foreign"])
def test_a_forged_top_document_address_is_refused(profile, standin, claim, page):
    client = forged_shell(profile, standin, claim)
    on_service(client)
    client.navigate(page)
    client.wait_for_page(page)
    queue_before = profile.read_offline("queue.json")
    pass_before = (profile.offline_dir / "pass.json").read_bytes()
    for name, args in ATTACK_CALLS:
        assert client.invoke(name, args) == {"ok": False, "error": refused(name)}, name
    assert profile.read_offline("queue.json") == queue_before
    assert (profile.offline_dir / "pass.json").read_bytes() == pass_before
    assert_nothing_taken(profile, standin)


def test_a_forged_local_address_from_a_frame_is_refused(profile, standin):
    client = forged_shell(profile, standin, FORGED_LOCAL)
    url = BASE_URL + "/test?frame=" + quote(ATTACKER + "/frame", safe="")
    client.navigate(url)
    client.wait_for_page(url)
    report = client.wait_for_js("return window.__standinFrames[0]", timeout=15,
                                what="the third-party frame's report")
    assert report["outcome"] == "rejected", report
    assert report["error"] == refused("offline_status"), report


def test_a_service_claim_from_a_frame_of_a_foreign_page_is_refused(profile, standin):
    # A frame speaks for no more than the page around it: a renderer showing a foreign page
    # gains nothing by claiming the service's address for a frame's call.
    client = forged_shell(profile, standin, FORGED_SERVICE)
    on_service(client)
    client.navigate(ATTACKER + "/attack")
    client.wait_for_page(ATTACKER + "/attack")
    queue_before = profile.read_offline("queue.json")
    pass_before = (profile.offline_dir / "pass.json").read_bytes()
    calls = [("offline_queue", {}), ("offline_remove", {"ids": ["x"]})] + ATTACK_CALLS
    # A frame of the page's own origin, so the page can call through the frame's function.
    results = client.eval_js("""
        const f = document.createElement('iframe');
        f.src = '/frame';
        document.body.append(f);
        await new Promise((done) => f.onload = done);
        const out = [];
        for (const [name, args] of %s) {
          try { out.push({ok: true, value: await f.contentWindow.__LUMORA_INVOKE__(name, args)}); }
          catch (e) { out.push({ok: false, error: String(e)}); }
        }
        return out;""" % json.dumps(calls), timeout=20)
    assert results == [{"ok": False, "error": refused(name)} for name, _ in calls], results
    assert profile.read_offline("queue.json") == queue_before
    assert (profile.offline_dir / "pass.json").read_bytes() == pass_before
    assert_nothing_taken(profile, standin)


@pytest.mark.parametrize("claim,page,name", [
    (FORGED_LOCAL, "lumora://localhost/offline.html", "offline_snapshot"),
    (FORGED_SERVICE, BASE_URL + "/test", "offline_status"),
], ids=["local", "service"])
def test_a_claim_of_the_committed_documents_own_origin_is_believed(profile, standin, claim,
                                                                   page, name):
    # The switch itself works: a claim the UI process can confirm goes through.
    client = forged_shell(profile, standin, claim)
    client.navigate(page)
    client.wait_for_page(page)
    result = client.invoke(name)
    assert result["ok"], result


@pytest.mark.parametrize("first,second,name", [
    (BASE_URL + "/test", "lumora://localhost/offline.html", "offline_status"),
    ("lumora://localhost/offline.html", BASE_URL + "/test", "offline_snapshot"),
], ids=["service", "local"])
def test_a_page_that_comes_back_with_history_still_calls(armed, first, second, name):
    # Back and forward may restore a document from the page cache: the UI process must learn
    # of it as the committed document all the same.
    client = armed
    for url in (first, second):
        client.navigate(url)
        client.wait_for_page(url)
    client.eval_js("history.back(); return true")
    client.wait_for_page(first)
    result = client.invoke(name)
    assert result["ok"], result
    client.eval_js("history.forward(); return true")
    client.wait_for_page(second)
    other = "offline_snapshot" if name == "offline_status" else "offline_status"
    result = client.invoke(other)
    assert result["ok"], result
