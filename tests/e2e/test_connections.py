"""Kept connections: within one run of the crawler, downloads from one host share a connection,
held by a keeper process that never outlives the crawler and serves no one else."""
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness import BUILD, Terminal, Texts, Workspace, children, keepers_of

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from h2_server import GoawayServer  # noqa: E402
from test_ca import make_test_ca  # noqa: E402
from test_server import TestServer  # noqa: E402

SD = os.path.join(BUILD, "sd.exe")


def picture(name):
    return (name.encode() * 5 + bytes(range(256))) * 40


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(b")") + 2:].split()[0] != b"Z"


class KeptConnections(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tls_folder = tempfile.mkdtemp(prefix="crawler-tls-")
        cls.bundle, _ = make_test_ca(cls.tls_folder)

    def setUp(self):
        self.plain = TestServer(keep_alive=True)
        self.addCleanup(self.plain.stop)
        self.secure = TestServer(tls=(os.path.join(self.tls_folder, "server.pem"),
                                      os.path.join(self.tls_folder, "server.key")), keep_alive=True)
        self.addCleanup(self.secure.stop)
        self.ws = Workspace(SD)
        self.addCleanup(self.ws.remove)
        self.t = Texts()

    def start(self):
        # One picture at a time on the network, as these tests count connections and requests.
        term = Terminal(self.ws, env={"SD_CA_FILE": self.bundle, "SD_STALL_TIMEOUT": "30",
                                      "SD_LOOK_AHEAD": "0"})
        self.addCleanup(term.kill)
        return term

    def keeper_of(self, term):
        """The keeper the crawler started, once it is there."""
        keepers = keepers_of(term.pid)
        self.assertEqual(len(keepers), 1, "the crawler starts one keeper")
        return keepers[0]

    def keeper_socket(self, keeper):
        """The path of the keeper's listening socket, found by its inode (other crawlers may run
        beside this one), in a folder only its user can enter. The keeper may still be starting
        (its front becomes the worker): it is looked for until it is there."""
        deadline = time.monotonic() + 10
        while True:
            inodes = set()
            for name in os.listdir("/proc/%d/fd" % keeper):
                try:
                    target = os.readlink("/proc/%d/fd/%s" % (keeper, name))
                except OSError:
                    continue  # closed meanwhile
                if target.startswith("socket:["):
                    inodes.add(target[len("socket:["):-1])
            with open("/proc/net/unix") as table:
                paths = [line.split()[-1] for line in table
                         if line.rstrip().endswith("/keeper") and line.split()[6] in inodes]
            owned = [p for p in paths
                     if os.path.exists(p) and os.stat(os.path.dirname(p)).st_mode & 0o077 == 0]
            if len(owned) == 1 or time.monotonic() > deadline:
                self.assertEqual(len(owned), 1, paths)
                return owned[0]
            time.sleep(0.05)

    def page(self, *pictures):
        """A page on the plain server holding the given (server, path) pictures."""
        markup = b"".join(b"<img src='%s' alt='%s'>\n" % (server.url(path).encode(),
                                                          os.path.splitext(os.path.basename(path))[0].encode())
                          for server, path in pictures)
        self.plain.add_file("/index.html", markup, "text/html")
        for server, path in pictures:
            server.add_file(path, picture(path))

    def pass_over(self, term, keep=b"0"):
        term.expect(self.t.copy_hint)
        term.send(self.plain.url("/index.html").encode() + b"\n")
        term.expect(self.t.keep_prompt)
        term.send(keep + b"\n")

    def finish(self, term):
        self.assertEqual(term.quit_after_pass(self.t), 0)

    def stored(self):
        return self.ws.pictures()

    def test_one_connection_a_host_for_a_page_and_its_pictures(self):
        self.page((self.plain, "/a/1.jpg"), (self.secure, "/b/2.jpg"), (self.plain, "/a/3.jpg"),
                  (self.secure, "/b/4.jpg"), (self.plain, "/a/5.jpg"), (self.secure, "/b/6.jpg"))
        term = self.start()
        self.pass_over(term)
        self.finish(term)
        self.assertEqual(self.stored(), {"%d.jpg" % i: picture("/%s/%d.jpg" % ("ab"[1 - i % 2], i))
                                         for i in range(1, 7)})
        self.assertEqual(len(self.plain.requests), 4)
        self.assertEqual(len(self.secure.requests), 3)
        self.assertEqual((self.plain.connections, self.secure.connections), (1, 1))

    def test_a_page_of_many_hosts_keeps_a_connection_to_each(self):
        # The pictures of five hosts, in turn, twice, one at a time: each host's second picture
        # goes out on the connection its first one left, though more connections are kept idle
        # than transfers run.
        others = [TestServer(keep_alive=True) for _ in range(5)]
        for other in others:
            self.addCleanup(other.stop)
        self.page(*[(others[i % 5], "/m/%d.jpg" % i) for i in range(10)])
        term = self.start()
        self.pass_over(term)
        self.finish(term)
        self.assertEqual(sorted(self.stored()), sorted("%d.jpg" % i for i in range(10)))
        self.assertEqual([other.connections for other in others] + [self.plain.connections],
                         [1] * 6)

    def test_a_connection_the_server_closes_is_opened_again(self):
        self.page(*[(self.plain, "/c/%d.jpg" % i) for i in range(1, 5)])
        for i in (1, 3):  # the server closes the connection after these, without a word
            self.plain.add_closing_file("/c/%d.jpg" % i, picture("/c/%d.jpg" % i))
        term = self.start()
        self.pass_over(term)
        self.finish(term)
        self.assertEqual(sorted(self.stored()), ["%d.jpg" % i for i in range(1, 5)])
        self.assertEqual(self.plain.paths(), ["/index.html"] + ["/c/%d.jpg" % i for i in range(1, 5)])
        self.assertEqual(self.plain.connections, 3)

    def wrap_downloader(self, script):
        """Puts a shell script in sd.exe's place, with the real one beside it as sd-front."""
        os.rename(os.path.join(self.ws.bin, "sd.exe"), os.path.join(self.ws.bin, "sd-front"))
        wrapper = os.path.join(self.ws.bin, "sd.exe")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\n" + script)
        os.chmod(wrapper, 0o755)

    def crawl_wrapped(self, script, folder, count):
        """One pass over a page of `count` pictures in `folder`, with `script` in sd.exe's place;
        returns the terminal."""
        self.wrap_downloader(script)
        self.page(*[(self.plain, "%s/%d.jpg" % (folder, i)) for i in range(1, count + 1)])
        term = self.start()
        self.pass_over(term)
        self.finish(term)
        return term

    def typed_with_look_ahead(self, address):
        """A crawler of its own workspace, fetching ahead, that has been given `address` and asks
        the keep question: the workspace and the terminal."""
        ws = Workspace(SD)
        self.addCleanup(ws.remove)
        term = Terminal(ws, env={"SD_CA_FILE": self.bundle, "SD_STALL_TIMEOUT": "30"})
        self.addCleanup(term.kill)
        term.expect(self.t.copy_hint)
        term.send(address.encode() + b"\n")
        term.expect(self.t.keep_prompt)
        return ws, term

    def test_the_page_host_is_connected_to_while_the_keep_answer_is_awaited(self):
        # Once the address is typed, the keeper looks the page's host up and makes its TCP
        # connection while the user answers; nothing goes on it before the answer, and then the
        # page's TLS handshake and request go out on that connection. One that the server closed
        # meanwhile is not used: the page comes over a connection of its own.
        for closed in (False, True):
            server = GoawayServer((os.path.join(self.tls_folder, "server.pem"),
                                   os.path.join(self.tls_folder, "server.key")), streams=1000,
                                  close_first=closed)
            self.addCleanup(server.stop)
            term = self.typed_with_look_ahead(server.url("/page.html"))[1]
            deadline = time.monotonic() + 10
            while server.accepted == 0 and time.monotonic() < deadline:
                time.sleep(0.02)
            time.sleep(0.2)
            self.assertEqual((server.accepted, server.connections, server.priorities), (1, 0, {}),
                             "connected before the answer, and nothing sent")
            term.send(b"0\n")
            self.assertEqual(term.quit_after_pass(self.t), 0)
            self.assertEqual((server.accepted, server.connections, sorted(server.priorities)),
                             (1 + closed, 1, ["/page.html"]), "closed" if closed else "kept")

    def test_the_page_host_gets_a_spare_connection_as_its_page_is_asked_for(self):
        # Over HTTP/1.1, as the page's request goes out, a second connection to its host is made
        # beside it, as a browser makes one, so that the page's pictures do not wait for a new
        # connection's set-up; the pictures then go out on it. The server here answers the page
        # only once that connection has come, or after 5 s without it. A spare that no picture
        # takes (they are all on another host) is closed as the pass ends. Over HTTP/2 the page's
        # host gets one connection, whose streams carry the pictures.
        tls = (os.path.join(self.tls_folder, "server.pem"),
               os.path.join(self.tls_folder, "server.key"))
        http2 = GoawayServer(tls, streams=1000, size=3000)
        self.addCleanup(http2.stop)
        elsewhere = TestServer(keep_alive=True)
        self.addCleanup(elsewhere.stop)
        for server, pictures_on in ((self.plain, self.plain), (self.secure, self.secure),
                                    (http2, http2), (self.plain, elsewhere)):
            kind = "HTTP/2" if server is http2 else server.scheme
            if pictures_on is not server:
                kind += ", pictures elsewhere"
            with self.subTest(kind):
                names = ["%d.jpg" % i for i in range(1, 9)]
                markup = b"".join(b"<img src='%s' alt='%s'>\n" % (
                    pictures_on.url("/s/" + name).encode(), name[:-4].encode()) for name in names)
                seen = []  # the connections made as the page was asked for
                made_before = server.accepted

                def held_page(h, server=server, markup=markup, seen=seen, made_before=made_before):
                    deadline = time.monotonic() + 5
                    while server.accepted - made_before < 2 and time.monotonic() < deadline:
                        time.sleep(0.01)
                    seen.append(server.accepted - made_before)
                    h.send_body(markup, headers=[("Content-Type", "text/html")])
                if server is http2:
                    server.pages["/spare.html"] = markup
                else:
                    server.routes["/spare.html"] = held_page
                    for name in names:
                        pictures_on.add_file("/s/" + name, picture(name))
                ws, term = self.typed_with_look_ahead(server.url("/spare.html"))
                term.send(b"0\n")
                term.expect(self.t.done)
                if pictures_on is not server:
                    deadline = time.monotonic() + 5
                    while server.waiting and time.monotonic() < deadline:
                        time.sleep(0.02)
                    self.assertEqual(len(server.waiting), 0, "the spare is closed")
                self.assertEqual(term.quit_after_pass(self.t), 0)
                self.assertEqual(sorted(ws.pictures()), names)
                if server is http2:
                    self.assertEqual((server.accepted, server.connections), (1, 1))
                    continue
                self.assertEqual(seen, [2], "a second connection as the page was asked for")
                if pictures_on is server:
                    self.assertEqual(server.carrying, server.accepted,
                                     "every connection made carried a request")
                    self.assertLessEqual(server.most_connections, 6)

    def test_a_refused_hand_over_downloads_by_itself(self):
        # sd.exe behind a wrapper script: no run (and no keeper) is the crawler's own child, so
        # the keeper refuses every hand-over, and each run downloads by itself.
        term = self.crawl_wrapped('"$(dirname "$0")/sd-front" "$@"\n', "/w", 10)
        self.assertNotIn(b"sd.exe:", term.output)
        self.assertEqual(self.stored(), {"%d.jpg" % i: picture("/w/%d.jpg" % i)
                                         for i in range(1, 11)})

    def test_a_downloader_that_knows_only_the_two_argument_call_is_enough(self):
        # Every other call (--check, --keep, --look-ahead) is a usage error to it, with no line:
        # the crawl goes on as ever, one download a run.
        self.crawl_wrapped('[ "$#" -eq 2 ] || exit 2\nexec "$(dirname "$0")/sd-front" "$1" "$2"\n',
                           "/two", 3)
        self.assertEqual(self.stored(), {"%d.jpg" % i: picture("/two/%d.jpg" % i)
                                         for i in range(1, 4)})

    def test_a_run_that_is_not_the_crawlers_is_refused_and_downloads_by_itself(self):
        term = self.start()
        keeper_socket = self.keeper_socket(self.keeper_of(term))
        self.plain.add_file("/mine.jpg", picture("/mine.jpg"))
        work = tempfile.mkdtemp(prefix="crawler-stranger-")
        self.addCleanup(shutil.rmtree, work, True)
        for i in range(10):
            run = subprocess.run([SD, self.plain.url("/mine.jpg"), "pictures/%d.jpg" % i], cwd=work,
                                 env={"PATH": "/usr/bin:/bin", "SD_KEEPER": keeper_socket},
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            self.assertEqual((run.returncode, run.stderr), (0, b""), i)
        self.assertEqual(len(os.listdir(os.path.join(work, "pictures"))), 10)
        term.expect(self.t.copy_hint)
        term.kill()

    def test_a_keeper_killed_between_two_pictures(self):
        self.page((self.plain, "/d/1.jpg"), (self.plain, "/d/2.jpg"))
        term = self.start()
        keeper = self.keeper_of(term)
        crawler_stopped = threading.Event()

        def first(h):
            # The crawler is held still after this picture, until the keeper is gone.
            os.kill(term.pid, signal.SIGSTOP)
            crawler_stopped.set()
            h.send_body(picture("/d/1.jpg"))
        self.plain.routes["/d/1.jpg"] = first
        self.pass_over(term)
        self.assertTrue(crawler_stopped.wait(30))
        deadline = time.monotonic() + 10
        while not os.path.exists(self.ws.path("pictures", "1.jpg")) or any(
                b"--keep" not in cmd for cmd in children(term.pid).values()):
            self.assertLess(time.monotonic(), deadline, "the first picture was not stored")
            time.sleep(0.02)
        os.kill(keeper, signal.SIGKILL)
        while alive(keeper):
            time.sleep(0.01)
        os.kill(term.pid, signal.SIGCONT)
        self.finish(term)
        self.assertEqual(self.stored(), {name: picture("/d/" + name) for name in ("1.jpg", "2.jpg")})
        self.assertEqual(self.plain.paths(), ["/index.html", "/d/1.jpg", "/d/2.jpg"])

    def test_a_keeper_killed_during_a_picture(self):
        self.page((self.plain, "/e/1.jpg"), (self.plain, "/e/stall.jpg"), (self.plain, "/e/3.jpg"))
        term = self.start()
        keeper = self.keeper_of(term)

        def stall(h):
            os.kill(keeper, signal.SIGKILL)
            h.send_body(b"never stored")
        self.plain.routes["/e/stall.jpg"] = stall
        self.pass_over(term)
        self.finish(term)
        self.assertEqual(self.stored(), {name: picture("/e/" + name) for name in ("1.jpg", "3.jpg")})
        self.assertIn(b"sd.exe: " + self.plain.url("/e/stall.jpg").encode() +
                      b": transfer failed: the keeper ended during the download\n" +
                      self.plain.url("/e/stall.jpg").encode() +
                      b" could not be downloaded to pictures/stall.jpg\n", term.output)
        self.assertEqual(os.listdir(self.ws.path("pictures")).count("stall.jpg"), 0)

    def test_the_keeper_ends_with_the_crawler_and_serves_no_one_else(self):
        term = self.start()
        keeper = self.keeper_of(term)
        owned = [self.keeper_socket(keeper)]
        folder = os.path.dirname(owned[-1])
        # A stranger (this test: the same user, but not a download of the crawler's) is refused.
        self.plain.add_file("/secret.jpg", b"x")
        stranger = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stranger.connect(owned[-1])
        job = b"\0".join([self.plain.url("/secret.jpg").encode(), b"stolen.jpg", b""])
        try:
            stranger.sendmsg([struct.pack("=4sI", b"SDJ1", len(job))],
                             [(socket.SOL_SOCKET, socket.SCM_RIGHTS, struct.pack("3i", 1, 2, os.open(".", os.O_RDONLY)))])
            stranger.sendall(job)
        except OSError:
            pass
        stranger.settimeout(5)
        try:
            answer = stranger.recv(16)
        except OSError:
            answer = b""
        stranger.close()
        self.assertEqual(answer, b"R")  # refused
        self.assertEqual(self.plain.requests, [])
        # The crawler killed outright: its keeper and the keeper's folder are gone within a second.
        term.expect(self.t.copy_hint)
        os.kill(term.pid, signal.SIGKILL)
        time.sleep(1)
        self.assertFalse(alive(keeper))
        self.assertFalse(os.path.exists(folder))


if __name__ == "__main__":
    unittest.main()
