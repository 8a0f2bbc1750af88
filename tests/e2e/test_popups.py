"""Pop-up windows: window.open() with no address, titles that follow the page (to empty too),
the position a page asks for, the web inspector kept off, and pop-ups drawn without GPU
compositing (so they give their memory back) that still reach their opener both ways."""

import json

import pytest

from conftest import BASE_URL, on_service
from control import wait_until

CHECKOUT = "https://checkout.stripe.com/pay/cs_test_2"


@pytest.mark.parametrize("no_address", ["", "''"], ids=["nothing", "empty"])
def test_window_open_without_an_address_can_then_be_sent_to_a_provider(service_page,
                                                                       no_address):
    client = service_page
    before = len(client.opened())
    # The usual pattern: open at once (inside the click), send it on when the address is known.
    client.eval_js("""
        const w = window.open(%s);
        if (!w) return 'no window';
        w.location = %s;
        return true;
    """ % (no_address, json.dumps(CHECKOUT)))
    client.wait_for_window("popup-0")
    client.wait_for_page(CHECKOUT, window="popup-0")
    assert client.eval_js("return window.__standinHasOpener", window="popup-0") is True
    early = client.eval_js("return window.__standinEarly", window="popup-0")
    assert early["desktop"] is True
    assert client.opened()[before:] == [], "nothing goes to the system's browser"
    assert [w["label"] for w in client.windows()] == ["main", "popup-0"]


def test_popup_title_follows_its_document_even_when_it_empties(service_page):
    client = service_page
    client.eval_js("window.open(%s); return true" % json.dumps(BASE_URL + "/test?popup"))
    client.wait_for_window("popup-0")
    client.wait_for_page(BASE_URL + "/test?popup", window="popup-0")

    def title_becomes(text):
        wait_until(lambda: client.window("popup-0")["title"] == text, 10,
                   what="the pop-up's title %r" % text)

    title_becomes("Test page")
    for text in ("Gift Aid – Grace Chapel", "", "Receipt"):
        client.eval_js("document.title = %s; return true" % json.dumps(text), window="popup-0")
        title_becomes(text)
    assert client.window("main")["title"] == "Lumora"


def popup_at(client, features):
    client.eval_js("window.open(%s, '_blank', %s); return true"
                   % (json.dumps(BASE_URL + "/test?placed"), json.dumps(features)))
    client.wait_for_window("popup-0")
    client.wait_for_page(BASE_URL + "/test?placed", window="popup-0")

    def placed():
        w = client.window("popup-0")
        return w if w["visible"] and w["x"] is not None else None
    return wait_until(placed, 10, what="the pop-up on screen")


def test_popup_asked_for_at_the_origin_is_placed_there(profile, standin):
    # A first run leaves popup-0's place in the window state, which a later run restores.
    first = profile.launch()
    client = first.client
    on_service(client)
    away = popup_at(client, "left=300,top=200,width=500,height=400")
    assert (away["x"], away["y"]) == (300, 200), away
    client.close_window("popup-0")
    client.close_window("main")
    assert first.wait_exit(15) == 0
    assert "popup-0" in profile.window_state.read_text()

    client = profile.launch().client
    on_service(client)
    popup_at(client, "left=0,top=0,width=500,height=400")
    wait_until(lambda: (client.window("popup-0")["x"], client.window("popup-0")["y"]) == (0, 0),
               10, what="the pop-up at (0, 0), not at its saved place")


@pytest.mark.parametrize("flag, expected", [(None, False), ("1", True), ("yes", False)])
def test_web_inspector_is_off_unless_a_developer_asks(profile, standin, flag, expected):
    env = {} if flag is None else {"LUMORA_DEV_INSPECTOR": flag}
    client = profile.launch(env=env).client
    on_service(client)
    assert client.window("main")["inspector"] is expected
    client.eval_js("window.open(%s); return true" % json.dumps(BASE_URL + "/test?popup"))
    client.wait_for_window("popup-0")
    assert client.window("popup-0")["inspector"] is expected


def test_a_popup_and_its_opener_still_reach_each_other(service_page):
    client = service_page
    url = BASE_URL + "/test?p"
    client.eval_js("""
        window.__heard = null;
        addEventListener('message', (e) => { window.__heard = e.data; });
        window.__popup = window.open(%s, '_blank', 'width=480,height=360');
        return true""" % json.dumps(url))
    client.wait_for_window("popup-0")
    client.wait_for_page(url, window="popup-0")

    assert client.eval_js("return window.opener.location.href", window="popup-0") == \
        client.eval_js("return location.href")
    client.eval_js("window.opener.postMessage('from the pop-up', '*'); return true",
                   window="popup-0")
    client.wait_for_js("return window.__heard === 'from the pop-up'", what="the message")

    client.eval_js("window.__popup.close(); return true")
    wait_until(lambda: client.window("popup-0") is None, 10, what="the pop-up to close")
    assert client.eval_js("return window.__popup.closed") is True
