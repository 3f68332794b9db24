"""A server on 127.0.0.1 that answers each request with whatever bytes its route writes: replies
that no well-behaved HTTP server would send. It records each request's head."""
import socket
import threading


class RawServer:
    def __init__(self, keep_alive=False):
        """`keep_alive`: read request after request on a connection until the client closes it
        (each route writes its bytes and the connection stays open); otherwise one request a
        connection."""
        self.keep_alive = keep_alive
        self.connections = 0
        self.open = set()  # the connections not yet closed
        self.routes = {}  # path -> function(socket) that writes the reply
        self.requests = []  # (path, {lower-case header name: value})
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        # A close alone leaves the accept under way listening on the port, and its thread then
        # takes a connection of whatever socket comes to have the same descriptor.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.thread.join()
        self.listener.close()
        # Kept connections end with the server: a client that keeps them (a keeper) must not find
        # this server's routes behind a later server on the same port.
        for conn in list(self.open):
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        self.connections += 1
        self.open.add(conn)
        try:
            with conn:
                rest = b""
                while True:
                    rest = self._answer_one(conn, rest)
                    if rest is None or not self.keep_alive:
                        return
        finally:
            self.open.discard(conn)

    def _answer_one(self, conn, head):
        """Answers one request; returns what was read beyond it, None when the client closed."""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                return None
            head += chunk
        head, rest = head.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        path = lines[0].split(" ")[1]
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        self.requests.append((path, headers))
        route = self.routes.get(path)
        try:
            if route is None:
                conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            else:
                route(conn)
        except OSError:
            return None  # the downloader gave up and closed the connection
        return rest

    def add(self, path, reply):
        """A route that writes fixed bytes (and closes, unless connections are kept)."""
        self.routes[path] = lambda conn: conn.sendall(reply)

    def add_endless(self, path, head, repeated, seconds=20):
        """A route that writes `head`, then `repeated` again and again for up to `seconds`."""
        import time

        def endless(conn):
            conn.sendall(head)
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                conn.sendall(repeated)
        self.routes[path] = endless
