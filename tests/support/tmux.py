"""A real terminal to read: a tmux session of its own, whose screen and scrollback a test reads as
a person would see them."""
import os
import subprocess
import time


class TmuxTerminal:
    def __init__(self, name, columns, rows, command, folder):
        """Runs `command` (a shell command line) in `folder`, in a terminal of `columns` and
        `rows`; end it with close()."""
        self.socket = name
        self.tmux("new-session", "-d", "-x", str(columns), "-y", str(rows), "-c", folder, command)
        self.server = int(self.tmux("display-message", "-p", "#{pid}"))

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", *args], check=True,
                              stdout=subprocess.PIPE).stdout

    def type(self, text):
        """Types `text` as it is, then Enter."""
        self.tmux("send-keys", "-t", "0", "-l", text)
        self.tmux("send-keys", "-t", "0", "Enter")

    def keys(self, *keys):
        """Presses keys by tmux's names: "C-c", "Enter"."""
        self.tmux("send-keys", "-t", "0", *keys)

    def resize(self, columns):
        self.tmux("resize-window", "-t", "0", "-x", str(columns))

    def screen(self):
        """The scrollback and the screen, as rows of UTF-8 (trailing blanks dropped)."""
        return self.tmux("capture-pane", "-p", "-S", "-", "-t", "0")

    def wait_for(self, text, timeout=30):
        """Waits until `text` shows; fails with the screen otherwise."""
        deadline = time.monotonic() + timeout
        while text not in self.screen():
            if time.monotonic() > deadline:
                raise AssertionError("did not see %r on the screen:\n%s"
                                     % (text, self.screen().decode("utf-8", "replace")))
            time.sleep(0.1)

    def close(self):
        """Ends the terminal, and returns once its server has gone: kill-server returns before
        that, and a session started meanwhile on the same socket would meet the ending server."""
        if self.server is None:
            return
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while server_runs(self.server):
            if time.monotonic() > deadline:
                raise AssertionError("the tmux server %d did not end" % self.server)
            time.sleep(0.01)
        self.server = None


def server_runs(pid):
    """Whether process `pid` runs; a zombie has ended, whoever reaps it."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False
