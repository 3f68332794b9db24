"""The console dialogue of the crawler, byte for byte, in a pseudo-terminal."""
import os
import subprocess
import sys
import unittest

from harness import BUILD, DOUBLE, Terminal, Texts, Workspace

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from test_server import TestServer  # noqa: E402

PAGE = b"<html><body><p>Hello, crawler.</p></body></html>\n"


class Dialogue(unittest.TestCase):
    """With the downloader double, which plays the page download."""
    downloader = DOUBLE
    empty_address_downloads = [b""]

    def setUp(self):
        self.ws = Workspace(self.downloader)
        self.addCleanup(self.ws.remove)
        self.page = os.path.join(self.ws.root, "page.html")
        with open(self.page, "wb") as out:
            out.write(PAGE)
        self.t = Texts()

    def address(self, text):
        """The address typed for a page."""
        return text

    def assert_page_downloads(self, addresses):
        self.assertEqual(self.ws.double_calls(), [[a, b"processing.html"] for a in addresses])

    def failed_page_line(self, address):
        """What the downloader says when the page at `address` cannot be had."""
        return b"sd.exe: " + address + b": failed as the test asked\n"

    def start(self, locale="C", **env):
        term = Terminal(self.ws, locale, dict(SD_DOUBLE_PAGE=self.page, **env))
        self.addCleanup(term.kill)
        return term

    def answer_pass(self, term, address_line, keep_line, continue_line, number=1):
        """Answers the prompts of the pass with the given number."""
        term.expect(self.t.copy_hint, count=number)
        term.send(address_line)
        if keep_line is not None:
            term.expect(self.t.keep_prompt, count=number)
            term.send(keep_line)
        term.expect(self.t.next, count=number)
        term.send(continue_line)

    def finish(self, term):
        term.expect(self.t.press_key)
        term.send(b"k")
        self.assertEqual(term.wait(), 0)

    def test_a_wrong_setting_is_refused_before_the_first_prompt(self):
        refused = [({"SD_LOOK_AHEAD": value},
                    b"crawler: bad setting SD_LOOK_AHEAD=%s: 0, 1 or nothing is needed\n"
                    % value.encode())
                   for value in ("off", "no", "false", " 0", "00", "2")]
        if self.downloader != DOUBLE:  # the double takes any setting
            refused.append(({"SD_STALL_TIMEOUT": "abc"},
                            b"sd.exe: bad setting SD_STALL_TIMEOUT=abc: a number from 1 to 86400 "
                            b"is needed\n"))
        for env, line in refused:
            with self.subTest(env=env):
                term = self.start(**env)
                term.expect(self.t.press_key)
                self.assertIn(line, term.output)
                self.assertNotIn(self.t.copy_hint, term.output)
                term.send(b"k")
                self.assertEqual(term.wait(), 2)
        for value in ("", "0", "1"):
            with self.subTest(SD_LOOK_AHEAD=value):
                term = self.start(SD_LOOK_AHEAD=value)
                term.expect(self.t.copy_hint)
                self.assertNotIn(b"bad setting", term.output)
                term.kill()

    def test_one_pass_byte_for_byte(self):
        term = self.start()
        self.answer_pass(term, self.address(b"x/p/index") + b"\n", b"0\n", b"0\n")
        self.finish(term)
        t = self.t
        self.assertEqual(term.output, t.start + t.pass_start() + t.keep_prompt + t.crawling
                         + t.pass_end(retained=False) + t.press_key + t.title_back)
        self.assert_page_downloads([self.address(b"x/p/index")])
        self.assertFalse(os.path.exists(self.ws.path("processing.html")))

    def test_two_passes_with_the_next_address_on_the_continue_line(self):
        term = self.start()
        self.answer_pass(term, self.address(b"x/p/one") + b"\n", b"1\n",
                         b"1 " + self.address(b"x/p/two") + b"\n")
        term.expect(self.t.keep_prompt, count=2)
        self.assertTrue(os.path.exists(self.ws.path("processing.html")))
        term.send(b"0\n")
        term.expect(self.t.next, count=2)
        term.send(b"0\n")
        self.finish(term)
        t = self.t
        first = t.pass_start() + t.keep_prompt + t.crawling + t.pass_end(retained=True)
        second = t.pass_start() + t.keep_prompt + t.crawling + t.pass_end(retained=False)
        self.assertEqual(term.output, t.start + first + second + t.press_key + t.title_back)
        self.assert_page_downloads([self.address(b"x/p/one"), self.address(b"x/p/two")])
        self.assertFalse(os.path.exists(self.ws.path("processing.html")))

    def test_only_the_answer_1_retains_the_page(self):
        for answer, retained in [(b"1", True), (b"0", False), (b"2", False), (b"-1", False),
                                 (b"999", False), (b"word", False)]:
            with self.subTest(answer=answer):
                term = self.start()
                self.answer_pass(term, self.address(b"x/p") + b"\n", answer + b"\n", b"0\n")
                self.finish(term)
                self.assertIn(self.t.pass_end(retained), term.output)
                self.assertEqual(os.path.exists(self.ws.path("processing.html")), retained)
                if retained:
                    os.remove(self.ws.path("processing.html"))

    def test_a_keep_answer_that_is_no_number_keeps_the_last_numeric_one(self):
        # Passes: 1 retains; a word keeps 1; "x/p 1" answers 1 from the address line; 0 deletes;
        # "x/p y" answers with a word, which keeps 0.
        term = self.start()
        self.answer_pass(term, self.address(b"x/p") + b"\n", b"1\n", b"1\n", 1)
        self.answer_pass(term, self.address(b"x/p") + b"\n", b"word\n", b"1\n", 2)
        self.answer_pass(term, self.address(b"x/p") + b" 1\n", None, b"1\n", 3)
        self.answer_pass(term, self.address(b"x/p") + b"\n", b"0\n", b"1\n", 4)
        self.answer_pass(term, self.address(b"x/p") + b" y\n", None, b"0\n", 5)
        self.finish(term)
        kept = [self.t.pass_end(True) in part for part in
                term.output.split(self.t.crawling)[1:]]
        self.assertEqual(kept, [True, True, True, False, False])
        self.assertFalse(os.path.exists(self.ws.path("processing.html")))

    def test_leftovers_on_the_continue_line_do_not_end_the_key_wait(self):
        term = self.start()
        self.answer_pass(term, self.address(b"x/p") + b"\n", b"0\n", b"0 xyz\n")
        term.expect(self.t.press_key)
        self.assertTrue(term.alive_after(0.7))
        term.send(b"q")
        self.assertEqual(term.wait(), 0)

    def test_end_of_input_at_the_address_prompt(self):
        # Ctrl-D answers nothing: the address stays empty and the keep answer unchanged, and the
        # console is opened afresh for the continue prompt.
        term = self.start()
        term.expect(self.t.copy_hint)
        term.send(b"\x04")
        term.expect(self.t.next)
        term.send(b"0\n")
        self.finish(term)
        t = self.t
        self.assertEqual(term.output, t.start + t.pass_start() + t.keep_prompt + t.crawling
                         + self.empty_address_ending() + t.press_key + t.title_back)
        self.assert_page_downloads(self.empty_address_downloads)

    def empty_address_ending(self):
        """The double stores even an empty address."""
        return self.t.pass_end(retained=False)

    def test_a_failed_page_download_still_closes_the_pass(self):
        term = self.start(SD_DOUBLE_FAIL_ON="fail")
        self.answer_pass(term, self.address(b"x/p/fail") + b"\n", b"0\n", b"0\n")
        self.finish(term)
        t = self.t
        not_found = b"Could Not Find " + self.ws.path("processing.html").encode() + b"\n"
        self.assertEqual(term.output, t.start + t.pass_start() + t.keep_prompt + t.crawling
                         + self.failed_page_line(self.address(b"x/p/fail"))
                         + t.pass_end(retained=False, deletion_output=not_found) + t.press_key + t.title_back)

    def test_a_utf8_terminal_shows_readable_chinese(self):
        term = self.start(locale="C.UTF-8")
        utf8 = Texts(encode=lambda text: text.encode("utf-8"))
        term.expect(utf8.copy_hint)
        term.send(self.address(b"x/p") + b"\n")
        term.expect(utf8.keep_prompt)
        term.send(b"0\n")
        term.expect(utf8.next)
        term.send(b"0\n")
        term.expect(utf8.press_key)
        term.send(b"k")
        self.assertEqual(term.wait(), 0)
        self.assertEqual(term.output, utf8.start + utf8.pass_start() + utf8.keep_prompt
                         + utf8.crawling + utf8.pass_end(False) + utf8.press_key + utf8.title_back)

    def test_without_a_terminal_no_control_sequence_is_written(self):
        run = subprocess.run([os.path.join(self.ws.bin, "crawler")], cwd=self.ws.work,
                             input=self.address(b"x/p") + b"\n0\n",
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env={"PATH": "/usr/bin:/bin", "LC_ALL": "C",
                                  "SD_DOUBLE_PAGE": self.page}, start_new_session=True,
                             timeout=30)
        self.assertEqual(run.returncode, 0)
        self.assertNotIn(b"\x1b", run.stdout)
        t = self.t
        # No console to return to: the continue answer is nothing, so the crawler quits.
        self.assertEqual(run.stdout, b"\n\n\n             Varnoki\n             software\n"
                         + t.address_prompt + t.copy_hint + t.keep_prompt + t.crawling
                         + t.pass_end(False) + t.press_key)


class DialogueWithTheRealDownloader(Dialogue):
    """The same dialogue, with build/sd.exe fetching pages from a server on 127.0.0.1."""
    downloader = os.path.join(BUILD, "sd.exe")
    empty_address_downloads = []  # refused before any request

    @classmethod
    def setUpClass(cls):
        cls.server = TestServer()
        for path in ["/x/p/index", "/x/p/one", "/x/p/two", "/x/p"]:
            cls.server.add_file(path, PAGE, "text/html")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        super().setUp()
        self.server.requests.clear()

    def address(self, text):
        return self.server.url("/" + text.decode()).encode()

    def assert_page_downloads(self, addresses):
        self.assertEqual([self.server.url(p).encode() for p in self.server.paths()], addresses)

    def failed_page_line(self, address):
        return b"sd.exe: " + address + b": HTTP status 404\n"

    def empty_address_ending(self):
        not_found = b"Could Not Find " + self.ws.path("processing.html").encode() + b"\n"
        return (b"sd.exe: no address was given\n"
                + self.t.pass_end(retained=False, deletion_output=not_found))


if __name__ == "__main__":
    unittest.main()
