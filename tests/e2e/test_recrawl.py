"""Re-crawls that fetch only what changed: a picture (or a kept page) stored from an address is
asked for again with its validators, and "304 Not Modified" leaves the file as it is."""
import os
import unittest

from harness import ServedCrawl, Terminal, picture


MONDAY = "Mon, 14 Dec 2026 10:00:00 GMT"
TUESDAY = "Tue, 15 Dec 2026 10:00:00 GMT"


class Recrawl(ServedCrawl):
    def setUp(self):
        super().setUp()
        self.server.add_file("/index.html", b"<img src='a.jpg'><img src='b.jpg'>", "text/html")
        for name in ("a", "b"):
            self.serve("/%s.jpg" % name, 1)

    def serve(self, path, version, **kwargs):
        self.server.add_validated(path, picture(path, version), '"%s-v%d"' % (path, version),
                                  MONDAY if version == 1 else TUESDAY, **kwargs)

    def crawl(self, *answers, path="/index.html"):
        term = Terminal(self.ws)
        self.addCleanup(term.kill)
        self.assertEqual(term.crawl(self.t, [(self.server.url(path).encode(), keep)
                                             for keep in answers]), 0)
        return term

    def stored(self):
        found = {}
        for name in os.listdir(self.ws.path("pictures")):
            path = self.ws.path("pictures", name)
            with open(path, "rb") as f:
                found[name] = (f.read(), os.stat(path).st_ino, os.stat(path).st_mtime_ns)
        return found

    def conditions(self, path):
        """The validators each request for `path` carried."""
        return [(h.get("if-none-match"), h.get("if-modified-since"))
                for p, h in self.server.requests if p == path]

    def test_a_second_pass_and_a_second_run_ask_and_keep_what_did_not_change(self):
        self.crawl(b"0", b"0")
        first = self.stored()
        self.assertEqual({name: body for name, (body, _, _) in first.items()},
                         {"a.jpg": picture("/a.jpg"), "b.jpg": picture("/b.jpg")})
        term = self.crawl(b"0")  # a second run of the crawler
        self.assertEqual(self.conditions("/a.jpg"), [(None, None)] + [('"/a.jpg-v1"', MONDAY)] * 2)
        # Not rewritten: the same file, untouched, and reported as downloaded.
        self.assertEqual(self.stored(), first)
        self.assertIn(b"a.jpg is downloaded to pictures/a.jpg\nb.jpg is downloaded to "
                      b"pictures/b.jpg\n", term.output)

    def test_each_pass_says_how_its_pictures_went(self):
        # A pass of new pictures, one that fails, and one given the bytes of an earlier one; then
        # a pass in which all that is there answered 304 and one picture changed.
        self.server.add_file("/totals.html", b"<img src='a.jpg'><img src='missing.jpg'>"
                             b"<img src='b.jpg'><img src='a.jpg' alt='again'>", "text/html")
        rows = [  # what changed on the server before the pass, the totals
            (None, (2, 1, 1)),
            ("/b.jpg", (1, 2, 1)),
        ]
        for changed, totals in rows:
            with self.subTest(changed=changed):
                if changed:
                    self.serve(changed, 2)
                term = self.crawl(b"0", path="/totals.html")
                self.assertIn(self.t.pass_end(False, totals=totals), term.output)
        # The page of a pass that could not be downloaded has no pictures.
        term = self.crawl(b"1", path="/none.html")
        self.assertIn(self.t.pass_end(True, totals=(0, 0, 0)), term.output)

    def test_what_changed_or_ignores_the_conditions_is_fetched_again(self):
        self.crawl(b"0")
        before = self.stored()
        self.serve("/a.jpg", 2)  # changed on the server
        self.serve("/b.jpg", 1, honour_conditions=False)  # a server that ignores conditions
        self.crawl(b"0")
        stored = self.stored()
        self.assertEqual(stored["a.jpg"][0], picture("/a.jpg", 2))
        self.assertEqual(stored["b.jpg"][0], picture("/b.jpg", 1))
        self.assertNotEqual(stored["b.jpg"][1], before["b.jpg"][1])  # replaced, by a new file
        # The new validators are the ones asked with next time.
        self.crawl(b"0")
        self.assertEqual(self.conditions("/a.jpg")[-1], ('"/a.jpg-v2"', TUESDAY))

    def test_a_kept_page_that_did_not_change_is_read_again_from_its_file(self):
        self.server.add_validated("/gallery.html", b"<img src='a.jpg'>", '"page-v1"', MONDAY,
                                  content_type="text/html")
        self.crawl(b"1", b"1", path="/gallery.html")
        self.assertEqual(self.conditions("/gallery.html"), [(None, None), ('"page-v1"', MONDAY)])
        # The second pass crawled the same page file: its picture was asked for again.
        self.assertEqual(len(self.conditions("/a.jpg")), 2)
        with open(self.ws.path("processing.html"), "rb") as f:
            self.assertEqual(f.read(), b"<img src='a.jpg'>")

    def test_a_file_changed_in_place_is_asked_for_whole(self):
        self.crawl(b"0")

        def copy_over(f):  # as cp does: the same file, rewritten
            f.seek(0)
            f.truncate()
            f.write(picture("/b.jpg")[:-3] + b"xyz")

        def append(f):
            f.seek(0, os.SEEK_END)
            f.write(b"more")

        def truncate(f):
            f.truncate(100)

        changes = {"a.jpg": copy_over, "b.jpg": append, "c.jpg": truncate}
        self.server.add_file("/index.html", b"<img src='a.jpg'><img src='b.jpg'><img src='c.jpg'>",
                             "text/html")
        self.serve("/c.jpg", 1)
        self.crawl(b"0")  # c.jpg stored for the first time
        for name, change in changes.items():
            with open(self.ws.path("pictures", name), "r+b") as f:
                change(f)
        self.crawl(b"0")
        for name in changes:
            self.assertEqual(self.conditions("/" + name)[-1], (None, None), name)
        self.assertEqual({name: body for name, (body, _, _) in self.stored().items()},
                         {name: picture("/" + name) for name in changes})

    def test_a_kept_page_that_was_edited_is_fetched_again(self):
        self.server.add_validated("/gallery.html", b"<img src='a.jpg'>", '"page-v1"', MONDAY,
                                  content_type="text/html")
        self.crawl(b"1", path="/gallery.html")
        with open(self.ws.path("processing.html"), "ab") as f:
            f.write(b"<img src='b.jpg'>")
        self.crawl(b"1", path="/gallery.html")
        self.assertEqual(self.conditions("/gallery.html"), [(None, None), (None, None)])
        self.assertEqual(self.conditions("/b.jpg"), [])
        with open(self.ws.path("processing.html"), "rb") as f:
            self.assertEqual(f.read(), b"<img src='a.jpg'>")

    def test_a_folder_copied_without_its_records_is_no_second_copy(self):
        # cp -r (or an archive, or a disk without extended attributes) drops the records: a file
        # that holds exactly its picture's bytes is that picture, and gets its record again; a
        # different file at a picture's name is never touched.
        self.crawl(b"0")
        for name in ("a.jpg", "b.jpg"):
            path = self.ws.path("pictures", name)
            for attribute in os.listxattr(path):
                os.removexattr(path, attribute)
        with open(self.ws.path("pictures", "b.jpg"), "wb") as f:
            f.write(b"a file of the user's own")
        self.server.requests.clear()
        self.crawl(b"0")
        self.assertEqual(sorted(os.listdir(self.ws.path("pictures"))),
                         ["a.jpg", "b (2).jpg", "b.jpg"])
        with open(self.ws.path("pictures", "b.jpg"), "rb") as f:
            self.assertEqual(f.read(), b"a file of the user's own")
        self.assertEqual(os.getxattr(self.ws.path("pictures", "a.jpg"), "user.xdg.origin.url"),
                         self.server.url("/a.jpg").encode())
        # The next crawl asks for a.jpg conditionally: it is the picture's own file again.
        self.server.requests.clear()
        self.crawl(b"0")
        self.assertEqual(self.conditions("/a.jpg"), [('"/a.jpg-v1"', MONDAY)])
        self.assertEqual(sorted(os.listdir(self.ws.path("pictures"))),
                         ["a.jpg", "b (2).jpg", "b.jpg"])

    def test_no_conditions_where_no_records_are_kept(self):
        self.work_on_ramfs()
        self.crawl(b"1", b"1")
        self.assertTrue(all(c == (None, None) for p, _ in self.server.requests
                            for c in self.conditions(p)))


if __name__ == "__main__":
    unittest.main()
