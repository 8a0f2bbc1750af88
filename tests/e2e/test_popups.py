"""Pop-ups drawn without GPU compositing (so they give their memory back when closed) still
belong to their opener: window.opener works both ways and closing them removes their window."""

import json

from conftest import BASE_URL
from control import wait_until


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
