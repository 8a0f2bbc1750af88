#!/usr/bin/python3
"""Presentation outputs on Xorg with the dummy driver and openbox (as tests/e2e/test_outputs.py):

  * replug to placed: DUMMY1 is turned off (the audience output hides and waits) and on again;
    the time from just before `xrandr --output DUMMY1 --mode ...` runs to the output covering
    DUMMY1 again in full screen, as the X server and openbox report it (xwininfo and xprop,
    polled every 10 ms).
    Beside it, the bare baseline from the same run: how long the same xrandr command takes until
    the X server lists the monitor (xrandr --listmonitors), with no shell involved.
  * moving a full-screen output to the other monitor, from the command's call to full screen
    there. A move that the watcher's 2-second check happens to overlap ends sooner: the watcher
    finds the output off its chosen screen and places it at once (no 900 ms pause: it has already
    left full screen); the last placement decides, as designed.
  * bridge round trip from the main window (screens_list from the dashboard), idle, and while a
    placement runs (each round moves the audience output to the other monitor, which takes it out
    of full screen, pauses 900 ms, places it, pauses 150 ms and makes it full screen again).
    WebKit rounds performance.now(), so calls are timed in batches of 10 (p50 of the batch means).

Usage: /usr/bin/python3 bench/outputs/run.py [--replugs 10] [--rounds 6]
Needs the dev build (LUMORA_BIN or build/lumora-desktop), Xorg, the dummy driver and openbox;
the build's stand-in ports must be free.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import conftest  # noqa: E402
from conftest import Profile, StandIn, _stop_process, on_service  # noqa: E402
from control import wait_until  # noqa: E402
from test_outputs import XorgDummy  # noqa: E402

BRIDGE = """
const invoke = window.__LUMORA_INVOKE__;
const batch = 10;
async function batches(untilMs) {
  const means = [];
  const end = performance.now() + untilMs;
  while (performance.now() < end) {
    const t = performance.now();
    for (let i = 0; i < batch; i++) await invoke('screens_list', {});
    means.push((performance.now() - t) / batch);
  }
  return means;
}
for (let i = 0; i < 50; i++) await invoke('screens_list', {});   // warm up
const idle = [], busy = [];
const screens = ['DUMMY0', 'DUMMY1'];
for (let round = 0; round < %(rounds)d; round++) {
  idle.push(...await batches(1000));
  // The answer comes once placement has started; it then runs ~1.1 s on its own thread.
  await invoke('screens_open_output', {kind: 'audience', screen: screens[round %% 2]});
  busy.push(...await batches(1000));
}
const p50 = (xs) => { xs.sort((a, b) => a - b); return xs[Math.floor(xs.length / 2)]; };
return {idle_p50: p50(idle), busy_p50: p50(busy), idle_n: idle.length * batch,
        busy_n: busy.length * batch};
"""


def placed_now(xorg, rect):
    if xorg.window("Lumora Audience") != (*rect, True):
        return False
    state = subprocess.run(["xprop", "-name", "Lumora Audience", "_NET_WM_STATE"], env=xorg.env,
                           capture_output=True, text=True, timeout=5).stdout
    return "_NET_WM_STATE_FULLSCREEN" in state


def placed(xorg, rect):
    """Covering rect and full screen, as the X server and the window manager say, on two reads
    in a row: openbox moves a window before it updates its state, so one read can mix the two."""
    return placed_now(xorg, rect) and placed_now(xorg, rect)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--replugs", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=6)
    args = ap.parse_args()

    xorg = XorgDummy()
    xorg.second_on()
    wm = subprocess.Popen(["openbox", "--sm-disable"], env=xorg.env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          start_new_session=True)
    standin = StandIn()
    profile = None
    try:
        wait_until(lambda: "window id" in xorg.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"),
                   15, what="openbox", ignore=(subprocess.CalledProcessError,))
        standin.start()
        profile = Profile(xorg)
        shell = profile.launch().client
        on_service(shell, "/admin")
        wait_until(lambda: len(shell.invoke("screens_list")["value"]) == 2, 10)
        dummy1 = (1920, 0, 1920, 1080)

        shell.invoke("screens_open_output", {"kind": "audience", "screen": "DUMMY1"})
        wait_until(lambda: placed(xorg, dummy1), 10, interval=0.01, what="first placement")

        replug, bare = [], []
        for _ in range(args.replugs):
            xorg.second_off()
            wait_until(lambda: not (xorg.window("Lumora Audience") or (0,) * 5)[4], 10,
                       interval=0.01, what="hidden")
            time.sleep(0.5)
            start = time.monotonic()
            xorg.second_on()
            wait_until(lambda: placed(xorg, dummy1), 10, interval=0.01, what="placed")
            replug.append(time.monotonic() - start)
            time.sleep(0.5)

            # Bare: the same command, until the X server lists the monitor; the output is
            # hidden by the shell meanwhile and placed again before the next round.
            xorg.second_off()
            wait_until(lambda: "DUMMY1" not in xorg.monitors(), 10, interval=0.01)
            start = time.monotonic()
            xorg.second_on()
            wait_until(lambda: "DUMMY1" in xorg.monitors(), 10, interval=0.005)
            bare.append(time.monotonic() - start)
            wait_until(lambda: placed(xorg, dummy1), 10, interval=0.01, what="placed again")
            time.sleep(0.5)

        print("replug to placed (%d replugs): mean %.3f s, min %.3f s, max %.3f s  "
              "(target <= 2.2 s mean)" % (len(replug), statistics.mean(replug), min(replug),
                                            max(replug)))
        print("  bare: xrandr on until the X server lists DUMMY1: mean %.3f s" %
              statistics.mean(bare))
        print("  the placement's own fixed pause after an unplug: 0.150 s (the 0.900 s one is "
              "skipped: the output left full screen when it was hidden)")

        # Moving a full-screen output to the other monitor: out of full screen, 900 ms, placed,
        # 150 ms, full screen. Timed from the command's call to full screen on the new monitor.
        moves = []
        rects = {"DUMMY0": (0, 0, 1920, 1080), "DUMMY1": dummy1}
        for i in range(4):
            target = "DUMMY0" if i % 2 == 0 else "DUMMY1"
            start = time.monotonic()
            shell.invoke("screens_open_output", {"kind": "audience", "screen": target})
            wait_until(lambda: placed(xorg, rects[target]), 10, interval=0.01, what="moved")
            moves.append(time.monotonic() - start)
            time.sleep(0.6)
        print("move a full-screen output to the other monitor (%d moves): mean %.3f s "
              "(%s; its fixed pauses: 1.050 s)" % (len(moves), statistics.mean(moves),
                                                  ", ".join("%.3f" % m for m in moves)))

        r = shell.eval_js(BRIDGE % {"rounds": args.rounds}, timeout=120)
        print("bridge round trip from main (screens_list): idle p50 %.3f ms (%d calls), "
              "during placement p50 %.3f ms (%d calls): %.2fx idle (target <= 2x)" %
              (r["idle_p50"], r["idle_n"], r["busy_p50"], r["busy_n"],
               r["busy_p50"] / r["idle_p50"]))
    finally:
        if profile is not None:
            profile.stop_all()
            profile.remove()
        standin.stop()
        _stop_process(wm)
        xorg.stop()


if __name__ == "__main__":
    main()
