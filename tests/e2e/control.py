"""Client for the dev build's control socket ($LUMORA_DEV_CONTROL).

Newline-delimited JSON over a Unix socket: each request is {"id": N, "op": ..., ...params};
each reply is {"id": N, "ok": true, "value": ...} or {"id": N, "ok": false, "error": "..."}.
Replies are matched by id, so a late reply to a request that timed out is skipped.
"""

import json
import os
import re
import shutil
import socket
import subprocess
import time


class ControlError(Exception):
    """The shell answered a request with ok=false."""


class ControlTimeout(ControlError):
    """No reply in time (or the connection went away)."""


def wait_until(predicate, timeout=10.0, interval=0.1, what=None, ignore=(ControlError,)):
    """Polls predicate() until it returns something truthy, and returns that value.

    Exceptions listed in `ignore` count as "not yet" (a page in the middle of loading makes an
    eval fail); on timeout the last value or exception is part of the message.
    """
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            value = predicate()
            if value:
                return value
            last = value
        except ignore as error:
            last = error
        if time.monotonic() >= deadline:
            raise TimeoutError("timed out after %.1fs waiting for %s; last: %r"
                               % (timeout, what or getattr(predicate, "__name__", "condition"),
                                  last))
        time.sleep(interval)


def x_window(env, title):
    """(x, y, width, height, viewable) of the X client window with this title on the display of
    `env`, or None; read from the X server itself (xwininfo), never through the shell."""
    try:
        out = subprocess.run(["xwininfo", "-name", title], env=env, capture_output=True,
                             text=True, timeout=5).stdout
    except subprocess.TimeoutExpired:
        return None
    fields = dict(re.findall(r"^\s*([A-Za-z -]+):\s+(\S+)", out, re.M))
    if "Width" not in fields:
        return None
    return (int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"]),
            int(fields["Width"]), int(fields["Height"]), fields["Map State"] == "IsViewable")


class ControlClient:
    def __init__(self, path, connect_timeout=30.0, alive=None):
        """Connects to the socket at `path`, retrying until it accepts or the time is up.

        `alive`, when given, is a callable that says whether the process is still running, so a
        shell that died at start fails at once instead of after the whole timeout.
        """
        self.path = path
        self._next_id = 1
        self._buffer = b""
        self._sock = None
        deadline = time.monotonic() + connect_timeout
        last = None
        while True:
            if alive is not None and not alive():
                raise ControlError("the shell exited before its control socket answered")
            try:
                sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                sock.connect(path)
                self._sock = sock
                break
            except OSError as error:
                sock.close()
                last = error
            if time.monotonic() >= deadline:
                raise ControlTimeout("control socket %s not answering: %s" % (path, last))
            time.sleep(0.05)

    def close(self):
        if self._sock is not None:
            try:
                self._sock.close()
            finally:
                self._sock = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- raw protocol ------------------------------------------------------------------------

    def call(self, op, timeout=15.0, **params):
        if self._sock is None:
            raise ControlTimeout("control connection is closed")
        request_id = self._next_id
        self._next_id += 1
        message = dict(params, id=request_id, op=op)
        data = (json.dumps(message, separators=(",", ":")) + "\n").encode("utf-8")
        deadline = time.monotonic() + timeout
        try:
            self._sock.settimeout(timeout)
            self._sock.sendall(data)
            while True:
                reply = self._read_line(deadline)
                if reply.get("id") != request_id:
                    continue  # a late answer to an earlier request that timed out
                if reply.get("ok"):
                    return reply.get("value")
                raise ControlError("%s: %s" % (op, reply.get("error")))
        except (socket.timeout, TimeoutError):
            raise ControlTimeout("no reply to %s within %.1fs" % (op, timeout)) from None
        except (BrokenPipeError, ConnectionResetError) as error:
            self.close()
            raise ControlTimeout("control connection lost during %s: %s" % (op, error)) from None

    def _read_line(self, deadline):
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError()
            self._sock.settimeout(left)
            chunk = self._sock.recv(65536)
            if not chunk:
                self.close()
                raise ConnectionResetError("the shell closed the control socket")
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return json.loads(line)

    # --- operations ----------------------------------------------------------------------------

    def eval_js(self, js, window="main", timeout=15.0):
        """Runs `js` as the body of an async function in the window's page; returns its value."""
        return self.call("eval", timeout=timeout, window=window, js=js)

    def invoke(self, name, args=None, window="main", timeout=15.0):
        """Calls a shell command through the page's bridge.

        Returns {"ok": True, "value": ...} or {"ok": False, "error": "<sentence>"}; a page
        without the bridge gives {"ok": False, "error": None, "no_bridge": True}.
        """
        js = """
            const invoke = window.__LUMORA_INVOKE__;
            if (typeof invoke !== 'function') return {ok: false, error: null, no_bridge: true};
            try { return {ok: true, value: await invoke(%s, %s)}; }
            catch (e) { return {ok: false, error: typeof e === 'string' ? e : String(e)}; }
        """ % (json.dumps(name), json.dumps(args if args is not None else {}))
        return self.eval_js(js, window=window, timeout=timeout)

    def windows(self):
        return self.call("windows")

    def window(self, label):
        for w in self.windows():
            if w.get("label") == label:
                return w
        return None

    def opened(self):
        return self.call("opened")

    def downloads(self):
        return self.call("downloads")

    def navigate(self, url, window="main"):
        return self.call("navigate", window=window, url=url)

    def close_window(self, window):
        return self.call("close", window=window)

    def menu(self, item_id):
        return self.call("menu", item=item_id)

    def monitors(self):
        return self.call("monitors")

    def screenshot(self, path, window="main", timeout=20.0):
        return self.call("screenshot", timeout=timeout, window=window, path=str(path))

    def pid(self):
        return self.call("pid")

    # --- waiting -------------------------------------------------------------------------------

    def url(self, window="main"):
        w = self.window(window)
        return w.get("url") if w else None

    def wait_for_url(self, predicate, window="main", timeout=30.0):
        """Waits until the window's address satisfies predicate (a callable or a prefix)."""
        test = predicate if callable(predicate) else (lambda u: u.startswith(predicate))

        def check():
            u = self.url(window)
            return u if u and test(u) else None

        return wait_until(check, timeout, what="%s address matching %r" % (window, predicate))

    def wait_for_js(self, js, window="main", timeout=15.0, what=None):
        """Waits until `js` (an async function body) returns something truthy; returns it."""
        return wait_until(lambda: self.eval_js(js, window=window, timeout=min(timeout, 10.0)),
                          timeout, what=what or js.strip()[:80])

    def wait_for_window(self, label, timeout=15.0):
        return wait_until(lambda: self.window(label), timeout, what="window %s" % label)

    def wait_for_page(self, expected, window="main", timeout=30.0):
        """Waits until the document itself (not just the window's address, which changes as soon
        as a navigation starts) is at `expected` (a prefix or a predicate on location.href) and
        has finished loading; returns its address."""
        test = expected if callable(expected) else (lambda u: u.startswith(expected))

        def check():
            state = self.eval_js("return [location.href, document.readyState]", window,
                                 timeout=min(timeout, 10.0))
            return state[0] if state and state[1] == "complete" and test(state[0]) else None

        return wait_until(check, timeout, what="%s page %r loaded" % (window, expected))

    def wait_for_load(self, window="main", timeout=30.0):
        """Waits until the page the window's address names has finished loading."""
        return self.wait_for_page(lambda href: href == self.url(window), window, timeout)


def start_openbox(display):
    """openbox on `display`, returned once it has claimed the screen; None where it is not
    installed. The caller ends the process."""
    binary = shutil.which("openbox")
    if not binary:
        return None
    env = dict(os.environ, DISPLAY=display)
    proc = subprocess.Popen([binary, "--sm-disable"], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)

    def running():
        if proc.poll() is not None:
            raise RuntimeError("openbox exited with %r" % proc.returncode)
        out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env,
                             capture_output=True, text=True, timeout=10).stdout
        return "window id" in out

    try:
        wait_until(running, 15, what="the window manager")
    except BaseException:
        proc.kill()
        proc.wait(5)
        raise
    return proc
