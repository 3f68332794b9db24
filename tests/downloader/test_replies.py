"""sd.exe against hostile servers and settings: replies that hold no picture, replies that are not
HTTP or never end their headers, the Referer it sends, and settings that are not what they must
be. A failure never touches the earlier file, says what happened on one line, and memory stays
bounded."""
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from raw_server import RawServer  # noqa: E402
from test_server import TestServer  # noqa: E402
from keeper import SdUnderTest  # noqa: E402
from test_ca import make_test_ca  # noqa: E402

BUILD = os.environ.get("CRAWLER_BUILD", os.path.join(os.path.dirname(__file__), "../../build"))
EARLIER = b"the earlier, good picture"
SANITIZED = os.environ.get("CRAWLER_SANITIZED") == "ON"
# The peak memory allowed a run of sd.exe whatever the server sends (the sanitizers' shadow
# memory comes on top).
MAX_RSS_KIB = (400 if SANITIZED else 64) * 1024


DOWNLOADER = None


def setUpModule():
    global DOWNLOADER
    DOWNLOADER = SdUnderTest(BUILD)


def tearDownModule():
    DOWNLOADER.stop()


def one_line(err):
    """True when `err` is one line with no control byte but its line end."""
    return err.endswith(b"\n") and not re.search(rb"[\x00-\x1f\x7f]", err[:-1])


class SdRun(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="sd-replies-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def run_sd(self, address, destination="pictures/x.jpg", **env):
        """Runs sd.exe; returns the exit status, standard error and peak memory in KiB."""
        code, err, _, peak = DOWNLOADER.run(self.work, [address, destination], **env)
        return code, err, peak

    def keep_earlier(self):
        os.makedirs(os.path.join(self.work, "pictures"), exist_ok=True)
        with open(os.path.join(self.work, "pictures", "x.jpg"), "wb") as f:
            f.write(EARLIER)

    def assert_earlier_kept(self):
        self.assertEqual(os.listdir(os.path.join(self.work, "pictures")), ["x.jpg"])
        with open(os.path.join(self.work, "pictures", "x.jpg"), "rb") as f:
            self.assertEqual(f.read(), EARLIER)


class HostileReplies(SdRun):
    @classmethod
    def setUpClass(cls):
        cls.server = RawServer()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_only_a_final_200_or_203_replaces_the_picture(self):
        s = self.server
        ok = b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nGOOD"
        rows = [
            ("/204", b"HTTP/1.1 204 No Content\r\n\r\n", 10,
             b"no picture in the reply: HTTP status 204"),
            ("/205", b"HTTP/1.1 205 Reset Content\r\nContent-Length: 0\r\n\r\n", 10,
             b"no picture in the reply: HTTP status 205"),
            ("/206", b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-3/9\r\n"
             b"Content-Length: 4\r\n\r\nPART", 10, b"no picture in the reply: HTTP status 206"),
            ("/304", b"HTTP/1.1 304 Not Modified\r\n\r\n", 10,
             b"no picture in the reply: HTTP status 304"),
            ("/101", b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n"
             b"junk", None, None),
            ("/302-none", b"HTTP/1.1 302 Found\r\nContent-Length: 5\r\n\r\nhello", 10,
             b"no picture in the reply: HTTP status 302 without a Location"),
            ("/301-empty", b"HTTP/1.1 301 Moved\r\nLocation: \r\nContent-Length: 0\r\n\r\n", 10,
             b"no picture in the reply: HTTP status 301 without a Location"),
            ("/no-status-line", b"just some bytes\r\nand more\r\n", 9,
             b"the server's reply is not HTTP (no status line)"),
            ("/bad-location", b"HTTP/1.1 302 Found\r\nLocation: http://[::1\x1b]0;x\x07/\r\n"
             b"Content-Length: 0\r\n\r\n", 3,
             b"refused address: redirected to http://[::1\\x1B]0;x\\x07/, which is not a web "
             b"address"),
            ("/203", b"HTTP/1.1 203 Non-Authoritative\r\nContent-Length: 4\r\n\r\nGOOD", 0, b""),
            ("/200", ok, 0, b""),
        ]
        for path, reply, status, reason in rows:
            with self.subTest(path=path):
                s.add(path, reply)
                self.keep_earlier()
                code, err, rss = self.run_sd(s.url(path))
                self.assertLess(rss, MAX_RSS_KIB)
                if status == 0:
                    self.assertEqual((code, err), (0, b""))
                    with open(os.path.join(self.work, "pictures", "x.jpg"), "rb") as f:
                        self.assertEqual(f.read(), b"GOOD")
                    continue
                self.assertTrue(one_line(err), err)
                self.assertNotEqual(code, 0, err)
                if status is not None:
                    self.assertEqual((code, err), (status, b"sd.exe: " + s.url(path).encode() +
                                                   b": " + reason + b"\n"))
                self.assert_earlier_kept()

    def test_endless_headers_and_trailers_are_cut_off(self):
        s = self.server
        s.add_endless("/long-line", b"HTTP/1.1 200 OK\r\nX-Long: ", b"a" * 65536)
        s.add_endless("/many-lines", b"HTTP/1.1 200 OK\r\n", b"X-Field: " + b"b" * 100 + b"\r\n")
        s.add_endless("/trailers", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                      b"Trailer: X-T\r\n\r\n4\r\nGOOD\r\n0\r\n", b"X-T: " + b"c" * 100 + b"\r\n")
        for path in ["/long-line", "/many-lines", "/trailers"]:
            with self.subTest(path=path):
                self.keep_earlier()
                code, err, rss = self.run_sd(s.url(path))
                self.assertEqual((code, err), (9, b"sd.exe: " + s.url(path).encode() +
                                               b": the server's headers are too large\n"))
                self.assertLess(rss, MAX_RSS_KIB)
                self.assert_earlier_kept()


def ok(body, *headers):
    return (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n" % len(body) + b"".join(
        h + b"\r\n" for h in headers) + b"\r\n" + body)


class KeptConnectionReplies(SdRun):
    def test_bytes_beyond_a_reply_never_reach_the_next_picture(self):
        def late(reply, extra):
            """`reply`, then after a while `extra`: bytes the client finds on the connection only
            after it has read the reply, before it asks for the next picture (bytes that come
            after a request has gone out are that request's reply to any client)."""
            def route(conn):
                conn.sendall(reply)
                time.sleep(0.2)
                conn.sendall(extra)
            return route

        def after_validation(reply, extra):
            """A picture with an ETag the first time, then `reply` and, later, `extra`."""
            routes = [lambda conn: conn.sendall(ok(b"AAAAA", b'ETag: "a"')), late(reply, extra)]
            return lambda conn: routes.pop(0)(conn) if len(routes) > 1 else routes[0](conn)

        cases = [  # what the server sends for /a.jpg (a route), a.jpg's exit status, its bytes
            ("a second reply", late(ok(b"AAAAA"), ok(b"NOT-B")), 0, b"AAAAA"),
            ("longer than announced", late(ok(b"AAA"), b"NOT-B"), 0, b"AAA"),
            ("a body after 204", late(b"HTTP/1.1 204 No Content\r\n\r\n", b"NOT-B"), 10, None),
            ("a body after 304", after_validation(b"HTTP/1.1 304 Not Modified\r\n\r\n",
                                                  ok(b"NOT-B")), 0, b"AAAAA"),
        ]
        for name, route, status, stored in cases:
            with self.subTest(name):
                server = RawServer(keep_alive=True)
                self.addCleanup(server.stop)
                server.routes["/a.jpg"] = route
                server.add("/b.jpg", ok(b"BBBBB"))
                server.add("/c.jpg", ok(b"CCCCC"))
                pictures = os.path.join(self.work, name)
                if name == "a body after 304":
                    self.assertEqual(self.run_sd(server.url("/a.jpg"), pictures + "/a.jpg")[0], 0)
                code, err, _ = self.run_sd(server.url("/a.jpg"), pictures + "/a.jpg")
                self.assertEqual(code, status, err)
                time.sleep(0.4)
                for path, body in (("/b.jpg", b"BBBBB"), ("/c.jpg", b"CCCCC")):
                    code, err, _ = self.run_sd(server.url(path), pictures + path)
                    self.assertEqual((code, err), (0, b""), path)
                    with open(pictures + path, "rb") as f:
                        self.assertEqual(f.read(), body, path)
                if stored is not None:
                    with open(pictures + "/a.jpg", "rb") as f:
                        self.assertEqual(f.read(), stored)
                # b.jpg came over a new connection, c.jpg over b's again.
                if DOWNLOADER.keeper:
                    self.assertEqual(server.connections, 2)


class Referer(SdRun):
    def setUp(self):
        super().setUp()
        self.page_host = TestServer()
        self.other_host = TestServer()
        for server in (self.page_host, self.other_host):
            self.addCleanup(server.stop)
            server.add_file("/p.jpg", b"picture")
        self.page_host.add_redirect("/away.jpg", self.other_host.url("/p.jpg"))

    def referers(self, server):
        return [h.get("referer") for _, h in server.requests]

    def test_the_page_address_reaches_only_whom_it_should(self):
        own = self.page_host.url("/dir/page.html")
        typed = own.replace("http://", "http://user:secret@") + "?q=1#part"
        own_origin = self.page_host.url("/")
        rows = [
            # page, picture, Referer at the page's host, Referer at the other host
            (typed, "/p.jpg", [own + "?q=1"], []),
            (typed, self.other_host.url("/p.jpg"), [], [own_origin]),
            (typed, "/away.jpg", [own + "?q=1"], [own_origin]),
            ("https://127.0.0.1:1/page.html", self.page_host.url("/p.jpg"), [None], []),
        ]
        for page, picture, at_page_host, at_other_host in rows:
            with self.subTest(page=page, picture=picture):
                self.page_host.requests.clear()
                self.other_host.requests.clear()
                code, err, _ = self.run_sd(picture, SD_PAGE_URL=page)
                self.assertEqual((code, err), (0, b""))
                self.assertEqual(self.referers(self.page_host), at_page_host)
                self.assertEqual(self.referers(self.other_host), at_other_host)


class Messages(SdRun):
    def test_a_destination_in_a_reason_is_escaped(self):
        code, err, _ = self.run_sd("http://127.0.0.1:1/x.jpg", "none/\x1b]0;x\x07\n/y.jpg")
        self.assertEqual(code, 8)
        self.assertTrue(one_line(err), err)
        self.assertIn(b"could not write none/\\x1B]0;x\\x07\\x0A/y.jpg", err)


class Settings(SdRun):
    def test_a_bad_setting_is_named_and_nothing_is_fetched(self):
        server = TestServer()
        self.addCleanup(server.stop)
        server.add_file("/p.jpg", b"picture")
        rows = [
            ("SD_MAX_BYTES", "1e19"), ("SD_MAX_BYTES", "-5"), ("SD_MAX_BYTES", "0"),
            ("SD_MAX_BYTES", "nan"), ("SD_MAX_BYTES", "inf"), ("SD_MAX_BYTES", "12 kB"),
            ("SD_STALL_TIMEOUT", "0.5"), ("SD_CONNECT_TIMEOUT", "1e300"), ("SD_MAX_TIME", "-inf"),
            ("SD_PAGE_URL", "http://127.0.0.1/\r\nX-Injected: 1"),
            ("SD_PAGE_URL", "ftp://127.0.0.1/"), ("SD_PAGE_URL", "javascript:alert(1)"),
        ]
        for name, value in rows:
            with self.subTest(name=name, value=value):
                code, err, _ = self.run_sd(server.url("/p.jpg"), **{name: value})
                self.assertEqual(code, 2, err)
                self.assertTrue(one_line(err), err)
                self.assertIn(b": bad setting " + name.encode() + b"=", err)
        self.assertEqual(server.requests, [])
        for name, value in [("SD_STALL_TIMEOUT", "1.5"), ("SD_MAX_BYTES", "100"),
                            ("SD_PAGE_URL", server.url("/"))]:
            with self.subTest(name=name, value=value):
                self.assertEqual(self.run_sd(server.url("/p.jpg"), **{name: value})[:2], (0, b""))

    def test_certificate_settings_name_what_holds_authorities(self):
        # Checked at start, as every setting is: a typo is the user's, not the site's.
        folder = tempfile.mkdtemp(prefix="sd-ca-")
        self.addCleanup(shutil.rmtree, folder, True)
        bundle, hashed = make_test_ca(folder)
        files = {"empty": b"", "text": b"no certificate here\n",
                 "garbled": b"-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n",
                 "key": open(os.path.join(folder, "server.key"), "rb").read()}
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        at = lambda name: os.path.join(folder, name)  # noqa: E731
        rows = [  # setting, value, what the line says
            ("SD_CA_FILE", at("missing.pem"), b"no such file"),
            ("SD_CA_FILE", at("empty"), b"holds no certificate"),
            ("SD_CA_FILE", at("text"), b"holds no certificate"),
            ("SD_CA_FILE", at("garbled"), b"holds no certificate"),
            ("SD_CA_FILE", at("key"), b"holds no certificate"),
            ("SD_CA_FILE", hashed, b"a folder; a file of certificates is needed (SD_CA_PATH "
                                   b"names a folder)"),
            ("SD_CA_PATH", at("missing"), b"no such folder"),
            ("SD_CA_PATH", bundle, b"not a folder; a hashed folder of certificates is needed "
                                   b"(SD_CA_FILE names a file)"),
        ]
        for name, value, why in rows:
            with self.subTest(name=name, value=value):
                code, err = DOWNLOADER.check(self.work, **{name: value})
                self.assertEqual(code, 12, err)
                self.assertEqual(err, b"sd.exe: bad setting %s=%s: %s\n"
                                 % (name.encode(), value.encode(), why))
                code, err, _ = self.run_sd("https://127.0.0.1:1/p.jpg", **{name: value})
                self.assertEqual(code, 2, err)
                self.assertTrue(one_line(err), err)
        for name, value in [("SD_CA_FILE", bundle), ("SD_CA_PATH", hashed),
                            ("SD_CA_FILE", "/etc/ssl/certs/ca-certificates.crt")]:
            with self.subTest(name=name, value=value):
                self.assertEqual(DOWNLOADER.check(self.work, **{name: value}), (0, b""))


if __name__ == "__main__":
    unittest.main()
