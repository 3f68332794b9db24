"""A real terminal to read: a tmux session of its own, whose screen and scrollback a test reads as
a person would see them."""
import subprocess
import time


class TmuxTerminal:
    def __init__(self, name, columns, rows, command, folder):
        """Runs `command` (a shell command line) in `folder`, in a terminal of `columns` and
        `rows`; end it with close()."""
        self.socket = name
        self.tmux("new-session", "-d", "-x", str(columns), "-y", str(rows), "-c", folder, command)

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
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], stderr=subprocess.DEVNULL)
