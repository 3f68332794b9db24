"""Runs the crawler in a real pseudo-terminal, as a person at a terminal would."""
import fcntl
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from test_server import TestServer  # noqa: E402

BUILD = os.environ.get("CRAWLER_BUILD", os.path.join(os.path.dirname(__file__), "../../build"))
DOUBLE = os.environ.get("SD_DOUBLE", os.path.join(BUILD, "tests/sd.exe"))


def picture(name, version=1):
    """Distinct bytes for each picture, every byte value included."""
    return (name.encode() * 3 + bytes(range(256))) * (20 + version)


def children(pid):
    """The running (not zombie) processes whose parent is `pid`, with their command lines."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                stat = f.read()
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read().split(b"\0")
        except OSError:
            continue
        fields = stat[stat.rindex(b")") + 2:].split()
        if fields[0] != b"Z" and int(fields[1]) == pid:
            found[int(entry)] = cmdline
    return found


def keepers_of(pid, timeout=10):
    """The keepers that the crawler `pid` started, once there is one (none after `timeout`)."""
    deadline = time.monotonic() + timeout
    while True:
        keepers = [child for child, cmd in children(pid).items() if b"--keep" in cmd]
        if keepers or time.monotonic() > deadline:
            return keepers
        time.sleep(0.02)


def gbk(text):
    """The code page 936 bytes of a text, converted by iconv."""
    return subprocess.run(["iconv", "-f", "UTF-8", "-t", "GBK"], input=text.encode(),
                          stdout=subprocess.PIPE, check=True).stdout


ESC = b"\x1b"
CLS = ESC + b"[H" + ESC + b"[2J" + ESC + b"[3J"


def title(text_bytes):
    return ESC + b"]0;" + text_bytes + b"\x07"


def resize(cols, lines):
    return ESC + b"[8;%d;%dt" % (lines, cols)


class Texts:
    """The dialogue's texts, in code page 936, taken from their wording."""
    def __init__(self, encode=gbk):
        self.encode = encode
        # The terminal's title is pushed at the start and popped at the end.
        self.start = (b"\x1b[22;0t" + title(b"loading...") + resize(35, 9) + b"\n\n\n"
                      + b"             Varnoki\n" + b"             software\n"
                      + title(encode("爬虫 | by Varnoki")) + resize(75, 25))
        self.address_prompt = (encode("请输入网址!  样例:") + b"https://www.example.com/"
                               + encode("  (样例仅供参考)") + b"\n")
        self.copy_hint = encode("如需复制，请将鼠标移至此窗口标题处，右键 -> 编辑 -> 粘贴") + b"\n"
        self.keep_prompt = encode("是否保留网页源代码?  1 ,是  0 ,否") + b"\n"
        self.crawling = encode("正在爬取...") + b"\n"
        self.done = encode("图片下载已完成") + b"\n"
        self.not_retained = encode("未保留网页源代码!") + b"\n"
        self.retained = encode("已保留网页源代码!") + b"\n"
        self.where = encode("图片在此爬虫同文件夹下的 pictures 文件夹中!") + b"\n"
        self.next = encode("接下来你想要：") + b"\n" + encode("1，继续爬取  0，退出") + b"\n"
        self.press_key = encode("请按任意键退出!") + b"\n"
        self.title_back = b"\x1b[23;0t"

    def totals(self, new=0, unchanged=0, failed=0, not_tried=None):
        """The line after the done message: the pass's pictures, how they went, and after an
        interrupt how many were not tried."""
        all_ = new + unchanged + failed + (not_tried or 0)
        line = self.encode("共 %d 张: 新下载 %d, 未变 %d, 失败 %d" % (all_, new, unchanged, failed))
        if not_tried is not None:
            line += self.encode(", 未试 %d" % not_tried)
        return line + b"\n"

    def pass_start(self):
        return CLS + self.address_prompt + self.copy_hint

    def pass_end(self, retained, deletion_output=b"", totals=(0, 0, 0)):
        kept = self.retained if retained else deletion_output + self.not_retained
        return self.done + self.totals(*totals) + kept + self.where + self.next


class Workspace:
    """A folder with the crawler and a downloader side by side, and a separate working folder."""
    def __init__(self, downloader=DOUBLE):
        self.root = tempfile.mkdtemp(prefix="crawler-e2e-")
        self.bin = os.path.join(self.root, "bin")
        self.work = os.path.join(self.root, "work")
        os.makedirs(self.bin)
        os.makedirs(self.work)
        shutil.copy(os.path.join(BUILD, "crawler"), self.bin)
        shutil.copy(downloader, os.path.join(self.bin, "sd.exe"))
        # The real sd.exe does its transfers in a worker program beside it.
        worker = os.path.join(os.path.dirname(downloader), "sd-fetch")
        if os.path.exists(worker):
            shutil.copy(worker, self.bin)
        self.log = os.path.join(self.root, "double.log")

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def files(self):
        """Every file under the working folder, as a sorted list of relative paths."""
        found = []
        for folder, _, names in os.walk(self.work):
            found += [os.path.relpath(os.path.join(folder, n), self.work) for n in names]
        return sorted(found)

    def pictures(self):
        """The files in the pictures folder, by name, with their bytes."""
        folder = self.path("pictures")
        found = {}
        for name in os.listdir(folder):
            with open(os.path.join(folder, name), "rb") as f:
                found[name] = f.read()
        return found

    def double_calls(self):
        """The argument lists the downloader double was called with."""
        calls = []
        if not os.path.exists(self.log):
            return calls
        with open(self.log, "rb") as log:
            data = log.read()
        pos = 0
        while pos < len(data):
            end = data.index(b"\n", pos)
            count, pos = int(data[pos:end]), end + 1
            call = []
            for _ in range(count):
                end = data.index(b"\n", pos)
                length, pos = int(data[pos:end]), end + 1
                call.append(data[pos:pos + length])
                pos += length + 1
            calls.append(call)
        return calls

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Terminal:
    """The crawler running in a pseudo-terminal that neither echoes nor translates line ends."""
    def __init__(self, workspace, locale="C", env=None, wrapper=()):
        self.output = b""
        full_env = {"PATH": "/usr/bin:/bin", "TERM": "xterm", "LC_ALL": locale,
                    "HOME": workspace.root, "SD_DOUBLE_LOG": workspace.log}
        full_env.update(env or {})
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(workspace.work)
            program = os.path.join(workspace.bin, "crawler")
            argv = [*wrapper, program]
            os.execve(argv[0], argv, full_env)
        attrs = termios.tcgetattr(self.fd)
        attrs[1] &= ~termios.ONLCR
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, b"\x19\x00\x50\x00\x00\x00\x00\x00")
        self.status = None

    def _read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return False
        try:
            chunk = os.read(self.fd, 65536)
        except OSError:
            chunk = b""
        if not chunk:
            return None
        self.output += chunk
        return True

    def expect(self, text, count=1, timeout=30):
        """Waits until the output holds `text`, `count` times."""
        deadline = time.monotonic() + timeout
        while self.output.count(text) < count:
            left = deadline - time.monotonic()
            if left <= 0 or self._read(left) is None:
                raise AssertionError("did not see %r; output so far:\n%r" % (text, self.output))
        return self.output

    def send(self, data):
        os.write(self.fd, data)

    def alive_after(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self._read(0.05) is None:
                break
        pid, status = os.waitpid(self.pid, os.WNOHANG)
        if pid == 0:
            return True
        self.status = status
        return False

    def wait(self, timeout=30, close=True):
        """Reads the output to its end and returns the exit status; `close`: closes the
        terminal (else the caller does, with os.close(term.fd))."""
        deadline = time.monotonic() + timeout
        while self.status is None:
            if self._read(0.05) is None or time.monotonic() > deadline:
                break
        if self.status is None:
            for _ in range(int(max(deadline - time.monotonic(), 0) / 0.05) + 1):
                pid, status = os.waitpid(self.pid, os.WNOHANG)
                if pid:
                    self.status = status
                    break
                time.sleep(0.05)
        if self.status is None:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
            raise AssertionError("the crawler did not end; output:\n%r" % self.output)
        if close:
            os.close(self.fd)
        return os.waitstatus_to_exitcode(self.status)

    def answer_pass(self, texts, address, keep=b"0"):
        """Answers the address and keep prompts of a pass."""
        self.expect(texts.copy_hint)
        self.send(address + b"\n")
        self.expect(texts.keep_prompt)
        self.send(keep + b"\n")

    def quit_after_pass(self, texts):
        """Answers "quit" at the end of a pass, presses a key and returns the exit status."""
        self.expect(texts.next)
        self.send(b"0\n")
        self.expect(texts.press_key)
        self.send(b"k")
        return self.wait()

    def crawl(self, texts, passes, timeout=30):
        """Answers one pass per (address, keep answer), goes on after each but the last, quits
        with a key press and returns the exit status."""
        for number, (address, keep) in enumerate(passes, 1):
            self.expect(texts.copy_hint, count=number)
            self.send(address + b"\n")
            self.expect(texts.keep_prompt, count=number)
            self.send(keep + b"\n")
            self.expect(texts.next, count=number, timeout=timeout)
            self.send(b"1\n" if number < len(passes) else b"0\n")
        self.expect(texts.press_key)
        self.send(b"k")
        return self.wait()

    def kill(self):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except OSError:
                pass


class ServedCrawl(unittest.TestCase):
    """A test of the real crawler and build/sd.exe, with a web server and a workspace of its own."""

    def setUp(self):
        self.server = TestServer()
        self.addCleanup(self.server.stop)
        self.ws = Workspace(os.path.join(BUILD, "sd.exe"))
        self.addCleanup(self.ws.remove)
        self.t = Texts()

    def assert_requests(self, pages, pictures):
        """The server was asked for `pages`, in this order, then for `pictures`, which are fetched
        ahead several at a time and so come in any order."""
        self.assertEqual(self.server.paths()[:len(pages)], pages)
        self.assertEqual(sorted(self.server.paths()[len(pages):]), sorted(pictures))

    def work_on_ramfs(self):
        """Mounts ramfs on the working folder for this test: a file system that keeps no extended
        attributes, as FAT sticks and many network shares keep none. Skips where it cannot."""
        if os.geteuid() != 0:
            self.skipTest("mounting ramfs needs root")
        if subprocess.run(["mount", "-t", "ramfs", "ramfs", self.ws.work]).returncode != 0:
            self.skipTest("ramfs cannot be mounted here")
        self.addCleanup(subprocess.run, ["umount", "-l", self.ws.work])
