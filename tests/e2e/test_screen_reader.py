"""The offline check-in page as a screen reader meets it: read through AT-SPI (as Orca reads a
page), driven with real key presses, in the light and the dark scheme.

The shell runs with its accessibility bridge on (the harness clears NO_AT_BRIDGE) against an
accessibility bus that this module starts for it: a private session bus, from which at-spi2-core's
launcher starts the accessibility bus and its registry daemon, as a desktop session would. This
process reads the same bus with pyatspi.

An announcement is what Orca speaks for a polite or assertive live region: an accessible added
inside an object that carries the `container-live` attribute (its text is what is spoken), or
text inserted there. The probe test shows that the listener hears a live region the test adds
itself and ignores the same change outside one, so silence from the page means silence.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from conftest import Profile
from control import wait_until
from test_offline_page import GOOD_PASS, OFFLINE_URL, sunday

START_URL = "lumora://localhost/index.html"
A11Y_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
NO_MATCH = "No one matches. Add them as a new visitor."
PEOPLE = [
    {"id": "p1", "first_name": "Anna", "last_name": "Smith", "member_uid": "LM1001",
     "phone_last4": "4821"},
    {"id": "p2", "first_name": "Annabel", "last_name": "Owusu", "member_uid": "LM1003"},
    {"id": "p3", "first_name": "Anna", "last_name": "Mensah", "phone_last4": "5566"},
    {"id": "p4", "first_name": "Kwame", "last_name": "Boateng"},
]
SNAPSHOT = {"generated_at": "2025-03-02T08:15:00Z", "people": PEOPLE, "events": [],
            "event_types": ["Sunday Service", "Midweek Service"], "branches": []}


class A11yProfile(Profile):
    """A profile whose shell talks to the given accessibility bus."""

    def __init__(self, display, a11y_address):
        super().__init__(display)
        self.a11y_address = a11y_address

    def env(self, with_bus=True, control=None):
        env = super().env(with_bus, control)
        env.pop("NO_AT_BRIDGE", None)
        env["AT_SPI_BUS_ADDRESS"] = self.a11y_address
        return env


@pytest.fixture(scope="module")
def a11y_bus(xdisplay):
    """A private session bus and the accessibility bus that at-spi2-core starts from it (the
    launcher, its bus and the registry daemon, as in a desktop session). The shells of this
    module and this process's pyatspi all use it."""
    if not os.path.exists(A11Y_LAUNCHER) or not shutil.which("dbus-daemon"):
        pytest.fail("at-spi2-core is not installed (scripts/install-deps.sh installs it)")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": xdisplay.name,
           "HOME": os.environ.get("HOME", "/tmp"), "LANG": "C.UTF-8"}
    session = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                "--print-address=1"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True,
                               env=env, start_new_session=True)
    previous = os.environ.get("AT_SPI_BUS_ADDRESS")
    try:
        session_address = session.stdout.readline().strip()
        assert session_address, "the private session bus did not start"
        # Asking for the address starts the launcher by D-Bus activation.
        reply = subprocess.run(
            ["gdbus", "call", "--address", session_address, "--dest", "org.a11y.Bus",
             "--object-path", "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"],
            capture_output=True, text=True, timeout=30, env=env)
        match = re.match(r"^\('(.*)',\)$", reply.stdout.strip())
        assert match, "no accessibility bus: %s %s" % (reply.stdout, reply.stderr)
        address = match.group(1)
        os.environ["AT_SPI_BUS_ADDRESS"] = address
        yield address
    finally:
        if previous is None:
            os.environ.pop("AT_SPI_BUS_ADDRESS", None)
        else:
            os.environ["AT_SPI_BUS_ADDRESS"] = previous
        # The launcher, its bus and the registry were started by our bus, in its process group.
        try:
            os.killpg(session.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            session.wait(5)
        except subprocess.TimeoutExpired:
            os.killpg(session.pid, signal.SIGKILL)
            session.wait(5)


def describe(acc):
    """What a listener can still read of an accessible (it may be gone a moment later)."""
    out = {"role": None, "name": None, "id": None, "live": None, "text": None, "states": set()}
    if acc is None or not hasattr(acc, "getRoleName"):
        return out
    try:
        out["role"], out["name"] = acc.getRoleName(), acc.name
        attrs = dict(a.split(":", 1) for a in acc.getAttributes() if ":" in a)
        out["id"], out["live"] = attrs.get("id"), attrs.get("container-live")
        out["states"] = {st.value_nick for st in acc.getState().getStates()}
    except Exception:  # the object went while we read it
        return out
    try:
        out["text"] = acc.queryText().getText(0, -1)
    except Exception:  # no text interface
        pass
    return out


EVENTS = ("object:children-changed:add", "object:text-changed:insert",
          "object:state-changed:focused")


class Listener:
    """AT-SPI events of the shell's page, as a screen reader gets them."""

    def __init__(self):
        import pyatspi  # only once the bus address is in the environment
        from gi.repository import GLib
        self.pyatspi, self.context = pyatspi, GLib.MainContext.default()
        self.announced = []
        self.focused = None
        self.focus_log = []
        pyatspi.Registry.registerEventListener(self._on_event, *EVENTS)

    def close(self):
        self.pyatspi.Registry.deregisterEventListener(self._on_event, *EVENTS)

    def _on_event(self, event):
        if event.type.startswith("object:state-changed:focused"):
            if event.detail1:
                self.focused = describe(event.source)
                self.focus_log.append(self.focused)
            return
        source = describe(event.source)
        if source["live"] not in ("polite", "assertive"):
            return
        if event.type.startswith("object:children-changed"):
            text = describe(event.any_data)["text"]
        else:
            text = event.any_data if isinstance(event.any_data, str) else None
        if text:
            self.announced.append({"text": text, "live": source["live"], "id": source["id"]})

    def pump(self, seconds=0.0):
        end = time.monotonic() + seconds
        while True:
            while self.context.iteration(False):
                pass
            if time.monotonic() >= end:
                return
            time.sleep(0.01)

    def wait(self, predicate, timeout=10.0, what="AT-SPI"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.pump()
            value = predicate()
            if value:
                return value
            time.sleep(0.02)
        raise AssertionError("timed out after %.0fs waiting for %s; heard %r, focus %r"
                             % (timeout, what, self.announced, self.focused))

    def quiet(self, seconds=0.8):
        """Lets events in flight arrive, then forgets what was heard."""
        self.pump(seconds)
        self.announced.clear()
        self.focus_log.clear()

    def hear(self, text, timeout=10.0):
        """Waits for `text` to be announced; returns every announcement heard meanwhile."""
        self.wait(lambda: any(a["text"] == text for a in self.announced), timeout,
                  what="an announcement of %r" % text)
        return list(self.announced)

    # --- the tree ---------------------------------------------------------------------------

    def app(self, pid):
        desktop = self.pyatspi.Registry.getDesktop(0)

        def find():
            for i in range(desktop.childCount):
                app = desktop.getChildAtIndex(i)
                try:
                    if app is not None and app.get_process_id() == pid:
                        return app
                except Exception:
                    continue
            return None
        return self.wait(find, 30, what="the shell on the accessibility bus")

    def document(self, app, title):
        def find():
            for node in walk(app):
                d = describe(node)
                if d["role"] == "document web" and d["name"] == title:
                    return node
            return None
        return self.wait(find, 30, what="the document %r" % title)


def walk(node, depth=0):
    if node is None or depth > 60:
        return
    yield node
    try:
        count = node.childCount
    except Exception:
        return
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def controls(document):
    """Every accessible below the document that a user can reach or read, in tree order."""
    return [d for d in map(describe, walk(document)) if d["role"]]


class Keyboard:
    """Real key presses into the shell's window (xdotool on the test display)."""

    def __init__(self, display, pid):
        self.env = dict(os.environ, DISPLAY=display.name)
        self.window = wait_until(lambda: self._window(pid), 20, what="the shell's X window")
        self.run("windowfocus", "--sync", self.window)

    def _window(self, pid):
        out = self.run("search", "--onlyvisible", "--pid", str(pid), "--name", "Lumora",
                       check=False)
        return out.split()[0] if out.split() else None

    def run(self, *args, check=True):
        done = subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True,
                              timeout=20)
        if check and done.returncode:
            raise AssertionError("xdotool %s: %s" % (" ".join(args), done.stderr))
        return done.stdout

    def type(self, text):
        self.run("type", "--delay", "40", "--", text)

    def to(self, name, listener, back=False, most=8):
        """Tabs (or Shift+Tabs) until a control whose name starts with `name` has the focus."""
        for _ in range(most):
            self.key("shift+Tab" if back else "Tab")
            try:
                listener.wait(lambda: listener.focused is not None
                              and (listener.focused["name"] or "").startswith(name), 1.5,
                              what=name)
                return
            except AssertionError:
                continue
        raise AssertionError("%r never took the focus; last %r" % (name, listener.focused))

    def key(self, *keys):
        for k in keys:
            self.run("key", "--", k)
            time.sleep(0.15)


@pytest.fixture(scope="module", params=["light", "dark"])
def reader(request, xdisplay, _standin_session, a11y_bus):
    """The shell in the given scheme on the offline page, its listener and its keyboard."""
    standin = _standin_session
    standin.start()
    standin.reset()
    standin.mode(hang=True)  # the start page keeps waiting; the probe never answers
    profile = A11yProfile(xdisplay, a11y_bus)
    profile.seed_offline(pass_=GOOD_PASS, snapshot=SNAPSHOT, queue=[])
    dark = request.param == "dark"
    listener = None
    try:
        process = profile.launch(extra_env={"GTK_THEME": "Adwaita:dark"} if dark else {})
        client = process.client
        client.wait_for_page(START_URL, timeout=30)
        assert client.eval_js("return matchMedia('(prefers-color-scheme: dark)').matches") is dark
        listener = Listener()
        listener.app(process.pid)
        yield {"client": client, "listener": listener, "process": process, "profile": profile,
               "display": xdisplay}
    finally:
        if listener is not None:
            listener.close()
        profile.stop_all()
        profile.remove()
        if standin.running():
            standin.reset()


def open_offline(r, queue=()):
    """A fresh load of the offline page, read through once as a screen reader reads a page it
    has just loaded (Orca speaks it by default), the cursor in its search field; then keys."""
    client, listener = r["client"], r["listener"]
    r["profile"].write_offline("queue.json", list(queue))
    client.eval_js("window.__stale = true; return 1")
    client.navigate(OFFLINE_URL)
    client.wait_for_js("return !window.__stale && location.href === %s && document.activeElement"
                       " === document.getElementById('search')" % json.dumps(OFFLINE_URL),
                       timeout=45, what="the offline page")
    app = listener.app(r["process"].pid)

    def read_through():
        document = listener.document(app, "Lumora · Offline check-in")
        return document if focused_id(document) == "search" else None
    document = listener.wait(read_through, 20, what="the page read through, search focused")
    keyboard = Keyboard(r["display"], r["process"].pid)
    listener.quiet()
    return document, keyboard


def focused_id(document):
    """The element id of the focused control below the document (the document itself, which
    holds the focus for its whole content, does not count)."""
    for d in controls(document)[1:]:
        if "focused" in d["states"]:
            return d["id"]
    return None


def find(items, role, name):
    hits = [d for d in items if d["role"] == role and d["name"] == name]
    assert len(hits) == 1, "%s %r: %r" % (role, name, [(d["role"], d["name"]) for d in items
                                                        if d["role"] == role])
    return hits[0]


# --- names and roles --------------------------------------------------------------------------

def test_names_and_roles(reader):
    listener = reader["listener"]
    document, keys = open_offline(reader, queue=[])
    app = listener.app(reader["process"].pid)
    frames = [describe(app.getChildAtIndex(i)) for i in range(app.childCount)]
    assert any(f["role"] == "frame" and f["name"] for f in frames), frames

    items = controls(document)
    table = [  # role, name (the control's label first)
        ("combo box", "Service or event", "event"),
        ("combo box", "Service type", "event-type"),
        ("entry", "Date", "event-date"),
        ("entry", "Search by name, member number or last 4 digits of phone", "search"),
    ]
    for role, label, element_id in table:
        hits = [d for d in items if d["id"] == element_id]
        assert len(hits) == 1 and hits[0]["role"] == role, (element_id, hits)
        assert hits[0]["name"].startswith(label), hits[0]
    tabs = [d for d in items if d["role"] == "page tab"]
    assert [t["name"] for t in tabs] == ["Check in", "New visitor", "Waiting to send 0"]
    assert ["selected" in t["states"] for t in tabs] == [True, False, False]

    # Each row's button names its person; the visible text stays "Check in".
    buttons = [d["name"] for d in items if d["role"] == "push button" and d["name"]
               .startswith("Check in")]
    assert buttons == ["Check in " + p["first_name"] + " " + p["last_name"] for p in PEOPLE]
    assert reader["client"].eval_js(
        "return [...document.querySelectorAll('#people .row button')].map(b => b.textContent)"
    ) == ["Check in"] * len(PEOPLE)
    assert [d["text"] for d in items if d["text"] in ("Anna Smith", "Annabel Owusu")] \
        == ["Anna Smith", "Annabel Owusu"]

    # The visitor form, reached with the keyboard: Shift+Tab from the search to the tabs.
    keys.to("New visitor", listener, back=True)
    keys.key("Return")
    listener.wait(lambda: any("selected" in t["states"] and t["name"] == "New visitor"
                              for t in controls(document) if t["role"] == "page tab"),
                  what="the New visitor tab selected")
    items = controls(document)
    for role, label in (("entry", "First name"), ("entry", "Last name"), ("entry", "Phone"),
                        ("entry", "Email"), ("combo box", "Gender"), ("entry", "Notes")):
        hits = [d for d in items if d["role"] == role and d["name"].startswith(label)]
        assert len(hits) == 1, (label, [(d["role"], d["name"]) for d in items])
        if label in ("First name", "Last name"):
            assert "required" in hits[0]["states"], hits[0]
    box = find(items, "check box", "Also check them in to this service")
    assert "checked" in box["states"]
    find(items, "push button", "Save visitor")


# --- announcements and focus --------------------------------------------------------------------

def test_check_ins_are_announced_and_focus_returns_to_search(reader):
    listener = reader["listener"]
    document, keys = open_offline(reader, queue=[])
    keys.type("anna")
    # Tabbing through the results: each button says whose it is.
    keys.key("Tab")
    listener.wait(lambda: listener.focused and listener.focused["name"] == "Check in Anna Smith",
                  what="the first row's button focused")
    keys.key("Tab")
    listener.wait(lambda: listener.focused
                  and listener.focused["name"] == "Check in Annabel Owusu",
                  what="the second row's button focused")
    keys.key("shift+Tab")
    listener.wait(lambda: listener.focused and listener.focused["name"] == "Check in Anna Smith",
                  what="back on the first row's button")
    listener.quiet(0.3)
    keys.key("Return")
    heard = listener.hear("Anna checked in")
    assert [a for a in heard if a["text"] == "Anna checked in"][0]["live"] == "polite"
    listener.wait(lambda: listener.focused and listener.focused["id"] == "search",
                  what="the cursor back in the search field")

    # The same message again, for the other Anna: heard again.
    listener.quiet()
    keys.type("anna mensah")
    keys.key("Tab")
    listener.wait(lambda: listener.focused
                  and listener.focused["name"] == "Check in Anna Mensah",
                  what="Anna Mensah's button focused")
    listener.quiet(0.3)
    keys.key("Return")
    listener.hear("Anna checked in")
    listener.wait(lambda: listener.focused and listener.focused["id"] == "search",
                  what="the cursor back in the search field")
    assert [e["member_id"] for e in reader["profile"].read_offline("queue.json")] == ["p1", "p3"]


def test_no_match_is_announced_without_moving_the_focus(reader):
    listener = reader["listener"]
    document, keys = open_offline(reader, queue=[])
    keys.type("zzq")
    heard = listener.hear(NO_MATCH)
    assert [a["live"] for a in heard if a["text"] == NO_MATCH] == ["polite"]
    listener.pump(0.5)
    assert listener.focus_log == [] and focused_id(document) == "search"
    # Typing on without a match says it no more; a match and a miss again says it again.
    keys.type("x")
    listener.pump(0.8)
    assert [a["text"] for a in listener.announced].count(NO_MATCH) == 1
    keys.key("ctrl+a")
    keys.type("kwa")
    listener.wait(lambda: any(d["name"] == "Check in Kwame Boateng" for d in controls(document)),
                  what="Kwame's row")
    listener.quiet()
    keys.type("z")
    listener.hear(NO_MATCH)


def test_saved_visitor_is_announced_and_focus_goes_to_first_name(reader):
    listener = reader["listener"]
    document, keys = open_offline(reader, queue=[record_for_count()])
    keys.to("New visitor", listener, back=True)
    keys.key("Return")
    keys.to("First name", listener)
    for n in range(2):  # the same message twice in a row is heard twice
        keys.type("Efua")
        keys.key("Tab")
        keys.type("Mensah %d" % n)
        listener.quiet(0.3)
        keys.key("Return")  # submits the form
        listener.hear("Efua saved")
        listener.wait(lambda: listener.focused and listener.focused["name"] == "First name"
                      and listener.focused["text"] == "", what="the cursor back on First name")
        listener.quiet()
    names = [e["visitor"]["last_name"] for e in reader["profile"].read_offline("queue.json")
             if e["type"] == "visitor"]
    assert names == ["Mensah 0", "Mensah 1"]


def record_for_count():
    """One waiting check-in, so the count pill reads 1."""
    return {"check_in": True, "created_at": "2025-03-02T09:30:00Z", "event": sunday(),
            "id": "r0001", "label": "Kwame Boateng", "member_id": "p4", "pass": GOOD_PASS,
            "type": "checkin", "visitor": None}


# --- the listener itself ------------------------------------------------------------------------

def test_listener_hears_a_live_region_and_nothing_else(reader):
    """The control: a live region the test adds is heard, the same change outside one is not."""
    listener = reader["listener"]
    open_offline(reader, queue=[])
    reader["client"].eval_js("""
        for (const [id, live] of [['probe-live', 'polite'], ['probe-plain', null]]) {
          const r = document.createElement('div');
          r.id = id;
          if (live) r.setAttribute('aria-live', live);
          document.body.append(r);
        }
        return 1""")
    listener.quiet()
    reader["client"].eval_js("""
        for (const id of ['probe-plain', 'probe-live']) {
          const line = document.createElement('div');
          line.textContent = 'probe ' + id;
          document.getElementById(id).append(line);
        }
        return 1""")
    listener.hear("probe probe-live")
    listener.pump(0.5)
    assert [a["text"] for a in listener.announced] == ["probe probe-live"]
