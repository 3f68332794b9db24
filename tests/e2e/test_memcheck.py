"""One whole crawl pass of the crawler under valgrind's memcheck: no error and no leak."""
import os
import re
import sys
import unittest

from harness import BUILD, Terminal, Texts, Workspace

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from test_server import TestServer  # noqa: E402

PAGE = (b"<img src='x/p/cat.jpg' alt='cat'>\n<img class='lazy' lz_src='x/p/dog.png'>\n"
        b"<ul><li data-objurl='x/q/bird.gif'>bird</li><br/></ul>\n"
        b"<div style='background:url(x/r/sky.jpg)'></div> url (x/r/sea.jpg)\n"
        b"<img src='missing.jpg'><img src='a/1.jpg' alt='cat'>")


class Memcheck(unittest.TestCase):
    def test_one_pass_under_memcheck(self):
        server = TestServer()
        self.addCleanup(server.stop)
        server.add_file("/index.html", PAGE, "text/html")
        server.fallback = lambda h: h.send_body(b"picture") if "missing" not in h.path \
            else h.send_error(404)
        ws = Workspace(os.path.join(BUILD, "sd.exe"))
        self.addCleanup(ws.remove)
        log = os.path.join(ws.root, "memcheck.log")
        t = Texts()
        term = Terminal(ws, wrapper=("/usr/bin/valgrind", "--tool=memcheck", "--leak-check=full",
                                     "--errors-for-leak-kinds=definite,indirect",
                                     "--error-exitcode=99", "--log-file=" + log),
                        env={"PATH": ws.bin + ":/usr/bin:/bin"})
        self.addCleanup(term.kill)
        term.expect(t.copy_hint, timeout=120)
        term.send(server.url("/index.html").encode() + b"\n")
        term.expect(t.keep_prompt)
        term.send(b"0\n")
        term.expect(t.next, timeout=120)
        term.send(b"0\n")
        term.expect(t.press_key)
        term.send(b"k")
        status = term.wait(timeout=120)
        with open(log) as f:
            report = f.read()
        self.assertEqual(status, 0, report)
        self.assertEqual(term.output.count(b" is downloaded to "), 6)
        self.assertIn(b"missing.jpg could not be downloaded", term.output)
        self.assertIn("ERROR SUMMARY: 0 errors", report)
        self.assertTrue(re.search(r"All heap blocks were freed|definitely lost: 0 bytes", report),
                        report)


if __name__ == "__main__":
    unittest.main()
