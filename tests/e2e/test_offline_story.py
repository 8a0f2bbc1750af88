"""Offline check-in from end to end: signed in online, the service goes away, staff check people
in and add a visitor, the app restarts, the service comes back, and the attendance screen sends
what waited."""

import json

from conftest import BASE_URL, START_PAGE
from control import wait_until

OFFLINE_URL = "lumora://localhost/offline.html"
FIRST_BUTTON = "#people .row:not([hidden]) button"
ATTENDANCE_URL = BASE_URL + "/admin/attendance?app=desktop"


def js_click(client, selector):
    client.eval_js("document.querySelector(%s).click(); return 1" % json.dumps(selector))


def wait_offline_page(client):
    client.wait_for_url(OFFLINE_URL, timeout=20)
    client.wait_for_js("return !document.getElementById('view').hidden"
                       " && document.activeElement === document.getElementById('search')",
                       timeout=20, what="the offline check-in view")


def open_offline_from_start_page(client):
    """The start page finds no service and offers offline check-in; take it."""
    client.wait_for_url(START_PAGE, timeout=20)
    client.wait_for_js("const b = document.getElementById('work-offline');"
                       " return b && !b.disabled && b.offsetParent !== null"
                       " && b.textContent === 'Work offline: check people in'",
                       timeout=30, what="the start page's offline offer")
    js_click(client, "#work-offline")
    wait_offline_page(client)


def search(client, text):
    return client.eval_js("""
        const s = document.getElementById('search');
        s.value = %s;
        s.dispatchEvent(new Event('input', {bubbles: true}));
        await new Promise(r => requestAnimationFrame(() => setTimeout(r, 0)));
        return [...document.querySelectorAll('#people .row')].filter(r => !r.hidden).map(r => {
          const b = r.querySelector('button');
          return {name: r.querySelector('b').textContent,
                  right: (b.hidden ? r.querySelector('.done') : b).textContent};
        });
    """ % json.dumps(text))


def wait_toast(client, text):
    client.wait_for_js("const t = document.getElementById('toast');"
                       " return t.classList.contains('show') && t.textContent === %s"
                       % json.dumps(text), timeout=15, what="toast %r" % text)


def test_offline_check_in_story(profile, standin):
    # 1. Online: the start page hands over to sign-in, which hands the shell a pass and snapshot.
    first = profile.launch().client
    first.wait_for_url(BASE_URL + "/login", timeout=30)
    first.wait_for_load()
    js_click(first, "#signin-button")
    saved = first.wait_for_js("return window.__standinSaved || window.__standinSaveError",
                              timeout=20, what="the offline pass to be saved")
    assert isinstance(saved, dict) and saved["usable"] is True, saved
    snapshot = profile.read_offline("snapshot.json")
    assert profile.read_offline("pass.json")["business_id"] == saved["business_id"]

    # 2. The service goes away; the start page offers offline check-in.
    standin.stop()
    first.navigate(START_PAGE)
    open_offline_from_start_page(first)
    assert first.eval_js("return document.getElementById('net-text').textContent") == \
        "No internet"

    # 3. Check two people in and add a visitor.
    person = snapshot["people"][0]           # José, whose name needs folding to be found
    rows = search(first, "jose " + person["member_uid"].lower())
    assert [r["name"] for r in rows] == ["%s %s" % (person["first_name"], person["last_name"])]
    js_click(first, FIRST_BUTTON)
    wait_toast(first, person["first_name"] + " checked in")
    assert search(first, person["member_uid"])[0]["right"] == "✓ Checked in"

    other = snapshot["people"][1]
    search(first, "%s %s" % (other["first_name"], other["last_name"]))
    js_click(first, FIRST_BUTTON)
    wait_toast(first, other["first_name"] + " checked in")

    js_click(first, "[data-tab=visitor]")
    first.eval_js("""
        document.getElementById('v-first').value = 'Efua';
        document.getElementById('v-last').value = 'Visitor';
        document.getElementById('v-phone').value = '0244 000 111';
        document.getElementById('v-save').click();
        return 1""")
    wait_toast(first, "Efua saved")
    assert first.eval_js("return document.getElementById('count').textContent") == "3"
    queued = profile.read_offline("queue.json")
    assert [r["type"] for r in queued] == ["checkin", "checkin", "visitor"]
    assert [r["member_id"] for r in queued[:2]] == [person["id"], other["id"]]
    assert all(r["pass"]["sig"] == profile.read_offline("pass.json")["sig"] for r in queued)

    # 4. Restart the app on the same directories: the entries are still there.
    first_process = profile.launches[-1]
    first_process.stop()
    second = profile.launch().client
    open_offline_from_start_page(second)
    assert second.eval_js("return document.getElementById('count').textContent") == "3"
    assert search(second, person["member_uid"])[0]["right"] == "✓ Checked in"
    js_click(second, "[data-tab=queue]")
    labels = second.eval_js("return [...document.querySelectorAll('#queue .row b')]"
                            ".map(b => b.textContent)")
    assert labels == ["Efua Visitor (visitor)",
                      "%s %s" % (other["first_name"], other["last_name"]),
                      "%s %s" % (person["first_name"], person["last_name"])]

    # 5. The service comes back: the page's own probe (every 15 s) finds it.
    standin.start()
    second.wait_for_js("return !document.getElementById('banner').hidden", timeout=30,
                       what="the back-online banner")
    assert second.eval_js("return [document.getElementById('net-text').textContent,"
                          " document.getElementById('banner-text').textContent]") == [
        "Online", "You're back online. Go back to Lumora to send 3 entries."]

    # 6. "Back to Lumora": the attendance screen sends the queue and empties it.
    history = second.eval_js("return history.length")
    js_click(second, "#back")
    second.wait_for_url(ATTENDANCE_URL, timeout=20)
    sent = second.wait_for_js("return window.__standinSendError || window.__standinSent",
                              timeout=20, what="the attendance screen to send")
    assert sent == 3, sent
    assert second.eval_js("return history.length") == history   # replaced, not pushed
    synced = standin.state()["synced"]
    assert sorted(r["id"] for r in synced) == sorted(r["id"] for r in queued)
    assert profile.read_offline("queue.json") == []
    wait_until(lambda: second.eval_js("return window.__standinLeft") == 0, 5,
               what="the queue to be emptied")
