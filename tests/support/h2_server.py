"""An HTTP/2 server over TLS on 127.0.0.1, on a free port, that goes away gracefully as busy
servers do: after the first `streams` streams of a connection it sends GOAWAY naming the last of
them as the last it will answer, refuses every later stream with REFUSED_STREAM, and closes the
connection `linger` seconds after its last answer. Every picture is `size` bytes made from its
path. With `hold`, a connection answers no request while fewer than `hold` wait and the first of
them has waited less than `hold_seconds`: `batches` then tells how many were asked for together.
With `pace`, it answers the requests that wait one at a time, one each `pace` seconds, and
`most_waiting` tells how many waited at once at the most (`most_waiting_on`: on each connection,
in the order they were made). With `max_streams`, its SETTINGS allow that many concurrent streams,
and a stream beyond them is refused (`beyond_bound` counts them)."""
import socket
import ssl
import sys
import threading
import time

try:
    import h2.config  # noqa: F401
except ImportError:  # Debian's python3-h2, for an interpreter of another installation
    sys.path.append("/usr/lib/python3/dist-packages")
import h2.config  # noqa: E402
import h2.connection  # noqa: E402
import h2.errors  # noqa: E402
import h2.events  # noqa: E402
import h2.exceptions  # noqa: E402
import hyperframe.frame  # noqa: E402


UNBOUNDED = 2**31 - 1


def body_of(path, size):
    return (path.encode() * (size // len(path) + 1))[:size]


def advertised(preface, max_streams):
    """The server's preface, its SETTINGS frame (the first) allowing `max_streams` concurrent
    streams. h2 sends its settings as they were before a change, which applies once the client
    acknowledges them."""
    length = int.from_bytes(preface[0:3], "big")
    assert preface[3] == 0x4, "the preface begins with its SETTINGS"
    entries = bytearray(preface[9:9 + length])
    for at in range(0, length, 6):
        if entries[at:at + 2] == b"\x00\x03":
            entries[at + 2:at + 6] = max_streams.to_bytes(4, "big")
            return preface[:9] + bytes(entries) + preface[9 + length:]
    raise AssertionError("the SETTINGS name no MAX_CONCURRENT_STREAMS")


class GoawayServer:
    def __init__(self, tls, streams=5, linger=3.0, size=200_000, close_first=False, hold=0,
                 hold_seconds=2.0, max_streams=None, pace=None):
        self.streams, self.linger, self.size = streams, linger, size
        self.hold, self.hold_seconds = hold, hold_seconds
        self.batches = []  # with `hold`: how many requests waited when they were answered
        self.max_streams = max_streams
        self.pages = {}  # path: the page served there; every other path is a picture
        self.beyond_bound = 0  # streams refused for coming beyond `max_streams`
        self.pace, self.most_waiting_on = pace, []
        self.close_first = close_first  # the first connection is closed as soon as it is made
        self.lock = threading.Lock()
        self.answered = []  # the paths answered whole
        self.refused = 0
        # Streams that came on a connection after its client had read the GOAWAY: after the
        # answer to a PING sent right behind it.
        self.after_goaway = 0
        self.goaways_read = 0  # connections whose client answered that PING
        self.connections = 0  # those whose TLS handshake was made
        self.accepted = 0  # TCP connections, handshake or not
        # Each request's stream, and the stream it depends on with its exclusive flag (0, False:
        # it came with no priority), by path.
        self.priorities = {}
        # In the order they came: ("open", stream, path, depends on, exclusive) for a request,
        # ("close", stream) once its answer has been sent whole.
        self.events = []
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(*tls)
        self.context.set_alpn_protocols(["h2"])
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self.accept, daemon=True)]
        self.threads[0].start()

    @property
    def most_waiting(self):
        with self.lock:
            return max(self.most_waiting_on, default=0)

    def url(self, path):
        return "https://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        """Stops listening, and returns once every connection has ended."""
        self.stopping.set()
        # A close alone leaves the accept under way listening, and its thread then takes a
        # connection of whatever socket comes to have the same descriptor: a later test's server,
        # whose client then met this server's certificate.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        for thread in list(self.threads):
            thread.join(10)

    def accept(self):
        while not self.stopping.is_set():
            try:
                raw, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.accepted += 1
                if self.close_first and self.accepted == 1:
                    raw.close()
                    continue
            serving = threading.Thread(target=self.serve, args=(raw,), daemon=True)
            self.threads.append(serving)
            serving.start()

    def serve(self, raw):
        try:
            connection = self.context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            return
        with self.lock:
            self.connections += 1
        try:
            self.converse(connection)
        except (OSError, ssl.SSLError, h2.exceptions.ProtocolError):
            pass
        finally:
            connection.close()

    def converse(self, sock):
        h2c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
        with self.lock:
            made = len(self.most_waiting_on)
            self.most_waiting_on.append(0)
        if self.max_streams is not None:
            h2c.local_settings.max_concurrent_streams = UNBOUNDED
        h2c.initiate_connection()
        preface = h2c.data_to_send()
        if self.max_streams is not None:
            # Advertised, and kept here as nginx keeps it: a stream beyond it is refused, where h2
            # would end the whole connection.
            preface = advertised(preface, self.max_streams)
        sock.sendall(preface)
        sock.settimeout(0.05)
        seen = 0
        goaway_at = None  # when the GOAWAY went out
        goaway_read = False  # the PING behind it answered
        last_answer = None
        pending = {}  # stream: (path, the bytes still to send)
        held = []  # with `hold`: the requests not answered yet, as (stream, path)
        held_since = None
        while not self.stopping.is_set():
            if goaway_at is not None and not pending and time.monotonic() - last_answer > self.linger:
                return
            try:
                data = sock.recv(65536)
                if not data:
                    return
            except socket.timeout:
                data = b""
            for event in h2c.receive_data(data) if data else []:
                if isinstance(event, h2.events.PingAckReceived):
                    goaway_read = True
                    with self.lock:
                        self.goaways_read += 1
                if not isinstance(event, h2.events.RequestReceived):
                    continue
                seen += 1
                path = dict(event.headers).get(b":path", b"/").decode()
                given = event.priority_updated
                with self.lock:
                    self.priorities[path] = (event.stream_id, given.depends_on if given else 0,
                                             bool(given and given.exclusive))
                    self.events.append(("open", event.stream_id, path) + self.priorities[path][1:])
                if self.max_streams is not None and len(pending) + len(held) >= self.max_streams:
                    with self.lock:
                        self.beyond_bound += 1
                    h2c.reset_stream(event.stream_id, h2.errors.ErrorCodes.REFUSED_STREAM)
                    continue
                if goaway_at is not None:
                    with self.lock:
                        self.refused += 1
                        self.after_goaway += goaway_read
                    h2c.reset_stream(event.stream_id, h2.errors.ErrorCodes.REFUSED_STREAM)
                    continue
                if self.hold or self.pace:
                    held_since = held_since or time.monotonic()
                    held.append((event.stream_id, path))
                    with self.lock:
                        self.most_waiting_on[made] = max(self.most_waiting_on[made], len(held))
                else:
                    self.answer(h2c, event.stream_id, path, pending)
                if seen == self.streams:
                    # Written by hand: h2 would close its own side with it and send no more.
                    goaway = hyperframe.frame.GoAwayFrame(0)
                    goaway.last_stream_id = event.stream_id
                    goaway.error_code = 0
                    h2c._data_to_send += goaway.serialize()
                    h2c.ping(b"goaway!!")
                    goaway_at = time.monotonic()
            if held and self.pace and time.monotonic() - held_since > self.pace:
                self.answer(h2c, *held.pop(0), pending)
                held_since = time.monotonic() if held else None
            elif held and not self.pace and (len(held) >= self.hold or
                                             time.monotonic() - held_since > self.hold_seconds):
                with self.lock:
                    self.batches.append(len(held))
                for stream, path in held:
                    self.answer(h2c, stream, path, pending)
                held, held_since = [], None
            for stream, (path, rest) in list(pending.items()):
                room = min(h2c.local_flow_control_window(stream), h2c.max_outbound_frame_size)
                while rest and room > 0:
                    h2c.send_data(stream, rest[:room])
                    rest = rest[room:]
                    room = min(h2c.local_flow_control_window(stream), h2c.max_outbound_frame_size)
                if rest:
                    pending[stream] = (path, rest)
                else:
                    h2c.end_stream(stream)
                    del pending[stream]
                    last_answer = time.monotonic()
                    with self.lock:
                        self.answered.append(path)
                        self.events.append(("close", stream))
            out = h2c.data_to_send()
            if out:
                sock.settimeout(None)
                sock.sendall(out)
                sock.settimeout(0.05)

    def answer(self, h2c, stream, path, pending):
        body = self.pages.get(path)
        kind = "image/jpeg" if body is None else "text/html"
        body = body_of(path, self.size) if body is None else body
        h2c.send_headers(stream, [(":status", "200"), ("content-type", kind),
                                  ("content-length", str(len(body)))])
        pending[stream] = (path, body)
