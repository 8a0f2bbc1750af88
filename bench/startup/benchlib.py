"""Shared pieces of the on-demand benchmarks: a private Xvfb, the bare WebKitGTK baseline,
fresh per-user directories, and the memory of a process tree."""

import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
from control import ControlClient, start_openbox, wait_until  # noqa: E402,F401

START_PAGE = "lumora://localhost/index.html"


def shell_binary():
    return Path(os.environ.get("LUMORA_BIN") or REPO / "build" / "lumora-desktop").resolve()


def build_setting(name, default):
    cache = shell_binary().parent / "CMakeCache.txt"
    try:
        m = re.search(r"^%s:[A-Z]+=(.*)$" % re.escape(name), cache.read_text(), re.M)
        return m.group(1) if m else default
    except OSError:
        return default


def port_open(port):
    import socket
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) == 0


class Workspace:
    """A temp folder, a private Xvfb, and every process started in it, ended on close."""

    def __init__(self):
        self.root = Path(tempfile.mkdtemp(prefix="lm-bench-", dir="/tmp"))
        self.procs = []
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1080x24", "-nolisten",
             "tcp", "-noreset"], pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write_fd)
        self.procs.append(xvfb)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            self.close()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def start_window_manager(self):
        """openbox on the display, as every volunteer's desktop has a window manager; its name,
        or None where it is not installed. Without one GTK asks the X server on every frame
        whether a window manager has come (a round trip), and on this single-threaded software
        X server that wait lands on the UI thread of whichever side needs it: the shell's, whose
        bridge runs there, and not a bare page's in-page bridge."""
        proc = start_openbox(self.display)
        if proc is None:
            return None
        self.procs.append(proc)
        return "openbox"

    def env(self, name, extra=None):
        """Fresh per-user directories for one run."""
        base = self.root / name
        if base.exists():
            shutil.rmtree(base)
        dirs = {k: base / k for k in ("home", "data", "config", "cache", "run")}
        for d in dirs.values():
            d.mkdir(parents=True)
        os.chmod(dirs["run"], 0o700)
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
            "HOME": str(dirs["home"]), "XDG_DATA_HOME": str(dirs["data"]),
            "XDG_CONFIG_HOME": str(dirs["config"]), "XDG_CACHE_HOME": str(dirs["cache"]),
            "XDG_RUNTIME_DIR": str(dirs["run"]), "DISPLAY": self.display, "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
        }
        # A setting for both sides of a comparison, e.g. WEBKIT_DISABLE_COMPOSITING_MODE=1.
        for k in os.environ.get("LUMORA_BENCH_PASS_ENV", "").split():
            if k in os.environ:
                env[k] = os.environ[k]
        env.update(extra or {})
        return env, dirs

    def spawn(self, argv, env, **kw):
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                start_new_session=True, **kw)
        self.procs.append(proc)
        return proc

    def stop(self, proc):
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
                proc.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(5)
            except ProcessLookupError:
                pass
        try:
            os.killpg(proc.pid, signal.SIGKILL)  # helpers left in the group
        except (ProcessLookupError, PermissionError):
            pass

    def close(self):
        for proc in reversed(self.procs):
            self.stop(proc)
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- the bare baseline -----------------------------------------------------------------------

    def bare_window(self):
        out = self.root / "bare_window"
        if not out.exists():
            flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1"],
                                   check=True, capture_output=True, text=True).stdout.split()
            subprocess.run(["cc", "-O2", "-o", str(out), str(REPO / "bench" / "startup" /
                            "bare_window.c"), *flags], check=True)
        return out

    def start_page_copy(self):
        """The start page and its logo as plain files, for the bare window."""
        site = self.root / "site"
        if not site.exists():
            site.mkdir()
            for name in ("index.html", "logo.png"):
                shutil.copy(REPO / "dist" / name, site / name)
        return "file://%s/index.html" % site


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def tree_pss_kb(pid):
    """Summed PSS of a process and all its descendants, and how many there are."""
    total, count = 0, 0
    for p in descendants(pid):
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        count += 1
                        break
        except OSError:
            continue
    return total, count


def median(values):
    return statistics.median(values) if values else float("nan")
