"""End-to-end harness: the real dev build under Xvfb, driving pages through the control socket,
with the stand-in service on loopback.

Fixtures:
  xdisplay        session  a private Xvfb (1920x1080); .set_monitors([...]) / .reset_monitors()
  window_manager  test     openbox on that display (skips where it is not installed)
  standin         test     the stand-in, running and reset; .stop() / .start() for "service down"
  profile         test     fresh per-user directories (+ a private D-Bus); .seed_offline(), .launch()
  shell           test     a launched shell on that profile: a ControlClient (shell.process too)
  start_page      test     a shell kept on its start page (the stand-in's probe hangs)
  shared_start_page  test  the same from a shell the module shares (tests that only read)

Every wait has a timeout; every process started here is ended in teardown.

Under pytest-xdist (`-n 2 --dist loadgroup`, as scripts/test.sh runs it) each worker is a process
of its own with its own Xvfb, stand-in (the build's ports plus the worker's number, handed to the
shell as LUMORA_DEV_PROXY_PORT), profiles and so single-instance names. A module's tests stay on
one worker (its module fixtures are made once); the modules that install packages system-wide
share one worker, so no two installs meet.
"""

import fcntl
import json
import os
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import http.client
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from control import ControlClient, ControlError, start_openbox, wait_until  # noqa: E402

REPO = Path(__file__).resolve().parents[2]
APP_ID = "test.lumora.desktop"
BASE_URL = "https://app.lumora.test"
START_PAGE = "lumora://localhost/index.html"
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def _binary():
    return Path(os.environ.get("LUMORA_BIN") or REPO / "build" / "lumora-desktop").resolve()


def _build_setting(name, default):
    """Reads a dev build setting from the CMake cache beside the binary (ports are baked in)."""
    cache = _binary().parent / "CMakeCache.txt"
    try:
        for line in cache.read_text(errors="replace").splitlines():
            m = re.match(r"^%s:[A-Z]+=(.*)$" % re.escape(name), line)
            if m:
                return m.group(1)
    except OSError:
        pass
    return default


def _worker_index():
    """0 outside pytest-xdist and on its first worker; N on worker gwN."""
    m = re.fullmatch(r"gw(\d+)", os.environ.get("PYTEST_XDIST_WORKER", ""))
    return int(m.group(1)) if m else 0


# Modules whose tests install or remove the package system-wide: one worker runs them all.
SYSTEM_PACKAGE_MODULES = {"test_update", "test_package"}


def pytest_configure(config):
    # Known to pytest when xdist is not loaded too (a run with -p no:xdist).
    config.addinivalue_line("markers", "xdist_group(name): the tests of a group share a worker")


@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(config, items):
    """Groups the tests for xdist's loadgroup mode (before xdist reads the groups): by module,
    and the package-installing modules together."""
    for item in items:
        if item.get_closest_marker("xdist_group"):
            continue
        module = item.module.__name__.rsplit(".", 1)[-1]
        group = "system-packages" if module in SYSTEM_PACKAGE_MODULES else module
        item.add_marker(pytest.mark.xdist_group(group))


def _stop_process(proc, timeout=5.0):
    """Ends a process we started: SIGTERM, then SIGKILL. Safe to call twice."""
    if proc is None or proc.poll() is not None:
        return
    try:
        proc.terminate()
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout)
    except ProcessLookupError:
        pass


# --- report hook: lets fixtures know whether the test failed -------------------------------------

@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, "rep_" + report.when, report)


def _test_failed(request):
    for when in ("setup", "call"):
        rep = getattr(request.node, "rep_" + when, None)
        if rep is not None and rep.failed:
            return True
    return False


# --- virtual display ------------------------------------------------------------------------------

class XDisplay:
    def __init__(self, width=1920, height=1080):
        self.width, self.height = width, height
        read_fd, write_fd = os.pipe()
        self.log = tempfile.NamedTemporaryFile(prefix="lumora-xvfb-", suffix=".log", delete=False)
        # -displayfd: Xvfb picks a free display number and writes it to us.
        # -noreset: keep monitors defined with --setmonitor when the last client leaves.
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "%dx%dx24" % (width, height),
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=self.log, stderr=self.log, start_new_session=True)
        os.close(write_fd)
        number = b""
        deadline = time.monotonic() + 15
        try:
            while not number.endswith(b"\n"):
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RuntimeError("Xvfb did not start; see %s" % self.log.name)
                ready, _, _ = select.select([read_fd], [], [], 0.2)
                if ready:
                    chunk = os.read(read_fd, 16)
                    if not chunk:
                        raise RuntimeError("Xvfb did not report its display; see %s"
                                           % self.log.name)
                    number += chunk
        finally:
            os.close(read_fd)
        self.name = ":" + number.decode().strip()
        self._added = []

    def xrandr(self, *args):
        env = dict(os.environ, DISPLAY=self.name)
        return subprocess.run(["xrandr", *args], env=env, check=True, capture_output=True,
                              text=True, timeout=10).stdout

    def set_monitors(self, monitors):
        """Defines monitors: a list of (name, width, height, x, y). The first takes the screen's
        output, so the automatic whole-screen monitor goes away until reset_monitors()."""
        self.reset_monitors()
        for i, (name, w, h, x, y) in enumerate(monitors):
            self.xrandr("--setmonitor", name, "%d/%dx%d/%d+%d+%d" % (w, w * 254 // 960, h,
                        h * 286 // 1080, x, y), "screen" if i == 0 else "none")
            self._added.append(name)

    def reset_monitors(self):
        for name in self._added:
            try:
                self.xrandr("--delmonitor", name)
            except subprocess.CalledProcessError:
                pass
        self._added = []

    def stop(self):
        _stop_process(self.proc)
        try:
            os.unlink(self.log.name)
        except OSError:
            pass


@pytest.fixture(scope="session")
def xdisplay():
    display = XDisplay()
    yield display
    display.stop()


# --- a window manager -------------------------------------------------------------------------

@pytest.fixture
def window_manager(xdisplay):
    """openbox on the test display, for the paths users have: frames, moves, maximising."""
    proc = start_openbox(xdisplay.name)
    if proc is None:
        pytest.skip("no window manager here (install openbox)")
    try:
        yield
    finally:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)


# --- the stand-in ---------------------------------------------------------------------------------

# The stand-in's proxy port for this process; the shell is told when it is not the build's.
BUILD_PROXY_PORT = int(_build_setting("LUMORA_DEV_PROXY_PORT", "18480"))
PROXY_PORT = BUILD_PROXY_PORT + _worker_index()


class StandIn:
    def __init__(self):
        # Each xdist worker runs its own stand-in, on the build's ports plus its number.
        self.port = int(_build_setting("LUMORA_DEV_STANDIN_PORT", "18443")) + _worker_index()
        self.proxy_port = PROXY_PORT
        self.proc = None
        self.log_path = Path(tempfile.gettempdir()) / ("lumora-standin-%d.log" % os.getpid())
        self._tls = ssl.create_default_context()
        self._tls.check_hostname = False  # our own loopback server; the client is the test
        self._tls.verify_mode = ssl.CERT_NONE

    def start(self):
        if self.running():
            return
        for port in (self.port, self.proxy_port):
            with socket.socket() as probe:
                if probe.connect_ex(("127.0.0.1", port)) == 0:
                    pytest.fail("port %d is taken (a stand-in from scripts/run.sh?); the tests "
                                "start their own" % port)
        # Workers start together: one makes the certificate, the others then find it good.
        with open(Path(tempfile.gettempdir()) / "lumora-standin-cert.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            subprocess.run(["bash", str(REPO / "standin" / "make_cert.sh")], check=True,
                           timeout=60)
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(
            [PYTHON, str(REPO / "standin" / "server.py"), "--port", str(self.port),
             "--proxy-port", str(self.proxy_port)],
            stdout=log, stderr=log, stdin=subprocess.DEVNULL, start_new_session=True)
        log.close()

        def up():
            if self.proc.poll() is not None:
                raise RuntimeError("the stand-in exited (ports %d/%d taken?); see %s"
                                   % (self.port, self.proxy_port, self.log_path))
            try:
                return self.request("GET", "/__standin/state")[0] == 200
            except OSError:
                return False

        wait_until(up, 15, what="the stand-in to listen", ignore=(OSError,))

    def stop(self):
        _stop_process(self.proc)
        self.proc = None

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def request(self, method, path, body=None, host="app.lumora.test", timeout=10):
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self._tls,
                                           timeout=timeout)
        try:
            headers = {"Host": host}
            if body is not None and not isinstance(body, (bytes, str)):
                body = json.dumps(body)
                headers["Content-Type"] = "application/json"
            conn.request(method, path, body=body, headers=headers)
            response = conn.getresponse()
            return response.status, response.read()
        finally:
            conn.close()

    def state(self):
        status, body = self.request("GET", "/__standin/state")
        assert status == 200, body
        return json.loads(body)

    def reset(self):
        self.request("POST", "/__standin/reset", body={})

    def mode(self, **mode):
        status, body = self.request("POST", "/__standin/mode", body=mode)
        assert status == 200, body

    def requests_to(self, host, path_prefix=""):
        return [r for r in self.state()["requests"]
                if r["host"] == host and r["path"].startswith(path_prefix)]


@pytest.fixture(scope="session")
def _standin_session():
    s = StandIn()
    s.start()
    yield s
    s.stop()


@pytest.fixture
def standin(_standin_session):
    """The stand-in, running (restarted if an earlier test stopped it) and reset."""
    _standin_session.start()
    _standin_session.reset()
    yield _standin_session
    if _standin_session.running():
        try:
            _standin_session.reset()  # also lets any hanging probe go
        except OSError:
            pass


# --- a newer release, for the updater and the package tests ---------------------------------------

RELEASES = REPO / "standin" / "releases"


@pytest.fixture(scope="session")
def release_140():
    """latest.json and lumora-desktop_1.4.0_<arch>.deb in standin/releases, signed with the
    stand-in's test key by scripts/release.sh: a 1.4.0 dev build, built once into
    build-e2e-release-1.4.0 (slow the first time)."""
    build_dir = REPO / "build-e2e-release-1.4.0"
    args = ["--cmake-arg", "-DLUMORA_DEV_STANDIN_PORT=" + _build_setting("LUMORA_DEV_STANDIN_PORT", "18443"),
            "--cmake-arg", "-DLUMORA_DEV_PROXY_PORT=" + _build_setting("LUMORA_DEV_PROXY_PORT", "18480")]
    # The dev build's own flags, so ccache serves what does not depend on the version.
    args += ["--cmake-arg", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"]
    if shutil.which("ccache"):
        args += ["--cmake-arg", "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache",
                 "--cmake-arg", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
    # The Windows installer comes from the cross build's lane; a stand-in program of the right
    # name is enough to check that it is signed and offered beside the Linux package.
    windows_dir = build_dir / "windows-setup"
    windows_dir.mkdir(parents=True, exist_ok=True)
    windows_setup = windows_dir / "Lumora_1.4.0_x64-setup.exe"
    windows_setup.write_bytes(b"MZ" + b"\0" * 62 + b"stand-in Windows installer 1.4.0")
    args += ["--windows-setup", str(windows_setup)]
    # Paths relative to the tree, so the dev build's cached objects serve this build folder too.
    env = dict(os.environ, LUMORA_SIGNING_KEY=str(REPO / "standin" / "certs" / "update-test.key"))
    env.setdefault("CCACHE_BASEDIR", str(REPO))
    started = time.monotonic()
    # One build at a time, should workers of one run (or two runs) both need it.
    with open(build_dir / ".e2e-release.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        subprocess.run(
            ["bash", str(REPO / "scripts" / "release.sh"), "--profile", "dev", "--version",
             "1.4.0", "--out", str(RELEASES), "--build-dir", str(build_dir), "--notes",
             "e2e release"] + args, check=True, timeout=3600, cwd=REPO, env=env)
        manifest = json.loads((RELEASES / "latest.json").read_text())
    print("\n[timing] 1.4.0 release built and signed in %.1fs" % (time.monotonic() - started))
    manifest["deb"] = RELEASES / manifest["platforms"]["linux-x86_64"]["url"].rsplit("/", 1)[1]
    manifest["windows_setup"] = windows_setup
    return manifest



# --- the shell ------------------------------------------------------------------------------------

class ShellProcess:
    def __init__(self, profile, proc, control_path, stderr_path):
        self.profile, self.proc = profile, proc
        self.control_path, self.stderr_path = control_path, stderr_path
        self.client = None

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def connect(self, timeout=30.0):
        self.client = ControlClient(str(self.control_path), timeout, alive=self.alive)
        return self.client

    def wait_exit(self, timeout=15.0):
        return self.proc.wait(timeout)

    def stderr(self):
        try:
            return Path(self.stderr_path).read_text(errors="replace")
        except OSError:
            return ""

    def stop(self, timeout=5.0):
        if self.client is not None:
            self.client.close()
            self.client = None
        if self.proc.poll() is None:
            # The whole session: the shell and its WebKit helper processes.
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout)
        else:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)  # helpers left behind, if any
            except (ProcessLookupError, PermissionError):
                pass


class Profile:
    """A fresh set of per-user directories for the shell, kept across relaunches."""

    def __init__(self, display):
        # Short root: the control socket path must fit in sun_path.
        self.root = Path(tempfile.mkdtemp(prefix="lm-", dir="/tmp"))
        self.display = display
        self.home = self.root / "home"
        self.data_home = self.root / "data"
        self.config_home = self.root / "config"
        self.cache_home = self.root / "cache"
        self.runtime_dir = self.root / "run"
        self.downloads = self.home / "Downloads"
        for d in (self.home, self.data_home, self.config_home, self.cache_home, self.downloads):
            d.mkdir(parents=True, exist_ok=True)
        self.runtime_dir.mkdir(mode=0o700)
        os.chmod(self.runtime_dir, 0o700)
        (self.config_home / "user-dirs.dirs").write_text(
            'XDG_DOWNLOAD_DIR="%s"\n' % self.downloads)
        self.data_dir = self.data_home / APP_ID
        self.offline_dir = self.data_dir / "offline"
        self.window_state = self.config_home / APP_ID / ".window-state.json"
        self.launches = []
        self._bus = None
        self.bus_address = None

    def _start_bus(self):
        if self._bus is not None:
            return
        address = "unix:path=%s" % (self.runtime_dir / "bus")
        self._bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
            env=self.env(with_bus=False))
        wait_until(lambda: (self.runtime_dir / "bus").exists(), 10, what="session bus")
        self.bus_address = address

    def env(self, with_bus=True, control=None):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            "HOME": str(self.home),
            "XDG_DATA_HOME": str(self.data_home),
            "XDG_CONFIG_HOME": str(self.config_home),
            "XDG_CACHE_HOME": str(self.cache_home),
            "XDG_RUNTIME_DIR": str(self.runtime_dir),
            "DISPLAY": self.display.name,
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
        }
        # Pass through what a developer sets to debug the run (sanitizers, WebKit, GTK).
        for key, value in os.environ.items():
            if key.startswith(("ASAN_", "UBSAN_", "LSAN_", "TSAN_", "WEBKIT_", "G_MESSAGES",
                               "GTK_DEBUG", "LIBGL_")):
                env[key] = value
        # What a client of the display's session needs besides (a GNOME Shell: XWayland's cookie).
        env.update(getattr(self.display, "client_env", {}))
        if with_bus and self.bus_address:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        if control:
            env["LUMORA_DEV_CONTROL"] = str(control)
        if PROXY_PORT != BUILD_PROXY_PORT:
            env["LUMORA_DEV_PROXY_PORT"] = str(PROXY_PORT)
        return env

    # --- seeding -----------------------------------------------------------------------------

    @staticmethod
    def _compact(value):
        return json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True)

    def write_offline(self, name, value=None, raw=None):
        """Writes offline/<name> as compact, key-ordered JSON (or raw bytes as given)."""
        self.offline_dir.mkdir(parents=True, exist_ok=True)
        path = self.offline_dir / name
        if raw is not None:
            path.write_bytes(raw if isinstance(raw, bytes) else raw.encode("utf-8"))
        else:
            path.write_text(self._compact(value), encoding="utf-8")
        return path

    def seed_offline(self, pass_=None, snapshot=None, queue=None, clock=None):
        if pass_ is not None:
            self.write_offline("pass.json", pass_)
        if snapshot is not None:
            self.write_offline("snapshot.json", snapshot)
        if queue is not None:
            self.write_offline("queue.json", queue)
        if clock is not None:
            self.write_offline("clock.json", {"latest": clock})

    def read_offline(self, name):
        path = self.offline_dir / name
        return json.loads(path.read_text(encoding="utf-8")) if path.exists() else None

    # --- launching ---------------------------------------------------------------------------

    def launch(self, connect=True, timeout=30.0, env=None, extra_env=None):
        """Starts the shell on this profile; with connect, waits for its control socket.
        `env` / `extra_env` add variables to the shell's environment (GTK_THEME, say)."""
        binary = _binary()
        if not binary.exists():
            pytest.fail("no shell binary at %s (build the dev profile, or set LUMORA_BIN)"
                        % binary)
        self._start_bus()
        n = len(self.launches)
        control = self.runtime_dir / ("control-%d.sock" % n)
        stderr_path = self.root / ("stderr-%d.log" % n)
        with open(stderr_path, "wb") as err:
            proc = subprocess.Popen([str(binary)], env=dict(self.env(control=control),
                                                            **(env or {}), **(extra_env or {})),
                                    cwd=str(self.home), stdin=subprocess.DEVNULL,
                                    stdout=err, stderr=err, start_new_session=True)
        shell = ShellProcess(self, proc, control, stderr_path)
        self.launches.append(shell)
        if connect:
            try:
                shell.connect(timeout)
            except ControlError as error:
                pytest.fail("%s\n--- shell stderr ---\n%s" % (error, shell.stderr()[-4000:]))
        return shell

    def stop_all(self):
        for shell in self.launches:
            shell.stop()
        if self._bus is not None:
            _stop_process(self._bus)
            self._bus = None

    def report(self):
        parts = []
        for i, shell in enumerate(self.launches):
            parts.append("--- shell launch %d (pid %d, exit %r) stderr ---\n%s"
                         % (i, shell.pid, shell.proc.poll(), shell.stderr()[-8000:]))
        return "\n".join(parts)

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


@pytest.fixture
def profile(xdisplay, request):
    p = Profile(xdisplay)
    yield p
    failed = _test_failed(request)
    p.stop_all()
    if failed:
        sys.stderr.write("\n" + p.report() + "\n")
    xdisplay.reset_monitors()
    p.remove()


@pytest.fixture
def shell(profile, standin):
    """A shell launched on a fresh profile with the stand-in up; yields its ControlClient."""
    process = profile.launch()
    client = process.client
    client.process = process
    client.profile = profile
    yield client


def on_service(client, path="/test", timeout=30.0):
    """Waits for the hand-over to the sign-in page, then takes the main window to `path`."""
    client.wait_for_url(BASE_URL + "/login", timeout=timeout)
    url = BASE_URL + path
    client.navigate(url)
    client.wait_for_page(url, timeout=timeout)
    return url


@pytest.fixture
def service_page(shell):
    """The shell, its main window on the stand-in's test page."""
    on_service(shell)
    return shell


@pytest.fixture
def start_page(profile, standin):
    """The shell kept on its start page: the stand-in's probe hangs, so no hand-over happens."""
    standin.mode(hang=True)
    process = profile.launch()
    client = process.client
    client.process = process
    client.profile = profile
    client.wait_for_page(START_PAGE, timeout=30)
    yield client


@pytest.fixture(scope="module")
def _start_page_module(xdisplay, _standin_session):
    """One shell per module for the tests that only call into the start page; see
    shared_start_page."""
    p = Profile(xdisplay)
    holder = {"profile": p, "client": None}
    yield holder
    p.stop_all()
    p.remove()


@pytest.fixture
def shared_start_page(_start_page_module, standin):
    """The start page, as start_page gives it, from a shell the module's tests share: for tests
    that only call the page's bridge and read what comes back, and change nothing a later test
    could see. Each test gets the page loaded afresh (so its probe has just started, hanging);
    a shell that died or left is replaced."""
    standin.mode(hang=True)
    client = _start_page_module["client"]
    # The last test's page may still be acting on its probe, which the stand-in's reset let go
    # (a hand-over, the offline page): load the start page until a fresh one stays.
    fresh = ("return location.href === %s && document.readyState === 'complete' && "
             "!window.__sharedBefore" % json.dumps(START_PAGE))
    for _ in range(3):
        if client is None or not client.process.alive():
            break
        try:
            client.eval_js("window.__sharedBefore = true; return 1")
            client.navigate(START_PAGE)
            # Short asks: one made as the old document goes is never answered.
            wait_until(lambda: client.eval_js(fresh, timeout=1.0), 10,
                       what="the start page loaded afresh")

            break
        except (ControlError, TimeoutError):
            continue
    else:
        client = None
    if client is None or not client.process.alive():
        profile = _start_page_module["profile"]
        profile.stop_all()
        process = profile.launch()
        client = process.client
        client.process = process
        client.profile = profile
        _start_page_module["client"] = client
        client.wait_for_page(START_PAGE, timeout=30)
    yield client
