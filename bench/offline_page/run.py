#!/usr/bin/python3
"""Offline check-in page under load: 10,000 people in the snapshot and 5000 entries waiting.

Measured in the page with performance.now(), in the real shell (dev build) under Xvfb:
  * keystroke: one search keystroke (set the field, fire "input", the rows a window shows
    redrawn); "script" is the handler alone, "+layout" also forces style and layout of the
    result; "all 80 rows" waits for the rest of the list, filled once the next frame is out;
  * page ready: navigation to the check-in view with the search field focused (status,
    snapshot and the 5000-entry queue read through the bridge, the list drawn);
  * check-in: click to the row showing "checked in" (add, read the queue back, redraw), with
    5000 and with 100 entries waiting (a few check-ins each, the page reloaded on that many less
    the number of check-ins, so the last one fills the queue), and the shell's figure over the
    in-page bridge's;
  * waiting tab: the first page of the 5000-entry waiting list shown and laid out.
Baseline, same run: the same page as a plain file in a bare WebKitGTK window
(bench/startup/bare_window.c) with an in-memory bridge holding the same data.

WebKit rounds performance.now() to whole milliseconds here, so each keystroke is also timed as
the mean of a batch of repeats of the same text.

Usage: /usr/bin/python3 bench/offline_page/run.py [--people 10000] [--queue 5000] [--rounds 5]
"""

import argparse
import datetime as dt
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "startup"))
from benchlib import (REPO, ControlClient, Workspace, shell_binary,  # noqa: E402
                      wait_until)

APP_ID = "test.lumora.desktop"
OFFLINE_URL = "lumora://localhost/offline.html"
PASS = {"business_id": "biz_bench", "expires_at": "2099-01-01T00:00:00Z", "sig": "c2ln"}
FIRST = ["José", "Zoë", "Chloé", "Anna", "Kwame", "Ama", "Kofi", "Abena", "Grace", "Samuel",
         "Mary", "John", "Ruth", "David", "Esther", "Daniel", "Sarah", "Peter", "Naomi", "Paul"]
LAST = ["Ångström", "Müller", "Núñez", "García", "Mensah", "Owusu", "Boateng", "Asante",
        "Smith", "Johnson", "Brown", "O'Brien", "Van der Merwe", "de la Cruz", "Addo", "Osei"]
# What a person types looking for someone: growing words, a second word, a deletion.
KEYSTROKES = ["j", "jo", "jos", "jose", "jose ", "jose m", "jose mu", "jose mue", "jose mu",
              "a", "an", "ann", "anna", "anna s", "anna sm", "4", "48", "482", "4821",
              "l", "lm", "lm1", "lm12", "lm123", "k", "kw", "kwa", "kwam", "kwame", ""]

MEASURE = """
const s = document.getElementById('search');
const keys = %(keys)s, rounds = %(rounds)d, batch = %(batch)d;
const script = [], layout = [], batched = [], full = [];
const settle = () => new Promise(r => requestAnimationFrame(() => setTimeout(r, 0)));
function key(text) {
  s.value = text;
  s.dispatchEvent(new Event('input', {bubbles: true}));
}
for (let r = 0; r < rounds; r++) {
  for (const text of keys) {
    const t0 = performance.now();
    key(text);
    const t1 = performance.now();
    document.body.offsetHeight;            // style and layout of the new rows
    const t2 = performance.now();
    script.push(t1 - t0);
    layout.push(t2 - t0);
    await settle();
    document.body.offsetHeight;
    full.push(performance.now() - t0);
  }
}
for (const text of keys) {
  const t0 = performance.now();
  for (let i = 0; i < batch; i++) { key(i %% 2 ? text : ''); document.body.offsetHeight; }
  batched.push((performance.now() - t0) / batch);
}
const q = a => { const b = [...a].sort((x, y) => x - y);
                 return {p50: b[Math.floor(b.length / 2)], p90: b[Math.floor(b.length * 0.9)],
                         max: b[b.length - 1]}; };
key('');
await settle();
return {script: q(script), layout: q(layout), batched: q(batched), full: q(full),
        rows: document.querySelectorAll('#people .row').length};
"""

# Check-ins one after another, each on the first row that still offers "Check in": the time
# from the click to the row showing "checked in" (add, the queue read back, the redraw).
CHECK_IN = """
const times = [];
for (let n = 0; n < %(rounds)d; n++) {
  await new Promise(r => setTimeout(r, 50));
  const before = performance.now();
  const b = document.querySelector('#people .row:not([hidden]) button:not([hidden]):not(:disabled)');
  const row = b.closest('.row');
  b.click();
  while (!row.querySelector(".done") || row.querySelector(".done").hidden) {
    await new Promise(r => setTimeout(r, 1));
    if (performance.now() - before > 10000) return {error: document.querySelector('#toast').textContent};
  }
  times.push(performance.now() - before);
}
times.sort((x, y) => x - y);
return {ms: times[Math.floor(times.length / 2)], all: times,
        count: document.getElementById('count').textContent};
"""

WAITING_TAB = """
const t0 = performance.now();
document.querySelector('[data-tab=queue]').click();
document.body.offsetHeight;
const ms = performance.now() - t0;
const rows = document.querySelectorAll('#queue .row').length;
document.querySelector('[data-tab=checkin]').click();
return {ms, rows};
"""

# The baseline page: the same file, with an in-memory bridge over the same data.
FAKE_BRIDGE = """
const data = %(data)s;
window.__LUMORA_INVOKE__ = (name, args) => new Promise((ok, fail) => setTimeout(() => {
  if (name === 'offline_status') return ok(data.status);
  if (name === 'offline_snapshot') return ok(data.snapshot);
  if (name === 'offline_queue') return ok(JSON.parse(JSON.stringify(data.queue)));
  if (name === 'offline_add') { data.queue.push(Object.assign({created_at: data.now}, args.entry));
                                return ok({queued: data.queue.length}); }
  fail('unknown command');
}, 0));
document.getElementById('retry').click();
const t0 = performance.now();
while (document.activeElement !== document.getElementById('search')) {
  await new Promise(r => setTimeout(r, 1));
  if (performance.now() - t0 > 20000) return {error: 'page did not start'};
}
"""

# The page started again on the first `n` waiting entries, as the shell's page is reloaded.
BARE_RESTART = """
data.queue.length = %(n)d;
document.getElementById('retry').click();
const t1 = performance.now();
while (document.getElementById('count').textContent !== String(%(n)d)) {
  await new Promise(r => setTimeout(r, 1));
  if (performance.now() - t1 > 20000) return {error: 'page did not restart'};
}
"""


def make_data(people, queue, today):
    snapshot = {
        "generated_at": "2025-03-02T08:15:00Z",
        "people": [{"id": "p%05d" % i, "first_name": FIRST[i % len(FIRST)],
                    "last_name": LAST[(i * 7) % len(LAST)], "member_uid": "LM%d" % (1000 + i),
                    "phone_last4": "%04d" % ((i * 7919) % 10000)} for i in range(people)],
        "events": [{"id": "e1", "name": "Sunday Service", "date": today, "time": "09:00",
                    "branch_id": "br_main"}],
        "event_types": ["Sunday Service", "Midweek Service"],
        "branches": [],
    }
    records = [{"check_in": True, "created_at": "2025-03-02T09:%02d:00Z" % (i % 60),
                "event": {"event_type": "Sunday Service", "event_date": today},
                "id": "r%05d" % i, "label": "Entry %d" % i, "member_id": "p%05d" % (i + 1),
                "pass": PASS, "type": "checkin", "visitor": None} for i in range(queue)]
    return snapshot, records


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True)


def run_shell(ws, snapshot, records, args):
    env, dirs = ws.env("shell")
    offline = dirs["data"] / APP_ID / "offline"
    offline.mkdir(parents=True)
    (offline / "pass.json").write_text(compact(PASS))
    (offline / "snapshot.json").write_text(compact(snapshot))
    (offline / "queue.json").write_text(compact(records))
    control = dirs["run"] / "control.sock"
    env["LUMORA_DEV_CONTROL"] = str(control)
    proc = ws.spawn([str(shell_binary())], env, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
    client = ControlClient(str(control), 30, alive=lambda: proc.poll() is None)
    try:
        wait_until(lambda: client.call("windows"), 30, what="the main window")
        t0 = time.monotonic()
        client.call("navigate", window="main", url=OFFLINE_URL)
        wait_until(lambda: client.eval_js(
            "return location.href === %s && document.activeElement"
            " === document.getElementById('search')" % json.dumps(OFFLINE_URL)),
            60, interval=0.02, what="the offline page")
        ready_ms = (time.monotonic() - t0) * 1000
        out = measure(lambda js: client.eval_js(js, timeout=120), args)
        out["ready_ms"] = ready_ms
        out["check_in"] = {}
        for waiting in check_in_sizes(args):
            # The page reloaded on `waiting - rounds` entries: each check-in finds about as many.
            (offline / "queue.json").write_text(compact(records[:waiting - args.checkins]))
            client.call("navigate", window="main", url=OFFLINE_URL)
            wait_until(lambda: client.eval_js(
                "return document.getElementById('count').textContent === %s && document"
                ".activeElement === document.getElementById('search')"
                % json.dumps(str(waiting - args.checkins))), 60, interval=0.05,
                what="the offline page on %d entries" % waiting)
            out["check_in"][str(waiting)] = client.eval_js(
                CHECK_IN % {"rounds": args.checkins}, timeout=120)
        return out
    finally:
        client.close()
        ws.stop(proc)


def run_bare(ws, snapshot, records, today, args):
    site = ws.root / "site"
    site.mkdir(exist_ok=True)
    for name in ("offline.html", "logo.png"):
        shutil.copy(REPO / "dist" / name, site / name)
    env, _ = ws.env("bare")
    data = {"status": {"usable": True, "reason": None, "queue_count": len(records),
                       "has_pass": True, "expires_at": PASS["expires_at"],
                       "snapshot_at": snapshot["generated_at"], "business_id": "biz_bench"},
            "snapshot": snapshot, "queue": records, "now": today + "T10:00:00Z"}
    script = ws.root / "bare.js"
    body = FAKE_BRIDGE % {"data": json.dumps(data)}
    parts = [body, MEASURE % measure_args(args)[0]]
    text = (parts[0] + "\nconst __m = await (async () => {" + parts[1] + "})();\n" +
            "const __w = await (async () => {" + WAITING_TAB + "})();\n" +
            "__m.waiting_tab = __w; __m.check_in = {};\n")
    for waiting in check_in_sizes(args):
        text += ("await (async () => {" + BARE_RESTART % {"n": waiting - args.checkins} +
                 "})();\n__m.check_in[%d] = await (async () => {" % waiting +
                 CHECK_IN % {"rounds": args.checkins} + "})();\n")
    script.write_text(text + "return __m;")
    proc = ws.spawn([str(ws.bare_window()), "file://%s/offline.html" % site, "--js",
                     str(script)], env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                    text=True)
    try:
        for line in proc.stdout:
            if line.startswith("result "):
                return json.loads(line[len("result "):])
            if line.startswith("error "):
                raise RuntimeError("bare window: " + line.strip())
    finally:
        ws.stop(proc)
    raise RuntimeError("bare window gave no result")


def check_in_sizes(args):
    return sorted({args.queue, min(args.queue, 100)}, reverse=True)


def measure_args(args):
    return ({"keys": json.dumps(KEYSTROKES), "rounds": args.rounds, "batch": args.batch},)


def measure(eval_js, args):
    out = eval_js(MEASURE % measure_args(args)[0])
    out["waiting_tab"] = eval_js(WAITING_TAB)
    return out


def row(name, shell, bare, fmt="%.1f"):
    print("  %-34s %12s %12s" % (name, fmt % shell if shell is not None else "-",
                                 fmt % bare if bare is not None else "-"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--people", type=int, default=10000)
    ap.add_argument("--queue", type=int, default=5000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--batch", type=int, default=20)
    ap.add_argument("--checkins", type=int, default=5, help="check-ins timed per queue size")
    args = ap.parse_args()
    if not shell_binary().exists():
        sys.exit("no shell binary at %s (build the dev profile, or set LUMORA_BIN)"
                 % shell_binary())
    today = dt.date.today().isoformat()
    snapshot, records = make_data(args.people, args.queue, today)
    with Workspace() as ws:
        shell = run_shell(ws, snapshot, records, args)
        bare = run_bare(ws, snapshot, records, today, args)
    print("offline page: %d people, %d waiting, %d keystrokes x %d rounds (ms)"
          % (args.people, args.queue, len(KEYSTROKES), args.rounds))
    print("  %-34s %12s %12s" % ("", "shell", "bare webkit"))
    for kind, label in (("script", "keystroke redraw, script"),
                        ("layout", "keystroke redraw, +layout"),
                        ("batched", "keystroke +layout, batch mean"),
                        ("full", "all 80 rows laid out (+1 frame)")):
        for q in ("p50", "p90", "max"):
            row("%s %s" % (label, q), shell[kind][q], bare[kind][q])
    row("waiting tab (first page shown)", shell["waiting_tab"]["ms"], bare["waiting_tab"]["ms"])
    ratios = []
    for waiting in check_in_sizes(args):
        sh, ba = shell["check_in"][str(waiting)], bare["check_in"][str(waiting)]
        if "error" in sh or "error" in ba:
            print("  check-in with %d waiting failed: shell %r, bare %r" % (waiting, sh, ba))
            continue
        row("check-in, %d waiting (p50 of %d)" % (waiting, args.checkins), sh["ms"], ba["ms"])
        ratios.append("%.2fx with %d waiting" % (sh["ms"] / ba["ms"], waiting))
    row("navigate to ready view", shell["ready_ms"], None, "%.0f")
    print("check-in, shell / in-page bridge: " + "; ".join(ratios))
    print("keystroke redraw p50 (script): %.1f ms; with layout: %.1f ms; batch mean %.2f ms"
          % (shell["script"]["p50"], shell["layout"]["p50"], shell["batched"]["p50"]))


if __name__ == "__main__":
    main()
