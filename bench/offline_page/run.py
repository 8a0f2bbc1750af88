#!/usr/bin/python3
"""Offline check-in page under load: 10,000 people in the snapshot and 5000 entries waiting.

Measured in the page with performance.now(), in the real shell (dev build) under Xvfb:
  * keystroke: one search keystroke (set the field, fire "input", the rows a window shows
    redrawn); "script" is the handler alone, "+layout" also forces style and layout of the
    result; "all 80 rows" waits for the rest of the list, filled once the next frame is out;
  * page ready: navigation to the check-in view with the search field focused (status,
    snapshot and the 5000-entry queue read through the bridge, the list drawn);
  * check-in: click to the row showing "checked in" (add, read the queue back, redraw), with
    5000 and with 100 entries waiting. Each side loads the page afresh on that many less the
    check-ins per load (so the last one fills the queue), checks people in, and hands over to
    the other side; the sides take turns for every load, so both meet the same reloads in one
    web process and the same machine, and each turn starts once both sides have gone quiet.
    Printed beside the floor: the two durable replaces a check-in makes (queue.json and
    clock.json, each written, flushed and renamed, the folder flushed; p50 on the same disk, 5
    before every turn, so in the same minutes) plus one parse and write of the queue in the page's
    engine, and the goal: the shell's extra time over the in-page bridge at most 1.2 x that.
    Beside the times, the CPU time per check-in of each side's own process and web process: on
    a machine shared with other work the times also hold the waits for a free core. The row is
    watched with a MutationObserver (no polling), and each check-in starts on a settled page,
    --gap ms after the last (the toast's fade over). Also printed: one round trip of the shell's
    bridge alone (a refused call), of which a check-in makes two;
  * waiting tab: the first page of the 5000-entry waiting list shown and laid out.
Both sides run under a window manager (openbox, where installed), as on a volunteer's desktop.

Baseline, same run: the same page as a plain file in a bare WebKitGTK window
(bench/startup/bare_window.c) with an in-memory bridge holding the same data, put in at the start
of every document as the shell's bridge is.

WebKit rounds performance.now() to whole milliseconds here, so each keystroke is also timed as
the mean of a batch of repeats of the same text.

A setting both sides should run under is passed on by name, e.g. software drawing's share:
  LUMORA_BENCH_PASS_ENV=WEBKIT_DISABLE_COMPOSITING_MODE WEBKIT_DISABLE_COMPOSITING_MODE=1 ...

Usage: /usr/bin/python3 bench/offline_page/run.py [--people 10000] [--queue 5000] [--rounds 5]
       [--checkins 5] [--loads 4]
"""

import argparse
import datetime as dt
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "startup"))
from benchlib import (REPO, ControlClient, Workspace, descendants,  # noqa: E402
                      shell_binary, wait_until)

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
# from the click to the row showing "checked in" (add, the queue read back, the redraw). The row is
# watched with a MutationObserver, not polled, so the wait costs neither side CPU and is seen the
# moment it ends. Each check-in starts on a settled page (the previous toast's fade over, a frame
# out), as a volunteer's do, seconds apart.
CHECK_IN = """
const times = [];
const frame = () => new Promise(r => requestAnimationFrame(() => setTimeout(r, 0)));
for (let n = 0; n < %(rounds)d; n++) {
  await new Promise(r => setTimeout(r, %(gap)d));
  await frame();
  const b = document.querySelector('#people .row:not([hidden]) button:not([hidden]):not(:disabled)');
  const row = b.closest('.row');
  const marked = () => row.querySelector('.done') && !row.querySelector('.done').hidden;
  const done = new Promise(resolve => {
    const seen = new MutationObserver(() => { if (marked()) { seen.disconnect(); resolve(performance.now()); } });
    seen.observe(row, {subtree: true, attributes: true, childList: true});
    setTimeout(() => { seen.disconnect(); resolve(null); }, 10000);
  });
  const before = performance.now();
  b.click();
  const after = await done;
  if (after === null) return {error: document.querySelector('#toast').textContent};
  times.push(after - before);
}
times.sort((x, y) => x - y);
return {ms: times[Math.floor(times.length / 2)], all: times,
        count: document.getElementById('count').textContent};
"""

# The shell's bridge on its own: a call the access check refuses (nothing read or written), as a
# batch mean; one check-in makes two calls.
ROUND_TRIP = """
const n = %(n)d, t0 = performance.now();
for (let i = 0; i < n; i++) await window.__LUMORA_INVOKE__('no_such_command', {}).catch(() => 0);
return (performance.now() - t0) / n;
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

# The baseline page: the same file, with an in-memory bridge over the same data, put in place at
# the start of every document (as the shell's bridge is), so that both sides load the page the
# same way. "?queue=N" starts the document on the first N waiting entries.
FAKE_BRIDGE = """
(function () {
const data = %(data)s;
const m = /[?&]queue=(\\d+)/.exec(location.search);
if (m) data.queue.length = Number(m[1]);
window.__LUMORA_INVOKE__ = (name, args) => new Promise((ok, fail) => setTimeout(() => {
  if (name === 'offline_status') return ok(data.status);
  if (name === 'offline_snapshot') return ok(data.snapshot);
  if (name === 'offline_queue') return ok(JSON.parse(JSON.stringify(data.queue)));
  if (name === 'offline_add') { data.queue.push(Object.assign({created_at: data.now}, args.entry));
                                return ok({queued: data.queue.length}); }
  fail('unknown command');
}, 0));
})();
"""

READY = ("return document.getElementById('count').textContent === %s"
         " && document.activeElement === document.getElementById('search')")

# One parse and one write of the queue's text, in the page's own engine: the work a check-in
# cannot avoid beside the disk. Each timed alone, as a check-in does it once; but the clock here
# counts whole milliseconds, so below 5 ms (a hundred records take a fraction of one) it is timed
# in batches of at least 20 ms instead.
PARSE_WRITE = """
const text = %(text)s;
const once = () => JSON.stringify(JSON.parse(text));
const median = (k) => {
  const times = [];
  for (let i = 0; i < %(n)d; i++) {
    const t0 = performance.now();
    for (let j = 0; j < k; j++) once();
    times.push((performance.now() - t0) / k);
  }
  times.sort((x, y) => x - y);
  return times[Math.floor(times.length / 2)];
};
const alone = median(1);
if (alone >= 5) return alone;
let k = 1;
for (;;) {
  const t0 = performance.now();
  for (let j = 0; j < k; j++) once();
  if (performance.now() - t0 >= 20) break;
  k *= 2;
}
return median(k);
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


class ShellSide:
    """The real shell (dev build) on its offline files."""
    name = "shell"

    def __init__(self, ws, snapshot, records):
        self.records = records
        env, dirs = ws.env("shell")
        self.offline = dirs["data"] / APP_ID / "offline"
        self.offline.mkdir(parents=True)
        (self.offline / "pass.json").write_text(compact(PASS))
        (self.offline / "snapshot.json").write_text(compact(snapshot))
        control = dirs["run"] / "control.sock"
        env["LUMORA_DEV_CONTROL"] = str(control)
        self.ws = ws
        self.proc = ws.spawn([str(shell_binary())], env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        self.client = ControlClient(str(control), 30, alive=lambda: self.proc.poll() is None)
        wait_until(lambda: self.client.call("windows"), 30, what="the main window")

    def load(self, waiting):
        (self.offline / "queue.json").write_text(compact(self.records[:waiting]))
        self.client.call("navigate", window="main", url=OFFLINE_URL)
        wait_until(lambda: self.eval(READY % json.dumps(str(waiting))), 60, interval=0.02,
                   what="the offline page on %d entries" % waiting)

    def eval(self, js, timeout=120):
        return self.client.eval_js(js, timeout=timeout)

    def close(self):
        self.client.close()
        self.ws.stop(self.proc)


class BareSide:
    """The same page as a plain file in a bare WebKitGTK window, its bridge in the page."""
    name = "bare webkit"

    def __init__(self, ws, snapshot, records, today):
        site = ws.root / "site"
        site.mkdir(exist_ok=True)
        for name in ("offline.html", "logo.png"):
            shutil.copy(REPO / "dist" / name, site / name)
        self.page = "file://%s/offline.html" % site
        data = {"status": {"usable": True, "reason": None, "queue_count": len(records),
                           "has_pass": True, "expires_at": PASS["expires_at"],
                           "snapshot_at": snapshot["generated_at"], "business_id": "biz_bench"},
                "snapshot": snapshot, "queue": records, "now": today + "T10:00:00Z"}
        bridge = ws.root / "bridge.js"
        bridge.write_text(FAKE_BRIDGE % {"data": json.dumps(data)})
        self.script = ws.root / "bare-call.js"
        env, _ = ws.env("bare")
        self.ws = ws
        self.proc = subprocess.Popen(
            [str(ws.bare_window()), "%s?queue=%d" % (self.page, len(records)), "--user-script",
             str(bridge), "--commands"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        ws.procs.append(self.proc)
        self._expect("load-finished")
        wait_until(lambda: self.eval(READY % json.dumps(str(len(records)))), 60,
                   interval=0.02, what="the bare page")

    def _expect(self, prefix):
        for line in self.proc.stdout:
            if line.startswith(prefix):
                return line[len(prefix):].strip()
            if line.startswith("error "):
                raise RuntimeError("bare window: " + line.strip())
        raise RuntimeError("the bare window ended")

    def _send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def load(self, waiting):
        self._send("load %s?queue=%d" % (self.page, waiting))
        self._expect("loaded")
        wait_until(lambda: self.eval(READY % json.dumps(str(waiting))), 60, interval=0.02,
                   what="the bare page on %d entries" % waiting)

    def eval(self, js, timeout=None):
        self.script.write_text(js)
        self._send("js %s" % self.script)
        return json.loads(self._expect("result "))

    def close(self):
        self.ws.stop(self.proc)


def cpu_seconds(pid):
    """CPU time used so far by a process and its helpers, split into the program's own process
    and WebKit's web processes."""
    tick = os.sysconf("SC_CLK_TCK")
    out = {"ui": 0.0, "web": 0.0}
    for p in descendants(pid):
        try:
            with open("/proc/%d/stat" % p) as f:
                stat = f.read()
            with open("/proc/%d/cmdline" % p, "rb") as f:
                program = f.read().split(b"\0")[0]
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        used = (int(fields[11]) + int(fields[12])) / tick
        if p == pid:
            out["ui"] += used
        elif program.endswith(b"WebKitWebProcess"):
            out["web"] += used
    return out


def durable_replace(folder, name, data):
    """What the shell does for each file it replaces: a new temporary file, written and flushed,
    renamed over the old one, then the folder flushed."""
    tmp = folder / (name + ".tmp")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        os.write(fd, data)
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(tmp, folder / name)
    dfd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)


def replace_floor(ws, records, n):
    """Times of the two durable replaces a check-in makes (queue.json with `records`,
    clock.json), on the disk that holds the shell's files."""
    folder = ws.root / "floor"
    folder.mkdir(exist_ok=True)
    queue = compact(records).encode()
    clock = compact({"latest": "2025-03-02T10:00:00Z"}).encode()
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        durable_replace(folder, "queue.json", queue)
        durable_replace(folder, "clock.json", clock)
        times.append((time.perf_counter() - t0) * 1000)
    return times


def wait_for_quiet(pids, busy=0.05, window=0.2, timeout=5.0):
    """Until every process of both sides has used less than `busy` of a core over `window`
    seconds (or `timeout` has passed): a turn then starts without the other side's collector,
    fading toast or page teardown still running beside it."""
    end = time.monotonic() + timeout
    def used():
        return sum(sum(cpu_seconds(p).values()) for p in pids)
    last = used()
    while time.monotonic() < end:
        time.sleep(window)
        now = used()
        if now - last < busy * window:
            return
        last = now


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


def quantile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * q))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--people", type=int, default=10000)
    ap.add_argument("--queue", type=int, default=5000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--batch", type=int, default=20)
    ap.add_argument("--checkins", type=int, default=5, help="check-ins per page load")
    ap.add_argument("--gap", type=int, default=300,
                    help="ms between check-ins (the toast's fade is 200 ms)")
    ap.add_argument("--loads", type=int, default=4,
                    help="page loads per side and queue size, the sides taking turns")
    ap.add_argument("--no-window-manager", action="store_true",
                    help="a bare X display, as the e2e tests mostly have")
    args = ap.parse_args()
    if not shell_binary().exists():
        sys.exit("no shell binary at %s (build the dev profile, or set LUMORA_BIN)"
                 % shell_binary())
    today = dt.date.today().isoformat()
    snapshot, records = make_data(args.people, args.queue, today)
    sizes = check_in_sizes(args)
    with Workspace() as ws:
        wm = None if args.no_window_manager else ws.start_window_manager()
        shell = ShellSide(ws, snapshot, records)
        bare = BareSide(ws, snapshot, records, today)
        try:
            t0 = time.monotonic()
            shell.load(args.queue)
            ready_ms = (time.monotonic() - t0) * 1000
            figures = {side.name: measure(side.eval, args) for side in (shell, bare)}
            # Check-ins: each side loads the page afresh on `waiting - checkins` entries and
            # checks that many people in, the sides taking turns (and the first turn changing
            # hands each load), so both meet the same reloads and the same machine.
            times = {side.name: {w: [] for w in sizes} for side in (shell, bare)}
            cpu = {side.name: {w: {"ui": 0.0, "web": 0.0} for w in sizes}
                   for side in (shell, bare)}
            # Each load's median as well: does either side slow down as reloads pile up in one
            # web process?
            per_load = {side.name: {w: [] for w in sizes} for side in (shell, bare)}
            errors = []
            floor_times = {w: [] for w in sizes}
            for load in range(args.loads):
                for waiting in sizes:
                    for side in ((shell, bare) if load % 2 == 0 else (bare, shell)):
                        side.load(waiting - args.checkins)
                        wait_for_quiet((shell.proc.pid, bare.proc.pid))
                        # The floor is sampled through the run, in the same minutes and on the
                        # same quiet machine as the check-ins, the disk's speed changing from
                        # one minute to the next.
                        floor_times[waiting] += replace_floor(ws, records[:waiting], 5)
                        before = cpu_seconds(side.proc.pid)
                        got = side.eval(CHECK_IN % {"rounds": args.checkins, "gap": args.gap})
                        after = cpu_seconds(side.proc.pid)
                        for k in after:
                            cpu[side.name][waiting][k] += after[k] - before[k]
                        if "error" in got:
                            errors.append("%s, %d waiting: %s" % (side.name, waiting,
                                                                  got["error"]))
                        else:
                            times[side.name][waiting] += got["all"]
                            per_load[side.name][waiting].append(statistics.median(got["all"]))
            floors = {w: statistics.median(floor_times[w]) for w in sizes}
            shell.load(min(sizes))
            round_trip = statistics.median(shell.eval(ROUND_TRIP % {"n": 100}) for _ in range(5))
            parse_write = {w: bare.eval(PARSE_WRITE % {"text": json.dumps(compact(records[:w])),
                                                       "n": 21}) for w in sizes}
        finally:
            shell.close()
            bare.close()
    sh, ba = figures["shell"], figures["bare webkit"]
    print("offline page: %d people, %d waiting, %d keystrokes x %d rounds (ms); window"
          " manager: %s" % (args.people, args.queue, len(KEYSTROKES), args.rounds,
                           wm or "none"))
    print("  %-34s %12s %12s" % ("", "shell", "bare webkit"))
    for kind, label in (("script", "keystroke redraw, script"),
                        ("layout", "keystroke redraw, +layout"),
                        ("batched", "keystroke +layout, batch mean"),
                        ("full", "all 80 rows laid out (+1 frame)")):
        for q in ("p50", "p90", "max"):
            row("%s %s" % (label, q), sh[kind][q], ba[kind][q])
    row("waiting tab (first page shown)", sh["waiting_tab"]["ms"], ba["waiting_tab"]["ms"])
    row("navigate to ready view", ready_ms, None, "%.0f")
    for e in errors:
        print("  check-in failed: " + e)
    n = args.loads * args.checkins
    print("check-in, click to the row marked (ms; %d page loads x %d check-ins per side,"
          " interleaved):" % (args.loads, args.checkins))
    for waiting in sizes:
        s_all, b_all = times["shell"][waiting], times["bare webkit"][waiting]
        if len(s_all) < n or len(b_all) < n:
            continue
        s50, b50 = statistics.median(s_all), statistics.median(b_all)
        row("%d waiting, p50" % waiting, s50, b50)
        row("%d waiting, p90" % waiting, quantile(s_all, 0.9), quantile(b_all, 0.9))
        # CPU time per check-in (the gap's idle frames included): on a busy
        # machine the wall-clock figures above also hold time spent waiting for a core.
        for k, label in (("ui", "program's own process"), ("web", "web process")):
            row("%d waiting, CPU, %s" % (waiting, label),
                cpu["shell"][waiting][k] * 1000 / len(s_all),
                cpu["bare webkit"][waiting][k] * 1000 / len(b_all))
        print("  %d waiting, p50 of each load in turn: shell %s; bare %s"
              % (waiting, " ".join("%.0f" % v for v in per_load["shell"][waiting]),
                 " ".join("%.0f" % v for v in per_load["bare webkit"][waiting])))
        floor, pw = floors[waiting], parse_write[waiting]
        allowed = 1.2 * (floor + pw)
        extra = s50 - b50
        print("  %d waiting: extra %.1f ms over the in-page bridge (ratio %.2fx); floor: two"
              " durable replaces %.1f ms + one parse and write of the queue %.2f ms; goal"
              " <= 1.2 x %.1f = %.1f ms: %s"
              % (waiting, extra, s50 / b50, floor, pw, floor + pw, allowed,
                 "met" if extra <= allowed else "NOT met"))
    print("  the shell's bridge alone: one round trip (a refused call, batch mean) %.2f ms;"
          " a check-in makes two" % round_trip)
    print("keystroke redraw p50 (script): %.1f ms; with layout: %.1f ms; batch mean %.2f ms"
          % (sh["script"]["p50"], sh["layout"]["p50"], sh["batched"]["p50"]))


if __name__ == "__main__":
    main()
