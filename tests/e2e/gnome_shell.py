"""A real GNOME Shell for the e2e tests: `gnome-shell --headless --wayland --virtual-monitor WxH
...` on a private session bus, with a stand-in system bus (the shell asks logind on it at start;
nobody answers there, and it carries on), in folders of its own. X11 clients reach it through
its XWayland, as the shell does under a GNOME session.

Through mutter's and the shell's own D-Bus interfaces: the monitors
(org.gnome.Mutter.DisplayConfig: GetCurrentState, ApplyMonitorsConfig), key presses
(org.gnome.Mutter.RemoteDesktop), the overview (org.gnome.Shell.OverviewActive) and a screenshot
of what the operator sees (org.gnome.Shell.Screenshot, which answers only a few well-known names:
this client owns org.gnome.Screenshot for it). Windows are read from XWayland with xwininfo and
xprop, never through the shell under test.
"""

import os
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from control import wait_until

try:
    import gi
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib
except (ImportError, ValueError):  # python3-gi
    Gio = GLib = None

X11_UNIX = "/tmp/.X11-unix"
DISPLAY_CONFIG = ("org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig")
KEYSYMS = {"Escape": 0xff1b, "Return": 0xff0d, "Shift_L": 0xffe1}


def missing():
    """Why a GNOME Shell cannot be started here, or None."""
    for program in ("gnome-shell", "Xwayland", "dbus-daemon", "xwininfo", "xprop"):
        if not shutil.which(program):
            return "needs %s (gnome-shell, mutter, xwayland, dbus, x11-utils)" % program
    if Gio is None:
        return "needs python3-gi"
    return None


def x11_unix_ready():
    """mutter starts XWayland only where /tmp/.X11-unix is world-writable and sticky, as
    systemd-tmpfiles makes it at boot; an X server started first by root may have made it 1755.
    Mends that where this user may."""
    try:
        os.makedirs(X11_UNIX, mode=0o1777, exist_ok=True)
        if os.stat(X11_UNIX).st_mode & 0o1777 != 0o1777:
            os.chmod(X11_UNIX, 0o1777)
        return True
    except OSError:
        return False


class GnomeShell:
    def __init__(self, monitors, desktop_entries=None, timeout=60):
        """`monitors`: (width, height) of each virtual monitor, Meta-0, Meta-1, ... in a row, the
        first primary. `desktop_entries`: {file name: text} of applications the shell knows."""
        self.root = Path(tempfile.mkdtemp(prefix="lm-gs-", dir="/tmp"))
        self.runtime = self.root / "run"
        self.runtime.mkdir(mode=0o700)
        self.home = self.root / "home"
        applications = self.home / ".local/share/applications"
        applications.mkdir(parents=True)
        for name, text in (desktop_entries or {}).items():
            (applications / name).write_text(text)
        self.log_path = self.root / "gnome-shell.log"
        self.procs = []
        self.wayland_display = "lumora-wl-%d" % os.getpid()
        self.base_env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            "HOME": str(self.home),
            "XDG_RUNTIME_DIR": str(self.runtime),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_DATA_HOME": str(self.home / ".local/share"),
            "XDG_CACHE_HOME": str(self.home / ".cache"),
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=%s" % (self.runtime / "bus"),
            "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=%s" % (self.root / "system_bus"),
            "NO_AT_BRIDGE": "1",
        }
        try:
            for bus in ("system_bus", "run/bus"):
                self._spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                             "--address=unix:path=%s" % (self.root / bus)])
                wait_until(lambda: (self.root / bus).exists(), 10, what="a bus")
            # Animations off: what is measured is the shell under test, not the transitions.
            subprocess.run(["gsettings", "set", "org.gnome.desktop.interface", "enable-animations",
                            "false"], env=self.base_env, timeout=20, capture_output=True)
            self.log = open(self.log_path, "wb")
            args = ["gnome-shell", "--headless", "--wayland", "--wayland-display",
                    self.wayland_display]
            for width, height in monitors:
                args += ["--virtual-monitor", "%dx%d" % (width, height)]
            self.shell = self._spawn(args, log=self.log)
            self.name = ":" + wait_until(self._x_display, timeout, what="XWayland's display")
            self.bus = Gio.DBusConnection.new_for_address_sync(
                self.base_env["DBUS_SESSION_BUS_ADDRESS"],
                Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
            wait_until(lambda: self._started(), timeout, what="GNOME Shell to start",
                       ignore=(GLib.Error,))
            # What a client of this session needs besides its own folders: XWayland's display and
            # cookie, and the Wayland socket by its full path (a client's runtime folder is its own).
            auth = next(self.runtime.glob(".mutter-Xwaylandauth.*"))
            self.client_env = {"XAUTHORITY": str(auth),
                               "WAYLAND_DISPLAY": str(self.runtime / self.wayland_display)}
            self.env = dict(self.base_env, DISPLAY=self.name, **self.client_env)
            # The shell opens on the overview; a session's first window would close it.
            self.set_overview(False)
        except Exception:
            self.stop()
            raise

    def _spawn(self, args, log=None):
        proc = subprocess.Popen(args, env=self.base_env, stdin=subprocess.DEVNULL,
                                stdout=log or subprocess.DEVNULL, stderr=log or subprocess.DEVNULL,
                                start_new_session=True)
        self.procs.append(proc)
        return proc

    def _x_display(self):
        if self.shell.poll() is not None:
            raise RuntimeError("gnome-shell ended (status %s):\n%s"
                               % (self.shell.returncode, self.log_text()[-3000:]))
        m = re.search(r"Using public X11 display :(\d+)", self.log_text())
        return m and m.group(1)

    def _started(self):
        if self.shell.poll() is not None:
            raise RuntimeError("gnome-shell ended:\n%s" % self.log_text()[-3000:])
        # The top bar and overview exist once the shell has started; DisplayConfig is mutter's.
        self.call(*DISPLAY_CONFIG, "GetCurrentState", None)
        return "GNOME Shell started" in self.log_text()

    def log_text(self):
        try:
            return self.log_path.read_text(errors="replace")
        except OSError:
            return ""

    # --- D-Bus ---------------------------------------------------------------------------------

    def call(self, name, path, method, args, interface=None, timeout=10):
        interface = interface or name
        return self.bus.call_sync(name, path, interface, method, args, None,
                                  Gio.DBusCallFlags.NONE, int(timeout * 1000), None).unpack()

    def set_overview(self, visible):
        self.call("org.gnome.Shell", "/org/gnome/Shell", "Set",
                  GLib.Variant("(ssv)", ("org.gnome.Shell", "OverviewActive",
                                         GLib.Variant("b", visible))),
                  interface="org.freedesktop.DBus.Properties")
        wait_until(lambda: self.call("org.gnome.Shell", "/org/gnome/Shell", "Get",
                                     GLib.Variant("(ss)", ("org.gnome.Shell", "OverviewActive")),
                                     interface="org.freedesktop.DBus.Properties")[0] == visible,
                   10, what="the overview %s" % ("shown" if visible else "hidden"))

    def monitors(self):
        """{connector: (x, y, width, height, primary)} of the monitors in use, and the state's
        serial, from mutter's display configuration."""
        serial, physical, logical, _ = self.call(*DISPLAY_CONFIG, "GetCurrentState", None)
        out = {}
        for x, y, scale, transform, primary, specs, _ in logical:
            for connector, _vendor, _product, _serial in specs:
                mode = self._current_mode(physical, connector)
                width, height = mode
                if transform % 2:  # a quarter turn
                    width, height = height, width
                out[connector] = (x, y, int(width / scale), int(height / scale), primary)
        return out

    def connectors(self):
        """{connector: (mode id, width, height)} of every monitor, in use or not."""
        _, physical, _, _ = self.call(*DISPLAY_CONFIG, "GetCurrentState", None)
        out = {}
        for (connector, *_), modes, _ in physical:
            mode_id, width, height = modes[0][0], modes[0][1], modes[0][2]
            out[connector] = (mode_id, width, height)
        return out

    @staticmethod
    def _current_mode(physical, connector):
        for (name, *_), modes, _ in physical:
            if name == connector:
                for mode_id, width, height, _rate, _s, _scales, props in modes:
                    if props.get("is-current"):
                        return width, height
        raise KeyError(connector)

    def apply(self, layout):
        """Puts the monitors in `layout` in use, the others out of it (unplugged, as the system
        sees them): a list of (connector, x, y, primary[, transform])."""
        serial = self.call(*DISPLAY_CONFIG, "GetCurrentState", None)[0]
        modes = self.connectors()
        logical = []
        for connector, x, y, primary, *rest in layout:
            logical.append((x, y, 1.0, rest[0] if rest else 0, primary,
                            [(connector, modes[connector][0], {})]))
        self.call(*DISPLAY_CONFIG, "ApplyMonitorsConfig",
                  GLib.Variant("(uua(iiduba(ssa{sv}))a{sv})", (serial, 1, logical, {})))

    def press(self, *keys):
        """Presses and lets go of each key (a name in KEYSYMS, or one Latin-1 character), as a
        remote desktop client does."""
        path = self.call("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                         "CreateSession", None)[0]
        session = "org.gnome.Mutter.RemoteDesktop.Session"
        self.call("org.gnome.Mutter.RemoteDesktop", path, "Start", None, interface=session)
        try:
            for key in keys:
                for down in (True, False):
                    keysym = KEYSYMS[key] if len(key) > 1 else ord(key)  # Latin-1: its code
                    self.call("org.gnome.Mutter.RemoteDesktop", path, "NotifyKeyboardKeysym",
                              GLib.Variant("(ub)", (keysym, down)), interface=session)
        finally:
            self.call("org.gnome.Mutter.RemoteDesktop", path, "Stop", None, interface=session)

    def screenshot(self, path):
        """What the operator sees, every monitor, through the shell's own screenshot call."""
        self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "RequestName",
                           GLib.Variant("(su)", ("org.gnome.Screenshot", 4)), None,
                           Gio.DBusCallFlags.NONE, 5000, None)
        # The shell learns the name's owner from a signal: a first call may come before it.
        return wait_until(lambda: self.call(
            "org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot", "Screenshot",
            GLib.Variant("(bbs)", (False, False, str(path))))[0], 10,
            what="a screenshot", ignore=(GLib.Error,))

    # --- windows, from XWayland ---------------------------------------------------------------

    def x(self, *cmd):
        return subprocess.run(list(cmd), env=self.env, capture_output=True, text=True,
                              timeout=10).stdout

    def window_id(self, title):
        m = re.search(r"Window id: (0x[0-9a-f]+)", self.x("xwininfo", "-name", title))
        return m and int(m.group(1), 16)

    def fullscreen(self, title):
        return "_NET_WM_STATE_FULLSCREEN" in self.x("xprop", "-name", title, "_NET_WM_STATE")

    def active_window(self):
        m = re.search(r"window id # (0x[0-9a-f]+)", self.x("xprop", "-root",
                                                          "_NET_ACTIVE_WINDOW"))
        return m and int(m.group(1), 16)

    def spawn_client(self, args):
        """A program of this session (its X display, its buses), ended by the caller."""
        return subprocess.Popen(args, env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)

    def reset_monitors(self):
        pass  # the Profile fixture's hook; the tests here set their own

    def stop(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, 15)
                    proc.wait(10)
                except (ProcessLookupError, subprocess.TimeoutExpired):
                    try:
                        os.killpg(proc.pid, 9)
                    except ProcessLookupError:
                        pass
                    proc.wait(5)
        self.procs = []
        if getattr(self, "log", None):
            self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)
