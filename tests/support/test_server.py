"""A web server on 127.0.0.1, on a free port, for the tests: files, redirects, error statuses and
servers that misbehave on purpose. It records every request it gets."""
import gzip
import http.server
import os
import select
import socket
import ssl
import struct
import sys
import threading
import time


def closed_by_peer(connection):
    """True when the peer has closed the connection (its end is waiting to be read)."""
    try:
        with socket.socket(fileno=os.dup(connection.fileno())) as raw:
            ready, _, _ = select.select([raw], [], [], 0)
            return bool(ready) and raw.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except OSError:
        return True


def without_repeats(requests, path, kept):
    """The sorted (path, If-None-Match, Referer) rows of a pass with look-ahead: those without it,
    less the conditional requests for `path` past the first `kept` (its later mentions in a
    pass take the file stored earlier in the pass)."""
    repeats = [r for r in requests if r[0] == path and r[1]]
    fewer = list(requests)
    for request in repeats[kept:]:
        fewer.remove(request)
    return fewer


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        server = self.server.owner
        with server.lock:
            if not self.carried:
                self.carried = True
                server.carrying += 1
                server.waiting.discard(self.connection)
            server.requests.append((self.path, {k.lower(): v for k, v in self.headers.items()}))
            server.times.append(time.monotonic())
            server.in_flight += 1
            server.most_in_flight = max(server.most_in_flight, server.in_flight)
        action = (server.routes.get(self.path) or server.routes.get(self.path.split("?")[0])
                  or server.fallback)
        try:
            if action is None:
                self.send_error(404)
            else:
                action(self)
        except (BrokenPipeError, ConnectionResetError):
            pass
        finally:
            with server.lock:
                server.in_flight -= 1

    def setup(self):
        owner = self.server.owner
        # Over https each connection makes its TLS handshake in its own thread, as a server does:
        # one made in accept() would hold every later connection up behind it, and a connection
        # made ahead of its first request sends nothing until that request.
        if owner.context is not None:
            self.request = owner.context.wrap_socket(self.request, server_side=True)
        self.carried = False  # a request came on it
        self.timeout = owner.idle_timeout  # a kept connection idle this long is closed
        super().setup()
        # A reply's headers and body are written apart: without this, a kept connection waits
        # for the client's delayed acknowledgement before the body, 40 ms a reply.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with owner.lock:
            owner.connections += 1
            owner.open_connections += 1
            # At once: this one and those the client has not closed (a connection it closed may
            # not have been seen to end yet).
            owner.live.add(self.connection)
            owner.waiting.add(self.connection)
            at_once = sum(1 for c in owner.live if not closed_by_peer(c))
            owner.most_connections = max(owner.most_connections, at_once)
        if owner.keep_alive:
            self.protocol_version = "HTTP/1.1"

    def finish(self):
        try:
            super().finish()
        except (OSError, ValueError):
            pass  # a route that reset the connection has closed it already
        if self.server.owner.context is not None:  # the server closes the socket it accepted
            try:
                self.connection.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            self.connection.close()
        with self.server.owner.lock:
            self.server.owner.open_connections -= 1
            self.server.owner.live.discard(self.connection)
            self.server.owner.waiting.discard(self.connection)

    # What a route can do.
    def send_body(self, body, status=200, headers=()):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)


class Listener(http.server.ThreadingHTTPServer):
    def get_request(self):
        accepted = super().get_request()
        with self.owner.lock:
            self.owner.accepted += 1
        return accepted

    def handle_error(self, request, client_address):
        # A handshake that failed, or a client that went away, is no fault of a route's.
        if not isinstance(sys.exc_info()[1], (ssl.SSLError, OSError)):
            super().handle_error(request, client_address)


class TestServer:
    def __init__(self, tls=None, keep_alive=False, idle_timeout=None):
        """`tls`: (certificate, key) files to serve https with. `keep_alive`: answer in HTTP/1.1
        and keep connections open between requests, closing one idle for `idle_timeout` seconds
        (never, when None)."""
        self.keep_alive = keep_alive
        self.idle_timeout = idle_timeout
        self.accepted = 0  # TCP connections, handshake or not
        self.connections = 0  # accepted, and over https also handshaken
        self.carrying = 0  # those on which a request came
        self.open_connections = self.most_connections = 0  # at once
        self.live = set()  # the sockets of the connections open
        self.waiting = set()  # those of them on which no request has come
        self.in_flight = self.most_in_flight = 0  # requests being answered at once
        self.lock = threading.Lock()
        self.requests = []
        self.times = []  # when each request came (time.monotonic)
        self.routes = {}
        self.fallback = None  # the route for every path without one of its own
        self.stopping = threading.Event()
        self.httpd = Listener(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.httpd.owner = self
        self.scheme = "https" if tls else "http"
        self.context = None
        if tls:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(*tls)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return "%s://127.0.0.1:%d%s" % (self.scheme, self.port, path)

    def stop(self):
        self.stopping.set()
        self.httpd.shutdown()
        self.httpd.server_close()
        # Kept connections end with the server: a client that keeps them (a keeper) must not find
        # this server's routes behind a later server on the same port.
        with self.lock:
            for connection in self.live:
                try:
                    connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def paths(self):
        return [path for path, _ in self.requests]

    # Routes.
    def add_stream(self, path, chunks, length):
        """A body of `length` bytes, written chunk by chunk as `chunks()` yields them."""
        def stream(h):
            h.send_response(200)
            h.send_header("Content-Length", str(length))
            h.end_headers()
            for chunk in chunks():
                h.wfile.write(chunk)
        self.routes[path] = stream

    def add_file(self, path, body, content_type="image/jpeg"):
        self.routes[path] = lambda h: h.send_body(body, headers=[("Content-Type", content_type)])

    def add_closing_file(self, path, body):
        """A file after which the connection is closed, without saying so in the reply."""
        def closing(h):
            h.send_body(body, headers=[("Content-Type", "image/jpeg")])
            h.close_connection = True
        self.routes[path] = closing

    def add_validated(self, path, body, etag, last_modified, content_type="image/jpeg",
                      honour_conditions=True):
        """A file with an ETag and a Last-Modified date, answered with "304 Not Modified" when a
        request's If-None-Match or If-Modified-Since says the client holds it (unless told not to
        honour conditions)."""
        def validated(h):
            # If-None-Match, when sent, decides alone (as HTTP has it).
            if "If-None-Match" in h.headers:
                matches = h.headers["If-None-Match"] == etag
            else:
                matches = h.headers.get("If-Modified-Since") == last_modified
            if honour_conditions and matches:
                h.send_response(304)
                h.send_header("ETag", etag)
                h.end_headers()
                return
            h.send_body(body, headers=[("Content-Type", content_type), ("ETag", etag),
                                       ("Last-Modified", last_modified)])
        self.routes[path] = validated

    def add_slow_file(self, path, body, seconds):
        """A file answered after `seconds`, as over a long way."""
        def slow(h):
            time.sleep(seconds)
            h.send_body(body, headers=[("Content-Type", "image/jpeg")])
        self.routes[path] = slow

    def add_redirect(self, path, location, status=302):
        self.routes[path] = lambda h: h.send_body(b"", status, [("Location", location)])

    def add_status(self, path, status):
        self.routes[path] = lambda h: h.send_body(b"<html>error</html>", status)

    def add_gzip(self, path, body):
        packed = gzip.compress(body)
        self.routes[path] = lambda h: h.send_body(packed, headers=[("Content-Encoding", "gzip")])

    def add_stall(self, path, seconds=60, first=b"s" * 1000):
        """Announces 100000 bytes, sends `first`, then sends nothing; returns an event that is
        set when the path is asked for."""
        asked = threading.Event()

        def stall(h):
            asked.set()
            h.send_response(200)
            h.send_header("Content-Length", "100000")
            h.end_headers()
            h.wfile.write(first)
            h.wfile.flush()
            self.stopping.wait(seconds)
        self.routes[path] = stall
        return asked

    def add_short(self, path):
        """Announces 1000 bytes and closes after 10."""
        def short(h):
            h.send_response(200)
            h.send_header("Content-Length", "1000")
            h.end_headers()
            h.wfile.write(b"x" * 10)
        self.routes[path] = short

    def add_endless(self, path, seconds=60):
        """A body without a length that never ends."""
        def endless(h):
            h.send_response(200)
            h.end_headers()
            chunk = b"e" * 65536
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline and not self.stopping.is_set():
                h.wfile.write(chunk)
        self.routes[path] = endless

    def add_unannounced(self, path, body):
        """A body without a length: it ends as the connection closes."""
        def unannounced(h):
            h.send_response(200)
            h.end_headers()
            h.wfile.write(body)
            h.close_connection = True
        self.routes[path] = unannounced

    def add_reset(self, path):
        """Resets the connection instead of answering."""
        def reset(h):
            h.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            h.connection.close()
            h.close_connection = True
        self.routes[path] = reset
