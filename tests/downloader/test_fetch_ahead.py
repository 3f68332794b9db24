"""Fetches ahead through a keeper, as the crawler's look-ahead makes them: a plan handed over with
`sd.exe --look-ahead`, then one sd.exe run a download, in the plan's order. A fetch ahead is made
only for a request that its run will make in exactly that form; what fetches ahead hold stays
within the window; their time limits count from their own start; and a run never waits for the
fetch of a later picture."""
import gzip
import hashlib
import itertools
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from h2_server import GoawayServer, body_of  # noqa: E402
from keeper import Keeper  # noqa: E402
from raw_server import RawServer  # noqa: E402
from test_ca import make_test_ca  # noqa: E402
from test_server import TestServer  # noqa: E402

BUILD = os.environ.get("CRAWLER_BUILD", os.path.join(os.path.dirname(__file__), "../../build"))
MIB = 1 << 20
WINDOW_BYTES = 64 * MIB  # the most that fetches ahead hold


class FetchAhead(unittest.TestCase):
    def setUp(self):
        self.server = TestServer(keep_alive=True)
        self.addCleanup(self.server.stop)
        self.work = tempfile.mkdtemp(prefix="sd-ahead-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.keeper = None

    def start_keeper(self, folder_in=None):
        keeper = self.keeper = Keeper(BUILD, folder_in)
        self.addCleanup(lambda: self.assertEqual(keeper.stop(), 0))

    def env(self, **settings):
        if self.keeper is None:
            self.start_keeper()
        return dict({"PATH": "/usr/bin:/bin", "SD_KEEPER": self.keeper.path,
                     "SD_STALL_TIMEOUT": "5", "SD_CONNECT_TIMEOUT": "5"}, **settings)

    def plan(self, downloads, **settings):
        """Hands the keeper a plan of (address, destination) pairs, each with `settings`, as the
        crawler writes one; returns the seconds sd.exe --look-ahead took."""
        path = os.path.join(self.work, "plan")
        given = b"".join(b"%s=%s\0" % (k.encode(), v.encode()) for k, v in settings.items())
        with open(path, "wb") as f:
            for address, destination in downloads:
                f.write(address.encode() + b"\0" + destination.encode() + b"\0" + given + b"\0")
        started = time.monotonic()
        run = subprocess.run([self.keeper_sd(), "--look-ahead"], cwd=self.work,
                             env=self.env(SD_LOOK_AHEAD_PLAN=path, **settings),
                             stderr=subprocess.PIPE, timeout=60)
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        return time.monotonic() - started

    def keeper_sd(self):
        if self.keeper is None:
            self.start_keeper()
        return self.keeper.lone  # no worker beside it: what it does not hand over fails

    def run_sd(self, address, destination, **settings):
        """One run; returns its exit status, standard error and the seconds it took."""
        started = time.monotonic()
        run = subprocess.run([self.keeper_sd(), address, destination], cwd=self.work,
                             env=self.env(**settings), stderr=subprocess.PIPE, timeout=120)
        return run.returncode, run.stderr, time.monotonic() - started

    def stored(self, name):
        with open(os.path.join(self.work, "pictures", name), "rb") as f:
            return f.read()

    def wait_for_requests(self, count, timeout=20):
        deadline = time.monotonic() + timeout
        while len(self.server.requests) < count and time.monotonic() < deadline:
            time.sleep(0.05)

    def http2_server(self, **options):
        """An HTTP/2 server over TLS (tests/support/h2_server.py) with a test authority of its
        own; returns it and the bundle that trusts it."""
        ca = tempfile.mkdtemp(prefix="sd-ca-")
        self.addCleanup(shutil.rmtree, ca, True)
        bundle, _ = make_test_ca(ca)
        server = GoawayServer((os.path.join(ca, "server.pem"), os.path.join(ca, "server.key")),
                              **options)
        self.addCleanup(server.stop)
        return server, bundle

    def test_an_address_named_again_is_fetched_ahead_once(self):
        # The pass asks for it whole once, then conditionally: the plan must ask no more.
        self.server.add_validated("/a.jpg", b"A" * 5000, '"v1"', "Mon, 01 Jan 2024 00:00:00 GMT")
        url = self.server.url("/a.jpg")
        self.plan([(url, "pictures/a.jpg")] * 3)
        for _ in range(3):
            code, err, _ = self.run_sd(url, "pictures/a.jpg")
            self.assertEqual((code, err), (0, b""))
        asked = [headers.get("if-none-match") for _, headers in self.server.requests]
        self.assertEqual(sorted(asked, key=str), ['"v1"', '"v1"', None])

    def test_a_destination_of_another_address_is_not_fetched_ahead(self):
        # A file stored from another address makes no request; a file without a record (the
        # user's own, or a copy that lost its record) is no reason to wait: its picture is fetched
        # ahead, and compared with it when its run claims it.
        self.server.add_file("/other.jpg", b"other")
        self.server.add_file("/one.jpg", b"one")
        self.server.add_file("/two.jpg", b"two")
        self.server.add_file("/copy.jpg", b"copied")
        os.makedirs(os.path.join(self.work, "pictures"))
        for name, body in [("own.jpg", b"mine"), ("copy.jpg", b"copied")]:
            with open(os.path.join(self.work, "pictures", name), "wb") as f:
                f.write(body)
        code, err, _ = self.run_sd(self.server.url("/other.jpg"), "pictures/taken.jpg")
        self.assertEqual((code, err), (0, b""))
        self.server.requests.clear()
        downloads = [(self.server.url("/one.jpg"), "pictures/own.jpg", 11),
                     (self.server.url("/two.jpg"), "pictures/taken.jpg", 11),
                     (self.server.url("/copy.jpg"), "pictures/copy.jpg", 0)]
        self.plan([(a, d) for a, d, _ in downloads], SD_KEEP_OTHER_FILES="1")
        self.wait_for_requests(2)
        time.sleep(0.3)
        self.assertEqual(sorted(self.server.paths()), ["/copy.jpg", "/one.jpg"], "fetched ahead")
        for address, destination, status in downloads:
            code, err, _ = self.run_sd(address, destination, SD_KEEP_OTHER_FILES="1")
            self.assertEqual((code, err), (status, b""), destination)
        self.assertEqual(sorted(self.server.paths()), ["/copy.jpg", "/one.jpg"], "asked once")
        self.assertEqual(self.stored("own.jpg"), b"mine")
        self.assertEqual(self.stored("taken.jpg"), b"other")
        self.assertEqual(self.stored("copy.jpg"), b"copied")
        self.assertEqual(os.listdir(os.path.join(self.work, "pictures")).count("copy.jpg"), 1)

    def test_no_picture_is_lost_to_connections_that_close(self):
        # Servers that close connections all the time: after every reply (HTTP/1.0), or once idle
        # for a moment. Connections come and go while others carry replies, and every picture of
        # many passes must come whole, with look-ahead on and off.
        servers = {"HTTP/1.0": TestServer(),
                   "idle connections closed": TestServer(keep_alive=True, idle_timeout=0.05)}
        for server in servers.values():
            self.addCleanup(server.stop)
            server.fallback = lambda h: h.send_body(b"%-20480s" % h.path.encode())
        for (kind, server), ahead in itertools.product(servers.items(), (True, False)):
            lost = []
            for crawl in range(10):
                folder = "%d-%s-%d" % (server.port, ahead, crawl)
                downloads = [(server.url("/%s/%d.jpg" % (folder, n)),
                              "pictures/%s-%d.jpg" % (folder, n)) for n in range(200)]
                if ahead:
                    self.plan(downloads)
                for address, destination in downloads:
                    code, err, _ = self.run_sd(address, destination)
                    if code != 0:
                        lost.append((address, code, err))
            self.assertEqual(lost, [], (kind, "look-ahead" if ahead else "one at a time"))

    def test_a_server_that_goes_away_gracefully_loses_no_picture(self):
        # Each connection answers five streams, then GOAWAY, refuses the streams after them and
        # closes three seconds after its last answer.
        server, bundle = self.http2_server()
        downloads = [(server.url("/g/%d.jpg" % n), "pictures/%d.jpg" % n) for n in range(64)]
        self.plan(downloads, SD_CA_FILE=bundle)
        for address, destination in downloads:
            code, err, _ = self.run_sd(address, destination, SD_CA_FILE=bundle)
            self.assertEqual((code, err), (0, b""), address)
            path = address[address.index("/g/"):]
            self.assertEqual(self.stored(os.path.basename(destination)), body_of(path, server.size))
        # Every picture answered once, and no stream sent where the server had said it goes away.
        self.assertEqual(sorted(server.answered), sorted(a[a.index("/g/"):] for a, _ in downloads))
        self.assertGreater(server.goaways_read, 0)
        self.assertEqual(server.after_goaway, 0)

    def test_a_host_that_speaks_http2_gets_one_connection(self):
        # A host of the plan that no connection has answered yet: one is opened, and once its
        # answer says HTTP/2, every picture goes over it.
        server, bundle = self.http2_server(streams=1000, size=20_000)
        downloads = [(server.url("/h/%d.jpg" % n), "pictures/%d.jpg" % n) for n in range(30)]
        self.plan(downloads, SD_CA_FILE=bundle)
        for address, destination in downloads:
            code, err, _ = self.run_sd(address, destination, SD_CA_FILE=bundle)
            self.assertEqual((code, err), (0, b""), address)
        self.assertEqual(sorted(server.answered), sorted(a[a.index("/h/"):] for a, _ in downloads))
        self.assertEqual(server.connections, 1)

    def test_a_host_that_speaks_http2_is_asked_for_the_whole_window_at_once(self):
        # Once a connection's handshake says HTTP/2, every picture of the window goes out on it,
        # without waiting for a first reply: the server answers nothing until all 30 wait (or
        # two seconds have gone), and so tells how many were asked for together. Rows: a host
        # not yet connected to; one whose connection a run before the plan made (as the page's
        # download makes it), whose one request waits out the two seconds alone; and one whose
        # connection that run made for a redirect's target (a page typed as http:// that moved
        # to https://).
        for before in (None, "run", "redirect"):
            with self.subTest(connected_before_the_plan_by=before):
                self.keeper = None
                server, bundle = self.http2_server(streams=1000, size=20_000, hold=30)
                downloads = [(server.url("/w/%d.jpg" % n), "pictures/w%d.jpg" % n)
                             for n in range(30)]
                if before is not None:
                    page = server.url("/page")
                    if before == "redirect":
                        self.server.add_redirect("/moved", page)
                        page = self.server.url("/moved")
                    code, err, _ = self.run_sd(page, "pictures/page", SD_CA_FILE=bundle)
                    self.assertEqual((code, err), (0, b""))
                self.plan(downloads, SD_CA_FILE=bundle)
                for address, destination in downloads:
                    code, err, _ = self.run_sd(address, destination, SD_CA_FILE=bundle)
                    self.assertEqual((code, err), (0, b""), address)
                self.assertEqual(server.batches, [30] if before is None else [1, 30])
                self.assertEqual(server.connections, 1)

    def test_a_host_that_answers_one_picture_at_a_time_is_still_known_to_speak_http2(self):
        # The server answers one request each 50 ms, so that every run has claimed its picture
        # before its reply comes: what tells that the host speaks HTTP/2 must not be a reply to
        # a fetch still unclaimed, or the host keeps the five fetches of an HTTP/1.1 host for the
        # whole pass (a pass of 1000 pictures took 28 s instead of 3 that way, now and then).
        server, bundle = self.http2_server(streams=1000, size=20_000, pace=0.05)
        downloads = [(server.url("/o/%d.jpg" % n), "pictures/o%d.jpg" % n) for n in range(30)]
        self.plan(downloads, SD_CA_FILE=bundle)
        for address, destination in downloads:
            code, err, _ = self.run_sd(address, destination, SD_CA_FILE=bundle)
            self.assertEqual((code, err), (0, b""), address)
        self.assertGreaterEqual(server.most_waiting, 25)
        self.assertEqual(server.connections, 1)

    def test_a_host_over_http2_keeps_one_connection_with_the_streams_its_server_allows(self):
        # The server allows 128 concurrent streams, as nginx does by default, or 100, as Apache
        # and h2o do, or 10, and answers nothing until that many wait: a window of more than that
        # must not spill onto new connections, nor send a stream beyond the bound, and it keeps
        # the streams allowed busy (all but one left for a run wait together each time, but at
        # the end).
        for bound in (128, 100, 10):
            with self.subTest(streams=bound):
                self.keeper = None
                server, bundle = self.http2_server(streams=100000, size=20_000, max_streams=bound,
                                                   hold=bound, hold_seconds=0.5)
                downloads = [(server.url("/s/%d.jpg" % n), "pictures/s%d.jpg" % n)
                             for n in range(150)]
                self.plan(downloads, SD_CA_FILE=bundle)
                for address, destination in downloads:
                    code, err, _ = self.run_sd(address, destination, SD_CA_FILE=bundle)
                    self.assertEqual((code, err), (0, b""), address)
                self.assertEqual((server.connections, server.beyond_bound), (1, 0))
                self.assertGreaterEqual(min(server.batches[:-1]), bound - 1, server.batches)

    def test_a_connection_that_goes_away_leaves_the_next_its_whole_share(self):
        # The server goes away after 60 streams of a connection, as nginx does after 1000, and
        # answers slowly: while a connection drains, libcurl wants another beside it, which says
        # nothing of the streams the server allows. The pictures after it are still fetched
        # ahead: the connections after it, each at its busiest, had together as many requests
        # waiting as the first had.
        server, bundle = self.http2_server(streams=60, size=20_000, linger=0.5, pace=0.002)
        downloads = [(server.url("/s/%d.jpg" % n), "pictures/s%d.jpg" % n) for n in range(300)]
        self.plan(downloads, SD_CA_FILE=bundle)
        for address, destination in downloads:
            code, err, _ = self.run_sd(address, destination, SD_CA_FILE=bundle)
            self.assertEqual((code, err), (0, b""), address)
        first, *after = server.most_waiting_on
        self.assertGreaterEqual(sum(after), first, server.most_waiting_on)

    def test_a_claimed_fetch_follows_its_redirect_beside_a_full_connection(self):
        # A picture's address redirects, slowly, to an HTTP/2 host whose one connection carries
        # the 10 streams its server allows, held there: by the time the redirect comes, the
        # picture's run has claimed its fetch, which must then follow the redirect on a
        # connection of its own, as the run would, and not fail.
        server, bundle = self.http2_server(streams=100000, size=20_000, max_streams=10, hold=100,
                                           hold_seconds=3)
        target = server.url("/s/moved.jpg")

        def slow_redirect(handler):
            time.sleep(1)
            handler.send_body(b"", 302, [("Location", target)])
        self.server.routes["/r.jpg"] = slow_redirect
        downloads = [(self.server.url("/r.jpg"), "pictures/r.jpg")] + [
            (server.url("/s/%d.jpg" % n), "pictures/s%d.jpg" % n) for n in range(20)]
        self.plan(downloads, SD_CA_FILE=bundle)
        code, err, _ = self.run_sd(*downloads[0], SD_CA_FILE=bundle)
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(self.stored("r.jpg"), body_of("/s/moved.jpg", 20_000))

    def test_pictures_fetched_ahead_over_http2_ask_to_come_in_page_order(self):
        # The streams of the fetches ahead make a chain in page order, so that a server sends the
        # pictures one after the other, in the order of the report lines: at every moment, in the
        # tree the server builds from their dependencies, each open stream depends on that of the
        # nearest picture before it whose stream is open (claimed by its run or not), or on
        # nothing.
        server, bundle = self.http2_server(streams=1000, size=200_000)
        paths = ["/p/%d.jpg" % n for n in range(20)]
        downloads = [(server.url(p), "pictures/%d.jpg" % n) for n, p in enumerate(paths)]
        self.plan(downloads, SD_CA_FILE=bundle)
        for address, destination in downloads:
            code, err, _ = self.run_sd(address, destination, SD_CA_FILE=bundle)
            self.assertEqual((code, err), (0, b""), address)
        self.assertEqual(sorted(server.priorities), sorted(paths))
        self.assertEqual(server.connections, 1)
        # The tree as the server keeps it: an exclusive dependency takes the other children of
        # the stream it depends on as its own, one on a stream no longer open is one on nothing,
        # and the children of a stream that closes move to its parent.
        parent, order = {}, {}  # by open stream: its parent, and its picture's place in the page
        for event in server.events:
            if event[0] == "open":
                _, stream, path, depends, exclusive = event
                depends = depends if depends in parent else 0
                if exclusive:
                    for child in parent:
                        if parent[child] == depends:
                            parent[child] = stream
                parent[stream], order[stream] = depends, paths.index(path)
            else:
                closed = event[1]
                for child in parent:
                    if parent[child] == closed:
                        parent[child] = parent[closed]
                del parent[closed]
            for stream in parent:
                earlier = [s for s in parent if order[s] < order[stream]]
                nearest = max(earlier, key=order.get) if earlier else 0
                self.assertEqual(parent[stream], nearest, (event, server.events))

    def test_time_limits_count_from_a_transfers_own_start(self):
        # Twelve pictures of one host, each two seconds long: six at a time, the later ones wait
        # for a connection, and that wait is no part of their three seconds.
        downloads = []
        for n in range(12):
            self.server.add_slow_file("/s/%d.jpg" % n, b"%d" % n * 100, 2)
            downloads.append((self.server.url("/s/%d.jpg" % n), "pictures/%d.jpg" % n))
        self.plan(downloads, SD_MAX_TIME="3")
        for n, (address, destination) in enumerate(downloads):
            code, err, _ = self.run_sd(address, destination, SD_MAX_TIME="3")
            self.assertEqual((code, err), (0, b""), (n, err))

    def test_a_run_waits_for_no_fetch_of_a_later_picture(self):
        downloads = []
        for n in range(12):
            self.server.add_slow_file("/s/%d.jpg" % n, b"slow", 3)
            downloads.append((self.server.url("/s/%d.jpg" % n), "pictures/%d.jpg" % n))
        self.server.add_file("/fast.jpg", b"fast")
        self.plan(downloads)
        self.wait_for_requests(5)
        # A picture the plan did not name (the pass has left it): it gets a connection of its
        # own at once.
        code, err, took = self.run_sd(self.server.url("/fast.jpg"), "pictures/fast.jpg")
        self.assertEqual((code, err), (0, b""))
        self.assertLess(took, 1.5)
        self.assertLessEqual(self.server.most_connections, 6)

    def test_a_readable_idle_connection_holds_no_run_up(self):
        # A server writes more than its reply, after it: that kept connection is never used again,
        # and ending it waits for no transfer on the wire.
        raw = RawServer(keep_alive=True)
        self.addCleanup(raw.stop)

        def more_than_asked(conn):
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst")
            time.sleep(0.3)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nextra")
        raw.routes["/extra.jpg"] = more_than_asked
        raw.routes["/next.jpg"] = lambda conn: conn.sendall(
            b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext")
        downloads = []
        for n in range(3):
            self.server.add_slow_file("/s/%d.jpg" % n, b"slow", 4)
            downloads.append((self.server.url("/s/%d.jpg" % n), "pictures/%d.jpg" % n))
        self.plan(downloads)
        self.wait_for_requests(3)
        # While the fetches ahead are on the wire.
        code, err, _ = self.run_sd(raw.url("/extra.jpg"), "pictures/extra.jpg")
        self.assertEqual((code, err), (0, b""))
        time.sleep(0.5)
        code, err, took = self.run_sd(raw.url("/next.jpg"), "pictures/next.jpg")
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(self.stored("next.jpg"), b"next")
        self.assertLess(took, 1.5)
        self.assertEqual(raw.connections, 2)

    def test_what_fetches_ahead_hold_stays_within_the_window(self):
        # Eight pictures of 16 MiB each that come as 16 KiB of gzip: 128 MiB once unpacked.
        body = b"x" * (16 * MIB)
        downloads = []
        for n in range(8):
            self.server.add_gzip("/z/%d.bmp" % n, body)
            downloads.append((self.server.url("/z/%d.bmp" % n), "pictures/%d.bmp" % n))
        # And one over the size cap (without a length, so that its bytes come first), whose bytes
        # go as soon as it has failed.
        self.server.add_endless("/big.jpg", seconds=2)
        self.plan([(self.server.url("/big.jpg"), "pictures/big.jpg")], SD_MAX_BYTES=str(MIB))
        self.wait_for_requests(1)
        time.sleep(0.5)
        self.assertEqual(self.keeper.held_bytes(), 0)
        self.plan(downloads)
        self.wait_for_requests(9)
        most = 0
        for _ in range(30):
            most = max(most, self.keeper.held_bytes())
            time.sleep(0.05)
        self.assertLessEqual(most, WINDOW_BYTES)
        for address, destination in downloads:
            code, err, _ = self.run_sd(address, destination)
            self.assertEqual((code, err), (0, b""))
            self.assertEqual(hashlib.sha256(self.stored(os.path.basename(destination))).digest(),
                             hashlib.sha256(body).digest())

    def test_pictures_of_unknown_length_are_fetched_once(self):
        # Larger together than the window, and no length known before their bytes have come:
        # unpacked from gzip, or ended by the connection's end.
        cases = [("gzip", 8, self.server.add_gzip), ("unannounced", 4, self.server.add_unannounced)]
        for kind, count, add in cases:
            body = kind.encode() * (30 * MIB // len(kind))
            downloads = []
            for n in range(count):
                add("/%s/%d.bmp" % (kind, n), body)
                downloads.append((self.server.url("/%s/%d.bmp" % (kind, n)),
                                  "pictures/%s-%d.bmp" % (kind, n)))
            self.server.requests.clear()
            self.plan(downloads)
            self.wait_for_requests(3)
            for address, destination in downloads:
                code, err, _ = self.run_sd(address, destination)
                self.assertEqual((code, err), (0, b""), kind)
                self.assertEqual(self.stored(os.path.basename(destination)), body, kind)
            self.assertEqual(sorted(self.server.paths()),
                             sorted(a[a.index("/", 8):] for a, _ in downloads), kind)

    def test_a_small_folder_for_temporary_files_loses_no_picture(self):
        if os.geteuid() != 0:
            self.skipTest("mounting tmpfs needs root")
        small = tempfile.mkdtemp(prefix="sd-small-tmp-")
        self.addCleanup(shutil.rmtree, small, True)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", small]).returncode:
            self.skipTest("tmpfs cannot be mounted here")
        self.addCleanup(subprocess.run, ["umount", "-l", small])
        self.start_keeper(folder_in=small)
        # Two pictures of 6 MiB each, coming over a second: neither fits the keeper's folder.
        chunk = b"p" * (512 * 1024)
        downloads = []
        for n in range(2):
            self.server.add_stream("/big/%d.jpg" % n,
                                   lambda: (time.sleep(0.08) or chunk for _ in range(12)), 6 * MIB)
            downloads.append((self.server.url("/big/%d.jpg" % n), "pictures/%d.jpg" % n))
        self.plan(downloads)
        for address, destination in downloads:
            code, err, _ = self.run_sd(address, destination)
            self.assertEqual((code, err), (0, b""))
            self.assertEqual(self.stored(os.path.basename(destination)), chunk * 12)


if __name__ == "__main__":
    unittest.main()
