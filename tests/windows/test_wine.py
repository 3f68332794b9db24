"""The Windows form, cross-compiled with MinGW-w64, run under Wine: the argument quoting against
the C runtime's own splitting, and one crawl in a pseudo-terminal with the Windows sd.exe.

What Wine does differently from Windows, and these tests therefore put up with: it has no `mode`
command; its console draws blanks as cursor moves and wraps lines in cursor sequences; it shows
bytes 0x80 to 0xFF as Latin-1 characters; it keeps no alternate data streams,
so sd.exe's Zone.Identifier mark lands in a file of its own beside each download."""
import glob
import os
import pty
import re
import select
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
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from harness import gbk, picture  # noqa: E402
from test_ca import make_test_ca  # noqa: E402
from test_server import TestServer, without_repeats  # noqa: E402
from raw_server import RawServer  # noqa: E402
from tmux import TmuxTerminal  # noqa: E402

WIN_BUILD = os.environ.get("CRAWLER_WIN_BUILD", os.path.join(HERE, "..", "..", "build-win"))
WINE = "/usr/lib/wine/wine64"


# Wine takes its ANSI code page from the Unix locale: zh_CN.UTF-8 gives 936, as on the Chinese
# Windows the crawler is made for. The locale is generated into a folder of the tests' own when
# the system has none.
LOCALES = os.path.join(os.path.abspath(WIN_BUILD), "locales")
CHINESE = "zh_CN.UTF-8"


def wine_env(locale="C.UTF-8"):
    env = {"PATH": "/usr/bin:/bin", "HOME": os.environ.get("HOME", "/root"), "TERM": "xterm",
           "LC_ALL": locale, "WINEDEBUG": "-all",
           "WINEPREFIX": os.path.join(os.path.abspath(WIN_BUILD), "wineprefix")}
    if locale == CHINESE:
        env["LOCPATH"] = LOCALES
    return env


def chinese_locale():
    """Why the zh_CN.UTF-8 locale cannot be had, or None once it is in LOCALES."""
    if os.path.isdir(os.path.join(LOCALES, CHINESE)):
        return None
    if shutil.which("localedef") is None:
        return "no localedef"
    os.makedirs(LOCALES, exist_ok=True)
    made = subprocess.run(["localedef", "-i", "zh_CN", "-f", "UTF-8", os.path.join(LOCALES, CHINESE)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if not os.path.isdir(os.path.join(LOCALES, CHINESE)):
        return "localedef could not make zh_CN.UTF-8: %s" % made.stderr.decode(errors="replace")[-200:]
    return None


def setUpModule():
    prefix = wine_env()["WINEPREFIX"]
    if not os.path.isdir(os.path.join(prefix, "drive_c")):
        subprocess.run([WINE, "wineboot", "--init"], env=wine_env(), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300)


def console_char(c, code_page):
    """The bytes a character of Wine's console came from: the program writes a console its
    characters, made from code page 936 for its own texts and from the ANSI code page
    (`code_page`) for names and addresses; a byte of a C runtime write shows as a Latin-1
    character."""
    for encoding in (code_page, "gbk", "latin-1"):
        try:
            return c.encode(encoding)
        except UnicodeEncodeError:
            pass
    return b"?"


def console_text(output, code_page="cp1252"):
    """What Wine's console showed, as the bytes the program wrote, without blanks and line ends."""
    text = re.sub(rb"\x1b\[(\d*)C", lambda m: b" " * int(m.group(1) or 1), output)
    text = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07", b"", text)
    raw = b"".join(console_char(c, code_page) for c in text.decode("utf-8", "replace"))
    return re.sub(rb"\s+", b"", raw)


def console_text_936(output):
    return console_text(output, "gbk")


def pictures_in(work):
    """The files in `work`/pictures by name, with their bytes, without Wine's stand-ins for
    alternate data streams; every entry must be a file."""
    stored = {}
    for name in os.listdir(os.path.join(work, "pictures")):
        if not name.endswith(":Zone.Identifier"):
            with open(os.path.join(work, "pictures", name), "rb") as f:  # fails for a folder
                stored[name] = f.read()
    return stored


def squeeze(text):
    return re.sub(rb"\s+", b"", text)


class WindowsForm(unittest.TestCase):
    def workspace(self, prefix):
        """A folder with crawler.exe and sd.exe side by side, and a working folder of its own."""
        root = tempfile.mkdtemp(prefix=prefix)
        self.addCleanup(shutil.rmtree, root, True)
        bin_dir, work = os.path.join(root, "bin"), os.path.join(root, "work")
        os.makedirs(bin_dir)
        os.makedirs(work)
        for name in ["crawler.exe", "sd.exe"]:
            shutil.copy(os.path.join(WIN_BUILD, name), bin_dir)
        return bin_dir, work

    def console_crawl(self, bin_dir, work, address, keep_answers, env, after_pass=None,
                      shown=console_text, during_pass=None, before_keep=None):
        """Runs crawler.exe in Wine's console in a pseudo-terminal: one pass of `address` for
        each answer to the keep prompt, then quits; returns what the console showed."""
        hint = gbk("如需复制，请将鼠标移至此窗口标题处，右键 -> 编辑 -> 粘贴")
        keep = gbk("是否保留网页源代码?  1 ,是  0 ,否")
        choices = gbk("1，继续爬取  0，退出")
        pid, fd = pty.fork()
        if pid == 0:
            os.chdir(work)
            os.execve(WINE, [WINE, os.path.join(bin_dir, "crawler.exe")], env)
        # Enter reaches Wine's console as the carriage return a console sends, whenever it reads.
        attrs = termios.tcgetattr(fd)
        attrs[0] &= ~termios.ICRNL
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
        output = b""

        def expect(text, count=1, timeout=120):
            nonlocal output
            deadline = time.monotonic() + timeout
            while shown(output).count(squeeze(text)) < count:
                ready, _, _ = select.select([fd], [], [], 0.2)
                if ready:
                    try:
                        output += os.read(fd, 65536)
                    except OSError:
                        break
                if time.monotonic() > deadline:
                    break
            self.assertGreaterEqual(shown(output).count(squeeze(text)), count, output[-3000:])

        for number, answer in enumerate(keep_answers, 1):
            expect(hint, number)
            os.write(fd, address + b"\r")
            expect(keep, number)
            if before_keep:
                before_keep(number)
            os.write(fd, answer + b"\r")
            if during_pass:
                during_pass(number, fd)
            expect(choices, number)
            if after_pass:
                after_pass(number)
            os.write(fd, b"1\r" if number < len(keep_answers) else b"0\r")
        expect(gbk("请按任意键退出!"))
        os.write(fd, b"k")
        deadline = time.monotonic() + 60
        status = None
        while status is None and time.monotonic() < deadline:
            done, code = os.waitpid(pid, os.WNOHANG)
            if done:
                status = os.waitstatus_to_exitcode(code)
            try:
                ready, _, _ = select.select([fd], [], [], 0.2)
                if ready:
                    output += os.read(fd, 65536)
            except OSError:
                time.sleep(0.1)
        self.assertEqual(status, 0)
        return output

    def test_arguments_and_names(self):
        folder = tempfile.mkdtemp(prefix="crawler-wine-checks-")
        self.addCleanup(shutil.rmtree, folder, True)
        for name in ["windows_checks.exe", "args_echo.exe"]:
            shutil.copy(os.path.join(WIN_BUILD, name), folder)
        run = subprocess.run([WINE, os.path.join(folder, "windows_checks.exe")], cwd=folder,
                             env=wine_env(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             timeout=300)
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertIn(b" passed, 0 failed, 0 skipped", run.stdout)

    def test_the_look_ahead_policy(self):
        # The rows of the native test, built for Windows.
        run = subprocess.run([WINE, os.path.join(WIN_BUILD, "look_ahead_policy_test.exe")],
                             env=wine_env(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             timeout=300)
        self.assertEqual(run.returncode, 0, run.stdout)
        passed, failed = map(int, re.search(rb"(\d+) passed, (\d+) failed", run.stdout).groups())
        self.assertEqual(failed, 0, run.stdout)
        self.assertGreater(passed, 0)

    def test_code_page_936_arguments_and_names(self):
        why = chinese_locale()
        if why:
            self.skipTest(why)
        folder = tempfile.mkdtemp(prefix="crawler-wine-cp936-")
        self.addCleanup(shutil.rmtree, folder, True)
        for name in ["windows_checks.exe", "args_echo.exe"]:
            shutil.copy(os.path.join(WIN_BUILD, name), folder)
        run = subprocess.run([WINE, os.path.join(folder, "windows_checks.exe"), "cp936"],
                             cwd=folder, env=wine_env(CHINESE), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=300)
        # The refused commands say so on standard error; anything else there is shown on failure.
        errors = b"\n".join(line for line in run.stderr.splitlines()
                             if b"ends in half a character" not in line)
        self.assertEqual(run.returncode, 0, run.stdout + errors[-2000:])
        passed, failed, skipped = map(int, re.search(rb"(\d+) passed, (\d+) failed, (\d+) skipped",
                                                      run.stdout).groups())
        self.assertEqual(failed, 0, run.stdout)
        if skipped:
            self.skipTest("%d checks need the ANSI code page 936, which Wine did not take from "
                          "zh_CN.UTF-8 here" % skipped)
        self.assertGreater(passed, 500)

    def test_the_windows_downloader_keeps_the_contract(self):
        server = TestServer()
        self.addCleanup(server.stop)
        server.add_file("/dir/p/cat.jpg", bytes(range(256)) * 4)
        server.add_redirect("/hop", "/dir/p/cat.jpg")
        server.add_redirect("/to-file", "file:///c:/windows/win.ini")
        server.add_status("/missing.jpg", 404)
        folder = tempfile.mkdtemp(prefix="crawler-wine-sd-")
        self.addCleanup(shutil.rmtree, folder, True)
        sd = os.path.join(WIN_BUILD, "sd.exe")

        def run(*args, **env):
            done = subprocess.run([WINE, sd, *args], cwd=folder, env=dict(wine_env(), **env),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
            return done.returncode, done.stderr

        other = TestServer()
        self.addCleanup(other.stop)
        other.add_file("/far.jpg", b"far")
        server.add_redirect("/away.jpg", other.url("/far.jpg"))
        server.add_status("/empty.jpg", 204)
        server.routes["/no-location"] = lambda h: h.send_body(b"x", 302)
        page = server.url("/dir/page.html")
        typed = page.replace("http://", "http://user:secret@") + "#part"
        # A host written in full-width characters, as UTF-8 bytes: IdnToAscii maps it to ASCII.
        full_width = "http://\uff11\uff12\uff17\uff0e\uff10\uff0e\uff10\uff0e\uff11:%d/dir/p/cat.jpg"
        location = (full_width % server.port).encode("utf-8").decode("latin-1")
        server.routes["/to-full-width"] = lambda h: h.send_body(b"", 302, [("Location", location)])
        server.add_redirect("/many", "/many")
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        closed_port = probe.getsockname()[1]
        probe.close()
        cases = [  # arguments, settings, exit status, reason, stored
            ((server.url("/hop"), "pictures/a.jpg"), {}, 0, b"", True),
            (("p/cat.jpg", "pictures/b.jpg"), {"SD_PAGE_URL": page}, 0, b"", True),
            ((server.url("/missing.jpg"), "pictures/c.jpg"), {}, 6, b"HTTP status 404", False),
            ((server.url("/to-file"), "pictures/d.jpg"), {}, 3, b"refused address", False),
            (("file:///c:/windows/win.ini", "pictures/e.jpg"), {}, 3, b"only http and https", False),
            (("one",), {}, 2, b"usage: sd.exe ADDRESS DESTINATION", False),
            (("/away.jpg", "pictures/f.jpg"), {"SD_PAGE_URL": typed}, 0, b"", True),
            ((server.url("/empty.jpg"), "pictures/g.jpg"), {}, 10,
             b"no picture in the reply: HTTP status 204", False),
            ((server.url("/no-location"), "pictures/h.jpg"), {}, 10,
             b"no picture in the reply: HTTP status 302 without a Location", False),
            ((server.url("/hop"), "pictures/i.jpg"), {"SD_MAX_BYTES": "1e19"}, 2,
             b"bad setting SD_MAX_BYTES=1e19", False),
            # Addresses are read as browsers read them, before WinHTTP sees them.
            (("http:p/cat.jpg", "pictures/j.jpg"), {"SD_PAGE_URL": page}, 0, b"", True),
            (("#clip", "pictures/k.jpg"), {"SD_PAGE_URL": page}, 3,
             b"refused address: a reference within the page", False),
            ((server.url("/to-full-width"), "pictures/l.jpg"), {}, 0, b"", True),
            # The same words as the libcurl form for the same failure.
            (("http://127.0.0.1:%d/x.jpg" % closed_port, "pictures/m.jpg"), {}, 4,
             b": could not connect\r\n", False),
            ((server.url("/many"), "pictures/n.jpg"), {}, 9, b": too many redirects\r\n", False),
        ]
        for args, env, status, reason, stored in cases:
            with self.subTest(args=args):
                code, err = run(*args, **env)
                self.assertEqual(code, status, err)
                self.assertIn(reason, err)
                if len(args) == 2:
                    self.assertEqual(os.path.exists(os.path.join(folder, args[1])), stored)
        self.assertEqual(server.requests[2][1].get("referer"), page)
        # The typed page's userinfo and fragment reach no one; another host gets the origin alone.
        self.assertEqual([(p, h.get("referer")) for p, h in server.requests if p == "/away.jpg"],
                         [("/away.jpg", page)])
        self.assertEqual([h.get("referer") for _, h in other.requests], [server.url("/")])
        files = [n for n in os.listdir(os.path.join(folder, "pictures"))
                 if not n.endswith(":Zone.Identifier")]
        self.assertEqual(sorted(files), ["a.jpg", "b.jpg", "f.jpg", "j.jpg", "l.jpg"])
        # The page's final address and its reply's charset come back in the result file.
        server.add_file("/latin.html", b"<p>", "text/html; charset=windows-1252")
        result = os.path.join(folder, "result")
        for path, told in [("/hop", server.url("/dir/p/cat.jpg") + "\n"),
                           ("/latin.html", server.url("/latin.html") + "\nwindows-1252")]:
            code, err = run(server.url(path), "processing.html", SD_RESULT_FILE="result")
            self.assertEqual(code, 0, err)
            with open(result, "rb") as f:
                self.assertEqual(f.read(), told.encode())

    def test_certificates_are_checked_against_windows_own_store(self):
        tls = tempfile.mkdtemp(prefix="crawler-wine-tls-")
        self.addCleanup(shutil.rmtree, tls, True)
        bundle, hashed = make_test_ca(tls)
        server = TestServer(tls=(os.path.join(tls, "server.pem"), os.path.join(tls, "server.key")))
        self.addCleanup(server.stop)
        server.add_file("/p.jpg", b"picture")
        folder = tempfile.mkdtemp(prefix="crawler-wine-sd-")
        self.addCleanup(shutil.rmtree, folder, True)
        url = server.url("/p.jpg")

        def run(*args, **env):
            done = subprocess.run([WINE, os.path.join(WIN_BUILD, "sd.exe"), *args], cwd=folder,
                                  env=dict(wine_env(), **env), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=120)
            return done.returncode, done.stderr
        # The test authority is none of the system's: the reason says so, with Windows' advice.
        code, err = run(url, "pictures/p.jpg")
        self.assertEqual(code, 9, err)
        self.assertIn(b"sd.exe: " + url.encode() + b": transfer failed: the server's certificate "
                      b"is not trusted", err)
        self.assertRegex(err, rb"add the authority's certificate to Windows' trusted root "
                              rb"certification authorities\r?\n$")
        # A bundle or a folder of authorities is refused, as the Windows store alone is used.
        for name, value in (("SD_CA_FILE", bundle), ("SD_CA_PATH", hashed)):
            for args, status in (((url, "pictures/p.jpg"), 2), (("--check",), 12)):
                with self.subTest(name=name, args=args):
                    code, err = run(*args, **{name: value})
                    self.assertEqual(code, status, err)
                    self.assertIn(b"bad setting %s=%s: the Windows form trusts Windows' own "
                                  b"certificate store" % (name.encode(), value.encode()), err)
        self.assertEqual(server.paths(), [])
        self.assertFalse(os.path.exists(os.path.join(folder, "pictures", "p.jpg")))

    def test_the_windows_downloader_asks_only_for_what_changed(self):
        server = TestServer()
        self.addCleanup(server.stop)
        monday = "Mon, 14 Dec 2026 10:00:00 GMT"
        server.add_validated("/v.jpg", b"version one" * 100, '"v1"', monday)
        folder = tempfile.mkdtemp(prefix="crawler-wine-validators-")
        self.addCleanup(shutil.rmtree, folder, True)
        sd = os.path.join(WIN_BUILD, "sd.exe")
        for _ in range(2):
            done = subprocess.run([WINE, sd, server.url("/v.jpg"), "pictures/v.jpg"], cwd=folder,
                                  env=wine_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  timeout=120)
            self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertEqual([(h.get("if-none-match"), h.get("if-modified-since"))
                          for _, h in server.requests], [(None, None), ('"v1"', monday)])
        self.assertEqual(pictures_in(folder), {"v.jpg": b"version one" * 100})
        # Changed on the server: fetched and replaced.
        server.add_validated("/v.jpg", b"version two", '"v2"', monday)
        done = subprocess.run([WINE, sd, server.url("/v.jpg"), "pictures/v.jpg"], cwd=folder,
                              env=wine_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(pictures_in(folder), {"v.jpg": b"version two"})
        # Changed in place by the user: asked for whole. The record keeps no password.
        with open(os.path.join(folder, "pictures", "v.jpg"), "ab") as f:
            f.write(b" and mine")
        typed = server.url("/v.jpg").replace("http://", "http://me:secret@") + "#x"
        done = subprocess.run([WINE, sd, typed, "pictures/v.jpg"], cwd=folder, env=wine_env(),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(server.requests[-1][1].get("if-none-match"), None)
        self.assertEqual(pictures_in(folder), {"v.jpg": b"version two"})
        with open(os.path.join(folder, "pictures", "v.jpg:Zone.Identifier"), "rb") as f:
            record = f.read()
        self.assertIn(b"HostUrl=" + server.url("/v.jpg").encode() + b"\r\n", record)
        self.assertNotIn(b"secret", record)

    def test_only_a_regular_file_of_the_users_is_compared_and_adopted(self):
        # A folder at a picture's name is another's, even for an empty picture; a file without a
        # record changed while the picture comes (by a rename, or in place) is no longer the file
        # compared: it stays the user's, without a record.
        server = TestServer()
        self.addCleanup(server.stop)
        server.add_file("/empty.png", b"")
        chunk = bytes(range(256)) * 8
        started = threading.Event()  # the picture has begun to come

        def slowly():
            started.set()
            for _ in range(10):
                time.sleep(0.2)
                yield chunk
        server.add_stream("/slow.jpg", slowly, len(chunk) * 10)
        folder = tempfile.mkdtemp(prefix="crawler-wine-standing-")
        self.addCleanup(shutil.rmtree, folder, True)
        pictures = os.path.join(folder, "pictures")
        os.makedirs(os.path.join(pictures, "empty.png"))
        sd = os.path.join(WIN_BUILD, "sd.exe")
        env = dict(wine_env(), SD_KEEP_OTHER_FILES="1")

        def run(address, name):
            return subprocess.run([WINE, sd, server.url(address), "pictures/" + name], cwd=folder,
                                  env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  timeout=120)
        done = run("/empty.png", "empty.png")
        self.assertEqual((done.returncode, done.stderr), (11, b""))
        self.assertTrue(os.path.isdir(os.path.join(pictures, "empty.png")))
        path = os.path.join(pictures, "slow.jpg")

        def renamed():
            with open(path + ".new", "wb") as f:
                f.write(chunk * 10)
            os.rename(path + ".new", path)

        def in_place():
            with open(path, "r+b") as f:
                f.write(chunk[:1])
            os.utime(path, (1, 1))
        for edit in (renamed, in_place):
            with self.subTest(edit=edit.__name__):
                with open(path, "wb") as f:
                    f.write(chunk * 10)
                # Wine takes a while to start: the edit comes once the picture has begun.
                started.clear()

                def edit_once_begun(edit=edit):
                    if started.wait(60):
                        time.sleep(0.5)
                        edit()
                editing = threading.Thread(target=edit_once_begun)
                editing.start()
                done = run("/slow.jpg", "slow.jpg")
                editing.join()
                self.assertEqual((done.returncode, done.stderr), (11, b""))
                self.assertEqual(sorted(os.listdir(pictures)), ["empty.png", "slow.jpg"])

    def test_a_crawl_keeping_then_deleting_the_page(self):
        server = TestServer()
        self.addCleanup(server.stop)
        pictures = {"/x/cat.jpg": bytes(range(256)) * 9, "/x/q/bird.gif": b"GIF89a" + bytes(3000),
                    "/x/r/sky.png": b"\x89PNG" + bytes(range(200)) * 7}
        for path, body in pictures.items():
            server.add_file(path, body)
        server.add_file("/page.html", b"<img src='x/cat.jpg' alt='cat'>\n"
                        b"<li data-objurl='x/q/bird.gif'>\n<div style='background:url(x/r/sky.png)'>",
                        "text/html")
        bin_dir, work = self.workspace("crawler-wine-")

        address = server.url("/page.html").encode()
        hint = gbk("如需复制，请将鼠标移至此窗口标题处，右键 -> 编辑 -> 粘贴")
        keep = gbk("是否保留网页源代码?  1 ,是  0 ,否")
        choices = gbk("1，继续爬取  0，退出")
        output = self.console_crawl(bin_dir, work, address, [b"1", b"0"], wine_env(),
                                    lambda number: self.assertTrue(number > 1 or os.path.exists(
                                        os.path.join(work, "processing.html"))))

        shown = console_text(output)
        reports = [b"x/cat.jpg is downloaded to pictures/cat.jpg",
                   b"x/q/bird.gif is downloaded to pictures/bird.gif",
                   b"x/r/sky.png is downloaded to sky.png"]
        ordered = [b"Varnoki", gbk("请输入网址!  样例:"), hint, keep, gbk("正在爬取..."), *reports,
                   gbk("图片下载已完成"), gbk("已保留网页源代码!"), gbk("图片在此爬虫同文件夹下的 pictures 文件夹中!"),
                   gbk("接下来你想要："), choices, keep, *reports, gbk("未保留网页源代码!"),
                   gbk("请按任意键退出!")]
        position = 0
        for text in ordered:
            found = shown.find(squeeze(text), position)
            self.assertGreaterEqual(found, 0, "%r not shown after position %d" % (text, position))
            position = found + len(squeeze(text))
        self.assertFalse(os.path.exists(os.path.join(work, "processing.html")))
        stored = pictures_in(work)
        self.assertEqual(stored, {"cat.jpg": pictures["/x/cat.jpg"],
                                  "bird.gif": pictures["/x/q/bird.gif"],
                                  "sky.png": pictures["/x/r/sky.png"]})

    def test_a_picture_ended_midway_leaves_nothing(self):
        # Ctrl-C during a picture (which ends the pass), or the keeper that does its transfer
        # ended (the pass goes on): the picture is not stored and no temporary file stays.
        for ending, stored in (("ctrl-c", ["1.jpg"]), ("keeper killed", ["1.jpg", "2.jpg"])):
            with self.subTest(ending=ending):
                server = TestServer()
                self.addCleanup(server.stop)
                asked = server.add_stall("/x/stall.jpg", seconds=30)
                server.add_file("/x/1.jpg", b"one" * 100)
                server.add_file("/x/2.jpg", b"two" * 100)
                server.add_file("/page.html", b"<img src='x/1.jpg'><img src='x/stall.jpg'>"
                                b"<img src='x/2.jpg'>", "text/html")
                bin_dir, work = self.workspace("crawler-wine-midway-")

                def during_the_pass(number, fd):
                    self.assertTrue(asked.wait(60))
                    time.sleep(2)  # the download is under way
                    if ending == "ctrl-c":
                        os.write(fd, b"\x03")
                    else:
                        for pid in self.keepers(bin_dir):
                            os.kill(pid, signal.SIGKILL)
                output = self.console_crawl(bin_dir, work, server.url("/page.html").encode(),
                                            [b"0"], wine_env(), during_pass=during_the_pass)
                shown = console_text(output)
                self.assertIn(squeeze(b"x/stall.jpg could not be downloaded to pictures/stall.jpg"),
                              shown)
                if ending == "ctrl-c":
                    # With the downloader's reason, as every failure has one.
                    # (the address as given to the run, or resolved, by whichever side says it)
                    self.assertRegex(shown, rb"sd\.exe:(http://[^/]+/)?x/stall\.jpg:interrupted")
                bodies = {"1.jpg": b"one" * 100, "2.jpg": b"two" * 100}
                self.assertEqual(pictures_in(work), {name: bodies[name] for name in stored})

    def keepers(self, bin_dir):
        """The Unix process ids of the keepers started from `bin_dir` (Wine shows a Windows
        program's command line as its own)."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    line = f.read().replace(b"\0", b" ")
            except OSError:
                continue
            if re.search(rb"sd(-real)?\.exe --keep", line) and os.path.basename(os.path.dirname(bin_dir)).encode() in line:
                found.append(int(pid))
        return found

    def test_a_page_and_its_pictures_over_kept_connections(self):
        # Twelve pictures and the page, twice, from one host that keeps connections: the keeper
        # carries them all over one connection (two, should the server close one between passes)
        # when it fetches one at a time.
        server = TestServer(keep_alive=True)
        self.addCleanup(server.stop)
        bodies = {"/p/%d.jpg" % n: bytes([n]) * (500 + 100 * n) for n in range(12)}
        for path, body in bodies.items():
            server.add_file(path, body)
        server.add_file("/page.html", b"".join(b"<img src='%s'>" % p.encode() for p in bodies),
                        "text/html")
        bin_dir, work = self.workspace("crawler-wine-keeper-")
        seen = []

        def after_pass(number):
            seen.append((server.connections, self.keepers(bin_dir)))
            if number == 1:
                self.assertEqual(pictures_in(work), {p[3:]: b for p, b in bodies.items()})
                os.remove(os.path.join(work, "pictures", "0.jpg"))
        self.console_crawl(bin_dir, work, server.url("/page.html").encode(), [b"0", b"0"],
                           dict(wine_env(), SD_LOOK_AHEAD="0"), after_pass)
        self.assertEqual(server.paths(), (["/page.html"] + list(bodies)) * 2)
        self.assertLessEqual(seen[0][0], 2, "connections after the first pass")
        self.assertLessEqual(seen[1][0], 2, "connections after the second pass")
        self.assertEqual(len(seen[0][1]), 1, "one keeper while the crawler runs")
        self.assertEqual(pictures_in(work), {p[3:]: b for p, b in bodies.items()})
        # The crawler has ended: so has its keeper, and its pipe with it.
        self.assert_keeper_ends(bin_dir)

    def test_the_pictures_of_a_page_still_coming_are_fetched_as_it_comes(self):
        # The page, which declares its encoding, comes in two parts, the second only once a
        # picture of the first has been asked for (or after HOLD seconds).
        HOLD = 10
        server = TestServer(keep_alive=True)
        self.addCleanup(server.stop)
        first = b"<meta charset='utf-8'><!--" + b"x" * 2000 + b"-->" + b"".join(
            b"<img src='p/%d.jpg'>" % n for n in range(6))
        rest = b"".join(b"<img src='p/%d.jpg'>" % n for n in range(6, 12))
        asked_early = []

        def parts():
            yield first
            deadline = time.monotonic() + HOLD
            while time.monotonic() < deadline and len(server.paths()) < 2:
                time.sleep(0.01)
            asked_early.append(len(server.paths()) > 1)
            yield rest
        server.add_stream("/g/page.html", parts, len(first) + len(rest))
        bodies = {"/g/p/%d.jpg" % n: bytes([n]) * (500 + 100 * n) for n in range(12)}
        for path, body in bodies.items():
            server.add_file(path, body)
        bin_dir, work = self.workspace("crawler-wine-coming-")
        self.console_crawl(bin_dir, work, server.url("/g/page.html").encode(), [b"0"], wine_env())
        self.assertEqual(asked_early, [True])
        self.assertEqual(pictures_in(work), {p[5:]: b for p, b in bodies.items()})
        self.assertEqual(sorted(server.paths()), sorted(["/g/page.html"] + list(bodies)))

    def test_a_keeper_ended_between_passes_leaves_the_downloads_to_their_runs(self):
        server = TestServer(keep_alive=True)
        self.addCleanup(server.stop)
        bodies = {"/p/%d.jpg" % n: bytes([n]) * 700 for n in range(3)}
        for path, body in bodies.items():
            server.add_file(path, body)
        server.add_file("/page.html", b"".join(b"<img src='%s'>" % p.encode() for p in bodies),
                        "text/html")
        bin_dir, work = self.workspace("crawler-wine-keeper-ended-")

        def after_pass(number):
            if number == 1:
                shutil.rmtree(os.path.join(work, "pictures"))
                for pid in self.keepers(bin_dir):
                    os.kill(pid, signal.SIGKILL)
        output = self.console_crawl(bin_dir, work, server.url("/page.html").encode(), [b"0", b"0"],
                                    wine_env(), after_pass)
        # The first pass's keeper fetches its pictures ahead, in any order; the second pass's runs
        # fetch theirs themselves, one after another.
        paths = server.paths()
        self.assertEqual(paths[0], "/page.html")
        self.assertEqual(sorted(paths[1:4]), sorted(bodies))
        self.assertEqual(paths[4:], ["/page.html"] + list(bodies))
        self.assertEqual(pictures_in(work), {p[3:]: b for p, b in bodies.items()})
        self.assertEqual(console_text(output).count(squeeze(b"is downloaded to")), 6)

    def test_the_keeper_serves_the_crawlers_own_runs_alone(self):
        # In place of sd.exe, a program that starts the real one as the keeper, and for each
        # download first has a process of its own (no run of the crawler's) ask the keeper for
        # /stranger.jpg, then does the download with the real sd.exe, a stranger too.
        server = TestServer(keep_alive=True)
        self.addCleanup(server.stop)
        server.add_file("/stranger.jpg", b"not for strangers")
        server.add_file("/p/1.jpg", b"one" * 300)
        server.add_file("/page.html", b"<img src='p/1.jpg'>", "text/html")
        bin_dir, work = self.workspace("crawler-wine-stranger-")
        os.rename(os.path.join(bin_dir, "sd.exe"), os.path.join(bin_dir, "sd-real.exe"))
        shutil.copy(os.path.join(WIN_BUILD, "keeper_stranger.exe"), os.path.join(bin_dir, "sd.exe"))
        log = os.path.join(work, "..", "stranger.log")
        env = dict(wine_env(), STRANGER_LOG="Z:" + os.path.abspath(log).replace("/", "\\"),
                   STRANGER_URL=server.url("/stranger.jpg"))
        self.console_crawl(bin_dir, work, server.url("/page.html").encode(), [b"0"], env,
                           lambda number: self.assertEqual(len(self.keepers(bin_dir)), 1))
        with open(log) as f:
            self.assertEqual(f.read().split("\n")[:2], ["answer R", "answer R"])
        self.assertNotIn("/stranger.jpg", server.paths())
        self.assertEqual(server.paths(), ["/page.html", "/p/1.jpg"])
        self.assertEqual(pictures_in(work), {"1.jpg": b"one" * 300})

    def crawler_at_the_address_prompt(self, bin_dir, work):
        """Starts crawler.exe in a pseudo-terminal and waits for its keeper and its first
        prompt; returns the child's process id and the terminal."""
        pid, fd = pty.fork()
        if pid == 0:
            os.chdir(work)
            os.execve(WINE, [WINE, os.path.join(bin_dir, "crawler.exe")], wine_env())
        self.addCleanup(os.close, fd)
        output = b""
        deadline = time.monotonic() + 120
        hint = squeeze(gbk("如需复制，请将鼠标移至此窗口标题处，右键 -> 编辑 -> 粘贴"))
        while hint not in console_text(output) and time.monotonic() < deadline:
            if select.select([fd], [], [], 0.2)[0]:
                output += os.read(fd, 65536)
        self.assertIn(hint, console_text(output))
        self.assertEqual(len(self.keepers(bin_dir)), 1)
        return pid, fd

    def assert_keeper_ends(self, bin_dir):
        deadline = time.monotonic() + 20
        while self.keepers(bin_dir) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(self.keepers(bin_dir), [])

    def test_the_keeper_ends_with_the_crawler(self):
        for ending in ("killed", "ctrl-c at a prompt"):
            with self.subTest(ending=ending):
                bin_dir, work = self.workspace("crawler-wine-keeper-end-")
                pid, fd = self.crawler_at_the_address_prompt(bin_dir, work)
                if ending == "killed":
                    os.kill(pid, signal.SIGKILL)
                else:
                    os.write(fd, b"\x03")
                deadline = time.monotonic() + 30
                done = 0
                while not done and time.monotonic() < deadline:
                    done, _ = os.waitpid(pid, os.WNOHANG)
                    try:
                        if select.select([fd], [], [], 0.2)[0]:
                            os.read(fd, 65536)
                    except OSError:
                        time.sleep(0.1)
                self.assertEqual(done, pid, "the crawler has ended")
                self.assert_keeper_ends(bin_dir)

    def crawl_under_936(self, pictures, page, prefix, bin_dir=None):
        """Serves `pictures` ((markup, path, name) rows, each path with bytes of its own) and
        `page`, crawls the page once under code page 936 and checks that the server was asked for
        each path and that pictures/ holds each name with its bytes, and nothing else; returns
        what the console showed."""
        why = chinese_locale()
        if why:
            self.skipTest(why)
        server = TestServer()
        self.addCleanup(server.stop)
        bodies = {}
        for number, (_, path, _) in enumerate(pictures):
            bodies[path] = bytes([number]) * 100 + bytes(range(256)) * (number + 1)
            server.add_file(path, bodies[path])
        server.add_file("/page.html", page, "text/html")
        own_bin, work = self.workspace(prefix)
        output = self.console_crawl(bin_dir or own_bin, work, server.url("/page.html").encode(),
                                    [b"0"], wine_env(CHINESE), shown=console_text_936)
        # The pictures are fetched ahead, several at a time: in any order.
        self.assertEqual(server.paths()[0], "/page.html")
        self.assertEqual(sorted(server.paths()[1:]), sorted(path for _, path, _ in pictures))
        # Wine keeps Windows names in UTF-8 on the Unix side.
        stored = pictures_in(work)
        self.assertEqual(sorted(stored), sorted(name for _, _, name in pictures))
        self.assertEqual(stored, {name: bodies[path] for _, path, name in pictures})
        self.assertEqual([n for n in os.listdir(work) if not n.endswith(":Zone.Identifier")],
                         ["pictures"])
        return output

    def test_the_same_files_lines_and_requests_with_look_ahead_on_and_off(self):
        # Slow pictures, and later ones that redirect, fail, keep their validators (the second
        # pass asks for them conditionally: 304), come to one name by the same-name rule or to
        # the name of a file of the user's own (which stays), and one named three times.
        server = TestServer(keep_alive=True)
        self.addCleanup(server.stop)
        markup = []
        for n in range(12):
            server.add_slow_file("/p/%d.jpg" % n, picture("/p/%d.jpg" % n), 0.15)
            markup.append(b"<img src='p/%d.jpg'>" % n)
        server.add_redirect("/r/moved.jpg", "/p/target.jpg")
        server.add_slow_file("/p/target.jpg", picture("/p/target.jpg"), 0.15)
        server.add_status("/r/gone.jpg", 404)
        for n in range(2):
            server.add_validated("/v/%d.png" % n, picture("/v/%d.png" % n), '"e%d"' % n,
                                 "Mon, 07 Dec 2026 10:00:0%d GMT" % n)
        for folder in ("a", "b"):
            server.add_file("/%s/same.gif" % folder, picture("/%s/same.gif" % folder))
        server.add_validated("/u/mine.jpg", picture("/u/mine.jpg"), '"m"',
                             "Mon, 07 Dec 2026 11:00:00 GMT")
        server.add_validated("/t/thrice.png", picture("/t/thrice.png"), '"t"',
                             "Mon, 07 Dec 2026 12:00:00 GMT")
        markup += [b"<img src='r/moved.jpg'>", b"<img src='r/gone.jpg'>"]
        markup += [b"<li data-objurl='v/%d.png'>" % n for n in range(2)]
        markup += [b"<img src='%s/same.gif'>" % f.encode() for f in ("a", "b")]
        markup += [b"<div style='background:url(u/mine.jpg)'>"]
        markup += [b"<img src='t/thrice.png'>"] * 3
        server.add_file("/page.html", b"\n".join(markup), "text/html")
        pictures = len(markup)

        seen = {}
        for look_ahead in ("0", "1"):
            bin_dir, work = self.workspace("crawler-wine-look-ahead-")
            os.makedirs(os.path.join(work, "pictures"))
            with open(os.path.join(work, "pictures", "mine.jpg"), "wb") as f:
                f.write(b"the user's own")
            first = len(server.requests)
            deadline = time.monotonic() + 10
            while server.open_connections and time.monotonic() < deadline:
                time.sleep(0.05)
            server.most_in_flight = server.most_connections = 0
            output = self.console_crawl(bin_dir, work, server.url("/page.html").encode(),
                                        [b"0", b"0"], dict(wine_env(), SD_LOOK_AHEAD=look_ahead))
            requests = server.requests[first:]
            seen[look_ahead] = {
                "lines": re.findall(rb"([a-z]/\w+\.(?:jpg|png|gif))(is|couldnotbe)downloadedto"
                                    rb"((?:pictures/)?[\w()]+\.(?:jpg|png|gif))",
                                    console_text(output)),
                "files": pictures_in(work),
                "requests": sorted((path, headers.get("if-none-match", ""),
                                    headers.get("referer", "")) for path, headers in requests),
                "in flight": server.most_in_flight,
                "connections": server.most_connections,
            }
        off, on = seen["0"], seen["1"]
        self.assertEqual(len(off["lines"]), 2 * pictures)
        self.assertEqual(on["lines"], off["lines"])
        self.assertEqual(on["files"], off["files"])
        self.assertEqual(on["files"]["mine.jpg"], b"the user's own")
        self.assertEqual(on["files"]["mine (2).jpg"], picture("/u/mine.jpg"))
        # The picture named three times is asked for once a pass with look-ahead (its later
        # mentions take the file stored earlier in the pass), each time without.
        self.assertEqual(on["requests"], without_repeats(off["requests"], "/t/thrice.png", 1))
        self.assertEqual(off["in flight"], 1)
        self.assertGreaterEqual(on["in flight"], 4, "pictures on the wire together")
        self.assertLessEqual(on["connections"], 6)

    def test_a_plan_of_2000_pictures_holds_a_bounded_window(self):
        # The keeper holds what its window holds, however long the plan: its memory while the
        # pass begins, then Ctrl-C ends the pass.
        server = TestServer(keep_alive=True)
        self.addCleanup(server.stop)
        server.add_file("/page.html", b"\n".join(b"<img src='p/%d.png'>" % n for n in range(2000)),
                        "text/html")
        server.fallback = lambda h: h.send_body(picture(h.path)[:3000])
        bin_dir, work = self.workspace("crawler-wine-window-")
        peak = [0]

        def during_the_pass(number, fd):
            deadline = time.monotonic() + 6
            while time.monotonic() < deadline:
                for pid in self.keepers(bin_dir):
                    try:
                        with open("/proc/%d/status" % pid) as f:
                            peak[0] = max([peak[0]] + [int(line.split()[1]) for line in f
                                                       if line.startswith("VmHWM")])
                    except OSError:
                        pass
                time.sleep(0.05)
            os.write(fd, b"\x03")
        self.console_crawl(bin_dir, work, server.url("/page.html").encode(), [b"0"], wine_env(),
                           during_pass=during_the_pass)
        self.assertGreater(peak[0], 0)
        self.assertGreater(len(server.requests), 10)
        # Wine's own share of a process, and the window: far less than a plan's worth of buffers.
        self.assertLess(peak[0], 64 * 1024, "the keeper's peak memory, KiB")
        print("keeper peak memory on a plan of 2000 pictures: %d KiB" % peak[0])

    def test_http2_is_asked_for_and_its_absence_tolerated(self):
        # Wine's WinHTTP has no HTTP/2: the option that asks for it is refused, and the download
        # goes on over HTTP/1.1.
        server = TestServer()
        self.addCleanup(server.stop)
        server.add_file("/p/1.jpg", picture("/p/1.jpg"))
        bin_dir, work = self.workspace("crawler-wine-http2-")
        env = dict(wine_env(), WINEDEBUG="trace+winhttp")
        done = subprocess.run([WINE, os.path.join(bin_dir, "sd.exe"), server.url("/p/1.jpg"),
                               "1.jpg"], cwd=work, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr[-3000:])
        with open(os.path.join(work, "1.jpg"), "rb") as f:
            self.assertEqual(f.read(), picture("/p/1.jpg"))
        # WinHttpSetOption(handle, 133 = WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, ...)
        self.assertRegex(done.stderr, rb"WinHttpSetOption [0-9a-fx]+, 133, ")

    def unpacked(self):
        """The zip unpacked into an empty folder of its own; returns the folder of the programs."""
        zips = glob.glob(os.path.join(WIN_BUILD, "crawler-*-win64.zip"))
        self.assertEqual(len(zips), 1, "cmake --build build-win --target package makes one zip")
        unpacked = tempfile.mkdtemp(prefix="crawler-wine-zip-")
        self.addCleanup(shutil.rmtree, unpacked, True)
        with zipfile.ZipFile(zips[0]) as package:
            package.extractall(unpacked)
        return os.path.join(unpacked, os.path.basename(zips[0])[:-len(".zip")])

    def wine_terminal(self, bin_dir, work, columns=100):
        """crawler.exe of `bin_dir` in a tmux terminal of `columns` (Wine's console there), under
        code page 936 and a UTF-8 terminal."""
        why = chinese_locale()
        if why:
            self.skipTest(why)
        env = dict(wine_env(CHINESE), TERM="screen")
        command = "exec env -i %s %s %s" % (" ".join("%s=%s" % item for item in env.items()), WINE,
                                          os.path.join(bin_dir, "crawler.exe"))
        term = TmuxTerminal("crawler-wine-%d" % os.getpid(), columns, 30, command, work)
        self.addCleanup(term.close)
        return term

    def test_the_console_keeps_one_progress_row_and_shows_the_texts(self):
        # A slow picture: its progress line stays on one row, drawn in place, and goes before
        # the report line; no escape sequence shows as text; the texts read as Chinese. Then a
        # second pass, ended by Ctrl-C during a picture, as on Linux.
        server = TestServer()
        self.addCleanup(server.stop)
        body = b"s" * (20 * 20480)
        server.add_stream("/slow.jpg", lambda: (time.sleep(0.3) or body[i:i + 20480]
                                                for i in range(0, len(body), 20480)), len(body))
        server.add_file("/slow.html", b"<img src='slow.jpg'>", "text/html")
        asked = server.add_stall("/x/stall.jpg", seconds=60)
        server.add_file("/stall.html", b"<img src='x/stall.jpg'><img src='x/after.jpg'>",
                        "text/html")
        bin_dir = self.unpacked()
        work = tempfile.mkdtemp(prefix="crawler-wine-console-")
        self.addCleanup(shutil.rmtree, work, True)
        term = self.wine_terminal(bin_dir, work)
        term.wait_for("请输入网址!".encode(), timeout=120)
        term.type(server.url("/slow.html"))
        term.wait_for("是否保留网页源代码?".encode())
        term.type("0")
        term.wait_for(b"KiB/")
        term.wait_for(b"slow.jpg is downloaded to pictures/slow.jpg", timeout=60)
        rows = term.screen().split(b"\n")
        crawling = rows.index("正在爬取...".encode())
        self.assertEqual(rows[crawling + 1], b"slow.jpg is downloaded to pictures/slow.jpg",
                         b"\n".join(rows))
        term.wait_for("1，继续爬取  0，退出".encode())
        term.type("1")
        term.wait_for("请输入网址!".encode())
        term.type(server.url("/stall.html"))
        term.wait_for("是否保留网页源代码?".encode())
        term.type("0")
        self.assertTrue(asked.wait(60))
        time.sleep(2)
        term.keys("C-c")
        term.wait_for("未试 1".encode(), timeout=60)
        screen = term.screen()
        rows = screen.split(b"\n")
        self.assertEqual([row for row in rows if b"KiB" in row], [], screen)
        for shown_as_text in (b"[K", b"[J", b"\xe2\x86\x90", b"\x1b"):  # ESC, or as "←"
            self.assertNotIn(shown_as_text, screen)
        crawling = len(rows) - 1 - rows[::-1].index("正在爬取...".encode())
        self.assertRegex(rows[crawling + 1], rb"^sd\.exe: \S*x/stall\.jpg: interrupted$")
        self.assertIn("共 2 张: 新下载 0, 未变 0, 失败 1, 未试 1".encode(), screen)

    def test_a_downloader_that_windows_fails_to_start_is_started_again(self):
        # While a program's file is held open by another (a scanner, an installer), Windows does
        # not start it: CreateProcess fails with a sharing violation, which passes.
        server = TestServer()
        self.addCleanup(server.stop)
        server.add_file("/locked.html", b"<img src='p.jpg'>", "text/html")
        server.add_file("/p.jpg", b"the picture")
        bin_dir, work = self.workspace("crawler-wine-locked-")

        def lock_the_downloader(number):
            locker = subprocess.Popen([WINE, os.path.join(WIN_BUILD, "file_locker.exe"),
                                       os.path.join(bin_dir, "sd.exe"), "500"], env=wine_env(),
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            self.addCleanup(locker.wait, 60)
            self.addCleanup(locker.stdout.close)
            self.assertEqual(locker.stdout.readline().strip(), b"locked")
        output = self.console_crawl(bin_dir, work, server.url("/locked.html").encode(), [b"0"],
                                    wine_env(), before_keep=lock_the_downloader)
        shown = console_text(output)
        self.assertNotIn(squeeze(b"could not be started"), shown)
        self.assertIn(squeeze(b"p.jpg is downloaded to pictures/p.jpg"), shown)
        self.assertEqual(pictures_in(work), {"p.jpg": b"the picture"})

    def test_the_proxy_of_the_users_internet_settings_is_used(self):
        # As browsers and proxy tools set it: the current user's Internet settings name a proxy
        # on loopback, the page's host does not resolve, and the crawl goes through the proxy.
        proxy = RawServer()
        self.addCleanup(proxy.stop)
        # (WinHTTP names the port in the address it asks a proxy for)
        proxy.add("http://page.test:80/index.html", b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                  b"Content-Length: 17\r\n\r\n<img src='p.jpg'>")
        proxy.add("http://page.test:80/p.jpg", b"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n"
                  b"via a proxy")
        address = ("127.0.0.1:%d" % proxy.port).encode()
        # The settings' binary form: version, counter, flags (a proxy), the proxy, the bypass
        # list, no auto-config script.
        blob = (struct.pack("<III", 0x46, 1, 3) + struct.pack("<I", len(address)) + address
                + struct.pack("<I", 0) + struct.pack("<I", 0) + bytes(32))
        key = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"
        subprocess.run([WINE, "reg", "add", key, "/v", "DefaultConnectionSettings", "/t",
                        "REG_BINARY", "/d", blob.hex(), "/f"], env=wine_env(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(subprocess.run, [WINE, "reg", "delete", key, "/v",
                                         "DefaultConnectionSettings", "/f"], env=wine_env(),
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        bin_dir, work = self.workspace("crawler-wine-proxy-")
        output = self.console_crawl(bin_dir, work, b"http://page.test/index.html", [b"0"],
                                    wine_env())
        self.assertIn(squeeze(b"p.jpg is downloaded to pictures/p.jpg"), console_text(output))
        self.assertEqual(pictures_in(work), {"p.jpg": b"via a proxy"})
        self.assertEqual(sorted(request[0] for request in proxy.requests),
                         ["http://page.test:80/index.html", "http://page.test:80/p.jpg"])

    def test_the_package_unpacked_into_an_empty_folder_crawls(self):
        # What a Windows user gets: the zip holds the two programs and the README in a folder of
        # its own, nothing of the tests, and crawls from where it was unpacked.
        zips = glob.glob(os.path.join(WIN_BUILD, "crawler-*-win64.zip"))
        self.assertEqual(len(zips), 1, "cmake --build build-win --target package makes one zip")
        top = os.path.basename(zips[0])[:-len(".zip")]
        with zipfile.ZipFile(zips[0]) as package:
            self.assertEqual(sorted(n for n in package.namelist() if not n.endswith("/")),
                             [top + "/README.txt", top + "/crawler.exe", top + "/sd.exe"])
            readme = package.read(top + "/README.txt")
            unpacked = tempfile.mkdtemp(prefix="crawler-wine-zip-")
            self.addCleanup(shutil.rmtree, unpacked, True)
            package.extractall(unpacked)
        # In Chinese and English, for Notepad: UTF-8 with a byte order mark, CRLF line ends.
        self.assertTrue(readme.startswith(b"\xef\xbb\xbf"))
        self.assertNotIn(b"\n", readme.replace(b"\r\n", b""))
        text = readme.decode("utf-8-sig")
        for words in ("pictures", "set SD_STALL_TIMEOUT=60", "cmd", "sd.exe --keep", "任务管理器",
                      top.split("-")[1]):
            self.assertIn(words, text)
        bin_dir = os.path.join(unpacked, top)
        pictures = [(b"<img src='p/\x8A\x5C.jpg'>", "/p/%8A%5C.jpg", "奬.jpg"),
                    (b"<img src='q/1.jpg' alt='\xD0\xDC\xC3\xA8'>", "/q/1.jpg", "熊猫.jpg")]
        output = self.crawl_under_936(pictures, b"\n".join(markup for markup, _, _ in pictures),
                                      "crawler-wine-unpacked-", bin_dir=bin_dir)
        self.assertEqual(console_text_936(output).count(squeeze(b" is downloaded to ")), 2)

    def test_a_crawl_under_code_page_936(self):
        # (markup, the address the server must see, the name the picture must get)
        pictures = [
            (b"<img src='h/13/z\x9C\x5C.jpg' alt='\x9C\x5C'>", "/h/13/z%9C%5C.jpg", "淺.jpg"),
            (b"<img src='p/\x8A\x5C.jpg'>", "/p/%8A%5C.jpg", "奬.jpg"),
            (b"<img src='q/\x87\x5C\xD5\x5C.jpg' alt='\x87\x5C'>", "/q/%87%5C%D5%5C.jpg", "嘰.jpg"),
            (b"<img src='r\\s.jpg' alt='real'>", "/r/s.jpg", "real.jpg"),
            (b"<img src='d/1.jpg' alt='CON '>", "/d/1.jpg", "_CON .jpg"),
            (b"<img src='d/2.png' alt='nul  '>", "/d/2.png", "_nul  .png"),
            (b"<img src='d/3.tar.gz' alt='COM1 .tar'>", "/d/3.tar.gz", "_COM1 .tar.gz"),
            (b"<img src='a/Cat.jpg'>", "/a/Cat.jpg", "Cat.jpg"),
            (b"<img src='b/cat.jpg'>", "/b/cat.jpg", "cat (2).jpg"),
            (b"<img src='c/CAT.JPG'>", "/c/CAT.JPG", "CAT (3).JPG"),
        ]
        output = self.crawl_under_936(pictures, b"\n".join(markup for markup, _, _ in pictures),
                                      "crawler-wine-936-")
        shown = console_text_936(output)
        self.assertEqual(shown.count(squeeze(b" is downloaded to ")), len(pictures), output[-3000:])

    def test_names_from_a_utf8_page_under_code_page_936(self):
        # (markup, the address the server must see, the name the picture must get). Code page 936
        # has é but no É and no emoji: those become '_', never a look-alike.
        pictures = [
            ('<img src="p/1.jpg" alt="熊猫公园">', "/p/1.jpg", "熊猫公园.jpg"),
            ('<img src="p/2.jpg" alt="café Été">', "/p/2.jpg", "café _té.jpg"),
            ('<img src="p/3.jpg" alt="🐼x">', "/p/3.jpg", "_x.jpg"),
            ('<img src="p/4.jpg" alt="&#29066;&#x732B;&quot;">', "/p/4.jpg", "熊猫_.jpg"),
            ('<img src="q/%E7%86%8A%E7%8C%AB.png">', "/q/%E7%86%8A%E7%8C%AB.png", "熊猫.png"),
            ('<img src="q/a%5Cb%3A.png">', "/q/a%5Cb%3A.png", "a_b_.png"),
        ]
        page = "<meta charset='utf-8'>\n" + "\n".join(markup for markup, _, _ in pictures)
        output = self.crawl_under_936(pictures, page.encode("utf-8"), "crawler-wine-names-")
        # The report lines name the files as stored, in the console's code page.
        shown = console_text_936(output)
        for _, _, name in pictures:
            self.assertIn(squeeze(b"downloaded to pictures/" + name.encode("gbk")), shown)


if __name__ == "__main__":
    unittest.main()
