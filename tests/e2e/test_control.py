"""The user in control, in a pseudo-terminal: Ctrl-C ends a pass, not the program, and at a
prompt ends the program with the terminal as it was; the window title is put back; the key wait
takes a whole key and survives Ctrl-Z and fg."""
import os
import pty
import select
import signal
import subprocess
import sys
import termios
import threading
import time
import unittest

from harness import ServedCrawl, Terminal, Texts, children, picture

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import slow_dns  # noqa: E402
from tmux import TmuxTerminal  # noqa: E402


PUSH_TITLE, POP_TITLE = b"\x1b[22;0t", b"\x1b[23;0t"


def downloads_running(pid):
    """sd.exe runs started by the crawler `pid` that are still running (not its keeper)."""
    return [child for child, cmdline in children(pid).items() if b"--keep" not in cmdline]


class Interrupts(ServedCrawl):
    def start(self, env=None):
        # One picture at a time on the network: what is asked for shows where the pass stopped.
        term = Terminal(self.ws, env=dict({"SD_STALL_TIMEOUT": "60", "SD_LOOK_AHEAD": "0"},
                                          **(env or {})))
        self.addCleanup(term.kill)
        self.settings = termios.tcgetattr(term.fd)
        return term

    def stall(self, path, first_bytes):
        """A route that announces 100000 bytes, sends `first_bytes` and then nothing; returns
        the event set when it is asked for."""
        return self.server.add_stall(path, first=first_bytes)

    def begin_pass(self, term, path, keep=b"0"):
        term.answer_pass(self.t, self.server.url(path).encode(), keep)

    def end_pass_and_quit(self, term):
        self.assertEqual(term.quit_after_pass(self.t), 0)

    def test_ctrl_c_during_a_picture_ends_the_pass(self):
        self.server.add_file("/index.html", b"<img src='x/1.jpg'><img src='x/stall.jpg'>"
                             b"<img src='x/3.jpg'>", "text/html")
        self.server.add_file("/x/1.jpg", picture("1", 10))
        self.server.add_file("/x/3.jpg", picture("3", 10))
        asked = self.stall("/x/stall.jpg", b"s" * 1000)
        term = self.start()
        self.begin_pass(term, "/index.html")
        self.assertTrue(asked.wait(30))
        term.expect(b"KiB/97.7 KiB")  # the progress line shows
        term.send(b"\x03")
        term.expect(self.t.not_retained)
        # The progress line is cleared before the downloader's reason, and the pass ends as usual.
        self.assertIn(b"\r\x1b[Ksd.exe: " + self.server.url("/x/stall.jpg").encode() +
                      b": interrupted\nx/stall.jpg could not be downloaded to pictures/stall.jpg\n"
                      + self.t.done + self.t.totals(1, 0, 1, not_tried=1) + self.t.not_retained,
                      term.output)
        self.end_pass_and_quit(term)
        self.assertEqual(self.server.paths(), ["/index.html", "/x/1.jpg", "/x/stall.jpg"])
        self.assertEqual(self.ws.files(), ["pictures/1.jpg"])

    def test_ctrl_c_during_the_page_download(self):
        asked = self.stall("/index.html", b"<img src='p.jpg'>" * 10)
        term = self.start()
        self.begin_pass(term, "/index.html", keep=b"1")
        self.assertTrue(asked.wait(30))
        time.sleep(0.3)
        term.send(b"\x03")
        term.expect(self.t.next)
        self.assertIn(self.t.crawling + b"sd.exe: " + self.server.url("/index.html").encode() +
                      b": interrupted\n" + self.t.done + self.t.totals(not_tried=0) + self.t.retained,
                      term.output)
        self.end_pass_and_quit(term)
        self.assertEqual(self.ws.files(), [])

    def test_nothing_of_the_crawler_stays_in_the_temporary_folder(self):
        # (how the crawler ends, during what, TMPDIR relative to the working folder or not)
        cases = [(signal.SIGTERM, "page", False), (signal.SIGHUP, "page", True),
                 (signal.SIGTERM, "picture", True), (signal.SIGKILL, "prompt", True)]
        for sig, during, relative in cases:
            with self.subTest(signal=sig, during=during, relative=relative):
                temporary = self.ws.path("tmp-%d-%s" % (sig, during))
                os.makedirs(temporary)
                self.server.add_file("/p.html", b"<img src='stall.jpg'>", "text/html")
                asked = self.stall("/stall.html" if during == "page" else "/stall.jpg", b"x" * 10)
                tmpdir = os.path.basename(temporary) if relative else temporary
                term = self.start({"TMPDIR": tmpdir})
                if during == "prompt":
                    term.expect(self.t.copy_hint)
                else:
                    self.begin_pass(term, "/stall.html" if during == "page" else "/p.html")
                    self.assertTrue(asked.wait(30))
                    time.sleep(0.3)
                os.kill(term.pid, sig)
                term.wait()
                deadline = time.monotonic() + 5
                while os.listdir(temporary) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(os.listdir(temporary), [])

    def test_an_unusable_temporary_folder_still_finds_where_the_page_came_from(self):
        self.server.add_redirect("/start", "/deep/index.html")
        self.server.add_file("/deep/index.html", b"<img src='p.jpg'>", "text/html")
        self.server.add_file("/deep/p.jpg", picture("p"))
        with open(self.ws.path("a-file"), "w") as f:
            f.write("not a folder")
        for tmpdir in ("/nonexistent/folder", self.ws.path("a-file")):
            with self.subTest(tmpdir=tmpdir):
                term = self.start({"TMPDIR": tmpdir})
                self.begin_pass(term, "/start")
                self.end_pass_and_quit(term)
                self.assertEqual(self.server.paths()[-1], "/deep/p.jpg")
                self.assertEqual(self.ws.pictures(), {"p.jpg": picture("p")})

    def test_ctrl_c_during_a_name_lookup_that_hangs(self):
        why = slow_dns.available()
        if why:
            self.skipTest(why)
        term = Terminal(self.ws, wrapper=slow_dns.wrapper())
        self.addCleanup(term.kill)
        term.answer_pass(self.t, b"http://slow.test/index.html")
        term.expect(self.t.crawling)
        time.sleep(1)
        pressed = time.monotonic()
        term.send(b"\x03")
        term.expect(self.t.next)
        # At once, not when the lookup gives up (slow_dns.WAIT seconds).
        self.assertLess(time.monotonic() - pressed, 3)
        self.end_pass_and_quit(term)

    def test_ctrl_c_during_the_word_loop_of_a_large_page(self):
        # After its first picture the page goes on for a while with tags that hold no picture.
        page = (b"<img src='first.jpg'>" + b"<img a b c>" * 6000000 + b"<img src='late.jpg'>")
        self.server.add_file("/index.html", page, "text/html")
        self.server.add_file("/late.jpg", picture("late", 10))
        first_done = threading.Event()

        def first(h):
            h.send_body(picture("first", 10))
            first_done.set()
        self.server.routes["/first.jpg"] = first
        term = self.start()
        self.begin_pass(term, "/index.html")
        self.assertTrue(first_done.wait(60))
        deadline = time.monotonic() + 10
        while downloads_running(term.pid):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        term.send(b"\x03")
        self.end_pass_and_quit(term)
        self.assertEqual(self.server.paths(), ["/index.html", "/first.jpg"])
        # The page file is deleted, as answered.
        self.assertEqual(self.ws.files(), ["pictures/first.jpg"])

    def test_ctrl_c_at_a_prompt_quits_with_the_terminal_restored(self):
        self.server.add_file("/index.html", b"<p>no pictures</p>", "text/html")
        for prompt in ("address", "keep", "next", "key"):
            with self.subTest(prompt=prompt):
                term = self.start()
                term.expect(self.t.copy_hint)
                if prompt != "address":
                    term.send(self.server.url("/index.html").encode() + b"\n")
                    term.expect(self.t.keep_prompt)
                if prompt in ("next", "key"):
                    term.send(b"0\n")
                    term.expect(self.t.next)
                if prompt == "key":
                    term.send(b"0\n")
                    term.expect(self.t.press_key)
                    time.sleep(0.2)
                term.send(b"\x03")
                self.assertEqual(term.wait(close=False), -signal.SIGINT)
                settings = termios.tcgetattr(term.fd)
                os.close(term.fd)
                self.assertEqual(settings, self.settings)
                self.assertTrue(term.output.startswith(PUSH_TITLE), term.output[:40])
                self.assertTrue(term.output.endswith(POP_TITLE), term.output[-40:])


class Keys(ServedCrawl):
    def setUp(self):
        super().setUp()
        self.server.add_file("/index.html", b"<p>no pictures</p>", "text/html")

    def test_the_title_is_put_back_at_the_end(self):
        term = Terminal(self.ws)
        self.addCleanup(term.kill)
        self.assertEqual(term.crawl(self.t, [(self.server.url("/index.html").encode(), b"0")]), 0)
        self.assertTrue(term.output.startswith(PUSH_TITLE))
        self.assertTrue(term.output.endswith(POP_TITLE))

    def shell(self):
        """An interactive bash in a pseudo-terminal, with job control; returns (pid, fd, read)."""
        pid, fd = pty.fork()
        if pid == 0:
            os.chdir(self.ws.work)
            os.execve("/bin/bash", ["/bin/bash", "--norc", "--noprofile", "-i"],
                      {"PATH": "/usr/bin:/bin", "TERM": "xterm", "LC_ALL": "C", "PS1": "READY> ",
                       "HOME": self.ws.root})
        output = [b""]

        def read_until(text, timeout=30):
            """Reads up to `text`, compared with line ends as the crawler writes them (bash's
            terminal turns each into a carriage return and a line feed)."""
            deadline = time.monotonic() + timeout
            while text not in output[0]:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("did not see %r; output:\n%r" % (text, output[0][-2000:]))
                ready, _, _ = select.select([fd], [], [], left)
                if ready:
                    try:
                        output[0] += os.read(fd, 65536).replace(b"\r\n", b"\n")
                    except OSError:
                        break
            found = output[0]
            output[0] = output[0][output[0].index(text) + len(text):]
            return found

        def end():
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except OSError:
                pass
        self.addCleanup(end)
        read_until(b"READY> ")
        return fd, read_until

    def terminal(self, columns, rows, command):
        """A tmux terminal of its own running `command` in the working folder."""
        term = TmuxTerminal("crawler-test-%d-%d" % (os.getpid(), columns), columns, rows, command,
                            self.ws.work)
        self.addCleanup(term.close)
        return term

    def test_a_closed_terminal_is_gone_before_the_next_of_its_width_opens(self):
        # Terminals of one width share a name, so a terminal opened right after another closed
        # must find the first one's server gone, not ending.
        for _ in range(100):
            self.terminal(60, 24, "sleep 30").close()

    def test_ctrl_c_and_ctrl_z_leave_no_piece_of_the_progress_line(self):
        # The progress line takes all but the terminal's last column, and the terminal echoes the
        # key as "^C" (or "^Z") after it, which wraps: the whole line goes, the echo with it,
        # before the downloader's reason or the shell's words.
        for columns, key in [(100, "C-c"), (60, "C-c"), (60, "C-z")]:
            with self.subTest(columns=columns, key=key):
                name = "key%d%s" % (columns, key[-1])
                self.slow_picture_page(name, b"k", 60)
                term = self.terminal(
                    columns, 24, "exec env -i PATH=/usr/bin:/bin LC_ALL=C TERM=screen HOME=%s "
                    "PS1='READY> ' /bin/bash --norc --noprofile -i" % self.ws.root)
                term.wait_for(b"READY>")
                term.type(os.path.join(self.ws.bin, "crawler"))
                term.wait_for(b"https://www.example.com/")
                term.type(self.server.url("/%s.html" % name))
                term.wait_for(b"?  1 ,")
                term.type("0")
                term.wait_for(b"KiB/")
                time.sleep(0.5)
                term.keys(key)
                term.wait_for(b": interrupted" if key == "C-c" else b"Stopped")
                time.sleep(0.5)
                rows = term.screen().rstrip(b"\n").split(b"\n")
                self.assertEqual([row for row in rows if b"KiB" in row or row.rstrip() == b"^"
                                  or row.rstrip().endswith(b"^")], [], b"\n".join(rows))
                term.close()

    def slow_picture_page(self, name, byte, chunks):
        """Serves /`name`.jpg, `chunks` chunks of 20 KiB of `byte` 0.3 s apart, and /`name`.html
        that shows it; returns the picture's bytes."""
        body = byte * (chunks * 20480)
        self.server.add_stream("/%s.jpg" % name, lambda: (time.sleep(0.3) or body[i:i + 20480]
                                                          for i in range(0, len(body), 20480)),
                               len(body))
        self.server.add_file("/%s.html" % name, b"<img src='%s.jpg'>" % name.encode(), "text/html")
        return body

    def begin_crawl(self, fd, read_until, page="/index.html", command=None, texts=None):
        """Starts the crawler (or `command`) from the shell, and answers the address and keep
        prompts of a pass over `page`."""
        texts = texts or self.t
        os.write(fd, (command or os.path.join(self.ws.bin, "crawler").encode()) + b"\n")
        read_until(texts.copy_hint)
        os.write(fd, self.server.url(page).encode() + b"\n")
        read_until(texts.keep_prompt)
        os.write(fd, b"0\n")

    def end_crawl_at_the_key_wait(self, fd, read_until, texts=None):
        """Quits after the pass, up to the final key wait."""
        texts = texts or self.t
        read_until(texts.next)
        os.write(fd, b"0\n")
        read_until(texts.press_key)

    def crawl_to_the_key_wait(self, fd, read_until):
        self.begin_crawl(fd, read_until)
        self.end_crawl_at_the_key_wait(fd, read_until)
        time.sleep(0.3)

    def test_a_key_at_the_key_wait_leaves_nothing_behind(self):
        # A key typed at the key wait ends the crawler: an arrow key's sequence, a character of
        # several bytes; none of its bytes reach the shell.
        for key in (b"\x1b[A", "é".encode(), "中".encode(), "中".encode("gbk"), "€".encode(),
                    "🐼".encode()):
            with self.subTest(key=key):
                fd, read_until = self.shell()
                self.crawl_to_the_key_wait(fd, read_until)
                os.write(fd, key)
                read_until(b"READY> ", timeout=10)
                os.write(fd, b"echo WHOLE-\n")
                found = read_until(b"READY> ", timeout=10)
                # The command and what it printed; nothing glued before it.
                self.assertEqual(found.count(b"WHOLE-\n"), 2, found)
                self.assertNotIn(b"[A", found)
                self.assertNotIn(b"not found", found)

    def test_ctrl_z_during_a_download_stops_it_and_fg_goes_on(self):
        # A picture that takes a few seconds; Ctrl-Z while it shows its progress: nothing is
        # drawn over the shell until fg, and then the picture is stored whole.
        body = self.slow_picture_page("slow", b"z", 40)
        fd, read_until = self.shell()
        self.begin_crawl(fd, read_until, "/slow.html")
        read_until(b"KiB/", timeout=30)
        os.write(fd, b"\x1a")
        stopping = read_until(b"READY> ", timeout=10)
        # The progress line is cleared before the shell speaks: its words and prompt start a line
        # of their own, glued to no progress line.
        shell_words = stopping.rfind(b"Stopped")
        self.assertGreaterEqual(shell_words, 0, stopping)
        last_drawn = stopping.rfind(b"KiB", 0, shell_words)
        if last_drawn >= 0:
            self.assertIn(b"\r\x1b[K", stopping[last_drawn:shell_words])
        self.assertNotIn(b"KiB", stopping[shell_words:])
        time.sleep(2)
        os.write(fd, b"echo QUIET-\n")
        stopped = read_until(b"READY> ", timeout=10)
        self.assertNotIn(b"KiB", stopped)
        os.write(fd, b"fg\n")
        read_until(b"slow.jpg is downloaded to pictures/slow.jpg", timeout=60)
        self.end_crawl_at_the_key_wait(fd, read_until)
        os.write(fd, b"k")
        read_until(b"READY> ", timeout=10)
        with open(self.ws.path("pictures", "slow.jpg"), "rb") as f:
            self.assertEqual(f.read(), body)

    def test_a_narrowed_terminal_keeps_no_piece_of_the_progress_line(self):
        # In a terminal that rewraps its lines as it narrows (tmux), a progress line drawn the
        # whole width becomes several rows: when the width changes, the line is drawn again
        # whole, and no piece of the wider one stays on the screen or in the scrollback.
        self.slow_picture_page("narrow", b"n", 30)
        # Eight rows: the screen is full, and the line narrowed is its last.
        term = self.terminal(100, 8, "exec env -i PATH=/usr/bin:/bin LC_ALL=C TERM=screen HOME=%s %s"
                             % (self.ws.root, os.path.join(self.ws.bin, "crawler")))
        # (tmux shows the prompts' code page 936 bytes as it likes: their ASCII parts are awaited)
        term.wait_for(b"https://www.example.com/")
        term.type(self.server.url("/narrow.html"))
        term.wait_for(b"?  1 ,")
        term.type("0")
        term.wait_for(b"KiB/")
        term.resize(40)
        term.wait_for(b"narrow.jpg is downloaded", timeout=60)
        rows = term.screen().split(b"\n")
        self.assertEqual([row for row in rows if b"narrow.jpg" in row and b"downloaded" not in row],
                         [], b"\n".join(rows))
        self.assertEqual([row for row in rows if b"KiB" in row], [], b"\n".join(rows))

    def test_the_run_command_starts_a_crawl_in_a_folder_of_its_own_in_utf8(self):
        # From the shell's own folder, under the C locale: the texts come as UTF-8 and the
        # pictures land in the folder named.
        self.server.add_file("/run.html", b"<img src='r.jpg'>", "text/html")
        self.server.add_file("/r.jpg", b"run picture")
        run = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "run.sh")
        folder = os.path.join(self.ws.root, "crawls", "one")
        utf8 = Texts(encode=lambda text: text.encode("utf-8"))
        fd, read_until = self.shell()
        self.begin_crawl(fd, read_until, "/run.html", texts=utf8,
                         command=b"bash %s %s" % (os.path.abspath(run).encode(), folder.encode()))
        self.end_crawl_at_the_key_wait(fd, read_until, utf8)
        os.write(fd, b"k")
        read_until(b"READY> ", timeout=10)
        with open(os.path.join(folder, "pictures", "r.jpg"), "rb") as f:
            self.assertEqual(f.read(), b"run picture")
        self.assertEqual(os.listdir(self.ws.work), [])

    def test_ctrl_z_and_fg_at_the_key_wait(self):
        fd, read_until = self.shell()
        self.crawl_to_the_key_wait(fd, read_until)
        os.write(fd, b"\x1a")
        read_until(b"READY> ", timeout=10)
        os.write(fd, b"fg\n")
        # Continued, the crawler asks for its key again.
        read_until(self.t.press_key, timeout=10)
        time.sleep(0.3)
        # One key, without Enter, ends the crawler; it is not shown.
        os.write(fd, b"k")
        found = read_until(b"READY> ", timeout=10)
        self.assertNotIn(b"k", found.split(b"crawler\n")[-1])
        os.write(fd, b"echo STATUS-$?\n")
        self.assertIn(b"STATUS-0", read_until(b"READY> ", timeout=10))


if __name__ == "__main__":
    unittest.main()
