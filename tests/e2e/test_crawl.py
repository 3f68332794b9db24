"""Whole crawls: the real crawler and build/sd.exe against pages and pictures on 127.0.0.1."""
import os
import unittest

from harness import ServedCrawl, Terminal, picture


ROAD = (b"<img src='x/p/cat.jpg' alt='cat'>\n<img class='lazy' lz_src='x/p/dog.png'>\n"
        b"<ul><li data-objurl='x/q/bird.gif'>bird</li><br/></ul>\n"
        b"<div style='background:url(x/r/sky.jpg)'></div>\n"
        b"<div style='background:url (x/r/sea.jpg)'></div>\n")


class Crawl(ServedCrawl):
    def serve_pictures(self, *paths, version=1):
        for path in paths:
            self.server.add_file(path, picture(path, version))

    def crawl(self, *passes):
        """Runs one pass per (address, keep answer) and quits; returns the terminal."""
        term = Terminal(self.ws)
        self.addCleanup(term.kill)
        self.assertEqual(term.crawl(self.t, [(self.server.url(address).encode(), keep)
                                             for address, keep in passes]), 0)
        return term

    def pictures(self):
        return self.ws.pictures()

    def test_the_road_of_a_small_page(self):
        self.server.add_file("/index.html", ROAD, "text/html")
        paths = ["/x/p/cat.jpg", "/x/p/dog.png", "/x/q/bird.gif", "/x/r/sky.jpg", "/x/r/sea.jpg"]
        self.serve_pictures(*paths)
        term = self.crawl(("/index.html", b"0"))
        reports = (b"x/p/cat.jpg is downloaded to pictures/cat.jpg\n"
                   b"x/p/dog.png is downloaded to pictures/dog.png\n"
                   b"x/q/bird.gif is downloaded to pictures/bird.gif\n"
                   b"x/r/sky.jpg is downloaded to sky.jpg\n"
                   b"x/r/sea.jpg is downloaded to sea.jpg\n")
        self.assertIn(self.t.crawling + reports + self.t.done, term.output)
        self.assertEqual(self.pictures(), {os.path.basename(p): picture(p) for p in paths})
        self.assert_requests(["/index.html"], paths)
        page = self.server.url("/index.html")
        self.assertEqual([h.get("referer") for _, h in self.server.requests[1:]], [page] * 5)
        self.assertFalse(os.path.exists(self.ws.path("processing.html")))

    def test_failures_are_reported_and_the_crawl_goes_on(self):
        self.server.add_file("/index.html", b"<img src='a.jpg'><img src='missing.jpg'>"
                             b"<img src='file:///etc/passwd'><li data-objurl='b.png'>", "text/html")
        self.serve_pictures("/a.jpg", "/b.png")
        term = self.crawl(("/index.html", b"0"))
        url = self.server.url
        self.assertIn(b"a.jpg is downloaded to pictures/a.jpg\n"
                      b"sd.exe: " + url("/missing.jpg").encode() + b": HTTP status 404\n"
                      b"missing.jpg could not be downloaded to pictures/missing.jpg\n"
                      b"sd.exe: file:///etc/passwd: refused address: only http and https are "
                      b"fetched, not file:\n"
                      b"file:///etc/passwd could not be downloaded to pictures/passwd\n"
                      b"b.png is downloaded to pictures/b.png\n", term.output)
        self.assertEqual(self.pictures(), {"a.jpg": picture("/a.jpg"), "b.png": picture("/b.png")})

    def test_a_long_address_is_shown_by_its_ends(self):
        # A data: address of kilobytes fills no screen: both lines show its first 120 and last
        # 40 characters and its size; a shorter one shows whole.
        data = b"data:image/svg+xml;base64," + b"PHN2Zz4" * 300 + b"end"
        short = b"data:image/png;base64," + b"A" * 270
        self.server.add_file("/index.html", b"<img alt='logo' src='" + data + b"'><img alt='dot' "
                             b"src='" + short + b"'>", "text/html")
        term = self.crawl(("/index.html", b"0"))
        shown = data[:120] + b"... (%d bytes) ..." % len(data) + data[-40:]
        self.assertIn(b"sd.exe: " + shown + b": refused address: only http and https are fetched, "
                      b"not data:\n" + shown + b" could not be downloaded to pictures/logo\n"
                      b"sd.exe: " + short + b": refused address: only http and https are fetched, "
                      b"not data:\n" + short + b" could not be downloaded to pictures/dot\n",
                      term.output)

    def test_one_alt_text_for_two_pictures_and_a_second_crawl(self):
        self.server.add_file("/gallery.html", b"<img src='one.jpg' alt='cat'><img src='two.jpg' "
                             b"alt='cat'><img src='one.jpg' alt='cat'>", "text/html")
        self.serve_pictures("/one.jpg", "/two.jpg")
        first = self.crawl(("/gallery.html", b"0"))
        self.assertIn(b"one.jpg is downloaded to pictures/cat.jpg\n"
                      b"two.jpg is downloaded to pictures/cat (2).jpg\n"
                      b"one.jpg is downloaded to pictures/cat.jpg\n", first.output)
        self.assertEqual(self.pictures(), {"cat.jpg": picture("/one.jpg"),
                                           "cat (2).jpg": picture("/two.jpg")})
        # The same page again refreshes the same files and makes no new ones.
        self.serve_pictures("/one.jpg", "/two.jpg", version=2)
        self.crawl(("/gallery.html", b"0"))
        self.assertEqual(self.pictures(), {"cat.jpg": picture("/one.jpg", 2),
                                           "cat (2).jpg": picture("/two.jpg", 2)})

    def test_a_name_stored_from_another_address_is_never_overwritten(self):
        for page in ("a", "b"):
            self.server.add_file("/%s/index.html" % page, b"<img src='x.png'>", "text/html")
            self.serve_pictures("/%s/x.png" % page)
        # A file of the user's own, with no record of where it came from.
        os.makedirs(self.ws.path("pictures"))
        with open(self.ws.path("pictures", "mine.png"), "wb") as f:
            f.write(b"the user's own")
        self.server.add_file("/c/index.html", b"<img src='mine.png'>", "text/html")
        self.serve_pictures("/c/mine.png")
        term = self.crawl(("/a/index.html", b"0"), ("/b/index.html", b"0"), ("/c/index.html", b"0"))
        self.assertIn(b"x.png is downloaded to pictures/x (2).png\n", term.output)
        self.assertIn(b"mine.png is downloaded to pictures/mine (2).png\n", term.output)
        # Keeping the user's file is no failure: the downloader says nothing of it.
        self.assertNotIn(b"sd.exe:", term.output)
        expected = {"x.png": picture("/a/x.png"), "x (2).png": picture("/b/x.png"),
                    "mine.png": b"the user's own", "mine (2).png": picture("/c/mine.png")}
        self.assertEqual(self.pictures(), expected)
        # A file of unknown origin is compared with the picture (it might be this very picture,
        # copied without its record), up to its first byte that differs; then the picture takes
        # the next name.
        self.assertEqual(self.server.paths().count("/c/mine.png"), 2)
        # Another run: each page refreshes its own file and takes no other.
        self.serve_pictures("/a/x.png", "/b/x.png", version=2)
        term = self.crawl(("/b/index.html", b"0"), ("/a/index.html", b"0"))
        self.assertIn(b"x.png is downloaded to pictures/x (2).png\n"
                      + self.t.done, term.output)
        expected.update({"x.png": picture("/a/x.png", 2), "x (2).png": picture("/b/x.png", 2)})
        self.assertEqual(self.pictures(), expected)

    def test_a_folder_that_keeps_no_records_makes_no_second_copy(self):
        self.work_on_ramfs()
        self.server.add_file("/index.html", b"<img src='x.png'>", "text/html")
        self.serve_pictures("/x.png")
        self.crawl(("/index.html", b"0"), ("/index.html", b"0"))
        # Without a record, the file that holds exactly the picture's bytes is that picture.
        self.assertEqual(self.pictures(), {"x.png": picture("/x.png")})

    def test_a_failed_page_is_not_crawled_from_the_file_an_earlier_pass_kept(self):
        self.server.add_file("/index.html", b"<img src='a.jpg'>", "text/html")
        self.serve_pictures("/a.jpg")
        term = self.crawl(("/index.html", b"1"), ("/gone.html", b"1"))
        self.assertEqual(self.server.paths(), ["/index.html", "/a.jpg", "/gone.html"])
        self.assertEqual(term.output.count(b"is downloaded to"), 1)
        with open(self.ws.path("processing.html"), "rb") as f:
            self.assertEqual(f.read(), b"<img src='a.jpg'>")

    def test_addresses_resolve_against_the_page_after_its_redirects(self):
        self.server.add_redirect("/moved", "/sub/index.html")
        self.server.add_file("/sub/index.html", b"<img src='p/x.jpg'><img src='/top.jpg'>",
                             "text/html")
        self.serve_pictures("/sub/p/x.jpg", "/top.jpg")
        self.crawl(("/moved", b"0"))
        self.assert_requests(["/moved", "/sub/index.html"], ["/sub/p/x.jpg", "/top.jpg"])
        self.assertEqual(self.pictures(), {"x.jpg": picture("/sub/p/x.jpg"),
                                           "top.jpg": picture("/top.jpg")})

    def test_a_redirected_page_in_a_folder_that_keeps_no_records(self):
        self.work_on_ramfs()
        self.server.add_redirect("/old/", "/new/dir/")
        self.server.add_file("/new/dir/", b"<img src='p.jpg'><li data-objurl='../q.png'>",
                             "text/html")
        self.serve_pictures("/new/dir/p.jpg", "/new/q.png")
        self.crawl(("/old/", b"0"))
        self.assert_requests(["/old/", "/new/dir/"], ["/new/dir/p.jpg", "/new/q.png"])
        page = self.server.url("/new/dir/")
        self.assertEqual([h.get("referer") for _, h in self.server.requests[2:]], [page] * 2)
        self.assertEqual(self.pictures(), {"p.jpg": picture("/new/dir/p.jpg"),
                                           "q.png": picture("/new/q.png")})

    def test_character_references_in_addresses_and_alt_texts(self):
        self.server.add_file("/refs.html", b"<img src='pic.jpg?w=640&amp;h=480' "
                             b"alt='Tom &amp; Jerry &#39;99'>", "text/html")
        self.server.add_file("/pic.jpg?w=640&h=480", picture("/pic.jpg"))
        term = self.crawl(("/refs.html", b"0"))
        self.assertEqual(self.server.paths(), ["/refs.html", "/pic.jpg?w=640&h=480"])
        # The name takes the address's extension with its query, as any alt text does.
        name = "Tom & Jerry '99.jpg?w=640&h=480"
        self.assertIn(b"pic.jpg?w=640&h=480 is downloaded to pictures/" + name.encode() + b"\n",
                      term.output)
        self.assertEqual(self.pictures(), {name: picture("/pic.jpg")})

    def test_the_example_site(self):
        site = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "site")
        for folder, _, files in os.walk(site):
            for name in files:
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    self.server.add_file("/" + os.path.relpath(path, site), f.read())
        term = self.crawl(("/index.html", b"0"))
        self.assertEqual(term.output.count(b" is downloaded to "), 4)
        expected = {"sky.png": "img/sky.png", "sunset.png": "img/photo-1.png",
                    "lazy.png": "img/lazy.png", "bird.png": "img/gallery/bird.png"}
        found = self.pictures()
        self.assertEqual(sorted(found), sorted(expected))
        for name, source in expected.items():
            with open(os.path.join(site, source), "rb") as f:
                self.assertEqual(found[name], f.read(), name)


if __name__ == "__main__":
    unittest.main()
