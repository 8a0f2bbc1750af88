#!/usr/bin/python3
"""Command bridge round trip: page JS awaiting one call after another, beside a bare WebKit
script-message handler that echoes its argument (bench/startup/bare_window.c), same run.

Shell calls, made from the start page (local grant):
  * desktop_install_info: the cheapest allowed command (one small file read, no lock);
  * a name no grant names: the call is refused by the access check, so it measures the bridge
    and the check without a command body.
WebKit rounds performance.now() coarsely, so calls are timed in batches; "p50" is the median of
the per-call mean of each batch, "calls/s" the total count over the total time.

Usage: /usr/bin/python3 bench/bridge/run.py [--calls 2000] [--batch 50]
(needs the dev build; the stand-in must not be running, so the start page stays put)
"""

import argparse
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "startup"))
from benchlib import (START_PAGE, ControlClient, Workspace, build_setting,  # noqa: E402
                      port_open, shell_binary)

LOOP = """
const call = %(call)s;
const calls = %(calls)d, batch = %(batch)d;
for (let i = 0; i < 100; i++) { try { await call(); } catch (e) {} }   // warm up
const means = [];
let failures = 0;
const start = performance.now();
for (let done = 0; done < calls; done += batch) {
  const t = performance.now();
  for (let i = 0; i < batch; i++) { try { await call(); } catch (e) { failures++; } }
  means.push((performance.now() - t) / batch);
}
const total = performance.now() - start;
means.sort((a, b) => a - b);
return {p50_ms: means[Math.floor(means.length / 2)], calls_per_s: calls * 1000 / total,
        failures};
"""

BARE_CALL = "() => window.webkit.messageHandlers.echo.postMessage({n: 1})"
SHELL_CALLS = {
    "desktop_install_info": "() => window.__LUMORA_INVOKE__('desktop_install_info', {})",
    "refused by the access check": "() => window.__LUMORA_INVOKE__('bench_no_such_command', {})",
}


def bare(ws, calls, batch):
    env, _ = ws.env("bare")
    script = ws.root / "bare.js"
    script.write_text(LOOP % {"call": BARE_CALL, "calls": calls, "batch": batch})
    proc = ws.spawn([str(ws.bare_window()), ws.start_page_copy(), "--js", str(script)], env,
                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        for line in proc.stdout:
            if line.startswith("result "):
                return json.loads(line[len("result "):])
            if line.startswith("error "):
                raise RuntimeError(line)
        raise RuntimeError("bare window ended without a result")
    finally:
        ws.stop(proc)


def shell(ws, calls, batch):
    env, dirs = ws.env("shell")
    control = dirs["run"] / "control.sock"
    env["LUMORA_DEV_CONTROL"] = str(control)
    proc = ws.spawn([str(shell_binary())], env, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
    try:
        client = ControlClient(str(control), 30, alive=lambda: proc.poll() is None)
        try:
            client.wait_for_url(START_PAGE)
            client.wait_for_load()
            results = {}
            for name, call in SHELL_CALLS.items():
                results[name] = client.eval_js(
                    LOOP % {"call": call, "calls": calls, "batch": batch}, timeout=300)
            return results
        finally:
            client.close()
    finally:
        ws.stop(proc)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--batch", type=int, default=50)
    args = parser.parse_args()
    if not shell_binary().exists():
        sys.exit("no shell binary at %s" % shell_binary())
    proxy = int(build_setting("LUMORA_DEV_PROXY_PORT", "18480"))
    if port_open(proxy):
        sys.exit("something listens on the stand-in proxy port %d; stop the stand-in first"
                 % proxy)
    with Workspace() as ws:
        base = bare(ws, args.calls, args.batch)
        ours = shell(ws, args.calls, args.batch)
    print("bridge round trip, %d sequential calls (batches of %d):" % (args.calls, args.batch))
    print("  %-34s p50 %6.3f ms  %8.0f calls/s" % ("bare WebKit echo handler", base["p50_ms"],
                                                     base["calls_per_s"]))
    for name, r in ours.items():
        print("  %-34s p50 %6.3f ms  %8.0f calls/s  (%.2fx bare p50)%s"
              % ("shell: " + name, r["p50_ms"], r["calls_per_s"], r["p50_ms"] / base["p50_ms"],
                 "" if name.startswith("refused") or not r["failures"]
                 else "  [%d calls failed]" % r["failures"]))


if __name__ == "__main__":
    main()
