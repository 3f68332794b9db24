"""The downloader sd.exe against a server on 127.0.0.1: exit status, stored bytes, folder listing."""
import fcntl
import os
import pty
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from test_ca import make_test_ca  # noqa: E402
from test_server import TestServer  # noqa: E402
from keeper import SdUnderTest  # noqa: E402
from raw_server import RawServer  # noqa: E402

BUILD = os.environ.get("CRAWLER_BUILD", os.path.join(os.path.dirname(__file__), "../../build"))
DOWNLOADER = None


def setUpModule():
    global DOWNLOADER, SD
    DOWNLOADER = SdUnderTest(BUILD)
    SD = DOWNLOADER.program


def tearDownModule():
    DOWNLOADER.stop()

PICTURE = bytes(range(256)) * 80  # 20 KiB of every byte value


class Downloader(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = TestServer()
        s = cls.server
        s.add_file("/p/cat.jpg", PICTURE)
        s.add_file("/dir/p/rel.jpg", b"relative")
        s.add_file("/root.jpg", b"root-relative")
        s.add_file("/proto.jpg", b"protocol-relative")
        s.add_file("/up.jpg", b"parent")
        s.add_file("/page.html", b"<html></html>", "text/html")
        s.add_file("/dir/my%20cat%20%C5%C0.jpg", b"blank and gbk")
        for i in range(3, 0, -1):
            s.add_redirect("/hop%d" % i, "/hop%d" % (i - 1))
        s.add_redirect("/hop0", "/p/cat.jpg")
        s.add_redirect("/to-file", "file:///etc/passwd")
        s.add_redirect("/loop", "/loop")
        s.add_status("/missing", 404)
        s.add_status("/broken", 500)
        s.add_stall("/stall")
        s.add_stall("/a-long-folder-name/" + "x" * 80 + "/the-picture-name.jpg")
        s.add_short("/short")
        s.add_endless("/endless")
        s.add_file("/big.jpg", b"b" * 5000)
        s.add_gzip("/zipped.txt", b"plain text " * 100)
        s.add_reset("/reset")
        # 200 KiB in ten steps over two and a half seconds.
        s.add_stream("/growing", lambda: (time.sleep(0.25) or b"g" * 20480 for _ in range(10)),
                     204800)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="sd-test-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.server.requests.clear()

    def run_sd(self, *args, **env):
        code, err, self.elapsed, _ = DOWNLOADER.run(self.work, args,
                                                    **dict({"SD_STALL_TIMEOUT": "2"}, **env))
        return code, err

    def listing(self):
        folder = os.path.join(self.work, "pictures")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def stored(self, name="x.jpg"):
        with open(os.path.join(self.work, "pictures", name), "rb") as f:
            return f.read()

    def plan(self, downloads, **env):
        """Hands sd.exe --look-ahead a plan of (address, destination) pairs, as the crawler does
        (through a keeper they are fetched ahead; alone sd.exe does nothing with it)."""
        path = os.path.join(self.work, "plan")
        with open(path, "wb") as f:
            for address, destination in downloads:
                f.write(address.encode() + b"\0" + destination.encode() + b"\0\0")
        code, err = self.run_sd("--look-ahead", SD_LOOK_AHEAD_PLAN=path, **env)
        self.assertEqual((code, err), (0, b""))

    def test_a_picture_is_stored_whole_in_a_new_pictures_folder(self):
        code, err = self.run_sd(self.server.url("/p/cat.jpg"), "pictures/x.jpg")
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(self.stored(), PICTURE)
        self.assertEqual(self.listing(), ["x.jpg"])
        self.assertEqual(os.stat(os.path.join(self.work, "pictures/x.jpg")).st_mode & 0o777, 0o644)
        agent = self.server.requests[0][1]["user-agent"]
        self.assertTrue(agent.startswith("sd.exe/"), agent)

    def test_a_redirect_chain_is_followed_and_its_end_recorded(self):
        code, _ = self.run_sd(self.server.url("/hop3"), "pictures/x.jpg")
        self.assertEqual(code, 0)
        self.assertEqual(self.stored(), PICTURE)
        self.assertEqual(self.server.paths(), ["/hop3", "/hop2", "/hop1", "/hop0", "/p/cat.jpg"])
        origin = os.getxattr(os.path.join(self.work, "pictures/x.jpg"), "user.xdg.origin.url")
        self.assertEqual(origin, self.server.url("/p/cat.jpg").encode())

    def test_the_final_address_and_charset_are_handed_back_in_the_result_file(self):
        result = os.path.join(self.work, "result")
        self.server.add_file("/gbk.html", b"<p>", 'text/html; Charset="GBK"')
        self.server.add_file("/two.html", b"<p>", "text/html; q=1; charset=utf-8 ;x=2")
        self.server.add_file("/odd.html", b"<p>", "text/html; charset=a\x7fb")
        self.server.add_file("/none.html", b"<p>", "text/html; charsets=gbk")
        url = self.server.url
        for address, status, expected in [(url("/hop3"), 0, url("/p/cat.jpg") + "\n"),
                                          (url("/gbk.html"), 0, url("/gbk.html") + "\nGBK"),
                                          (url("/two.html"), 0, url("/two.html") + "\nutf-8"),
                                          (url("/odd.html"), 0, url("/odd.html") + "\n"),
                                          (url("/none.html"), 0, url("/none.html") + "\n"),
                                          (url("/missing"), 6, "untouched")]:
            with open(result, "w") as f:
                f.write("untouched")
            code, _ = self.run_sd(address, "pictures/x.jpg", SD_RESULT_FILE=result)
            self.assertEqual(code, status)
            with open(result) as f:
                self.assertEqual(f.read(), expected)

    def test_a_page_kept_and_not_modified_hands_back_its_charset(self):
        # A page that names its encoding only in the header, kept, then answered 304: its charset
        # comes from what was recorded with it, as a browser keeps a cached reply's headers.
        result = os.path.join(self.work, "result")
        self.server.add_validated("/big5.html", b"<p>", '"b5"', "Mon, 07 Dec 2026 10:00:00 GMT",
                                  "text/html; charset=big5")
        for answer in ("200", "304"):
            with self.subTest(answer=answer):
                self.server.requests.clear()
                code, err = self.run_sd(self.server.url("/big5.html"), "processing.html",
                                        SD_RESULT_FILE=result)
                self.assertEqual((code, err), (0, b""))
                self.assertEqual(self.server.requests[0][1].get("if-none-match") is not None,
                                 answer == "304")
                # Found unchanged, it says so after the charset.
                with open(result) as f:
                    self.assertEqual(f.read(), self.server.url("/big5.html") + "\nbig5"
                                     + ("\nunchanged" if answer == "304" else ""))

    def test_the_origin_record_holds_no_user_information_nor_fragment(self):
        url = self.server.url
        typed = url("/dir/page.html").replace("http://", "http://user:secret@") + "#part"
        for address, page in [(url("/p/cat.jpg").replace("http://", "http://me:pw@") + "#x", ""),
                              ("p/rel.jpg", typed)]:
            with self.subTest(address=address):
                code, err = self.run_sd(address, "pictures/x.jpg", SD_PAGE_URL=page)
                self.assertEqual((code, err), (0, b""))
                origin = os.getxattr(os.path.join(self.work, "pictures/x.jpg"),
                                     "user.xdg.origin.url")
                self.assertNotIn(b"@", origin)
                self.assertNotIn(b"#", origin)
                self.assertTrue(origin.startswith(url("/").encode()), origin)
                # The record still names the address for the next download of it.
                code, err = self.run_sd(address, "pictures/x.jpg", SD_PAGE_URL=page,
                                        SD_KEEP_OTHER_FILES="1")
                self.assertEqual((code, err), (0, b""))

    def test_a_file_from_another_address_is_kept_without_a_request(self):
        address = self.server.url("/p/cat.jpg")
        self.assertEqual(self.run_sd(address, "pictures/x.jpg"), (0, b""))
        self.server.requests.clear()
        code, err = self.run_sd(self.server.url("/root.jpg"), "pictures/x.jpg",
                                SD_KEEP_OTHER_FILES="1")
        self.assertEqual((code, err), (11, b""))
        self.assertEqual(self.server.paths(), [])
        self.assertEqual(self.stored(), PICTURE)
        # A file stored through a redirect is the file of the address asked for, too.
        self.assertEqual(self.run_sd(self.server.url("/hop0"), "pictures/r.jpg"), (0, b""))
        code, err = self.run_sd(self.server.url("/hop0"), "pictures/r.jpg",
                                SD_KEEP_OTHER_FILES="1")
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(self.stored("r.jpg"), PICTURE)

    def test_nothing_but_a_regular_file_at_a_name_is_opened_or_adopted(self):
        # Whatever stands at a picture's name that is no regular file is another's: it is kept
        # untouched, at once, without a request (and a FIFO keeps no one waiting for a writer).
        self.server.add_file("/empty.png", b"")
        outside = tempfile.mkdtemp(prefix="sd-outside-")
        self.addCleanup(shutil.rmtree, outside, True)
        elsewhere = os.path.join(outside, "p.jpg")
        with open(elsewhere, "wb") as f:
            f.write(PICTURE)  # exactly the picture: no reason to keep it but where it is
        os.mkfifo(os.path.join(outside, "fifo"))

        def fifo(path):
            os.mkfifo(path)

        def fifo_link(path):
            os.symlink(os.path.join(outside, "fifo"), path)

        def file_link(path):
            os.symlink(elsewhere, path)

        def folder(path):
            os.mkdir(path)

        def listening(path):
            sock = socket.socket(socket.AF_UNIX)
            sock.bind(path)
            self.addCleanup(sock.close)

        for make, address in [(fifo, "/p/cat.jpg"), (fifo_link, "/p/cat.jpg"),
                              (file_link, "/p/cat.jpg"), (folder, "/empty.png"),
                              (listening, "/p/cat.jpg")]:
            with self.subTest(standing=make.__name__):
                shutil.rmtree(os.path.join(self.work, "pictures"), ignore_errors=True)
                os.makedirs(os.path.join(self.work, "pictures"))
                name = "pictures/" + os.path.basename(address)
                make(os.path.join(self.work, name))
                self.server.requests.clear()
                code, err = self.run_sd(self.server.url(address), name, SD_MAX_TIME="5",
                                        SD_KEEP_OTHER_FILES="1")
                self.assertEqual((code, err), (11, b""))
                self.assertLess(self.elapsed, 3)
                self.assertEqual(self.server.paths(), [])
                self.assertEqual(self.listing(), [os.path.basename(address)])
                self.assertEqual(os.listxattr(os.path.join(self.work, name),
                                              follow_symlinks=False), [])
        self.assertEqual(os.listxattr(elsewhere), [])
        with open(elsewhere, "rb") as f:
            self.assertEqual(f.read(), PICTURE)

    def test_a_file_changed_while_it_is_compared_is_kept(self):
        # A file without a record that holds the picture, changed while the picture comes: by a
        # rename, as editors save, or in place. It is no longer the file compared: it stays the
        # user's, without a record.
        chunk = PICTURE[:2048]
        self.server.add_stream("/slow.jpg", lambda: (time.sleep(0.15) or chunk for _ in range(10)),
                               len(chunk) * 10)
        path = os.path.join(self.work, "pictures", "slow.jpg")

        def renamed():
            with open(path + ".new", "wb") as f:
                f.write(chunk * 10)  # the same bytes, another file
            os.rename(path + ".new", path)

        def in_place():
            with open(path, "r+b") as f:
                f.write(chunk[:1])
            os.utime(path, (1, 1))  # an edit of the same bytes, as far as the size tells
        for edit, stored in [(renamed, False), (in_place, False), (renamed, True)]:
            with self.subTest(edit=edit.__name__, stored=stored):
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(chunk * 10)
                if stored:
                    # The picture's own file, which its download replaces: edited meanwhile, it
                    # is the user's.
                    self.assertEqual(self.run_sd(self.server.url("/slow.jpg"), "pictures/slow.jpg"),
                                     (0, b""))
                    self.assertNotEqual(os.listxattr(path), [])
                timer = threading.Timer(0.6, edit)
                timer.start()
                code, err = self.run_sd(self.server.url("/slow.jpg"), "pictures/slow.jpg",
                                        SD_KEEP_OTHER_FILES="1")
                timer.join()
                self.assertEqual((code, err), (11, b""))
                self.assertEqual(os.listxattr(path), [])  # the edit's own file
                os.remove(path)

    def test_a_file_stored_over_https_is_the_same_picture_over_http(self):
        # The record names the picture over https (as the page had it then); the page now gives
        # it over http: it is replaced, not kept as another address's. A different port is another
        # address.
        path = os.path.join(self.work, "pictures/x.jpg")
        address = self.server.url("/p/cat.jpg")
        for recorded, kept in [(address.replace("http://", "https://"), False),
                               (address.replace("http://", "HTTPS://"), False),
                               (address.replace(":%d/" % self.server.port, ":1/"), True)]:
            with self.subTest(recorded=recorded):
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(b"stored earlier")
                os.setxattr(path, "user.xdg.origin.url", recorded.encode())
                # A record of where the file came from alone, as earlier versions wrote it.
                if "user.sd.asked" in os.listxattr(path):
                    os.removexattr(path, "user.sd.asked")
                code, err = self.run_sd(address, "pictures/x.jpg", SD_KEEP_OTHER_FILES="1")
                self.assertEqual((code, err), (11 if kept else 0, b""))
                self.assertEqual(self.stored(), b"stored earlier" if kept else PICTURE)

    def test_recorded_validators_are_checked_when_read_back(self):
        self.server.add_validated("/v.jpg", b"v1", '"v1"', "Mon, 14 Dec 2026 10:00:00 GMT")
        path = os.path.join(self.work, "pictures/v.jpg")
        bad = [b'"v1"\r\nX-Injected: 1', b'"v1"\nX-Injected: 1', b'"v1"\x00', b"x" * 600]
        for value in bad:
            with self.subTest(value=value):
                self.server.requests.clear()
                self.assertEqual(self.run_sd(self.server.url("/v.jpg"), "pictures/v.jpg")[0], 0)
                os.setxattr(path, "user.sd.etag", value)
                os.setxattr(path, "user.sd.last_modified", value)
                code, err = self.run_sd(self.server.url("/v.jpg"), "pictures/v.jpg")
                self.assertEqual((code, err), (0, b""))
                headers = self.server.requests[-1][1]
                self.assertNotIn("x-injected", headers)
                self.assertEqual((headers.get("if-none-match"), headers.get("if-modified-since")),
                                 (None, None))

    def test_a_destination_that_cannot_be_written(self):
        with open(os.path.join(self.work, "pictures"), "w") as f:
            f.write("a file where the folder should be")
        code, err = self.run_sd(self.server.url("/p/cat.jpg"), "pictures/x.jpg")
        self.assertEqual((code, err), (8, b"sd.exe: " + self.server.url("/p/cat.jpg").encode() +
                                       b": could not write pictures/x.jpg: Not a directory\n"))
        self.assertEqual(self.server.paths(), [])

    def test_failures_leave_nothing_and_say_why(self):
        url = self.server.url
        cases = [
            (url("/to-file"), 3, b"refused address: redirected to file:///etc/passwd, a scheme "
                                  b"other than http and https"),
            ("file:///etc/passwd", 3, b"refused address: only http and https are fetched, not file:"),
            ("ftp://127.0.0.1/x.jpg", 3, b"not ftp:"),
            ("data:image/png;base64,AAAA", 3, b"not data:"),
            ("javascript:alert(1)", 3, b"not javascript:"),
            ("", 3, b"sd.exe: no address was given\n"),
            ("http://http//example.com/x.jpg", 4, b"could not connect: no host named http was found"),
            (url("/missing"), 6, b"HTTP status 404"),
            (url("/broken"), 6, b"HTTP status 500"),
            (url("/loop"), 9, b"too many redirects"),
            (url("/short"), 9, b"transfer incomplete"),
            (url("/reset"), 9, b"transfer failed"),
            ("http://127.0.0.1:1/x.jpg", 4, b"could not connect"),
        ]
        # A local file typed as the page's address: said as such, never looked up as a host.
        local = b"refused address: a local file, which is not read: an address starts with " \
                b"http:// or https://"
        cases += [(path, 3, local) for path in ("/home/me/page.html", "./page.html", "../page.html",
                                                "~/page.html", "C:\\Users\\me\\page.html",
                                                "D:/pages/page.html")]
        for address, status, reason in cases:
            with self.subTest(address=address):
                code, err = self.run_sd(address, "pictures/x.jpg")
                self.assertEqual(code, status, err)
                self.assertIn(reason, err)
                self.assertEqual(err.count(b"\n"), 1, err)
                self.assertTrue(err.startswith(b"sd.exe: "), err)
                self.assertEqual(self.listing(), [])

    def test_a_stalled_transfer_is_given_up_and_the_old_file_kept(self):
        os.makedirs(os.path.join(self.work, "pictures"))
        with open(os.path.join(self.work, "pictures/x.jpg"), "wb") as f:
            f.write(b"old picture")
        code, err = self.run_sd(self.server.url("/stall"), "pictures/x.jpg", SD_STALL_TIMEOUT="1")
        self.assertEqual(code, 5, err)
        self.assertIn(b"timed out", err)
        self.assertLess(self.elapsed, 10)
        self.assertEqual(self.stored(), b"old picture")
        self.assertEqual(self.listing(), ["x.jpg"])

    def test_an_interrupted_download_leaves_the_old_file_alone(self):
        os.makedirs(os.path.join(self.work, "pictures"))
        with open(os.path.join(self.work, "pictures/x.jpg"), "wb") as f:
            f.write(b"old picture")
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                self.server.requests.clear()
                child = subprocess.Popen([SD, self.server.url("/stall"), "pictures/x.jpg"],
                                         cwd=self.work, stderr=subprocess.PIPE,
                                         env=DOWNLOADER.env({"PATH": "/usr/bin:/bin"}))
                deadline = time.monotonic() + 10
                # The transfer is under way: its temporary file is there beside the old one.
                while len(self.listing()) < 2:
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.02)
                child.send_signal(sig)
                _, err = child.communicate(timeout=10)
                # Ended by the signal, with its reason, as every other failure has one.
                self.assertEqual((child.returncode, err), (-sig, b"sd.exe: %s: interrupted\n"
                                                           % self.server.url("/stall").encode()))
                self.assertEqual(self.listing(), ["x.jpg"])
                self.assertEqual(self.stored(), b"old picture")

    def test_the_size_cap(self):
        for path in ["/big.jpg", "/endless"]:
            with self.subTest(path=path):
                code, err = self.run_sd(self.server.url(path), "pictures/x.jpg", SD_MAX_BYTES="1000")
                self.assertEqual(code, 7, err)
                self.assertIn(b"too large: over 1000 bytes", err)
                self.assertEqual(self.listing(), [])
        code, _ = self.run_sd(self.server.url("/big.jpg"), "pictures/x.jpg", SD_MAX_BYTES="5000")
        self.assertEqual(code, 0)

    def test_a_compressed_body_is_stored_decoded(self):
        code, _ = self.run_sd(self.server.url("/zipped.txt"), "pictures/x.jpg")
        self.assertEqual(code, 0)
        self.assertEqual(self.stored(), b"plain text " * 100)

    def test_relative_addresses_resolve_against_the_page_and_send_it_as_referer(self):
        page = self.server.url("/dir/page.html")
        cases = [("p/rel.jpg", "/dir/p/rel.jpg"), ("/root.jpg", "/root.jpg"),
                 ("//127.0.0.1:%d/proto.jpg" % self.server.port, "/proto.jpg"),
                 ("../up.jpg", "/up.jpg"), ("'p/rel.jpg'", "/dir/p/rel.jpg"),
                 (" \"p/rel.jpg\" ", "/dir/p/rel.jpg"), ("p/\nrel.jpg", "/dir/p/rel.jpg"),
                 ("my cat \xC5\xC0.jpg".encode("latin-1"), "/dir/my%20cat%20%C5%C0.jpg")]
        for address, path in cases:
            with self.subTest(address=address):
                self.server.requests.clear()
                code, err = self.run_sd(address, "pictures/x.jpg", SD_PAGE_URL=page)
                self.assertEqual(code, 0, err)
                self.assertEqual(self.server.paths(), [path])
                self.assertEqual(self.server.requests[0][1].get("referer"), page)

    def test_a_page_address_typed_without_a_scheme_is_http(self):
        address = "127.0.0.1:%d/page.html" % self.server.port
        code, err = self.run_sd(address, "processing.html")
        self.assertEqual(code, 0, err)
        self.assertNotIn("referer", self.server.requests[0][1])
        with open(os.path.join(self.work, "processing.html"), "rb") as f:
            self.assertEqual(f.read(), b"<html></html>")

    def test_addresses_resolve_as_browsers_read_them(self):
        port = self.server.port
        page = self.server.url("/dir/page.html")
        fetched = [  # address on the page, the path the server is asked for
            ("http:p/rel.jpg", "/dir/p/rel.jpg"),  # the page's own scheme without slashes
            ("http:/root.jpg", "/root.jpg"),  # one slash: a path on the page's host
            ("////127.0.0.1:%d/proto.jpg" % port, "/proto.jpg"),  # any run of slashes
            ("\\\\127.0.0.1:%d\\proto.jpg" % port, "/proto.jpg"),
            ("http://0x7f.1:%d/root.jpg" % port, "/root.jpg"),  # IPv4 as browsers read it
            ("http://2130706433:%d/root.jpg" % port, "/root.jpg"),
            ("http://127.1.:%d/root.jpg" % port, "/root.jpg"),
            ("http://%%31%%32%%37.0.0.1:%d/root.jpg" % port, "/root.jpg"),  # decoded once
            ("http://u@v@127.0.0.1:%d/root.jpg" % port, "/root.jpg"),  # the last @ ends the user
            ("/root.jpg?", "/root.jpg?"),  # an empty query is no missing one
            ("../up.jpg#part", "/up.jpg"),
        ]
        for address, path in fetched:
            with self.subTest(address=address):
                self.server.requests.clear()
                code, err = self.run_sd(address, "pictures/x.jpg", SD_PAGE_URL=page)
                self.assertEqual(code, 0, err)
                self.assertEqual(self.server.paths(), [path])
        refused = [  # nothing is asked for
            ("#clip", b"sd.exe: #clip: refused address: a reference within the page\n"),
            (" # ", b"sd.exe:  # : refused address: a reference within the page\n"),
            ("http://192.168.0.257/x.jpg", b"the host 192.168.0.257 is no IPv4 address"),
            ("http://[::1.2.3.]/x.jpg", b"the host is no IPv6 address"),
            (b"http://\xc4\xe3\xba\xc3/x.jpg", b"the host name is not UTF-8"),
            ("http://%C4%E3/x.jpg", b"the host name is not UTF-8"),
            ("http://a%2Fb/x.jpg", b"the host name holds a character no host may hold"),
            ("http://127.0.0.1:99999/x.jpg", b"the port is not a number from 0 to 65535"),
        ]
        for address, reason in refused:
            with self.subTest(address=address):
                self.server.requests.clear()
                code, err = self.run_sd(address, "pictures/x.jpg", SD_PAGE_URL=page)
                self.assertEqual(code, 3, err)
                self.assertIn(reason, err)
                self.assertEqual(self.server.paths(), [])

    def test_proxies_are_taken_from_the_environment(self):
        proxy = RawServer()
        self.addCleanup(proxy.stop)
        proxy.add("http://xn--6qqa088eba/x.jpg",
                  b"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nby proxy")
        proxy.add("example.test:443", b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
        at = "http://127.0.0.1:%d" % proxy.port
        # A host name outside ASCII is asked for in its ASCII form.
        code, err = self.run_sd("http://\u4f60\u597d\u4f60\u597d/x.jpg", "pictures/x.jpg",
                                http_proxy=at)
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(self.stored(), b"by proxy")
        self.assertEqual(proxy.requests[0][0], "http://xn--6qqa088eba/x.jpg")
        # A download fetched ahead (through a keeper) goes through the proxy of its settings too:
        # picture.test is reached through the proxy alone.
        proxy.add("http://picture.test/ahead.jpg",
                  b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nahead")
        self.plan([("http://picture.test/ahead.jpg", "pictures/ahead.jpg")], http_proxy=at)
        code, err = self.run_sd("http://picture.test/ahead.jpg", "pictures/ahead.jpg",
                                http_proxy=at)
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(self.stored("ahead.jpg"), b"ahead")
        # A proxy that will not open the tunnel to an https site says so, with its status.
        code, err = self.run_sd("https://example.test/y.jpg", "pictures/y.jpg", https_proxy=at)
        self.assertEqual((code, err), (4, b"sd.exe: https://example.test/y.jpg: could not connect: "
                                          b"the proxy refused to connect to example.test "
                                          b"(HTTP status 403)\n"))
        # Hosts in no_proxy are reached directly.
        code, err = self.run_sd(self.server.url("/root.jpg"), "pictures/z.jpg",
                                http_proxy="http://127.0.0.1:1", no_proxy="127.0.0.1")
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(self.server.paths(), ["/root.jpg"])

    def test_addresses_in_reasons_are_shown_as_a_browser_shows_them(self):
        # The host in Unicode, and the path and query decoded where they decode to printable
        # text; the request still names them encoded, and the password is not shown. An address
        # of more than 300 bytes shows its first 120 and last 40 characters.
        proxy = RawServer()
        self.addCleanup(proxy.stop)
        at = "http://127.0.0.1:%d" % proxy.port
        missing = b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
        long_query = "a" * 200 + "-middle-" + "z" * 200
        rows = [  # address, as asked of the proxy, as shown
            ("http://\u4f8b\u5b50.\u6d4b\u8bd5/\u56fe\u7247.jpg?q=\u732b",
             "http://xn--fsqu00a.xn--0zwm56d/%E5%9B%BE%E7%89%87.jpg?q=%E7%8C%AB",
             "http://\u4f8b\u5b50.\u6d4b\u8bd5/\u56fe\u7247.jpg?q=\u732b"),
            ("http://me:secret@picture.test/a%20b%2Fc.jpg", "http://picture.test/a%20b%2Fc.jpg",
             "http://picture.test/a%20b%2Fc.jpg"),
            # Not printable, or not UTF-8: left encoded, as the report line shows them.
            ("http://picture.test/x%E2%80%AEgpj.exe%C2%9B%FF%E2%80%A8.jpg",
             "http://picture.test/x%E2%80%AEgpj.exe%C2%9B%FF%E2%80%A8.jpg",
             "http://picture.test/x%E2%80%AEgpj.exe%C2%9B%FF%E2%80%A8.jpg"),
            ("http://picture.test/p.jpg?" + long_query, "http://picture.test/p.jpg?" + long_query,
             ("http://picture.test/p.jpg?" + long_query)[:120] + "... (434 bytes) ..." + "z" * 40),
        ]
        for address, asked, shown in rows:
            proxy.add(asked, missing)
            with self.subTest(address=address):
                code, err = self.run_sd(address, "pictures/x.jpg", http_proxy=at)
                self.assertEqual((code, err), (6, ("sd.exe: %s: HTTP status 404\n" % shown).encode()))
                self.assertEqual(proxy.requests[-1][0], asked)
        # A data: address is refused, in a line of its own size.
        data = "data:image/svg+xml;base64," + "PHN2Zz4" * 300
        code, err = self.run_sd(data, "pictures/x.jpg")
        self.assertEqual(code, 3, err)
        self.assertEqual(err, ("sd.exe: %s... (%d bytes) ...%s: refused address: only http and "
                               "https are fetched, not data:\n"
                               % (data[:120], len(data), data[-40:])).encode())

    def test_a_proxy_is_named_when_it_cannot_be_reached(self):
        # A proxy given without a scheme is an http one, as README writes it; one that is not
        # there is named in the reason, by its setting, and not taken for the site (its password
        # is not shown).
        with socket.socket() as unused:
            unused.bind(("127.0.0.1", 0))
            dead = unused.getsockname()[1]
        proxy = RawServer()
        self.addCleanup(proxy.stop)
        proxy.add("http://picture.test/p.jpg", b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nproxy")
        code, err = self.run_sd("http://picture.test/p.jpg", "pictures/p.jpg",
                                http_proxy="127.0.0.1:%d" % proxy.port)
        self.assertEqual((code, err), (0, b""))
        site = self.server.url("/root.jpg")
        rows = [  # address, settings, the proxy as named
            (site, {"http_proxy": "127.0.0.1:%d" % dead}, "http://127.0.0.1:%d (http_proxy)" % dead),
            (site.replace("http:", "https:"),
             {"HTTPS_PROXY": "http://user:secret@127.0.0.1:%d/" % dead, "ALL_PROXY": "x:1"},
             "http://127.0.0.1:%d (HTTPS_PROXY)" % dead),
            (site, {"all_proxy": "http://127.0.0.1:%d" % dead}, "http://127.0.0.1:%d (all_proxy)" % dead),
        ]
        for address, env, named in rows:
            with self.subTest(env=env):
                code, err = self.run_sd(address, "pictures/z.jpg", **env)
                self.assertEqual((code, err), (4, b"sd.exe: %s: could not connect to the proxy %s\n"
                                               % (address.encode(), named.encode())))
        for value, why in [("ftp://127.0.0.1:21", b"a proxy of http, https or socks is needed"),
                           ("http://", b"a proxy as http://HOST:PORT is needed"),
                           ("http://127.0.0.1:99999", b"a proxy as http://HOST:PORT is needed")]:
            with self.subTest(value=value):
                code, err = DOWNLOADER.check(self.work, https_proxy=value)
                self.assertEqual((code, err), (12, b"sd.exe: bad setting https_proxy=%s: %s\n"
                                               % (value.encode(), why)))
        self.assertEqual(self.server.paths(), [])

    def run_in_terminal(self, address, stall_timeout, columns=None, destination="pictures/x.jpg",
                        settings=None):
        """Runs sd.exe in a pseudo-terminal (`columns` wide); returns all it showed."""
        pid, fd = pty.fork()
        if pid == 0:
            os.chdir(self.work)
            os.execve(SD, [SD, address, destination],
                      DOWNLOADER.env(dict({"PATH": "/usr/bin:/bin", "SD_STALL_TIMEOUT": stall_timeout},
                                          **(settings or {}))))
        if columns:
            fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        output = b""
        while True:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            output += chunk
        os.waitpid(pid, 0)
        os.close(fd)
        return output

    @staticmethod
    def progress_lines(output):
        return [part.split(b"\x1b[K")[0] for part in output.split(b"\r")[1:]
                if part.split(b"\x1b[K")[0]]

    def test_a_slow_transfer_shows_progress_only_on_a_terminal(self):
        output = self.run_in_terminal(self.server.url("/stall"), "3")
        # The name the file gets, how much of how much, the rate and the time left.
        self.assertRegex(self.progress_lines(output)[0],
                         rb"^x\.jpg +1\.0 KiB/97\.7 KiB +1% +[0-9.]+ (B|KiB)/s +"
                         rb"([0-9]+:)?[0-9]+:[0-9][0-9] left$")
        # The display is cleared before the reason line.
        self.assertTrue(output.endswith(b"\r\x1b[Ksd.exe: " + self.server.url("/stall").encode()
                                        + b": timed out: nothing arrived for 3 s\r\n"), output)
        code, err = self.run_sd(self.server.url("/stall"), "pictures/x.jpg", SD_STALL_TIMEOUT="2")
        self.assertEqual(err, b"sd.exe: " + self.server.url("/stall").encode()
                         + b": timed out: nothing arrived for 2 s\n")

    def test_a_picture_fetched_ahead_shows_its_own_rate(self):
        # 600 KiB at about 100 KiB/s; through a keeper it is fetched ahead for two seconds before
        # its run claims it.
        chunk = b"r" * 10240
        self.server.add_stream("/trickle.jpg", lambda: (time.sleep(0.1) or chunk for _ in range(60)),
                               60 * len(chunk))
        url = self.server.url("/trickle.jpg")
        self.plan([(url, "pictures/x.jpg")], SD_STALL_TIMEOUT="10", SD_CONNECT_TIMEOUT="5")
        time.sleep(2)
        output = self.run_in_terminal(url, "10", settings={"SD_CONNECT_TIMEOUT": "5"})
        self.assertEqual(self.stored(), chunk * 60)
        units = {b"B": 1 / 1024, b"KiB": 1, b"MiB": 1024}
        rates = [float(m.group(1)) * units[m.group(2)] for m in
                 (re.search(rb" ([0-9.]+) (B|KiB|MiB)/s ", line) for line in self.progress_lines(output))
                 if m]
        self.assertTrue(rates, output)
        # About 100 KiB/s: what came ahead counts over the transfer's own time.
        self.assertLess(max(rates), 160, rates)

    def test_the_progress_line_fits_the_terminal_and_keeps_its_cut(self):
        # A long name, figures that grow: every line is as wide as the terminal allows (less its
        # last column and the two of a control key's echo), cut in the same place, with the
        # name's end kept.
        name = "a-very-long-picture-name-" + "x" * 80 + "-the-end.jpg"
        output = self.run_in_terminal(self.server.url("/growing"), "5", columns=60,
                                      destination="pictures/" + name)
        lines = self.progress_lines(output)
        self.assertGreaterEqual(len(lines), 3, output)
        self.assertEqual({len(line) for line in lines}, {57}, lines)
        names = {line[:line.index(b"-the-end.jpg") + len(b"-the-end.jpg")] for line in lines}
        self.assertEqual(len(names), 1, lines)
        self.assertTrue(lines[0].startswith(b"a-very-long"), lines[0])
        self.assertIn(b"...", lines[0])
        # The figures grew meanwhile.
        percent = [int(re.search(rb" ([0-9]+)%", line).group(1)) for line in lines]
        self.assertGreater(percent[-1], percent[0], lines)

    def test_https_certificates_are_verified(self):
        folder = tempfile.mkdtemp(prefix="sd-tls-")
        self.addCleanup(shutil.rmtree, folder, True)
        bundle, hashed = make_test_ca(folder)
        server = TestServer(tls=(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")))
        self.addCleanup(server.stop)
        server.add_file("/tls.jpg", PICTURE)
        for env in [{"SD_CA_PATH": hashed}, {"SD_CA_FILE": bundle}]:
            with self.subTest(env=env):
                code, err = self.run_sd(server.url("/tls.jpg"), "pictures/x.jpg", **env)
                self.assertEqual((code, err), (0, b""))
                self.assertEqual(self.stored(), PICTURE)
        os.remove(os.path.join(self.work, "pictures", "x.jpg"))
        # The reason says what the TLS library found wrong, and what to do for a private authority.
        cases = [  # address, settings, what is wrong
            (server.url("/tls.jpg"), {}, b"unable to get local issuer certificate"),  # unknown CA
            (server.url("/tls.jpg").replace("127.0.0.1", "localhost"), {"SD_CA_FILE": bundle},
             b"no alternative certificate subject name matches target host name 'localhost'"),
        ]
        for address, env, wrong in cases:
            with self.subTest(address=address):
                code, err = self.run_sd(address, "pictures/x.jpg", **env)
                self.assertEqual(code, 9, err)
                self.assertIn(b"transfer failed: the server's certificate is not trusted (", err)
                self.assertIn(wrong, err)
                self.assertIn(b"name the authority's certificate in SD_CA_FILE\n", err)
                self.assertEqual(self.listing(), [])
        # http spoken to an https server.
        code, err = self.run_sd(server.url("/tls.jpg").replace("https:", "http:"), "pictures/x.jpg")
        self.assertEqual(code, 9, err)
        self.assertIn(b"the server ended the connection without an answer (a server that speaks "
                      b"only https does so to an http:// address)\n", err)

    def test_a_self_signed_site_is_trusted_through_its_own_certificate(self):
        # As README tells a user: the site's certificate, fetched and appended to the system's
        # authorities, in SD_CA_FILE.
        folder = tempfile.mkdtemp(prefix="sd-self-signed-")
        self.addCleanup(shutil.rmtree, folder, True)
        certificate, key = os.path.join(folder, "site.pem"), os.path.join(folder, "site.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", certificate], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        server = TestServer(tls=(certificate, key))
        self.addCleanup(server.stop)
        server.add_file("/own.jpg", PICTURE)
        code, err = self.run_sd(server.url("/own.jpg"), "pictures/x.jpg")
        self.assertEqual(code, 9, err)
        trusted = os.path.join(folder, "trusted.pem")
        with open(trusted, "wb") as out:
            with open("/etc/ssl/certs/ca-certificates.crt", "rb") as system:
                out.write(system.read())
            with open(certificate, "rb") as own:
                out.write(own.read())
        code, err = self.run_sd(server.url("/own.jpg"), "pictures/x.jpg", SD_CA_FILE=trusted)
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(self.stored(), PICTURE)

    def test_the_wrong_number_of_arguments(self):
        for args in [(), ("a",), ("a", "b", "c")]:
            with self.subTest(args=args):
                code, err = self.run_sd(*args)
                self.assertEqual(code, 2)
                self.assertEqual(err, b"usage: sd.exe ADDRESS DESTINATION\n")


if __name__ == "__main__":
    unittest.main()
