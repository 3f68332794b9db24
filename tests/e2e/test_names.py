"""Picture names as the page wrote them: the real crawler and build/sd.exe against UTF-8 and GBK
pages, with their encoding in a <meta>, in the reply's Content-Type, or nowhere. File names on
Linux are UTF-8, whatever the page's encoding and the terminal's locale."""
import os
import unittest

from harness import ServedCrawl, Terminal, Texts, picture


def page_bytes(text, encoding):
    return text.encode(encoding)


# A page's pictures: (markup, path the server must be asked for, name the file must get).
PICTURES = [
    ('<img src="/q/b.jpg" alt="熊猫宝宝">', "/q/b.jpg", "熊猫宝宝.jpg"),
    ('<img src="/q/c.png" alt="&#29066;&#x732B;&nbsp;3">', "/q/c.png", "熊猫 3.png"),
    ('<img src="/q/d.gif" alt="&eacute;t&eacute; &laquo;&Omega;&raquo; &amp;">', "/q/d.gif",
     "été «Ω» &.gif"),
    ('<img src="/q/%E7%86%8A%E7%8C%AB.png">', "/q/%E7%86%8A%E7%8C%AB.png", "熊猫.png"),
    ('<li data-objurl="/q/花.jpg">', None, "花.jpg"),
    ('<div style="background:url(/q/%E5%A4%A9%E7%A9%BA.jpg)">', "/q/%E5%A4%A9%E7%A9%BA.jpg",
     "天空.jpg"),
]


class Names(ServedCrawl):
    def crawl_page(self, body, content_type, locale="C.UTF-8"):
        self.server.add_file("/g/index.html", body, content_type)
        term = Terminal(self.ws, locale=locale)
        self.addCleanup(term.kill)
        texts = self.t if locale == "C" else Texts(encode=lambda text: text.encode("utf-8"))
        status = term.crawl(texts, [(self.server.url("/g/index.html").encode(), b"0")])
        self.assertEqual(status, 0, term.output)
        return term.output

    def assertPictures(self, expected):
        """The pictures folder holds these names (compared first: a short message) and bytes."""
        stored = self.ws.pictures()
        self.assertEqual(sorted(stored), sorted(expected))
        self.assertTrue(stored == expected, "a picture's bytes differ")

    def check_names(self, encoding, declared, content_type):
        markup = "\n".join(m for m, _, _ in PICTURES)
        body = declared + "<body>\n" + markup + "\n</body>"
        paths = []
        for _, path, _ in PICTURES:
            # A path with characters beyond ASCII reaches the server percent-encoded in the page's
            # bytes, as today: names change, addresses do not.
            path = path or "/q/" + "".join("%%%02X" % b for b in "花".encode(encoding)) + ".jpg"
            paths.append(path)
            self.server.add_file(path, picture(path))
        output = self.crawl_page(page_bytes(body, encoding), content_type)
        # The pictures are fetched ahead, several at a time: the server sees them in any order.
        self.assertEqual(self.server.paths()[0], "/g/index.html")
        self.assertEqual(sorted(self.server.paths()[1:]), sorted(paths))
        self.assertPictures({name: picture(path) for (_, _, name), path in zip(PICTURES, paths)})
        # Each report line names the file as stored.
        for (markup, _, name), path in zip(PICTURES, paths):
            folder = "" if "url(" in markup else "pictures/"
            self.assertIn((" is downloaded to " + folder + name + "\n").encode(), output)

    def test_utf8_and_gbk_pages_wherever_their_encoding_is_said(self):
        cases = [  # encoding, what the page declares, the reply's Content-Type
            ("gbk", '<meta charset="gbk">', "text/html"),
            ("gbk", '<meta http-equiv="Content-Type" content="text/html; charset=gb2312">',
             "text/html"),
            ("gbk", "", "text/html; charset=GBK"),
            ("gbk", "", "text/html"),
            ("gb18030", '<meta charset="utf-8">', "text/html; charset=gb18030"),
            ("utf-8", '<meta charset="utf-8">', "text/html"),
            ("utf-8", "", "text/html;charset=\"utf-8\""),
            ("utf-8", "", "text/html"),
            ("utf-8", "\ufeff<meta charset=gbk>", "text/html"),
        ]
        for encoding, declared, content_type in cases:
            with self.subTest(encoding=encoding, declared=declared, content_type=content_type):
                self.setUp()
                try:
                    self.check_names(encoding, declared, content_type)
                finally:
                    self.doCleanups()

    def test_a_page_that_says_nothing_is_read_in_one_encoding(self):
        # GBK words whose bytes happen to be UTF-8 are read as the rest of the page is.
        rows = [  # the alt texts and their encodings, the names they must give
            ([("图片", "gbk"), ("小图", "gbk"), ("原图", "gbk"), ("熊猫", "gbk")],
             ["图片.jpg", "小图.jpg", "原图.jpg", "熊猫.jpg"]),
            ([("图片", "utf-8"), ("熊猫", "utf-8")], ["图片.jpg", "熊猫.jpg"]),
        ]
        for alts, names in rows:
            with self.subTest(names=names):
                self.setUp()
                try:
                    markup = b""
                    for n, (alt, encoding) in enumerate(alts):
                        self.server.add_file("/u/%d.jpg" % n, picture("u%d" % n))
                        markup += b'<img src="/u/%d.jpg" alt="%s">\n' % (n, alt.encode(encoding))
                    self.crawl_page(markup, "text/html")
                    self.assertPictures({name: picture("u%d" % n) for n, name in enumerate(names)})
                finally:
                    self.doCleanups()
        # A page that mixes both is no UTF-8 page: its GBK names are right.
        self.setUp()
        self.server.add_file("/m/1.jpg", picture("m1"))
        self.server.add_file("/m/2.jpg", picture("m2"))
        self.crawl_page('<img src="/m/1.jpg" alt="熊猫">'.encode("gbk") +
                        '<img src="/m/2.jpg" alt="花">'.encode("utf-8"), "text/html")
        stored = self.ws.pictures()
        self.assertIn("熊猫.jpg", stored)
        self.assertNotIn("花.jpg", stored)
        self.assertEqual(len(stored), 2)

    def test_names_under_the_c_locale_are_utf8_too(self):
        self.server.add_file("/q/b.jpg", picture("b"))
        output = self.crawl_page('<img src="/q/b.jpg" alt="熊猫">'.encode("gbk"),
                                 "text/html; charset=gbk", locale="C")
        self.assertPictures({"熊猫.jpg": picture("b")})
        self.assertIn("/q/b.jpg is downloaded to pictures/熊猫.jpg\n".encode(), output)

    def test_decoded_names_are_still_one_file_in_the_pictures_folder(self):
        rows = [  # last segment, name
            ("a%2Fb.jpg", "a_b.jpg"),
            ("x?a=/%2E%2E", "__"),
            ("x%0A%1B%5B2J.jpg", "x__[2J.jpg"),
            ("z%00.jpg", "z_.jpg"),
            ("%C2%9B31m.jpg", "_31m.jpg"),
            ("%FF%FE.png", "%FF%FE.png"),
            ("%E7%86%8A%2.png", "熊%2.png"),
        ]
        markup = ""
        for segment, _ in rows:
            self.server.add_file("/r/" + segment, picture(segment))
            markup += '<img src="/r/%s">\n' % segment
        self.crawl_page(markup.encode(), "text/html; charset=utf-8")
        self.assertPictures({name: picture(segment) for segment, name in rows})
        self.assertEqual(os.listdir(self.ws.work), ["pictures"])

    def test_the_same_name_rule_compares_the_names_as_stored(self):
        # The alt text in GBK and an address's UTF-8 escapes come to one name: two files.
        self.server.add_file("/one.jpg", picture("one"))
        self.server.add_file("/two/%E7%86%8A%E7%8C%AB.jpg", picture("two"))
        output = self.crawl_page('<meta charset="gbk"><img src="/one.jpg" alt="熊猫">'
                                 '<img src="/two/%E7%86%8A%E7%8C%AB.jpg">'.encode("gbk"),
                                 "text/html")
        self.assertPictures({"熊猫.jpg": picture("one"), "熊猫 (2).jpg": picture("two")})
        self.assertIn("is downloaded to pictures/熊猫 (2).jpg\n".encode(), output)


if __name__ == "__main__":
    unittest.main()
