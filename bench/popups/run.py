#!/usr/bin/python3
"""Pop-up memory: the web process while pages open and close pop-ups, the shell beside a bare
WebKitGTK window doing the same (bench/popups/bare_popups.c, built by the script), same run.

Both load the same start page (the shell its own, the bare window a file:// copy) and run the
same page script: open 10 pop-ups with window.open, fill each with a few thousand rows and a
JSON payload, let them settle, close them with window.close(), and again, 100 pop-ups in all.
Pop-ups share their opener's web process (related views), so what a closed pop-up leaves behind
stays there. Figures are the summed PSS of the web processes (MB): before the first pop-up,
the highest while 10 were open, after each batch was closed, and after all were closed and the
process sat idle.

Usage: /usr/bin/python3 bench/popups/run.py [--popups 100] [--batch 10] [--idle 10]
(needs the dev build at build/lumora-desktop or $LUMORA_BIN; the stand-in must not be running,
so the start page stays put)
"""

import argparse
import base64
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "startup"))
from benchlib import (REPO, START_PAGE, ControlClient, Workspace, build_setting,  # noqa: E402
                      descendants, port_open, shell_binary, wait_until)

OPEN = """
const n = %(batch)d;
const rows = [];
for (let i = 0; i < 1500; i++) rows.push('<div class="row">row ' + i + ' of a pop-up page</div>');
const payload = JSON.stringify(Array.from({length: 8000}, (_, i) => ({i, name: 'person ' + i})));
window.__pops = [];
for (let i = 0; i < n; i++) {
  const w = window.open('about:blank', '_blank', 'width=640,height=480');
  if (!w) throw new Error('the pop-up was refused');
  window.__pops.push(w);
  w.document.open();
  w.document.write('<!doctype html><title>pop-up ' + i + '</title><body>' + rows.join('') +
                   '</body>');
  w.document.close();
  w.payload = w.JSON.parse(payload);  // made in the pop-up's own realm
}
await new Promise((resolve) => setTimeout(resolve, 500));
return window.__pops.length;
"""

CLOSE = """
for (const w of window.__pops) w.close();
const until = Date.now() + 15000;
while (window.__pops.some((w) => !w.closed) && Date.now() < until)
  await new Promise((resolve) => setTimeout(resolve, 50));
const left = window.__pops.filter((w) => !w.closed).length;
window.__pops = [];
return left;
"""


def web_process_pss_mb(root_pid):
    """Summed PSS of the WebKit web processes under root_pid, in MB."""
    total = 0
    for pid in descendants(root_pid):
        try:
            with open("/proc/%d/comm" % pid) as f:
                if not f.read().startswith("WebKitWebProces"):
                    continue
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            continue
    return total / 1024.0


def bare_binary(ws):
    out = ws.root / "bare_popups"
    if not out.exists():
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1"],
                               check=True, capture_output=True, text=True).stdout.split()
        subprocess.run(["cc", "-O2", "-o", str(out), os.path.join(HERE, "bare_popups.c"),
                        *flags], check=True)
    return out


class Bare:
    def __init__(self, ws):
        env, _ = ws.env("bare")
        self.proc = subprocess.Popen([str(bare_binary(ws)), ws.start_page_copy()], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True,
                                     start_new_session=True)
        ws.procs.append(self.proc)
        line = self.proc.stdout.readline().strip()
        if line != "ready":
            raise RuntimeError("bare window said %r" % line)
        self.pid = self.proc.pid

    def run(self, js):
        self.proc.stdin.write(base64.b64encode(js.encode()).decode() + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline().strip()
        if not line.startswith("result "):
            raise RuntimeError("bare window said %r" % line)
        return json.loads(line[len("result "):])

    def popups_gone(self):
        return True  # its windows go with window.close() itself


class Shell:
    def __init__(self, ws):
        env, dirs = ws.env("shell")
        control = dirs["run"] / "control.sock"
        env["LUMORA_DEV_CONTROL"] = str(control)
        self.proc = ws.spawn([str(shell_binary())], env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        self.client = ControlClient(str(control), 30, alive=lambda: self.proc.poll() is None)
        wait_until(lambda: self.client.eval_js(
            "return location.href === %r && document.readyState === 'complete'" % START_PAGE),
            30, what="the start page")
        self.pid = self.proc.pid

    def run(self, js):
        return self.client.eval_js(js, timeout=60)

    def popups_gone(self):
        return [w["label"] for w in self.client.windows()] == ["main"]


def measure(program, popups, batch, idle):
    time.sleep(3)
    before = web_process_pss_mb(program.pid)
    peak, closed = 0.0, []
    for _ in range(popups // batch):
        opened = program.run(OPEN % {"batch": batch})
        if opened != batch:
            raise RuntimeError("opened %r pop-ups, not %d" % (opened, batch))
        peak = max(peak, web_process_pss_mb(program.pid))
        left = program.run(CLOSE)
        if left:
            raise RuntimeError("%d pop-ups did not close" % left)
        wait_until(program.popups_gone, 15, what="the pop-up windows to go")
        time.sleep(1)
        closed.append(web_process_pss_mb(program.pid))
    time.sleep(idle)
    after = web_process_pss_mb(program.pid)
    return before, peak, closed, after


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--popups", type=int, default=100)
    parser.add_argument("--batch", type=int, default=10)
    parser.add_argument("--idle", type=float, default=10.0, help="seconds idle at the end")
    args = parser.parse_args()
    if not shell_binary().exists():
        sys.exit("no shell binary at %s" % shell_binary())
    proxy = int(build_setting("LUMORA_DEV_PROXY_PORT", "18480"))
    if port_open(proxy):
        sys.exit("something listens on the stand-in proxy port %d; stop the stand-in first "
                 "(the start page must stay put)" % proxy)

    rows = []
    with Workspace() as ws:
        for name, make in (("bare WebKit", Bare), ("Lumora", Shell)):
            program = make(ws)
            try:
                rows.append((name, measure(program, args.popups, args.batch, args.idle)))
            finally:
                if isinstance(program, Shell):
                    program.client.close()
                ws.stop(program.proc)

    print("%d pop-ups, %d at a time; web process PSS in MB" % (args.popups, args.batch))
    print("%-12s %8s %10s %10s %8s %14s" % ("", "before", "peak open", "last close",
                                             "idle", "kept per %d" % args.batch))
    for name, (before, peak, closed, after) in rows:
        kept = (after - before) / max(1, args.popups // args.batch)
        print("%-12s %8.1f %10.1f %10.1f %8.1f %14.1f" % (name, before, peak, closed[-1], after,
                                                          kept))
    for name, (_, _, closed, _) in rows:
        print("%-12s after each close: %s" % (name, " ".join("%.0f" % c for c in closed)))


if __name__ == "__main__":
    main()
