"""axe-core inside the real shell: the start page and the offline check-in page in their main
states, in the light and the dark scheme. A regression guard: no serious or critical violation.

axe-core comes from npm, installed on first use into the repository's node_modules (git-ignored).
The control socket runs scripts from the shell's side, so the page's script policy does not stop
axe from being put into the page.
"""

import json
import subprocess

import pytest

from conftest import REPO, Profile
from test_offline_page import GOOD_PASS, OFFLINE_URL, SNAPSHOT, record, sunday

AXE_VERSION = "4.10.2"
START_URL = "lumora://localhost/index.html"
SETTLE = "await new Promise(r => requestAnimationFrame(() => setTimeout(r, 50)));"

RUN_AXE = """
%s
const result = await axe.run(document, {resultTypes: ['violations']});
return result.violations.filter(v => v.impact === 'serious' || v.impact === 'critical')
  .map(v => ({id: v.id, impact: v.impact, help: v.help,
              nodes: v.nodes.map(n => n.target.join(' '))}));
"""


@pytest.fixture(scope="session")
def axe_source():
    script = REPO / "node_modules" / "axe-core" / "axe.min.js"
    version = REPO / "node_modules" / "axe-core" / "package.json"
    if not script.exists() or json.loads(version.read_text())["version"] != AXE_VERSION:
        subprocess.run(["npm", "install", "--no-save", "--no-audit", "--no-fund",
                        "--no-package-lock", "--prefix", str(REPO), "axe-core@" + AXE_VERSION],
                       check=True, timeout=300, capture_output=True)
    return script.read_text(encoding="utf-8")


@pytest.fixture(scope="module", params=["light", "dark"])
def scheme(request, xdisplay, _standin_session):
    """A shell in the given colour scheme, its stand-in never answering the probe."""
    standin = _standin_session
    standin.start()
    standin.reset()
    standin.mode(hang=True)
    profile = Profile(xdisplay)
    profile.seed_offline(pass_=GOOD_PASS, snapshot=SNAPSHOT, queue=[
        record(1, member_id="p1", label="Anna Smith", event=sunday()),
        record(2, kind="visitor", label="Ama Mensah (visitor)", event=sunday())])
    dark = request.param == "dark"
    try:
        process = profile.launch(extra_env={"GTK_THEME": "Adwaita:dark"} if dark else {})
        client = process.client
        client.standin, client.profile = standin, profile
        client.wait_for_page(START_URL, timeout=30)
        assert client.eval_js("return matchMedia('(prefers-color-scheme: dark)').matches") \
            is dark
        yield client
    finally:
        profile.stop_all()
        profile.remove()
        if standin.running():
            standin.reset()


def open_page(client, url, ready, timeout=20):
    """A fresh load of `url`, ready when the script `ready` is true in the new document."""
    client.eval_js("window.__stale = true; return 1")
    client.navigate(url)
    client.wait_for_js("return !window.__stale && location.href === %s && (%s)"
                       % (json.dumps(url), ready), timeout=timeout, what=url)


def start_loading(client):
    open_page(client, START_URL, "!document.getElementById('loading').hidden")


def start_offline(client):
    open_page(client, START_URL, "!document.getElementById('offline-work').hidden", timeout=30)


def offline_view(client, tab=None):
    client.profile.write_offline("pass.json", GOOD_PASS)
    open_page(client, OFFLINE_URL, "document.activeElement === document.getElementById('search')")
    if tab:
        client.eval_js("document.querySelector('[data-tab=%s]').click(); return 1" % tab)


def offline_blocked(client):
    client.profile.write_offline("pass.json", dict(GOOD_PASS, expires_at="2020-01-01T00:00:00Z"))
    open_page(client, OFFLINE_URL, "!document.getElementById('blocked').hidden")


def offline_online(client):
    offline_view(client)
    client.standin.mode(hang=False)
    try:
        client.eval_js("window.dispatchEvent(new Event('online')); return 1")
        client.wait_for_js("return !document.getElementById('banner').hidden", timeout=10)
    finally:
        client.standin.mode(hang=True)


STATES = {
    "start-loading": start_loading,
    "start-offline": start_offline,
    "offline-check-in": offline_view,
    "offline-new-visitor": lambda c: offline_view(c, "visitor"),
    "offline-waiting": lambda c: offline_view(c, "queue"),
    "offline-blocked": offline_blocked,
    "offline-back-online": offline_online,
}


@pytest.mark.parametrize("state", list(STATES))
def test_no_serious_violations(scheme, axe_source, state):
    STATES[state](scheme)
    violations = scheme.eval_js(SETTLE + RUN_AXE % axe_source, timeout=60)
    assert violations == [], json.dumps(violations, indent=1)
