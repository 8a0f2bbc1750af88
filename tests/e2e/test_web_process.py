"""A view whose web process ends (a crash, or killed) comes back: once by reloading its page, and
when it dies again soon, on a local page that says what happened. The menu's reload and home
work on a dead view, and a page that cannot even be shown is not restarted in a loop."""

import os
import signal
import time

from conftest import BASE_URL
from control import wait_until

CRASH_PAGE = "lumora://localhost/crashed.html"


def web_processes(shell):
    """WebKit's web processes in the shell's session (each shell is its own session)."""
    sid = shell.process.pid
    found = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        state, _ppid, _pgrp, session = stat[stat.rindex(")") + 2:].split()[:4]
        if comm.startswith("WebKitWebProces") and int(session) == sid and state != "Z":
            found.add(int(entry))
    return found


def kill_web_processes(shell):
    """Kills every web process of the shell; returns once the main window's view knows."""
    ends = shell.window("main")["process_ends"]
    pids = wait_until(lambda: web_processes(shell), 10, what="a web process")
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    wait_until(lambda: not (web_processes(shell) & pids), 10, what="the web processes to end")
    wait_until(lambda: shell.window("main")["process_ends"] > ends, 10,
               what="the view to notice its web process has gone")
    return pids


def reloaded(shell, url):
    """Waits for `url` to be loaded again as a new document (the marker set before is gone)."""
    shell.wait_for_js("return location.href === %r && document.readyState === 'complete' "
                      "&& window.__marker === undefined" % url, timeout=30,
                      what="%s loaded again" % url)


def crash_twice(shell):
    url = shell.url()
    shell.eval_js("window.__marker = 1; return true")
    kill_web_processes(shell)
    reloaded(shell, url)
    kill_web_processes(shell)  # within ten seconds of the first
    shell.wait_for_page(CRASH_PAGE, timeout=30)


def test_a_killed_page_comes_back_and_a_second_death_explains(service_page):
    shell = service_page
    crash_twice(shell)
    page = shell.eval_js("""
        const button = document.getElementById('start-again');
        return {text: document.body.innerText, title: document.title,
                href: button && button.href};
    """)
    assert "This page stopped working" in page["text"], page
    assert "Start again" in page["text"]
    assert page["href"] == BASE_URL + "/admin"
    assert shell.window("main")["title"] == "Lumora"

    shell.eval_js("document.getElementById('start-again').click(); return true")
    shell.wait_for_page(BASE_URL + "/admin")


def test_a_dead_view_stays_still_and_the_menu_brings_it_back(service_page):
    shell = service_page
    crash_twice(shell)

    # The explanation's own process dies: nothing is restarted on its own.
    before = web_processes(shell)
    kill_web_processes(shell)
    time.sleep(3)
    started = web_processes(shell) - before
    assert not started, "web processes started for a dead view: %s" % started

    shell.menu("reload")
    shell.wait_for_page(CRASH_PAGE, timeout=30)

    kill_web_processes(shell)
    shell.menu("home")
    shell.wait_for_page(BASE_URL + "/admin", timeout=30)
