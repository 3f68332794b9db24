"""Hostile pages and servers, crawled by the real crawler and build/sd.exe on 127.0.0.1: nothing
runs but the downloader, nothing is written outside pictures/ and the page file, and no server
can hang the crawl."""
import os
import re
import stat
import unittest

from harness import ServedCrawl, Terminal


PICTURE = bytes(range(256)) * 40


class Hostile(ServedCrawl):
    def setUp(self):
        super().setUp()
        self.server.fallback = lambda h: h.send_body(PICTURE)

    def crawl(self, *pages, env=None, timeout=60):
        term = Terminal(self.ws, env=env)
        self.addCleanup(term.kill)
        self.assertEqual(term.crawl(self.t, [(self.server.url(page).encode(), b"0") for page in pages],
                                    timeout), 0)
        return term

    def test_a_page_cannot_drive_the_terminal(self):
        # Addresses and alt texts that retitle the window, write the clipboard, clear the screen,
        # move the cursor up over a failure line, ring the bell and forge report lines.
        page = (b"<img src='a\x1b]0;owned\x07.png' alt='\x1b]52;c;ZWNobw==\x07clip'>\n"
                b"<img src='missing\x1b[1A\x1b[2K.jpg' alt='x\ry\x7f'>\n"
                b"<li data-objurl='b\n\x1b[2Jc.gif'>\n"
                b"<div style='background:url(d\x07\x1b[H.png)'></div>\n"
                b"<img src='plain.png'>\n")
        self.server.add_file("/evil.html", page, "text/html")
        self.server.add_status("/missing%1B[1A%1B[2K.jpg", 404)
        term = self.crawl("/evil.html")
        shown = term.output.split(self.t.crawling, 1)[1].split(self.t.done, 1)[0]
        self.assertIsNone(re.search(rb"[\x00-\x09\x0b-\x1f\x7f]", shown), shown)
        self.assertEqual(shown.count(b" is downloaded to "), 4, shown)
        self.assertIn(b"missing%1B[1A%1B[2K.jpg could not be downloaded to pictures/x_y_.jpg\n",
                      shown)
        names = os.listdir(self.ws.path("pictures"))
        self.assertEqual(sorted(names), sorted(["_]52;c;ZWNobw==_clip.png", "b__[2Jc.gif",
                                                "d__[H.png", "plain.png"]))
        for name in names:
            with open(self.ws.path("pictures", name), "rb") as f:
                self.assertEqual(f.read(), PICTURE, name)

    def test_what_stands_at_a_name_is_never_followed_nor_waited_on(self):
        # A FIFO and a link to a file outside, both at pictures' names: the pass neither waits nor
        # reaches outside; each picture takes the next name and is reported under it, and nothing
        # outside pictures/ has changed, extended attributes included.
        outside = self.ws.path("outside.jpg")
        with open(outside, "wb") as f:
            f.write(PICTURE)
        os.makedirs(self.ws.path("pictures"))
        os.mkfifo(self.ws.path("pictures", "fifo.jpg"))
        os.symlink(outside, self.ws.path("pictures", "link.jpg"))
        self.server.add_file("/standing.html", b"<img src='fifo.jpg'><img src='link.jpg'>",
                             "text/html")

        def tree():
            found = {}
            for folder, _, files in os.walk(self.ws.root):
                for name in files:
                    path = os.path.join(folder, name)
                    if "/pictures" in path or os.path.islink(path) or name == "double.log":
                        continue
                    with open(path, "rb") as f:
                        found[path] = (f.read(), os.listxattr(path))
            return found
        before = tree()
        term = self.crawl("/standing.html", timeout=30)
        self.assertIn(b"fifo.jpg is downloaded to pictures/fifo (2).jpg", term.output)
        self.assertIn(b"link.jpg is downloaded to pictures/link (2).jpg", term.output)
        self.assertEqual(tree(), before)
        self.assertEqual(os.readlink(self.ws.path("pictures", "link.jpg")), outside)
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.ws.path("pictures", "fifo.jpg")).st_mode))

    def test_shell_syntax_in_addresses_runs_nothing(self):
        cases = [  # (the address as the page writes it, the path the server must see)
            (b"'p/$(touch CANARY).jpg'", "/p/$(touch%20CANARY).jpg"),
            (b"'p/`touch CANARY`.jpg'", "/p/%60touch%20CANARY%60.jpg"),
            (b"'p/a;touch CANARY;.jpg'", "/p/a;touch%20CANARY;.jpg"),
            (b"'p/a|touch CANARY.jpg'", "/p/a|touch%20CANARY.jpg"),  # as browsers send it
            (b"'p/a&&touch CANARY.jpg'", "/p/a&&touch%20CANARY.jpg"),
            (b"'p/a>CANARY.jpg'", "/p/a%3ECANARY.jpg"),
            (b"'p/%PATH%.jpg'", "/p/%PATH%.jpg"),
            (b"'p/\"q\".jpg'", "/p/%22q%22.jpg"),
            (b"\"p/it's.jpg\"", "/p/it's.jpg"),
            (b"'p/a\nb.jpg'", "/p/ab.jpg"),
        ]
        self.server.add_file("/shell.html", b"".join(b"<img src=" + a + b">\n" for a, _ in cases),
                             "text/html")
        term = self.crawl("/shell.html")
        # Fetched ahead, several at a time: in any order.
        self.assertEqual(sorted(self.server.paths()[1:]), sorted(path for _, path in cases))
        self.assertEqual(term.output.count(b" is downloaded to pictures/"), len(cases))
        for folder, dirs, files in os.walk(self.ws.root):
            self.assertNotIn("CANARY", files + dirs, folder)
        self.assertEqual(len(os.listdir(self.ws.path("pictures"))), len(cases))

    def test_names_never_leave_the_pictures_folder(self):
        self.server.add_file("/names.html", b"<img alt='..' src='1.jpg'><img alt='../../x' src='2.jpg'>"
                             b"<img alt='/etc/x' src='3.jpg'><img alt='a\\..\\..\\x' src='4.jpg'>"
                             b"<li data-objurl='x/..'><img src='x/.'><img alt='.' src='5'>", "text/html")
        self.crawl("/names.html")
        # "x/." and the alt text "." both come to "_"; the second address gets a copy's name.
        self.assertEqual(self.ws.files(), sorted(
            "pictures/" + name for name in
            ["...jpg", ".._.._x.jpg", "_etc_x.jpg", "a\\..\\..\\x.jpg", "__", "_", "_ (2)"]))
        self.assertEqual(sorted(os.listdir(self.ws.bin)), ["crawler", "sd-fetch", "sd.exe"])

    def test_a_huge_page_with_a_huge_word_and_value(self):
        mib = 1 << 20
        head = (b"<img src='big/first.jpg'>" + b"w" * mib + b" <img src='" + b"v" * mib
                + b"' alt='huge'>")
        filler = b"<p class=\"x\">Lorem ipsum dolor 12345, \xc5\xc0\xb3\xe6.</p>\n" * 1024
        tail = b"<img src='big/last.jpg'>"
        rounds = (200 * mib - len(head) - len(tail)) // len(filler)

        def chunks():
            yield head
            for _ in range(rounds):
                yield filler
            yield tail
        self.server.add_stream("/huge.html", chunks, len(head) + rounds * len(filler) + len(tail))
        term = self.crawl("/huge.html", timeout=300)
        self.assertEqual(sorted(os.listdir(self.ws.path("pictures"))), ["first.jpg", "last.jpg"])
        # The address shows its ends.
        self.assertIn(b"crawler: the download command would be longer than 100009 bytes; not run\n"
                      + b"v" * 120 + b"... (100009 bytes) ..." + b"v" * 40
                      + b" could not be downloaded to pictures/huge\n", term.output)

    def test_pages_that_end_inside_a_tag_a_value_and_a_span(self):
        self.server.add_file("/cut-tag.html", b"<img src='tag.jpg' class", "text/html")
        self.server.add_file("/cut-value.html", b"<img src='value.jp", "text/html")
        self.server.add_file("/cut-span.html", b"b { background: url(span.png", "text/html")
        term = self.crawl("/cut-tag.html", "/cut-value.html", "/cut-span.html")
        # The tag cut after its address still names a picture; the value and the span name none.
        # (A tag cut after an alt word would name none either: its value never comes.)
        self.assertEqual(self.server.paths(), ["/cut-tag.html", "/tag.jpg", "/cut-value.html",
                                               "/cut-span.html"])
        self.assertEqual(term.output.count(self.t.done), 3)

    def test_servers_that_stall_reset_or_never_end(self):
        self.server.add_stall("/stall.jpg")
        self.server.add_reset("/reset.jpg")
        self.server.add_endless("/endless.jpg")
        self.server.add_file("/bad-servers.html", b"<img src='stall.jpg'><img src='reset.jpg'>"
                             b"<img src='endless.jpg'><img src='good.jpg'>", "text/html")
        term = self.crawl("/bad-servers.html",
                          env={"SD_STALL_TIMEOUT": "2", "SD_MAX_BYTES": str(8 << 20)})
        for name, reason in [(b"stall.jpg", b"timed out"), (b"reset.jpg", b"transfer failed"),
                             (b"endless.jpg", b"too large")]:
            self.assertIn(reason, term.output)
            self.assertIn(name + b" could not be downloaded to pictures/" + name + b"\n",
                          term.output)
        self.assertIn(b"good.jpg is downloaded to pictures/good.jpg\n", term.output)
        self.assertEqual(self.ws.files(), ["pictures/good.jpg"])


if __name__ == "__main__":
    unittest.main()
