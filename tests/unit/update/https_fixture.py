#!/usr/bin/python3
"""A small HTTPS server for the updater's fetch tests, reached as the dev build reaches the
update host: through a loopback CONNECT proxy, with the stand-in's certificate.

  https_fixture.py <cert> <key>

Prints "ready <proxy port>" once listening; ends when its standard input closes. Paths:
  /size/N          N bytes with a Content-Length      /chunked/N   N bytes, chunked, no length
  /redirect/https  to /size/10 on the same host       /redirect/http  to the same, over http
  /redirect/loop   to itself                          /redirect/chain/N  N redirects, then "end"
  /stall           a promised body that stops after 10 bytes
  /trickle         10 bytes a second, for ever        /echo   the Accept and User-Agent headers
  /status/N        that status, body "status N"
Every loop here is bounded: a stalled answer gives up after 60 s.
"""
import re
import select
import socket
import socketserver
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LIMIT_S = 60


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def send_body(self, status, body, headers=()):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path
        host = self.headers.get("Host", "")
        if m := re.fullmatch(r"/size/(\d+)", path):
            self.send_body(200, b"x" * int(m.group(1)))
        elif m := re.fullmatch(r"/chunked/(\d+)", path):
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            left = int(m.group(1))
            while left > 0:
                n = min(left, 4096)
                self.wfile.write(b"%x\r\n" % n + b"y" * n + b"\r\n")
                left -= n
            self.wfile.write(b"0\r\n\r\n")
        elif path == "/redirect/https":
            self.send_body(302, b"", [("Location", "https://%s/size/10" % host)])
        elif path == "/redirect/http":
            self.send_body(302, b"", [("Location", "http://%s/size/10" % host)])
        elif path == "/redirect/loop":
            self.send_body(302, b"", [("Location", "/redirect/loop")])
        elif m := re.fullmatch(r"/redirect/chain/(\d+)", path):
            n = int(m.group(1))
            if n == 0:
                self.send_body(200, b"end")
            else:
                self.send_body(302, b"", [("Location", "/redirect/chain/%d" % (n - 1))])
        elif path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"z" * 10)
            self.wfile.flush()
            self.wait(LIMIT_S)
        elif path == "/trickle":
            self.send_response(200)
            self.send_header("Content-Length", str(10 * LIMIT_S))
            self.end_headers()
            for _ in range(LIMIT_S):
                self.wfile.write(b"t" * 10)
                self.wfile.flush()
                if not self.wait(1):
                    break
        elif path == "/echo":
            body = "Accept: %s\nUser-Agent: %s\n" % (self.headers.get("Accept", ""),
                                                     self.headers.get("User-Agent", ""))
            self.send_body(200, body.encode())
        elif m := re.fullmatch(r"/status/(\d+)", path):
            self.send_body(int(m.group(1)), b"status " + m.group(1).encode())
        else:
            self.send_body(404, b"unknown fixture path")

    def wait(self, seconds):
        """Sleeps up to `seconds`; False once the client has spoken or gone (it sends nothing
        else while it waits for this answer)."""
        r, _, _ = select.select([self.connection], [], [], seconds)
        return not r


class Quiet:
    """A client that gives up mid-answer is what these tests do: no traceback for it."""

    def handle_error(self, request, client_address):
        pass


class Https(Quiet, ThreadingHTTPServer):
    daemon_threads = True


class Proxy(Quiet, socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    cert, key = sys.argv[1], sys.argv[2]
    https = Https(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    https.socket = ctx.wrap_socket(https.socket, server_side=True)
    https_port = https.server_address[1]

    class Tunnel(socketserver.BaseRequestHandler):
        def handle(self):
            data = b""
            while b"\r\n\r\n" not in data and len(data) < 8192:
                piece = self.request.recv(4096)
                if not piece:
                    return
                data += piece
            line = data.split(b"\r\n", 1)[0].split()
            if len(line) != 3 or line[0] != b"CONNECT" or not line[1].endswith(b":443"):
                self.request.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            upstream = socket.create_connection(("127.0.0.1", https_port))
            self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            ends = [self.request, upstream]
            deadline = time.monotonic() + 2 * LIMIT_S
            try:
                while time.monotonic() < deadline:
                    r, _, _ = select.select(ends, [], [], 1)
                    for s in r:
                        try:
                            piece = s.recv(65536)
                        except OSError:
                            return
                        if not piece:
                            return
                        (upstream if s is self.request else self.request).sendall(piece)
            finally:
                upstream.close()

    proxy = Proxy(("127.0.0.1", 0), Tunnel)
    for server in (https, proxy):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("ready %d" % proxy.server_address[1], flush=True)
    sys.stdin.read()  # until the test closes it (or ends)


if __name__ == "__main__":
    main()
