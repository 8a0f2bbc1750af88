"""The offline check-in page in the real shell: search, rows, check-ins, visitors, the waiting
list, the blocked card and the back-online banner.

One shell serves the whole module. Each case rewrites the offline files and loads the page
afresh (the page reads everything from the shell on every load). The stand-in's probe hangs, so
the page stays offline unless a case makes the service reachable.
"""

import datetime as dt
import json
import os
import re
import subprocess

import pytest

from conftest import Profile

OFFLINE_URL = "lumora://localhost/offline.html"
GOOD_PASS = {"business_id": "biz_1", "expires_at": "2099-01-01T00:00:00Z", "sig": "c2ln"}
EXPIRED_PASS = {"business_id": "biz_1", "expires_at": "2020-01-01T00:00:00Z", "sig": "c2ln"}
RUN_OUT = "Offline check-in has run out. Connect to the internet and open Lumora to renew it."
NO_PASS = "Offline check-in is set up when Lumora is opened online on this computer."
# Rows past the first screenful are filled once the next frame is out.
SETTLE = "await new Promise(r => requestAnimationFrame(() => setTimeout(r, 0)));"
FIRST_BUTTON = "#people .row:not([hidden]) button"
TOO_MANY = "Too many entries are waiting. Connect to the internet to send them."

TODAY = dt.date.today()
D = TODAY.isoformat()
OTHER_DAY = (TODAY - dt.timedelta(days=9)).isoformat()
IS_SUNDAY = TODAY.weekday() == 6

PEOPLE = [
    {"id": "p1", "first_name": "Anna", "last_name": "Smith", "member_uid": "LM1001",
     "phone_last4": "4821"},
    {"id": "p2", "first_name": "José", "last_name": "Núñez", "member_uid": "LM1002",
     "phone_last4": "0007"},
    {"id": "p3", "first_name": "Annabel", "last_name": "Owusu", "member_uid": "LM1003"},
    {"id": "p4", "first_name": "Kwame", "last_name": "", "phone_last4": "5566"},
    {"id": "p5", "first_name": "Zoë", "last_name": "Smithson"},
    {"id": "p6", "first_name": "<img src=x id=inj>", "last_name": "O'Brien & \"Co\"",
     "member_uid": "<b>M</b>"},
    {"id": "p7", "last_name": "Mensah"},
]
EVENTS = [
    {"id": "e1", "name": "Sunday Service", "date": D, "time": "09:00", "branch_id": "br_main"},
    {"id": "e2", "name": "Youth <Night>", "date": D},
    {"id": "e3", "name": "Harvest", "date": OTHER_DAY, "time": "18:30"},
]
TYPES = ["Sunday Service", "Midweek Service", "Youth"]
SNAPSHOT = {"generated_at": "2025-03-02T08:15:00Z", "people": PEOPLE, "events": EVENTS,
            "event_types": TYPES, "branches": [{"id": "br_main"}]}


def record(n, kind="checkin", member_id=None, event=None, label=None,
           created_at="2025-03-02T09:30:00Z"):
    """A queued record as the shell stores it."""
    return {"check_in": True, "created_at": created_at, "event": event,
            "id": "r%04d" % n, "label": label, "member_id": member_id,
            "pass": GOOD_PASS, "type": kind, "visitor": None}


def sunday(date=D, **extra):
    return dict({"event_type": "Sunday Service", "event_date": date}, **extra)


class OfflinePage:
    """The main window on the offline page, with the module's profile to seed."""

    def __init__(self, client, profile):
        self.client, self.profile = client, profile
        self.untouched = False  # on the default files, with nothing added since
        self.seeded = None      # or the name of a fixture's files, loaded with nothing added

    def js(self, body, timeout=15.0):
        return self.client.eval_js(body, timeout=timeout)

    def load(self, pass_=GOOD_PASS, snapshot=SNAPSHOT, queue=(), expect="view"):
        """Seeds the offline files (pass_/snapshot None: no file) and loads the page afresh."""
        self.untouched = False
        self.seeded = None
        for name, value in (("pass.json", pass_), ("snapshot.json", snapshot)):
            path = self.profile.offline_dir / name
            if value is None:
                path.unlink(missing_ok=True)
            else:
                self.profile.write_offline(name, value)
        self.profile.write_offline("queue.json", list(queue))
        try:
            self.js("window.__stale = true; return 1")
        except Exception:
            pass
        self.client.navigate(OFFLINE_URL)
        ready = {
            "view": "!document.getElementById('view').hidden"
                    " && document.activeElement === document.getElementById('search')",
            "blocked": "!document.getElementById('blocked').hidden",
        }[expect]
        self.client.wait_for_js("return !window.__stale && location.href === %s && (%s)"
                                % (json.dumps(OFFLINE_URL), ready),
                                timeout=20, what="the offline page (%s)" % expect)

    def search(self, text):
        return self.js("""
            const s = document.getElementById('search');
            s.value = %s;
            s.dispatchEvent(new Event('input', {bubbles: true}));
            %s
            return people();
            function people() {
              return [...document.querySelectorAll('#people .row')].filter(r => !r.hidden)
                .map(r => {
                  const b = r.querySelector('button'), done = r.querySelector('.done');
                  return {initials: r.querySelector('.av').textContent,
                          name: r.querySelector('b').textContent,
                          details: r.querySelector('.who span').textContent,
                          right: b.hidden === done.hidden ? 'both or neither'
                            : (b.hidden ? done : b).textContent,
                          button: !b.hidden && !b.disabled};
                });
            }
        """ % (json.dumps(text), SETTLE))

    def notes(self, selector="#people"):
        return self.js("return [...document.querySelectorAll(%s)]"
                       ".filter(n => !n.hidden).map(n => n.textContent)"
                       % json.dumps(selector + " .note"))

    def names(self, text):
        return [row["name"] for row in self.search(text)]

    def row(self, name):
        rows = [r for r in self.search("") if r["name"] == name]
        assert len(rows) == 1, rows
        return rows[0]

    def choose(self, select_id, value):
        self.js("""
            const el = document.getElementById(%s);
            el.value = %s;
            el.dispatchEvent(new Event('change', {bubbles: true}));
            return 1""" % (json.dumps(select_id), json.dumps(value)))

    def text(self, element_id):
        return self.js("return document.getElementById(%s).textContent" % json.dumps(element_id))

    def hidden(self, element_id):
        return self.js("return document.getElementById(%s).hidden" % json.dumps(element_id))

    def click(self, selector):
        self.js("document.querySelector(%s).click(); return 1" % json.dumps(selector))

    def wait_toast(self, text):
        return self.client.wait_for_js(
            "const t = document.getElementById('toast');"
            " return t.classList.contains('show') && t.textContent === %s" % json.dumps(text),
            timeout=10, what="toast %r" % text)

    def queue_file(self):
        return self.profile.read_offline("queue.json")


@pytest.fixture(scope="module")
def page(xdisplay, _standin_session):
    standin = _standin_session
    standin.start()
    standin.reset()
    standin.mode(hang=True)  # no hand-over from the start page, and the page stays offline
    profile = Profile(xdisplay)
    profile.seed_offline(pass_=GOOD_PASS, snapshot=SNAPSHOT, queue=[])
    try:
        process = profile.launch()
        offline = OfflinePage(process.client, profile)
        offline.standin = standin
        yield offline
    finally:
        profile.stop_all()
        profile.remove()
        if standin.running():
            standin.reset()


@pytest.fixture
def fresh(page):
    """The page loaded on the default snapshot and an empty queue."""
    page.load()
    return page


@pytest.fixture
def searchable(page):
    """The page on the default files; reloaded only when an earlier case changed them."""
    if not page.untouched:
        page.load()
        page.untouched = True
    return page


# --- search and rows ------------------------------------------------------------------------------

SEARCHES = [
    ("", ["Anna Smith", "José Núñez", "Annabel Owusu", "Kwame ", "Zoë Smithson",
          "<img src=x id=inj> O'Brien & \"Co\"", " Mensah"]),
    ("ann smi", ["Anna Smith"]),
    ("smi ann", ["Anna Smith"]),                       # word order does not matter
    ("ann", ["Anna Smith", "Annabel Owusu"]),          # snapshot order
    ("jose", ["José Núñez"]),                          # marks removed from the name
    ("JOSÉ", ["José Núñez"]),                          # ... and from the search
    ("nunez", ["José Núñez"]),
    ("zoe smith", ["Zoë Smithson"]),
    ("  smith  ", ["Anna Smith", "Zoë Smithson"]),     # trimmed
    ("anna   smith", ["Anna Smith"]),                  # runs of spaces split once
    ("lm1003", ["Annabel Owusu"]),                     # member number, any case
    ("LM1002", ["José Núñez"]),
    ("4821", ["Anna Smith"]),                          # last 4 phone digits
    ("5566", ["Kwame "]),
    ("anna 4821", ["Anna Smith"]),                     # words across fields
    ("<b>", ["<img src=x id=inj> O'Brien & \"Co\""]),  # markup is searched as text
    ("anna x", []),                                    # every word must match
]


@pytest.mark.parametrize("text, expected", SEARCHES, ids=[s[0] or "empty" for s in SEARCHES])
def test_search_folds_and_needs_every_word(searchable, text, expected):
    assert searchable.names(text) == expected
    if not expected:
        assert searchable.notes() == ["No one matches. Add them as a new visitor."]


def test_rows_show_initials_details_and_markup_as_text(fresh):
    rows = {r["name"]: r for r in fresh.search("")}
    assert [(r["initials"], r["details"]) for r in rows.values()] == [
        ("AS", "LM1001 · ••4821"),
        ("JN", "LM1002 · ••0007"),
        ("AO", "LM1003"),
        ("K", "••5566"),         # no last name: one initial
        ("ZS", ""),
        ("<O", "<b>M</b>"),
        ("?M", ""),              # no first name
    ]
    assert all(r["button"] and r["right"] == "Check in" for r in rows.values())
    # The name with markup is text: no element was made from it.
    assert fresh.js("return document.getElementById('inj') === null"
                    " && document.querySelectorAll('#people img, #people .row b b').length === 0")
    # Event names are text in the list of events too.
    assert "Youth <Night> · " + D in fresh.js(
        "return [...document.getElementById('event').options].map(o => o.textContent)")


@pytest.mark.parametrize("count, line", [
    (80, None),
    (81, "Showing 80 of 81. Type more of the name to narrow it down."),
    (200, "Showing 80 of 200. Type more of the name to narrow it down."),
])
def test_list_shows_at_most_80_rows(page, count, line):
    people = [{"id": "c%d" % i, "first_name": "Cap", "last_name": "Row%03d" % i}
              for i in range(count)]
    people.append({"id": "other", "first_name": "Other", "last_name": "Person"})
    page.load(snapshot=dict(SNAPSHOT, people=people))
    rows = page.search("cap")
    assert len(rows) == 80
    assert rows[0]["name"] == "Cap Row000" and rows[-1]["name"] == "Cap Row079"
    assert page.notes() == ([line] if line else [])
    assert len(page.search("")) == 80
    assert page.notes() == ["Showing 80 of %d. Type more of the name to narrow it down."
                            % (count + 1)]


@pytest.mark.parametrize("snapshot", [
    dict(SNAPSHOT, people=[]),
    {"generated_at": "2025-03-02T08:15:00Z"},   # arrays missing
    None,                                        # no snapshot at all
], ids=["empty", "missing-arrays", "no-snapshot"])
def test_no_people_notice(page, snapshot):
    page.load(snapshot=snapshot)
    assert page.search("") == []
    assert page.notes() == ["No people saved on this computer yet."]
    assert page.search("anna") == []
    assert page.notes() == ["No one matches. Add them as a new visitor."]


# --- the current service --------------------------------------------------------------------------

def test_event_fields_are_filled_from_the_snapshot(fresh):
    state = fresh.js("""
        const ev = document.getElementById('event'), ty = document.getElementById('event-type'),
              date = document.getElementById('event-date');
        return {options: [...ev.options].map(o => [o.value, o.textContent]), chosen: ev.value,
                types: [...ty.options].map(o => o.value), type: ty.value,
                date: date.value, disabled: date.disabled};
    """)
    assert state["options"] == [
        ["_type", "A service (choose the type and date)"],
        ["e1", "Sunday Service · %s 09:00" % D],
        ["e2", "Youth <Night> · %s" % D],
        ["e3", "Harvest · %s 18:30" % OTHER_DAY],
    ]
    assert state["chosen"] == "e1"          # the first event of today
    assert state["types"] == TYPES
    assert state["type"] == ("Sunday Service" if IS_SUNDAY else "Midweek Service")
    assert (state["date"], state["disabled"]) == (D, True)

    fresh.choose("event", "e3")
    assert fresh.js("const d = document.getElementById('event-date');"
                    " return [d.value, d.disabled]") == [OTHER_DAY, True]
    fresh.choose("event", "_type")
    assert fresh.js("return document.getElementById('event-date').disabled") is False


@pytest.mark.parametrize("types, events, weekday_choice, sunday_choice", [
    (["Youth", "Prayer"], [], "Youth", ""),        # Sunday Service not offered: none chosen
    ([], [], "Sunday Service", "Sunday Service"),  # no types: the one default type
    (["Sunday Service", "Midweek Service"], [{"id": "x", "name": "Later", "date": OTHER_DAY}],
     "Midweek Service", "Sunday Service"),
])
def test_service_type_choice(page, types, events, weekday_choice, sunday_choice):
    page.load(snapshot=dict(SNAPSHOT, event_types=types, events=events))
    state = page.js("""
        return {ev: document.getElementById('event').value,
                type: document.getElementById('event-type').value,
                options: [...document.getElementById('event-type').options].map(o => o.value),
                date: document.getElementById('event-date').value,
                disabled: document.getElementById('event-date').disabled}""")
    assert state["ev"] == "_type"                  # no event today: the first choice stays
    assert state["options"] == (types or ["Sunday Service"])
    assert state["type"] == (sunday_choice if IS_SUNDAY else weekday_choice)
    assert (state["date"], state["disabled"]) == (D, False)


def checked(page):
    return {r["name"]: r["right"] for r in page.search("")
            if r["name"] in ("Anna Smith", "José Núñez", "Annabel Owusu")}


def test_checked_in_follows_the_event_key(page):
    queue = [
        record(1, member_id="p1", label="Anna Smith",
               event=sunday(event_id="e1", event_name="Sunday Service", branch_id="br_main")),
        # Visitor records never mark anyone, whatever they carry.
        record(2, kind="visitor", member_id="p2", event=sunday()),
        # Another service type on the same day.
        record(3, member_id="p3", event={"event_type": "Youth", "event_date": D}),
    ]
    page.load(queue=queue)
    page.choose("event-type", "Sunday Service")
    done, todo = "✓ Checked in", "Check in"
    # A different event of the same date and type is the same service.
    for event in ("e1", "e2", "_type"):
        page.choose("event", event)
        assert checked(page) == {"Anna Smith": done, "José Núñez": todo,
                                 "Annabel Owusu": todo}, event
    page.choose("event-type", "Youth")
    assert checked(page) == {"Anna Smith": todo, "José Núñez": todo, "Annabel Owusu": done}
    page.choose("event-type", "Sunday Service")
    page.choose("event-date", OTHER_DAY)        # the type-and-date form with another day
    assert checked(page) == {"Anna Smith": todo, "José Núñez": todo, "Annabel Owusu": todo}
    page.choose("event", "e3")                  # a specific event on that other day
    assert checked(page)["Anna Smith"] == todo


# --- check-in and visitors ------------------------------------------------------------------------

def test_check_in_queues_an_entry_and_marks_the_person(page):
    page.load(queue=[record(1, member_id="p9", event=sunday())])
    page.choose("event", "e1")
    page.choose("event-type", "Sunday Service")
    assert page.text("count") == "1"
    page.search("zoe")
    page.click(FIRST_BUTTON)
    page.wait_toast("Zoë checked in")
    assert page.search("zoe")[0]["right"] == "✓ Checked in"
    assert page.text("count") == "2"
    assert page.text("banner-text") == "You're back online. Go back to Lumora to send 2 entries."

    entry = page.queue_file()[-1]
    assert re.fullmatch(r"[0-9a-f]{32}", entry["id"]), entry["id"]
    assert {k: entry[k] for k in ("type", "member_id", "label", "visitor", "check_in")} == {
        "type": "checkin", "member_id": "p5", "label": "Zoë Smithson", "visitor": None,
        "check_in": True}
    assert entry["event"] == {"event_id": "e1", "event_name": "Sunday Service",
                              "event_type": "Sunday Service", "event_date": D,
                              "branch_id": "br_main"}
    # The same person at another event of the same day and type: already checked in.
    page.choose("event", "e2")
    assert page.search("zoe")[0]["right"] == "✓ Checked in"

    # The type-and-date form carries only the type and the date.
    page.choose("event", "_type")
    page.choose("event-date", OTHER_DAY)
    page.search("kwame")
    page.click(FIRST_BUTTON)
    page.wait_toast("Kwame checked in")
    assert page.queue_file()[-1]["event"] == {"event_type": "Sunday Service",
                                              "event_date": OTHER_DAY}
    assert page.queue_file()[-1]["label"] == "Kwame "


def test_failed_check_in_leaves_the_button_usable(page):
    full = [record(n, member_id="p%d" % n, event=sunday("2000-01-01")) for n in range(5000)]
    page.load(queue=full)
    assert page.text("count") == "5000"
    before = (page.profile.offline_dir / "queue.json").read_bytes()
    page.search("anna smith")
    page.click(FIRST_BUTTON)
    page.wait_toast(TOO_MANY)
    assert page.search("anna smith")[0]["button"]          # shown and enabled again
    assert (page.profile.offline_dir / "queue.json").read_bytes() == before


def fill_visitor(page, **fields):
    page.click("[data-tab=visitor]")
    page.js("""
        const f = %s;
        for (const [id, v] of Object.entries(f)) {
          const el = document.getElementById(id);
          if (el.type === 'checkbox') el.checked = v; else el.value = v;
        }
        document.getElementById('v-save').click();
        return 1""" % json.dumps(fields))


@pytest.mark.parametrize("first, last", [("Ama", "   "), ("  ", "Mensah"), (" \t", " ")])
def test_visitor_needs_a_first_and_last_name(page, first, last):
    page.load()
    fill_visitor(page, **{"v-first": first, "v-last": last})
    page.wait_toast("Add a first and last name.")
    assert page.queue_file() == []
    assert page.text("count") == "0"


def test_visitor_is_saved_trimmed_and_the_form_cleared(fresh):
    fresh.choose("event", "_type")
    fresh.choose("event-type", "Youth")
    fill_visitor(fresh, **{"v-first": "  Ama ", "v-last": " Mensah", "v-phone": " 024 555 ",
                           "v-email": "ama@example.org ", "v-gender": "Female",
                           "v-notes": " Invited by Kofi ", "v-checkin": False})
    fresh.wait_toast("Ama saved")
    [entry] = fresh.queue_file()
    assert re.fullmatch(r"[0-9a-f]{32}", entry["id"])
    assert entry["type"] == "visitor" and entry["member_id"] is None
    assert entry["label"] == "Ama Mensah (visitor)"
    assert entry["check_in"] is False
    assert entry["visitor"] == {"first_name": "Ama", "last_name": "Mensah", "phone": "024 555",
                                "email": "ama@example.org", "gender": "Female",
                                "notes": "Invited by Kofi"}
    assert entry["event"] == {"event_type": "Youth", "event_date": D}
    form = fresh.js("""
        return {values: ['v-first', 'v-last', 'v-phone', 'v-email', 'v-gender', 'v-notes']
                  .map(id => document.getElementById(id).value),
                ticked: document.getElementById('v-checkin').checked,
                focus: document.activeElement.id,
                count: document.getElementById('count').textContent}""")
    assert form == {"values": [""] * 6, "ticked": True, "focus": "v-first", "count": "1"}

    # Ticked (the default): the visitor is checked in too.
    fill_visitor(fresh, **{"v-first": "Kofi", "v-last": "Boateng"})
    fresh.wait_toast("Kofi saved")
    assert fresh.queue_file()[-1]["check_in"] is True
    assert fresh.text("count") == "2"


# --- waiting list and tabs ------------------------------------------------------------------------

def test_waiting_list_is_newest_first(page):
    queue = [
        record(1, member_id="p1", label="Anna Smith",
               event=sunday(event_id="e1", event_name="Sunday Service")),
        record(2, kind="visitor", label=None, event={"event_type": "Youth", "event_date": D}),
        record(3, member_id="p6", label="<i>x</i> & 'y'", event=sunday(event_name="")),
        record(4, member_id="p2", label="", event=None),
    ]
    page.load(queue=queue)
    assert page.hidden("tab-queue")
    page.click("[data-tab=queue]")
    rows = page.js("""
        return [...document.querySelectorAll('#queue .row')].map(r => [
          r.querySelector('.av').textContent, r.querySelector('b').textContent,
          r.querySelector('.who span').textContent])""")
    assert [r[:2] for r in rows] == [["✓", "Check-in"], ["✓", "<i>x</i> & 'y'"],
                                     ["V", "Visitor"], ["✓", "Anna Smith"]]
    assert [r[2].split(" · ")[0] for r in rows] == ["", "Sunday Service", "Youth",
                                                    "Sunday Service"]
    # The time is the locale's short weekday and hours and minutes: never the raw stamp.
    assert all(" · " in r[2] and "2025-03-02" not in r[2] for r in rows)
    assert page.js("return document.querySelectorAll('#queue i').length") == 0
    assert page.js("""
        const tabs = [...document.querySelectorAll('.tab')];
        return tabs.map(t => [t.classList.contains('on'), t.getAttribute('aria-selected')])
          .concat([['tab-checkin', 'tab-visitor', 'tab-queue']
          .map(id => document.getElementById(id).hidden)])""") == [
        [False, "false"], [False, "false"], [True, "true"], [True, True, False]]
    page.click("[data-tab=checkin]")
    assert page.js("return document.activeElement.id") == "search"
    assert not page.hidden("tab-checkin") and page.hidden("tab-queue")


def test_waiting_list_pages_in_as_it_scrolls(page):
    queue = [record(n, member_id="p1", label="Entry %d" % n, event=sunday()) for n in range(450)]
    page.load(queue=queue)
    page.click("[data-tab=queue]")
    first = page.js("return [...document.querySelectorAll('#queue .row b')]"
                    ".slice(0, 2).map(b => b.textContent)")
    assert first == ["Entry 449", "Entry 448"]
    page.js("window.scrollTo(0, document.body.scrollHeight); return 1")
    page.client.wait_for_js(
        "window.scrollTo(0, document.body.scrollHeight);"
        " return document.querySelectorAll('#queue .row').length === 450"
        " && document.getElementById('queue-more').hidden", timeout=15,
        what="the whole waiting list")
    assert page.js("const b = document.querySelectorAll('#queue .row b');"
                   " return b[b.length - 1].textContent") == "Entry 0"


def test_empty_waiting_list(fresh):
    fresh.click("[data-tab=queue]")
    assert fresh.notes("#queue") == ["Nothing waiting. Everything has been sent."]
    assert fresh.text("count") == "0"


def test_footer(page):
    page.load()
    foot = page.text("foot")
    # Local time is UTC here: 1 January 2099 00:00 and 2 March 2025 08:15.
    until, _, updated = foot.partition(". People and events last updated ")
    assert until.startswith("Offline check-in works on this computer until "), foot
    assert "Thursday" in until and "January" in until and "00" in until, foot
    assert "Mar" in updated and "March" not in updated and "08:15" in updated, foot
    assert updated.endswith("."), foot
    page.load(snapshot=dict(SNAPSHOT, generated_at=None))
    foot = page.text("foot")
    assert foot.startswith("Offline check-in works on this computer until ")
    assert "People and events" not in foot and foot.endswith(".")


# --- blocked card ---------------------------------------------------------------------------------

@pytest.mark.parametrize("pass_, waiting, text", [
    (EXPIRED_PASS, 3, RUN_OUT + " 3 saved entries are kept and will be sent when you are back"
                                 " online."),
    (EXPIRED_PASS, 1, RUN_OUT + " 1 saved entry is kept and will be sent when you are back"
                                " online."),
    (EXPIRED_PASS, 0, RUN_OUT),
    (None, 2, NO_PASS + " 2 saved entries are kept and will be sent when you are back online."),
])
def test_blocked_card(page, pass_, waiting, text):
    page.load(pass_=pass_, queue=[record(n, member_id="p1", event=sunday())
                                  for n in range(waiting)], expect="blocked")
    assert page.text("blocked-text") == text
    assert page.hidden("view")
    assert page.js("return document.querySelector('#blocked h2').textContent") == \
        "Offline check-in isn't available"

    # A new pass, then "Try again": the check-in view.
    page.profile.write_offline("pass.json", GOOD_PASS)
    page.click("#retry")
    page.client.wait_for_js("return !document.getElementById('view').hidden"
                            " && document.getElementById('blocked').hidden"
                            " && document.getElementById('count').textContent === %s"
                            % json.dumps(str(waiting)), what="the check-in view")


def test_page_outside_the_shell_says_so(page):
    page.load()
    page.js("delete window.__LUMORA_INVOKE__; return 1")
    page.click("#retry")
    page.client.wait_for_js("return document.getElementById('blocked-text').textContent"
                            " === 'Open this page from the Lumora app.'"
                            " && !document.getElementById('blocked').hidden")


# --- back online ----------------------------------------------------------------------------------

def badge(page):
    return page.js("""
        const n = document.getElementById('net');
        return [document.getElementById('net-text').textContent, n.classList.contains('online'),
                document.getElementById('banner').hidden,
                document.getElementById('banner-text').textContent]""")


@pytest.mark.parametrize("waiting, favicon_status, banner", [
    (0, 200, "You're back online."),
    (1, 404, "You're back online. Go back to Lumora to send 1 entry."),
    (2, 500, "You're back online. Go back to Lumora to send 2 entries."),
])
def test_banner_follows_the_probe(page, waiting, favicon_status, banner):
    standin = page.standin
    page.load(queue=[record(n, member_id="p1", event=sunday()) for n in range(waiting)])
    assert badge(page)[:3] == ["No internet", False, True]
    try:
        standin.mode(hang=False, favicon_status=favicon_status)
        page.js("window.dispatchEvent(new Event('online')); return 1")
        page.client.wait_for_js("return document.getElementById('net-text').textContent"
                                " === 'Online'", timeout=10, what="the Online badge")
        assert badge(page) == ["Online", True, False, banner]
        probes = standin.requests_to("app.lumora.test", "/favicon.ico?offline=")
        assert probes and re.fullmatch(r"/favicon\.ico\?offline=\d{13}", probes[-1]["path"])
        # The browser's offline report shows the offline state at once.
        page.js("window.dispatchEvent(new Event('offline')); return 1")
        assert badge(page) == ["No internet", False, True, banner]
    finally:
        standin.mode(hang=True, favicon_status=200)


# --- findable names -------------------------------------------------------------------------------

FOLD_PEOPLE = [
    {"id": "f1", "first_name": "Søren", "last_name": "Østergaard"},
    {"id": "f2", "first_name": "Łukasz", "last_name": "Wójcik"},
    {"id": "f3", "first_name": "Siobhán", "last_name": "O'Brien"},
    {"id": "f4", "first_name": "José", "last_name": "Núñez"},
    {"id": "f5", "first_name": "Mary-Jane", "last_name": "Straße"},
    {"id": "f6", "first_name": "Þóra", "last_name": "Ægisdóttir"},
    {"id": "f7", "first_name": "Đorđe", "last_name": "Œuvray"},
    {"id": "f8", "first_name": "Anna", "last_name": "Smith"},
]
FOLDING = [
    ("soren", ["Søren Østergaard"]),
    ("SØREN", ["Søren Østergaard"]),                 # the letter typed as it is written
    ("ostergaard", ["Søren Østergaard"]),
    ("lukasz", ["Łukasz Wójcik"]),
    ("łukasz wojcik", ["Łukasz Wójcik"]),
    ("obrien", ["Siobhán O'Brien"]),                 # apostrophes are ignored ...
    ("o'brien", ["Siobhán O'Brien"]),
    ("o\u2019brien", ["Siobhán O'Brien"]),           # ... typographic ones too
    ("siobhan o brien", ["Siobhán O'Brien"]),
    ("jose", ["José Núñez"]),
    ("JOSÉ", ["José Núñez"]),
    ("maryjane", ["Mary-Jane Straße"]),              # and so are hyphens
    ("mary jane strasse", ["Mary-Jane Straße"]),
    ("thora aegisdottir", ["Þóra Ægisdóttir"]),
    ("dorde oeuvray", ["Đorđe Œuvray"]),
    ("ann smi", ["Anna Smith"]),
    ("o", ["Søren Østergaard", "Łukasz Wójcik", "Siobhán O'Brien", "José Núñez",
           "Þóra Ægisdóttir", "Đorđe Œuvray"]),
]


@pytest.fixture
def folding(page):
    """The page on people with names from many alphabets; loaded once for the whole table."""
    if page.seeded != "folding":
        page.load(snapshot=dict(SNAPSHOT, people=FOLD_PEOPLE))
        page.seeded = "folding"
    return page


@pytest.mark.parametrize("text, expected", FOLDING, ids=[f[0] for f in FOLDING])
def test_names_are_found_from_an_ordinary_keyboard(folding, text, expected):
    assert folding.names(text) == expected


# --- footer ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("expires_at", [
    "2099-01-01T10:30:00+05:00",        # the offset is ignored: 10:30 UTC, as the shell reads it
    "2099-01-01T10:30:00.999+05:00",
    "2099-01-01T10:30ZZ",               # several Zs, no seconds
    " 2099-01-01T10:30:00Z\u2003",      # white space around
    "2099-01-01T10:30",                 # no Z: UTC
])
def test_footer_gives_the_expiry_the_shell_enforces(page, expires_at):
    page.load(pass_=dict(GOOD_PASS, expires_at=expires_at))
    until = page.text("foot").partition(". People and events")[0]
    # Local time is UTC here.
    assert until.startswith("Offline check-in works on this computer until "), until
    assert "Thursday" in until and "January" in until and "10:30" in until, until


# --- keyboard -------------------------------------------------------------------------------------

def xdotool(page, *args):
    return subprocess.run(["xdotool", *map(str, args)], check=True, timeout=10,
                          capture_output=True, text=True,
                          env=dict(os.environ, DISPLAY=page.profile.display.name)).stdout


FOCUS = """
const a = document.activeElement, s = document.getElementById('search'), cs = getComputedStyle(a);
return {id: a.id, text: a.textContent,
        ring: cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) >= 2,
        selected: a === s ? [s.selectionStart, s.selectionEnd, s.value.length] : null};
"""


def test_keyboard_only_check_ins(page):
    page.load()
    pid = page.profile.launches[-1].pid
    window = xdotool(page, "search", "--onlyvisible", "--pid", pid).split()[0]
    xdotool(page, "windowfocus", "--sync", window)
    visible = ("return [...document.querySelectorAll('#people .row')].filter(r => !r.hidden)"
               ".map(r => r.querySelector('b').textContent)")
    for typed, name, first in (("anna smi", "Anna Smith", "Anna"), ("kwame", "Kwame ", "Kwame")):
        xdotool(page, "type", "--delay", 30, typed)
        page.client.wait_for_js("return JSON.stringify((() => { %s })()) === %s"
                                % (visible, json.dumps(json.dumps([name]))),
                                what="the rows for %r" % typed)
        xdotool(page, "key", "Tab")
        # Keys reach the page a moment after xdotool has sent them.
        page.client.wait_for_js("return document.activeElement.tagName === 'BUTTON'",
                                what="Tab to reach the page")
        focus = page.js(FOCUS)
        assert (focus["text"], focus["ring"]) == ("Check in", True), focus
        xdotool(page, "key", "Return")
        page.wait_toast(first + " checked in")
        # Back in the search with the text selected, so the next name replaces it.
        assert page.js(FOCUS) == {"id": "search", "text": "", "ring": True,
                                  "selected": [0, len(typed), len(typed)]}
    assert [(e["member_id"], e["label"]) for e in page.queue_file()] == [
        ("p1", "Anna Smith"), ("p4", "Kwame ")]


def test_mouse_check_in_also_returns_to_the_search(page):
    page.load()
    page.search("zoe")
    page.click(FIRST_BUTTON)
    page.wait_toast("Zoë checked in")
    assert page.js(FOCUS) == {"id": "search", "text": "", "ring": True, "selected": [0, 3, 3]}


# --- nothing moves under the pointer --------------------------------------------------------------

def go_online(page, online):
    page.standin.mode(hang=not online, favicon_status=200)
    page.js("window.dispatchEvent(new Event(%s)); return 1"
            % json.dumps("online" if online else "offline"))
    page.client.wait_for_js("return document.getElementById('banner').hidden === %s"
                            % json.dumps(not online), timeout=10, what="the banner")


ROW_AT_POINTER = """
const rows = [...document.querySelectorAll('#people .row')].filter(r => !r.hidden);
const r = rows[2].querySelector('button').getBoundingClientRect();
const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
return {top: r.top, left: r.left, hit: hit === rows[2].querySelector('button'),
        name: rows[2].querySelector('b').textContent};
"""


def test_rows_stay_put_when_the_banner_comes_and_goes(page):
    page.load()
    try:
        before = page.js(ROW_AT_POINTER)
        assert before["hit"], before
        go_online(page, True)
        assert page.js(ROW_AT_POINTER) == before
        go_online(page, False)
        assert page.js(ROW_AT_POINTER) == before
    finally:
        page.standin.mode(hang=True, favicon_status=200)


LAYOUT = """
const de = document.documentElement, foot = document.getElementById('foot');
const sel = document.getElementById('event'), cs = getComputedStyle(sel);
const ctx = document.createElement('canvas').getContext('2d');
ctx.font = cs.font;
const room = sel.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
const widest = Math.max(...[...sel.options].map(o => ctx.measureText(o.textContent).width));
return {size: [innerWidth, innerHeight], scroll: [de.scrollWidth, de.scrollHeight],
        footBottom: foot.getBoundingClientRect().bottom, eventTextFits: widest <= room,
        banner: !document.getElementById('banner').hidden};
"""

BACK_BUTTON = """
window.scrollTo(0, document.documentElement.scrollHeight);
await new Promise(r => requestAnimationFrame(() => setTimeout(r, 0)));
const b = document.getElementById('back').getBoundingClientRect();
return {top: b.top, hit: document.elementFromPoint(b.x + b.width / 2, b.y + b.height / 2)
                         === document.getElementById('back')};
"""


@pytest.mark.parametrize("width, height", [(900, 600), (1280, 820)])
def test_window_sizes_with_the_banner(page, width, height):
    pid = page.profile.launches[-1].pid
    window = xdotool(page, "search", "--onlyvisible", "--pid", pid).split()[0]
    page.load(queue=[record(n, member_id="p1", label="Entry %d" % n, event=sunday())
                     for n in range(40)])
    try:
        xdotool(page, "windowsize", "--sync", window, width, height)
        page.client.wait_for_js("return innerWidth === %d && innerHeight === %d"
                                % (width, height), what="the new size")
        go_online(page, True)
        layout = page.js(LAYOUT)
        assert layout == {"size": [width, height], "scroll": [width, height],
                          "footBottom": layout["footBottom"], "eventTextFits": True,
                          "banner": True}, layout
        assert layout["footBottom"] <= height, layout
        # Scrolled to the end of a long waiting list, "Back to Lumora" is still clear of the
        # drag strip.
        page.click("[data-tab=queue]")
        back = page.js(BACK_BUTTON)
        assert back["top"] >= 28 and back["hit"], back
    finally:
        page.standin.mode(hang=True, favicon_status=200)
        xdotool(page, "windowsize", "--sync", window, 1280, 820)
