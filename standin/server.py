#!/usr/bin/python3
"""Local stand-in for the hosted Lumora service.

Two loopback listeners:
  * an HTTPS server that plays app.lumora.test and the provider hosts the shell may open;
  * an HTTP CONNECT proxy that tunnels every CONNECT to port 443 into that HTTPS server, so the
    dev build (which sets this proxy on its web views) reaches those hosts without touching
    /etc/hosts or the system's certificate store.

Standard library only. Run: /usr/bin/python3 standin/server.py [--port 18443] [--proxy-port 18480]
"""

import argparse
import json
import os
import re
import select
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sample  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PAGES = os.path.join(HERE, "pages")
APP_HOST = "app.lumora.test"
SERVICE_DOMAIN = "lumora.test"
UPDATE_HOST = "releases.lumora.test"
UPDATE_MODES = ("none", "newer", "tampered", "wrong_key", "404", "hang",
                # small made-up packages, signed with the test key (no release build needed):
                # "small" is lumora-desktop 1.4.0; "replay" an older one, "foreign" another
                # package, both offered as 1.4.0; "endless" a chunked body that never ends
                "small", "replay", "foreign", "endless")
ENDLESS_LIMIT = 1 << 30  # even "endless" stops somewhere
RELEASES = os.path.join(HERE, "releases")  # set by --releases
MAX_LOG = 2000
HANG_LIMIT_S = 600

# A 1x1 transparent icon: just enough for the probe to get a real image back.
FAVICON = (
    struct.pack("<HHH", 0, 1, 1)                        # icon directory, one image
    + struct.pack("<BBBBHHII", 1, 1, 0, 0, 1, 32, 48, 22)
    + struct.pack("<IiiHHIIiiII", 40, 1, 2, 1, 32, 0, 8, 0, 0, 0, 0)
    + bytes(4)                                          # the pixel, fully transparent
    + bytes(4)                                          # AND mask row, padded to 32 bits
)


class State:
    """Everything the tests can read back or steer, behind one lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with self.lock:
            self.pings = []
            self.synced = []
            self.requests = []
            self.connects = []
            self.favicon_status = 200
            self.hang = False
            self.update = "none"
            old = getattr(self, "release", None)
            self.release = threading.Event()
        if old is not None:
            old.set()  # let any hanging probe go

    def set_mode(self, mode):
        with self.lock:
            if "favicon_status" in mode:
                status = int(mode["favicon_status"])
                if not 100 <= status <= 599:
                    raise ValueError("favicon_status must be an HTTP status")
                self.favicon_status = status
            if "update" in mode:
                if mode["update"] not in UPDATE_MODES:
                    raise ValueError("update must be one of " + ", ".join(UPDATE_MODES))
                self.update = mode["update"]
            old = None
            if "hang" in mode:
                self.hang = bool(mode["hang"])
                if not self.hang:
                    old, self.release = self.release, threading.Event()
        if old is not None:
            old.set()

    def log(self, bucket, item):
        with self.lock:
            bucket.append(item)
            del bucket[:-MAX_LOG]

    def snapshot(self):
        with self.lock:
            return {
                "pings": list(self.pings),
                "synced": list(self.synced),
                "requests": list(self.requests),
                "connects": list(self.connects),
                "mode": {"favicon_status": self.favicon_status, "hang": self.hang,
                         "update": self.update},
            }


STATE = State()
_page_cache = {}


def page(name, **values):
    """A page from standin/pages with {{NAME}} placeholders filled."""
    if name not in _page_cache:
        with open(os.path.join(PAGES, name), encoding="utf-8") as f:
            _page_cache[name] = f.read()
    text = _page_cache[name]
    if "{{EARLY}}" in text:
        values.setdefault("EARLY", page("early.html"))
    for key, value in values.items():
        text = text.replace("{{" + key + "}}", value)
    return text


SAFE_FILE_NAME = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]{0,399}$")


class ServiceHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "LumoraStandin/1"
    tls_context = None  # set in main

    def setup(self):
        # The TLS handshake runs here, in the connection's own thread, so a slow or broken
        # client never holds up accept().
        self.request.settimeout(60)
        self.request = self.tls_context.wrap_socket(self.request, server_side=True)
        super().setup()

    def log_message(self, fmt, *args):
        if not self.server.quiet:
            sys.stderr.write("[standin] %s %s\n" % (self.address_string(), fmt % args))

    # --- plumbing --------------------------------------------------------------------------------

    def host(self):
        return (self.headers.get("Host") or "").split(":")[0].lower()

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length > 16 * 1024 * 1024:
            raise ValueError("body too large")
        return self.rfile.read(length) if length else b""

    def send(self, status, body=b"", content_type="text/plain; charset=utf-8", headers=()):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_html(self, text, status=200):
        self.send(status, text, "text/html; charset=utf-8")

    def send_json(self, value, status=200):
        self.send(status, json.dumps(value, ensure_ascii=False), "application/json")

    def record(self):
        STATE.log(STATE.requests, {
            "time": time.time(), "host": self.host(), "method": self.command, "path": self.path,
            "cookie": self.headers.get("Cookie", ""), "accept": self.headers.get("Accept", ""),
        })

    # --- verbs -----------------------------------------------------------------------------------

    def do_GET(self):
        self.dispatch()

    def do_HEAD(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_OPTIONS(self):
        self.record()
        self.send(204)

    def dispatch(self):
        self.record()
        try:
            host = self.host()
            if host == APP_HOST:
                self.app_route()
            elif host == UPDATE_HOST:
                self.update_route()
            elif host == SERVICE_DOMAIN:
                self.bare_domain_route()
            else:
                self.provider_route()
        except (ConnectionError, ssl.SSLError, socket.timeout):
            raise
        except Exception as error:  # a bad request must not take the stand-in down
            self.send(500, "stand-in error: %s\n" % error)

    # --- hosts -----------------------------------------------------------------------------------

    def app_route(self):
        url = urlsplit(self.path)
        path, query = url.path, parse_qs(url.query)
        verb = self.command

        if path == "/favicon.ico" and verb in ("GET", "HEAD"):
            return self.favicon()
        if path == "/api/desktop/ping" and verb == "POST":
            STATE.log(STATE.pings, {
                "body": self.body().decode("utf-8", "replace"),
                "content_type": self.headers.get("Content-Type", ""),
                "origin": self.headers.get("Origin", ""),
            })
            return self.send(204)
        if path == "/api/offline/bundle" and verb == "GET":
            return self.send_json(sample.make_bundle())
        if path == "/api/attendance/sync" and verb == "POST":
            records = json.loads(self.body() or b"[]")
            if not isinstance(records, list):
                return self.send_json({"error": "expected an array of records"}, 400)
            taken = []
            for record in records:
                STATE.log(STATE.synced, record)
                if isinstance(record, dict) and isinstance(record.get("id"), str):
                    taken.append(record["id"])
            return self.send_json({"taken": taken})
        if path.startswith("/__standin/"):
            return self.support_route(path[len("/__standin/"):])
        if verb not in ("GET", "HEAD"):
            return self.send(405, "method not allowed\n")

        if path == "/":
            return self.redirect("/login?app=desktop")
        if path == "/login":
            return self.send_html(page("login.html"))
        if path == "/admin":
            return self.send_html(page("admin.html"))
        if path == "/admin/attendance":
            return self.send_html(page("attendance.html"))
        if path in ("/present/audience", "/present/stage"):
            kind = path.rsplit("/", 1)[1]
            return self.send_html(page(
                "present.html", TITLE=kind.capitalize() + " view",
                BACKGROUND="#0f1626" if kind == "audience" else "#2b1b08"))
        if path == "/test":
            return self.send_html(page("test.html"))
        if path == "/frame":
            return self.send_html(page("frame.html"))
        if path in ("/slow", "/no-content"):
            # An answer that keeps a navigation pending for a while (capped: tests never hang).
            time.sleep(min(float((query.get("delay") or ["5"])[0]), 30.0))
            if path == "/no-content":
                return self.send(204)
            return self.send_html(page("test.html"))
        if path == "/keys":
            return self.send_html(page("keys.html"))
        if path == "/static/standin.css":
            with open(os.path.join(PAGES, "standin.css"), "rb") as f:
                return self.send(200, f.read(), "text/css; charset=utf-8")
        if path.startswith("/files/"):
            return self.download(path[len("/files/"):], query)
        return self.send_html("<!doctype html><title>Not found</title><h1>Not found</h1>", 404)

    def bare_domain_route(self):
        # The registrable domain itself: a page that is on the service domain but not the app.
        path = urlsplit(self.path).path
        if path == "/favicon.ico":
            return self.send(200, FAVICON, "image/x-icon")
        return self.send_html(page("test.html"))

    def provider_route(self):
        url = urlsplit(self.path)
        path, query = url.path, parse_qs(url.query)
        if path == "/frame":
            return self.send_html(page("frame.html"))
        if path == "/attack":
            return self.send_html(page("attack.html"))
        if path == "/slow":
            time.sleep(min(float((query.get("delay") or ["5"])[0]), 30.0))
            return self.send_html(page("checkout.html"))
        if path == "/favicon.ico":
            return self.send(404, "")
        return self.send_html(page("checkout.html"))

    def update_route(self):
        """The update host: /desktop/latest.json and the packages, as the update mode says."""
        path = urlsplit(self.path).path
        with STATE.lock:
            mode, release = STATE.update, STATE.release
        if mode == "hang":
            release.wait(HANG_LIMIT_S)
            self.close_connection = True
            return
        if mode == "404" or self.command not in ("GET", "HEAD"):
            return self.send(404, "no such release\n")
        if mode in ("small", "replay", "foreign", "endless"):
            return self.made_up_release(mode, path)
        if path == "/desktop/latest.json":
            if mode == "none":
                return self.send_json(releases.current_manifest())
            manifest = releases.manifest(wrong_key=mode == "wrong_key")
            if manifest is None:
                return self.send(404, "no release in %s; run scripts/release.sh\n" % RELEASES)
            return self.send_json(manifest)
        name = path[len("/desktop/"):] if path.startswith("/desktop/") else ""
        body = releases.package(name) if SAFE_FILE_NAME.match(name) else None
        if body is None:
            return self.send(404, "no such package\n")
        if mode == "tampered":
            body = body[:-1] + bytes([body[-1] ^ 1])
        self.send(200, body, "application/vnd.debian.binary-package")

    def made_up_release(self, mode, path):
        if path == "/desktop/latest.json":
            return self.send_json(releases.made_up_manifest(mode))
        if mode == "endless":
            return self.send_endless()
        name = path[len("/desktop/"):] if path.startswith("/desktop/") else ""
        package = releases.made_up_package(mode)
        if name != os.path.basename(package):
            return self.send(404, "no such package\n")
        with open(package, "rb") as f:
            self.send(200, f.read(), "application/vnd.debian.binary-package")

    def send_endless(self):
        """A chunked body that goes on until the client gives up (or ENDLESS_LIMIT)."""
        self.send_response(200)
        self.send_header("Content-Type", "application/vnd.debian.binary-package")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        chunk = b"\0" * 65536
        frame = b"%x\r\n" % len(chunk) + chunk + b"\r\n"
        sent = 0
        try:
            while sent < ENDLESS_LIMIT:
                self.wfile.write(frame)
                sent += len(chunk)
            self.wfile.write(b"0\r\n\r\n")
        except (ConnectionError, ssl.SSLError, socket.timeout):
            pass
        self.close_connection = True

    # --- pieces ----------------------------------------------------------------------------------

    def redirect(self, to):
        self.send(302, "", headers=[("Location", to)])

    def favicon(self):
        with STATE.lock:
            hang, release, status = STATE.hang, STATE.release, STATE.favicon_status
        if hang:
            # Never answer (until the mode changes or the state is reset); then drop the
            # connection rather than answer late.
            release.wait(HANG_LIMIT_S)
            self.close_connection = True
            return
        if status == 200:
            return self.send(200, FAVICON, "image/x-icon")
        return self.send(status, "stand-in error status\n")

    def download(self, name, query):
        if not SAFE_FILE_NAME.match(name):
            return self.send(404, "no such file\n")
        size = int((query.get("size") or ["64"])[0])
        time.sleep(min(float((query.get("delay") or ["0"])[0]), 30.0))
        body = (("Lumora stand-in file %s\n" % name) * (size // 24 + 1)).encode()[:max(size, 1)]
        self.send(200, body, "application/octet-stream", headers=[
            ("Content-Disposition", 'attachment; filename="%s"' % name)])

    def support_route(self, what):
        if what == "state" and self.command == "GET":
            return self.send_json(STATE.snapshot())
        if what == "reset" and self.command == "POST":
            self.body()
            STATE.reset()
            return self.send_json({"ok": True})
        if what == "mode" and self.command == "POST":
            try:
                mode = json.loads(self.body() or b"{}")
                if not isinstance(mode, dict):
                    raise ValueError("expected an object")
                STATE.set_mode(mode)
            except ValueError as error:
                return self.send_json({"ok": False, "error": str(error)}, 400)
            return self.send_json({"ok": True})
        if what == "echo":
            return self.send_html(page("test.html").replace("Test page", "Echo page"))
        return self.send(404, "unknown stand-in route\n")


class Releases:
    """What the update host offers: the release that scripts/release.sh wrote into RELEASES
    (latest.json and the package signed with the stand-in's test key)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.other_signatures = {}

    def current_manifest(self):
        # Not newer than a 1.3.0 shell: nothing to offer.
        return {"version": "1.3.0", "notes": "", "pub_date": "2026-01-05T10:00:00Z",
                "platforms": {"linux-x86_64": {
                    "signature": "bm90IHNpZ25lZA==", "url": "https://%s/desktop/none.deb" % UPDATE_HOST}}}

    def manifest(self, wrong_key=False):
        try:
            with open(os.path.join(RELEASES, "latest.json"), encoding="utf-8") as f:
                manifest = json.load(f)
        except (OSError, ValueError):
            return None
        if wrong_key:
            for entry in manifest.get("platforms", {}).values():
                name = entry["url"].rsplit("/", 1)[-1]
                entry["signature"] = self.signed_by_other_key(name)
        return manifest

    def package(self, name):
        try:
            with open(os.path.join(RELEASES, name), "rb") as f:
                return f.read()
        except OSError:
            return None

    # Made-up releases: tiny .deb files built with dpkg-deb and signed with the test key, with
    # minisign's default trusted comment (as the service's own tooling may leave it).
    MADE_UP = {"small": ("lumora-desktop", "1.4.0"), "replay": ("lumora-desktop", "1.3.5"),
               "foreign": ("lumora-helper-tools", "1.4.0"), "endless": ("lumora-desktop", "1.4.0")}

    def made_up_package(self, mode):
        import subprocess
        import tempfile
        package, version = self.MADE_UP[mode]
        with self.lock:
            if not hasattr(self, "made_up"):
                self.made_up = {}
                self.made_up_dir = tempfile.mkdtemp(prefix="lumora-standin-releases-")
            if mode not in self.made_up:
                root = os.path.join(self.made_up_dir, mode)
                os.makedirs(os.path.join(root, "DEBIAN"))
                with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
                    f.write("Package: %s\nVersion: %s\nArchitecture: all\n"
                            "Maintainer: Stand-in <standin@lumora.test>\n"
                            "Description: made-up release for the updater tests\n"
                            % (package, version))
                deb = os.path.join(self.made_up_dir, "lumora-desktop_1.4.0_%s.deb" % mode)
                subprocess.run(["dpkg-deb", "--root-owner-group", "--build", root, deb],
                               check=True, stdout=subprocess.DEVNULL)
                subprocess.run(["minisign", "-S", "-s",
                                os.path.join(HERE, "certs", "update-test.key"),
                                "-m", deb, "-x", deb + ".minisig"],
                               check=True, stdout=subprocess.DEVNULL)
                self.made_up[mode] = deb
            return self.made_up[mode]

    def made_up_manifest(self, mode):
        import base64
        deb = self.made_up_package(mode)
        with open(deb + ".minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        return {"version": "1.4.0", "notes": "made up", "pub_date": "2026-12-01T10:00:00Z",
                "platforms": {"linux-x86_64": {
                    "signature": signature,
                    "url": "https://%s/desktop/%s" % (UPDATE_HOST, os.path.basename(deb))}}}

    def signed_by_other_key(self, name):
        """The same package, signed by a key the shell does not trust."""
        import base64
        import subprocess
        import tempfile
        with self.lock:
            if name not in self.other_signatures:
                with tempfile.TemporaryDirectory() as tmp:
                    sig = os.path.join(tmp, "p.minisig")
                    subprocess.run(["minisign", "-S", "-s",
                                    os.path.join(HERE, "certs", "update-other.key"),
                                    "-m", os.path.join(RELEASES, name), "-x", sig,
                                    "-t", "not a Lumora release"],
                                   check=True, stdout=subprocess.DEVNULL)
                    with open(sig, "rb") as f:
                        self.other_signatures[name] = base64.b64encode(f.read()).decode()
            return self.other_signatures[name]


releases = Releases()


class ServiceServer(ThreadingHTTPServer):
    daemon_threads = True
    quiet = True

    def handle_error(self, request, client_address):
        error = sys.exc_info()[1]
        if isinstance(error, (ConnectionError, ssl.SSLError, socket.timeout, OSError)):
            return  # clients going away, TLS refused by a client that doesn't trust us, ...
        super().handle_error(request, client_address)


class ProxyHandler(socketserver.StreamRequestHandler):
    """HTTP CONNECT proxy: every CONNECT to port 443 ends at the stand-in's HTTPS port."""

    rbufsize = 0  # unbuffered: nothing after the header block may be swallowed
    target_port = None  # set in main

    def handle(self):
        self.connection.settimeout(30)
        line = self.rfile.readline(8192).decode("latin-1").strip()
        headers = 0
        while True:
            header = self.rfile.readline(8192)
            headers += 1
            if header in (b"\r\n", b"\n", b"") or headers > 100:
                break
        parts = line.split()
        if len(parts) == 3 and parts[0].upper() == "CONNECT":
            host, _, port = parts[1].rpartition(":")
            if port == "443" and host:
                return self.tunnel(host.strip("[]").lower())
        self.refuse()

    def refuse(self):
        body = b"The Lumora stand-in proxy only tunnels CONNECT to port 443.\n"
        self.wfile.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\n"
                         b"Connection: close\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))

    def tunnel(self, host):
        STATE.log(STATE.connects, {"time": time.time(), "host": host})
        try:
            upstream = socket.create_connection(("127.0.0.1", self.target_port), timeout=10)
        except OSError:
            return self.refuse()
        with upstream:
            self.wfile.write(b"HTTP/1.1 200 Connection Established\r\n\r\n")
            client = self.connection
            client.settimeout(None)
            upstream.settimeout(None)
            pair = {client: upstream, upstream: client}
            while True:
                # Idle tunnels end after 5 minutes so a forgotten connection frees its thread.
                readable, _, _ = select.select(list(pair), [], [], 300)
                if not readable:
                    return
                for sock in readable:
                    try:
                        data = sock.recv(65536)
                    except OSError:
                        return
                    if not data:
                        return
                    try:
                        pair[sock].sendall(data)
                    except OSError:
                        return


class ProxyServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        if isinstance(sys.exc_info()[1], OSError):
            return
        super().handle_error(request, client_address)


def main(argv=None):
    global RELEASES
    parser = argparse.ArgumentParser(description="Local stand-in for the hosted Lumora service")
    parser.add_argument("--port", type=int, default=18443, help="HTTPS port (loopback)")
    parser.add_argument("--proxy-port", type=int, default=18480, help="CONNECT proxy port")
    parser.add_argument("--cert", default=os.path.join(HERE, "certs", "standin.crt"))
    parser.add_argument("--key", default=os.path.join(HERE, "certs", "standin.key"))
    parser.add_argument("--verbose", action="store_true", help="log every request to stderr")
    parser.add_argument("--releases", default=RELEASES,
                        help="folder with latest.json and the packages the update host offers")
    args = parser.parse_args(argv)
    RELEASES = os.path.abspath(args.releases)

    for path in (args.cert, args.key):
        if not os.path.exists(path):
            sys.exit("stand-in: %s is missing; run standin/make_cert.sh first" % path)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(args.cert, args.key)
    context.set_alpn_protocols(["http/1.1"])
    ServiceHandler.tls_context = context
    ProxyHandler.target_port = args.port

    service = ServiceServer(("127.0.0.1", args.port), ServiceHandler)
    service.quiet = not args.verbose
    proxy = ProxyServer(("127.0.0.1", args.proxy_port), ProxyHandler)
    threads = [threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
               for s in (service, proxy)]
    for t in threads:
        t.start()
    print("stand-in ready: https://127.0.0.1:%d (as %s), CONNECT proxy 127.0.0.1:%d"
          % (args.port, APP_HOST, args.proxy_port), flush=True)
    try:
        while all(t.is_alive() for t in threads):
            time.sleep(0.5)
    except KeyboardInterrupt:
        pass
    finally:
        service.shutdown()
        proxy.shutdown()
        STATE.reset()
    return 0


if __name__ == "__main__":
    sys.exit(main())
