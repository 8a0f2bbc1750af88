#!/usr/bin/python3
"""Cold start and idle memory: the shell beside a bare WebKitGTK window, same run.

For each round, each program is started with fresh per-user directories on a private Xvfb;
"start" is the time from spawning it to the start page's loadEventEnd (epoch ms read from the
page), "memory" the summed PSS of the process and its WebKit helpers after it has been idle.
The bare window loads a file:// copy of the same start page. Goal: shell <= 1.1x bare time and
<= bare + 10 MB.

Usage: /usr/bin/python3 bench/startup/run.py [--rounds 5] [--idle 3]
(needs the dev build at build/lumora-desktop or $LUMORA_BIN; the stand-in must not be running,
so the start page stays put)
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (START_PAGE, ControlClient, Workspace, build_setting, median,  # noqa: E402
                      port_open, shell_binary, tree_pss_kb, wait_until)


def run_bare(ws, idle):
    env, _ = ws.env("bare")
    spawned = time.time() * 1000
    proc = ws.spawn([str(ws.bare_window()), ws.start_page_copy()], env,
                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                    text=True)
    try:
        line = proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "load-finished":
            raise RuntimeError("bare window said %r" % line)
        elapsed = float(line[1]) - spawned
        time.sleep(idle)
        return elapsed, tree_pss_kb(proc.pid)
    finally:
        ws.stop(proc)


def run_shell(ws, idle):
    env, dirs = ws.env("shell")
    control = dirs["run"] / "control.sock"
    env["LUMORA_DEV_CONTROL"] = str(control)
    spawned = time.time() * 1000
    proc = ws.spawn([str(shell_binary())], env, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
    try:
        client = ControlClient(str(control), 30, alive=lambda: proc.poll() is None)
        try:
            done = wait_until(lambda: client.eval_js(
                "return location.href === %r && performance.timing.loadEventEnd" % START_PAGE),
                30, interval=0.005, what="the start page's load event")
        finally:
            client.close()
        elapsed = float(done) - spawned
        time.sleep(idle)
        return elapsed, tree_pss_kb(proc.pid)
    finally:
        ws.stop(proc)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--idle", type=float, default=3.0, help="seconds idle before memory")
    args = parser.parse_args()
    if not shell_binary().exists():
        sys.exit("no shell binary at %s" % shell_binary())
    proxy = int(build_setting("LUMORA_DEV_PROXY_PORT", "18480"))
    if port_open(proxy):
        sys.exit("something listens on the stand-in proxy port %d; stop the stand-in first "
                 "(the start page must stay put)" % proxy)

    rows = {"bare": [], "shell": []}
    with Workspace() as ws:
        run_bare(ws, 0.5)  # warm the page cache and compile nothing twice: not counted
        run_shell(ws, 0.5)
        for n in range(args.rounds):
            for name, fn in (("bare", run_bare), ("shell", run_shell)):
                elapsed, (pss, procs) = fn(ws, args.idle)
                rows[name].append((elapsed, pss, procs))
                print("round %d %-5s start %7.1f ms  pss %7.1f MB  (%d processes)"
                      % (n + 1, name, elapsed, pss / 1024, procs), flush=True)

    bare_t = median([r[0] for r in rows["bare"]])
    shell_t = median([r[0] for r in rows["shell"]])
    bare_m = median([r[1] for r in rows["bare"]]) / 1024
    shell_m = median([r[1] for r in rows["shell"]]) / 1024
    print()
    print("cold start to start page load (median of %d):" % args.rounds)
    print("  bare WebKitGTK window  %7.1f ms" % bare_t)
    print("  Lumora shell           %7.1f ms   ratio %.2fx  (goal <= 1.10x)"
          % (shell_t, shell_t / bare_t))
    print("idle memory, summed PSS of the process tree (median):")
    print("  bare WebKitGTK window  %7.1f MB" % bare_m)
    print("  Lumora shell           %7.1f MB   diff %+.1f MB  (goal <= +10 MB)"
          % (shell_m, shell_m - bare_m))


if __name__ == "__main__":
    main()
