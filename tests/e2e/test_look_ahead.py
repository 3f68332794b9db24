"""Look-ahead: once the page is on disk, the keeper fetches the pictures the pass is about to ask
for, several at a time, and each sd.exe run is served from the fetch that made its request. What
the user sees does not change: the same files, the same report lines in the same order."""
import os
import re
import threading
import time
import unittest

import sys

from harness import BUILD, ServedCrawl, Terminal, Workspace, keepers_of, picture

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import slow_dns  # noqa: E402
from test_server import without_repeats  # noqa: E402

DELAY = 0.15  # each picture's answer, as over a long way
WINDOW = 256  # the most pictures fetched ahead and not yet claimed
SANITIZED = os.environ.get("CRAWLER_SANITIZED") == "ON"
# The sanitizers' shadow memory counts in a process's peak.
PEAK_KIB = (400 if SANITIZED else 64) * 1024


def report_lines(output):
    return [line for line in output.replace(b"\r", b"").split(b"\n")
            if b" downloaded to " in line]


class LookAhead(ServedCrawl):
    def setUp(self):
        super().setUp()
        self.server.keep_alive = True

    def crawl(self, ws, page, passes=1, env=None, during=None):
        """Crawls `page` in `ws`, `passes` times; returns the terminal."""
        term = Terminal(ws, env=env)
        self.addCleanup(term.kill)
        for number in range(1, passes + 1):
            term.expect(self.t.copy_hint, count=number)
            term.send(self.server.url(page).encode() + b"\n")
            term.expect(self.t.keep_prompt, count=number)
            term.send(b"0\n")
            if during:
                during(term)
            term.expect(self.t.next, count=number, timeout=120)
            term.send(b"1\n" if number < passes else b"0\n")
        term.expect(self.t.press_key)
        term.send(b"k")
        self.assertEqual(term.wait(), 0)
        return term

    def keeper(self, term):
        keepers = keepers_of(term.pid)
        self.assertEqual(len(keepers), 1, "the crawler starts one keeper")
        return keepers[0]

    def test_the_same_files_lines_and_requests_with_look_ahead_on_and_off(self):
        # Slow pictures; later ones that redirect, fail, keep their validators (a second pass asks
        # for them conditionally: 304), that come to one name by the same-name rule (and to the
        # name of a file of the user's own, which stays), and one named three times (asked for
        # whole once, then conditionally).
        markup = []
        for n in range(16):
            self.server.add_slow_file("/p/%d.jpg" % n, picture("/p/%d.jpg" % n), DELAY)
            markup.append(b"<img src='p/%d.jpg'>" % n)
        self.server.add_redirect("/r/moved.jpg", "/p/target.jpg")
        self.server.add_slow_file("/p/target.jpg", picture("/p/target.jpg"), DELAY)
        self.server.add_status("/r/gone.jpg", 404)
        for n in range(4):
            self.server.add_validated("/v/%d.png" % n, picture("/v/%d.png" % n), '"e%d"' % n,
                                      "Mon, 07 Dec 2026 10:00:0%d GMT" % n)
        for folder in ("a", "b", "c"):
            self.server.add_file("/%s/same.gif" % folder, picture("/%s/same.gif" % folder))
        self.server.add_validated("/u/mine.jpg", picture("/u/mine.jpg"), '"m"',
                                  "Mon, 07 Dec 2026 11:00:00 GMT")
        self.server.add_validated("/t/thrice.png", picture("/t/thrice.png"), '"t"',
                                  "Mon, 07 Dec 2026 12:00:00 GMT")
        markup += [b"<img src='r/moved.jpg'>", b"<img src='r/gone.jpg'>"]
        markup += [b"<li data-objurl='v/%d.png'>" % n for n in range(4)]
        markup += [b"<img src='%s/same.gif'>" % f.encode() for f in ("a", "b", "c")]
        markup += [b"<div style='background:url(u/mine.jpg)'>"]
        markup += [b"<img src='t/thrice.png'>"] * 3
        self.server.add_file("/page.html", b"\n".join(markup), "text/html")

        seen = {}
        for look_ahead in ("0", "1"):
            ws = Workspace(os.path.join(BUILD, "sd.exe"))
            self.addCleanup(ws.remove)
            os.makedirs(ws.path("pictures"))
            with open(ws.path("pictures", "mine.jpg"), "wb") as f:
                f.write(b"the user's own")
            first = len(self.server.requests)
            # The connections of the crawl before (its keeper has ended) are closed first.
            deadline = time.monotonic() + 10
            while self.server.open_connections and time.monotonic() < deadline:
                time.sleep(0.05)
            self.server.most_in_flight = self.server.most_connections = 0
            term = self.crawl(ws, "/page.html", passes=2, env={"SD_LOOK_AHEAD": look_ahead})
            requests = self.server.requests[first:]
            seen[look_ahead] = {
                "lines": report_lines(term.output),
                "files": ws.pictures(),
                "requests": sorted((path, headers.get("if-none-match", ""), headers.get("referer", ""))
                                   for path, headers in requests),
                "in flight": self.server.most_in_flight,
                "connections": self.server.most_connections,
            }
        off, on = seen["0"], seen["1"]
        self.assertEqual(on["lines"], off["lines"])
        self.assertEqual(len(off["lines"]), 2 * 29)
        self.assertEqual(on["files"], off["files"])
        self.assertEqual(on["files"]["mine.jpg"], b"the user's own")
        self.assertEqual(on["files"]["mine (2).jpg"], picture("/u/mine.jpg"))
        self.assertEqual(sorted(n for n in on["files"] if "same" in n),
                         ["same (2).gif", "same (3).gif", "same.gif"])
        # Not one request more, and the second pass asked conditionally all the same. A picture
        # named three times is asked for once a pass: its later mentions take the file stored
        # earlier in the pass, where one at a time asks for it conditionally each time.
        # (Without look-ahead: two conditional asks on the first pass, three on the second.)
        self.assertEqual(on["requests"], without_repeats(off["requests"], "/t/thrice.png", 1))
        # The validated ones on the second pass (4, mine and thrice), asked conditionally.
        self.assertEqual(sum(1 for _, etag, _ in on["requests"] if etag), 4 + 1 + 1)
        self.assertEqual(off["in flight"], 1)
        self.assertGreaterEqual(on["in flight"], 4, "pictures on the wire together")
        self.assertLessEqual(on["connections"], 6)

    def test_without_a_keeper_there_is_no_plan(self):
        # The downloader double refuses to keep: the crawler reads the page once and hands no
        # plan over.
        ws = Workspace()
        self.addCleanup(ws.remove)
        page = os.path.join(ws.root, "page.html")
        with open(page, "wb") as f:
            f.write(b"<img src='a.jpg'><img src='b.jpg'>")
        term = Terminal(ws, env={"SD_DOUBLE_PAGE": page})
        self.addCleanup(term.kill)
        self.assertEqual(term.crawl(self.t, [(b"x/page.html", b"0")]), 0)
        self.assertEqual(ws.double_calls(), [[b"x/page.html", b"processing.html"],
                                             [b"a.jpg", b"pictures/a.jpg"],
                                             [b"b.jpg", b"pictures/b.jpg"]])

    def test_ctrl_c_while_the_pictures_host_is_looked_up(self):
        # Five pictures on a host whose name server never answers: Ctrl-C during the first
        # picture's lookup closes the pass at once, with look-ahead on and off.
        why = slow_dns.available()
        if why:
            self.skipTest(why)
        site = os.path.join(self.ws.root, "site")
        os.makedirs(site)
        with open(os.path.join(site, "page.html"), "wb") as f:
            f.write(b"".join(b"<img src='http://slow.test/%d.jpg'>" % n for n in range(5)))
        for look_ahead in ("1", "0"):
            with self.subTest(SD_LOOK_AHEAD=look_ahead):
                term = Terminal(self.ws, wrapper=slow_dns.wrapper(),
                                env={"SD_LOOK_AHEAD": look_ahead,
                                     "SLOW_DNS_SERVE": "%s:8080" % site})
                self.addCleanup(term.kill)
                term.answer_pass(self.t, b"http://127.0.0.1:8080/page.html")
                term.expect(self.t.crawling)
                time.sleep(1.5)
                pressed = time.monotonic()
                term.send(b"\x03")
                term.expect(self.t.next, timeout=60)
                self.assertLess(time.monotonic() - pressed, 1.5)
                self.assertEqual(term.quit_after_pass(self.t), 0)

    def test_ctrl_c_in_the_middle_of_a_pass(self):
        count = 60
        self.server.add_file("/page.html", b"".join(b"<img src='p/%d.jpg'>" % n
                                                    for n in range(count)), "text/html")
        for n in range(count):
            self.server.add_slow_file("/p/%d.jpg" % n, picture("/p/%d.jpg" % n), 0.3)
        ws = self.ws
        interrupted = []
        folders = []

        def during(term):
            keeper = self.keeper(term)
            folders.append(keeper)
            term.expect(b" is downloaded to ", count=3, timeout=60)
            interrupted.append(time.monotonic())
            term.send(b"\x03")
            time.sleep(1.5)
            # The keeper holds nothing fetched ahead: no unnamed file, no file in its folder.
            held = []
            for fd in os.listdir("/proc/%d/fd" % keeper):
                try:
                    held.append(os.readlink("/proc/%d/fd/%s" % (keeper, fd)))
                except OSError:
                    pass
            folders.append([h for h in held if "crawler-" in h and "keeper" not in h])
        term = self.crawl(ws, "/page.html", during=during)
        late = [t for t in self.server.times if t > interrupted[0] + 0.5]
        self.assertEqual(late, [], "no request starts after Ctrl-C")
        self.assertEqual(folders[1], [])
        reported = [re.search(rb"pictures/(\S+)$", line).group(1).decode()
                    for line in report_lines(term.output) if b" is downloaded to " in line]
        self.assertEqual(sorted(ws.pictures()), sorted(reported))
        self.assertLess(len(reported), count)

    def test_one_picture_named_many_ways_is_fetched_once(self):
        # One address written four ways, and another under ten alt texts (a lazy-loading
        # placeholder): one file for the first, ten for the second, each picture asked for once.
        self.server.add_file("/g/page.html", b"".join([
            b"<img src='p/a.jpg'><img src='./p/a.jpg'><img src='x/../p/a.jpg'>",
            b"<img src='%s'>" % self.server.url("/g/p/a.jpg").encode(),
            b"".join(b"<img src='p/b.jpg' alt='b%d'>" % n for n in range(10))]), "text/html")
        for name in ("a", "b"):
            self.server.add_file("/g/p/%s.jpg" % name, picture(name))
        term = self.crawl(self.ws, "/g/page.html")
        self.assertEqual(sorted(self.server.paths()), ["/g/p/a.jpg", "/g/p/b.jpg", "/g/page.html"])
        stored = self.ws.pictures()
        self.assertEqual(stored, {name: picture(name[0]) for name in
                                  ["a.jpg"] + ["b%d.jpg" % n for n in range(10)]})
        self.assertEqual(len(report_lines(term.output)), 14)
        self.assertEqual(term.output.count(b" could not be downloaded"), 0)

    def test_the_pictures_of_a_page_still_coming_are_fetched_as_it_comes(self):
        # The page comes in two parts, the second only once a picture of the first has been asked
        # for (or after HOLD seconds), as a long page comes over a slow link. It is reached by a
        # redirect: its pictures resolve against where it is. Its first pictures are named by
        # alt texts. A page that declares its encoding is planned from its first part; one that
        # declares none is planned once it is whole, which decides how its names are read (here
        # GBK, for the bytes of its second part), and so which stored files a re-crawl's requests
        # are conditions of.
        HOLD = 3
        alt = "\u4e2d\u4e2d".encode()  # also two whole GBK characters and half of one more
        rows = [  # (what, the page's first bytes, its later bytes, how the names are read)
            ("declared", b"<meta charset='utf-8'>", b"\xd6\xd0", "utf-8"),
            ("undeclared", b"", b"\xd6\xd0", "gb18030"),
        ]
        for what, head, later, encoding in rows:
            with self.subTest(what):
                folder = "/" + what
                first = head + b"<!--" + b"x" * 2000 + b"-->" + b"".join(
                    b"<img src='p/%d.png' alt='%s%d'>" % (n, alt, n) for n in range(6))
                rest = b"<p>" + later + b"</p>" + b"".join(
                    b"<img src='p/%d.png'>" % n for n in range(6, 12))
                asked_early = []

                def parts(first=first, rest=rest, folder=folder, asked_early=asked_early):
                    yield first
                    deadline = time.monotonic() + HOLD
                    while time.monotonic() < deadline and not any(
                            path.startswith(folder + "/g/p/") for path in self.server.paths()):
                        time.sleep(0.01)
                    asked_early.append(any(path.startswith(folder + "/g/p/")
                                           for path in self.server.paths()))
                    yield rest
                self.server.add_redirect(folder + "/start", folder + "/g/page.html")
                self.server.add_stream(folder + "/g/page.html", parts, len(first) + len(rest))
                for n in range(12):
                    self.server.add_file("%s/g/p/%d.png" % (folder, n), picture("%d" % n))
                ws = Workspace(os.path.join(BUILD, "sd.exe"))
                self.addCleanup(ws.remove)
                term = self.crawl(ws, folder + "/start")
                self.assertEqual(asked_early, [what == "declared"])
                names = [alt.decode(encoding) + "%d.png" % n for n in range(6)]
                names += ["%d.png" % n for n in range(6, 12)]
                lines = report_lines(term.output)
                self.assertEqual(len(lines), 12)
                for n, line in enumerate(lines):
                    self.assertIn(b"p/%d.png is downloaded to " % n, line)
                self.assertEqual(ws.pictures(), {name: picture("%d" % n)
                                                 for n, name in enumerate(names)})
                self.assertEqual(sorted(set(path for path in self.server.paths()
                                            if path.startswith(folder + "/g/p/"))),
                                 sorted("%s/g/p/%d.png" % (folder, n) for n in range(12)))
                self.assertEqual(term.output.count(b" could not be downloaded"), 0)

    def test_a_long_page_address_is_held_once(self):
        # A server chooses the page's address with a redirect: 50 KB of it, for 600 pictures.
        count = 300 if SANITIZED else 600
        long_address = "/page.html?" + "q" * 50000
        self.server.add_redirect("/start", long_address)
        self.server.add_file("/page.html", b"\n".join(b"<img src='p/%d.png'>" % n
                                                      for n in range(count)), "text/html")
        self.server.fallback = lambda h: h.send_body(picture(h.path)[:2000])
        peaks = {"crawler": 0, "keeper": 0}
        stop = threading.Event()

        def watch(term):
            pids = {"crawler": term.pid, "keeper": self.keeper(term)}

            def sample():
                while not stop.is_set():
                    for name, pid in pids.items():
                        try:
                            with open("/proc/%d/status" % pid) as f:
                                for line in f:
                                    if line.startswith("VmHWM"):
                                        peaks[name] = max(peaks[name], int(line.split()[1]))
                        except OSError:
                            pass
                    time.sleep(0.02)
            threading.Thread(target=sample, daemon=True).start()
        # The sanitizers hold freed memory back for a while (each request's Referer is 50 KB):
        # a small quarantine, so that what is measured is what is held.
        env = {"ASAN_OPTIONS": "quarantine_size_mb=8"} if SANITIZED else None
        self.crawl(self.ws, "/start", env=env, during=watch)
        stop.set()
        self.assertEqual(len(self.ws.pictures()), count)
        # Each picture's Referer is the long address: what is held of it is not held per picture.
        self.assertEqual(self.server.requests[-1][1].get("referer"), self.server.url(long_address))
        for name, peak in peaks.items():
            self.assertLess(peak, PEAK_KIB // 2, "the %s's peak memory, KiB" % name)
        print("peak memory with a 50 KB page address, %d pictures: crawler %d KiB, keeper %d KiB"
              % (count, peaks["crawler"], peaks["keeper"]))

    def test_a_page_of_2000_pictures_holds_a_bounded_window(self):
        # (A sanitized sd.exe starts many times slower: there, 500 show the same bound.)
        count = 500 if SANITIZED else 2000
        self.server.add_file("/page.html", b"\n".join(b"<img src='p/%d.png'>" % n
                                                      for n in range(count)), "text/html")
        self.server.fallback = lambda h: h.send_body(picture(h.path)[:3000])
        most_held = [0]
        peak = [0]
        stop = threading.Event()

        def watch(term):
            keeper = self.keeper(term)

            def sample():
                while not stop.is_set():
                    try:
                        # The unnamed files of bodies ("FOLDER/#INODE (deleted)", or where the
                        # file system makes none, "FOLDER/ahead-XXXXXX (deleted)"), not the plan
                        # file, which the crawler has removed too. Those emptied are kept for the
                        # next fetches: what is counted is the most there were at once.
                        held = sum(1 for fd in os.listdir("/proc/%d/fd" % keeper)
                                   if re.search(r"/(#\d+|ahead-\w{6}) \(deleted\)$",
                                                os.readlink("/proc/%d/fd/%s" % (keeper, fd))))
                        with open("/proc/%d/status" % keeper) as f:
                            hwm = [int(line.split()[1]) for line in f if line.startswith("VmHWM")]
                    except OSError:
                        continue
                    most_held[0] = max(most_held[0], held)
                    peak[0] = max([peak[0]] + hwm)
                    time.sleep(0.01)
            threading.Thread(target=sample, daemon=True).start()
        self.crawl(self.ws, "/page.html", during=watch)
        stop.set()
        self.assertEqual(len(self.ws.pictures()), count)
        self.assertEqual(len(self.server.requests), count + 1)
        self.assertGreater(most_held[0], 1)
        # The window, and the body being handed to its run.
        self.assertLessEqual(most_held[0], WINDOW + 1, "bodies held ahead at once")
        self.assertLess(peak[0], PEAK_KIB, "the keeper's peak memory, KiB")
        print("keeper peak memory on %d pictures: %d KiB; bodies held at once: %d"
              % (count, peak[0], most_held[0]))


if __name__ == "__main__":
    unittest.main()
