"""Page boundaries: which page, in which window and frame, may call which command; pop-ups,
foreign windows, data: and mailto: addresses, downloads; the stand-in's own flows."""

import json
import time
from urllib.parse import quote

import pytest

from conftest import BASE_URL, on_service
from control import wait_until

ALL_COMMANDS = {
    "desktop_install_info": {},
    "offline_add": {"entry": {"id": "e2e-1", "type": "checkin"}},
    "offline_clear_pass": {},
    "offline_queue": {},
    "offline_remove": {"ids": []},
    "offline_save_pass": {"pass": None, "snapshot": None},
    "offline_snapshot": {},
    "offline_status": {},
    "screens_close_output": {"kind": "audience"},
    "screens_list": {},
    "screens_open_output": {"kind": "audience", "screen": "no such screen"},
    "screens_outputs": {},
    "offline_open": {},  # last: it takes the window to the offline page
}


def refused(name):
    return "Command %s not allowed by ACL" % name


def bundle(standin):
    status, body = standin.request("GET", "/api/offline/bundle")
    assert status == 200
    return json.loads(body)


def test_service_page_commands_follow_the_service_grant(service_page, standin):
    client = service_page
    saved = client.invoke("offline_save_pass", bundle(standin))
    assert saved["ok"], saved
    assert saved["value"]["usable"] is True

    for name, args in [("offline_add", {"entry": {"id": "x", "type": "checkin"}}),
                       ("offline_snapshot", {}), ("desktop_install_info", {}),
                       ("Offline_Status", {})]:
        result = client.invoke(name, args)
        assert result == {"ok": False, "error": refused(name)}, (name, result)

    for name in ("offline_status", "offline_queue"):
        result = client.invoke(name)
        assert result["ok"], (name, result)
    for name in ("screens_list", "screens_outputs"):
        result = client.invoke(name)
        assert result["ok"] or result["error"] != refused(name), (name, result)


@pytest.mark.parametrize("records", [3, 1000])  # a short answer, and one past 8 KiB
def test_the_queue_reaches_the_page_whole(service_page, records):
    # Names with accents, quotes, backslashes, escapes and a character outside the BMP, so
    # that any change of the text on the way shows.
    queue = [{"id": "r%04d" % n, "type": "checkin", "member_id": "p%d" % n, "check_in": True,
              "label": 'Zoë Ångström "%d" \\ \u2028 \U0001F600 \u0000' % n,
              "created_at": "2025-03-02T09:00:00Z", "event": None, "visitor": None,
              "pass": {"sig": "c2ln"}} for n in range(records)]
    path = service_page.profile.write_offline("queue.json", queue)
    assert (path.stat().st_size > 8 * 1024) == (records > 3)
    assert service_page.invoke("offline_queue", timeout=30) == {"ok": True, "value": queue}


def test_start_page_reaches_every_command(start_page):
    for name, args in ALL_COMMANDS.items():
        result = start_page.invoke(name, args)
        if not result["ok"]:
            assert result.get("error"), (name, result)
            assert "not allowed by ACL" not in result["error"], (name, result)
            assert "not found" not in result["error"], (name, result)
    start_page.wait_for_url("lumora://localhost/offline.html")


def test_bare_service_domain_page_has_no_grant(shell):
    on_service(shell)
    shell.navigate("https://lumora.test/page")
    shell.wait_for_page("https://lumora.test/page")
    for name in ("offline_status", "offline_save_pass"):
        result = shell.invoke(name, {"pass": None, "snapshot": None})
        assert not result["ok"], (name, result)
        assert result.get("no_bridge") or result["error"] == refused(name), result


def test_cross_origin_frame_is_refused(shell):
    url = BASE_URL + "/test?frame=" + quote("https://www.example.org/frame", safe="")
    on_service(shell, "/test?frame=" + quote("https://www.example.org/frame", safe=""))
    assert shell.url() == url
    report = shell.wait_for_js("return window.__standinFrames[0]", timeout=15,
                               what="the frame's report")
    assert report["origin"] == "https://www.example.org"
    assert report["outcome"] in ("no-bridge", "rejected"), report
    if report["outcome"] == "rejected":
        assert "not allowed by ACL" in report["error"], report


def test_popup_on_the_service_origin_has_no_grant(service_page):
    client = service_page
    client.eval_js("window.__popup = window.open(%s, '_blank'); return true"
                   % json.dumps(BASE_URL + "/test?popup"))
    popup = client.wait_for_window("popup-0")
    assert popup
    client.wait_for_page(BASE_URL + "/test?popup", window="popup-0")
    early = client.eval_js("return window.__standinEarly", window="popup-0")
    assert early["desktop"] is True and "lm-desktop" in early["classes"].split()
    result = client.invoke("offline_status", window="popup-0")
    assert not result["ok"]
    assert result.get("no_bridge") or result["error"] == refused("offline_status"), result


def test_provider_popup_carries_the_bootstrap_and_follows_its_title(service_page):
    client = service_page
    client.eval_js("document.getElementById('provider').click(); return true")
    client.wait_for_window("popup-0")
    client.wait_for_page("https://checkout.stripe.com/pay/cs_test_1", window="popup-0")

    early = client.eval_js("return window.__standinEarly", window="popup-0")
    assert early["desktop"] is True and early["url"] == BASE_URL
    assert "lm-desktop" in early["classes"].split()
    assert "lm_desktop" not in early["cookie"], "no desktop cookie off the service domain"
    assert client.eval_js("return window.__standinHasOpener", window="popup-0") is True

    wait_until(lambda: client.window("popup-0")["title"] == "Checkout – Grace Chapel", 10,
               what="the pop-up's title to follow its document")
    assert client.window("main")["title"] == "Lumora"
    messages = client.wait_for_js("return window.__standinMessages.length && "
                                  "window.__standinMessages", what="the opener's message")
    assert messages[0]["origin"] == "https://checkout.stripe.com"


def test_window_open_to_a_foreign_host_goes_to_the_opener(service_page):
    client = service_page
    before = len(client.opened())
    client.eval_js("window.open('https://www.example.org/elsewhere'); return true")
    wait_until(lambda: "https://www.example.org/elsewhere" in client.opened()[before:], 10,
               what="the address handed to the opener")
    time.sleep(0.5)
    assert [w["label"] for w in client.windows()] == ["main"]


def test_data_window_is_refused_but_data_navigation_loads(service_page):
    client = service_page
    before = len(client.opened())
    client.eval_js("window.open('data:text/html,<p>popup</p>'); return true")
    time.sleep(1.0)
    assert [w["label"] for w in client.windows()] == ["main"]
    assert client.opened()[before:] == []

    # WebKit itself stops a page from taking its own top frame to a data: address, so the
    # navigation is made from outside; the shell's navigation policy must let it load in place.
    data_url = "data:text/html,<title>data page</title><p id=d>in place</p>"
    client.navigate(data_url)
    client.wait_for_page("data:")
    assert client.eval_js("return document.getElementById('d').textContent") == "in place"
    assert client.opened()[before:] == []


def test_mailto_navigation_is_handed_off_and_the_page_stays(service_page):
    client = service_page
    page = client.url()
    before = len(client.opened())
    client.eval_js("location.href = 'mailto:office@grace-chapel.test'; return true")
    wait_until(lambda: "mailto:office@grace-chapel.test" in client.opened()[before:], 10,
               what="mailto handed to the system's handler")
    time.sleep(0.5)
    assert client.url() == page
    assert client.eval_js("return document.title") == "Test page"


def test_download_of_a_taken_name_gets_a_number(service_page, profile):
    client = service_page
    (profile.downloads / "report.txt").write_text("already here")
    client.eval_js("document.getElementById('download').click(); return true")

    def finished():
        for d in client.downloads():
            if d.get("url", "").endswith("/files/report.txt") and d.get("state") in (
                    "finished", "failed"):
                return d
        return None

    download = wait_until(finished, 20, what="the download to finish")
    assert download["state"] == "finished", download
    assert download["path"] == str(profile.downloads / "report (1).txt")
    assert (profile.downloads / "report (1).txt").read_text().startswith("Lumora stand-in file")
    assert (profile.downloads / "report.txt").read_text() == "already here"


def test_sign_in_hands_over_a_pass_and_snapshot(shell, profile):
    shell.wait_for_page(BASE_URL + "/login?app=desktop")
    shell.eval_js("document.getElementById('signin-button').click(); return true")
    shell.wait_for_url(BASE_URL + "/admin", timeout=20)
    saved = profile.read_offline("pass.json")
    assert saved and set(saved) >= {"sig", "business_id", "expires_at"}
    snapshot = profile.read_offline("snapshot.json")
    assert len(snapshot["people"]) >= 200
    status = shell.wait_for_js("return window.__standinOfflineStatus", what="the admin status")
    assert status["usable"] is True


def test_attendance_page_sends_the_queue_and_removes_what_was_sent(profile, standin):
    records = [
        {"check_in": True, "created_at": "2025-01-01T09:00:00Z", "event": None, "id": rid,
         "label": "Zoë Ångström", "member_id": "p_0002", "pass": None, "type": "checkin",
         "visitor": None}
        for rid in ("q1", "q2")
    ]
    profile.seed_offline(queue=records)
    client = profile.launch().client
    on_service(client, "/admin/attendance?app=desktop")
    text = client.wait_for_js("const t = document.getElementById('result').textContent;"
                              " return t.startsWith('Sent') && t", what="the attendance result")
    assert text == "Sent 2 entries"
    assert [r["id"] for r in standin.state()["synced"]] == ["q1", "q2"]
    assert profile.read_offline("queue.json") == []
