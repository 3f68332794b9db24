"""The downloader suites run twice: once as sd.exe runs alone, and once, with SD_VIA_KEEPER=1 in
the environment, through a keeper started here as the crawler starts one. In that second form
the sd.exe that the suite runs has no worker beside it, so a run that did not reach the keeper
cannot do the download itself: it fails instead of passing unseen."""
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

VIA_KEEPER = os.environ.get("SD_VIA_KEEPER") == "1"


class Keeper:
    def __init__(self, build, folder_in=None):
        """`folder_in`: where the keeper's folder (its socket and the bodies it fetches ahead) is
        made, as the crawler makes it in TMPDIR; the system's folder for temporary files unless
        given."""
        # Only its user can enter it.
        self.folder = tempfile.mkdtemp(prefix="sd-keeper-", dir=folder_in)
        self.path = os.path.join(self.folder, "keeper")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(self.path)
        listener.listen(16)
        reading_end, self.lifeline = os.pipe()

        def socket_as_descriptor_3():
            os.dup2(listener.fileno(), 3)
        # The descriptors are closed after socket_as_descriptor_3 runs, but for those passed:
        # 3 among them, whatever this process holds there itself.
        self.process = subprocess.Popen([os.path.join(build, "sd.exe"), "--keep"], stdin=reading_end,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        pass_fds=(3, listener.fileno()),
                                        preexec_fn=socket_as_descriptor_3, start_new_session=True)
        os.close(reading_end)
        listener.close()
        self.lone_folder = tempfile.mkdtemp(prefix="sd-lone-")
        self.lone = os.path.join(self.lone_folder, "sd.exe")
        shutil.copy(os.path.join(build, "sd.exe"), self.lone)

    def held_bytes(self):
        """The bytes in the unnamed files the keeper holds open (the bodies fetched ahead)."""
        held = 0
        fds = "/proc/%d/fd" % self.process.pid
        for fd in os.listdir(fds):
            try:
                if os.readlink(os.path.join(fds, fd)).endswith("(deleted)"):
                    held += os.stat(os.path.join(fds, fd)).st_size
            except OSError:
                pass  # closed meanwhile
        return held

    def peak_kib(self):
        """The keeper's peak resident memory so far."""
        with open("/proc/%d/status" % self.process.pid) as f:
            return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))

    def stop(self):
        """Ends the keeper as the end of its crawler would; returns its exit status."""
        alive = self.process.poll() is None
        os.close(self.lifeline)
        status = self.process.wait(10)
        shutil.rmtree(self.lone_folder, ignore_errors=True)
        left = os.path.exists(self.folder)
        shutil.rmtree(self.folder, ignore_errors=True)
        assert alive, "the keeper ended before the suite did"
        assert not left, "the keeper left its folder behind"
        return status


class SdUnderTest:
    """The sd.exe that a suite runs, and the environment it runs it in."""
    def __init__(self, build):
        self.keeper = Keeper(build) if VIA_KEEPER else None
        self.program = self.keeper.lone if self.keeper else os.path.join(build, "sd.exe")
        self.build = build

    def check(self, work, **settings):
        """Runs sd.exe --check in `work` with `settings`, as the crawler does at its start (never
        through a keeper: the crawler has none yet); returns the exit status and standard
        error."""
        done = subprocess.run([os.path.join(self.build, "sd.exe"), "--check"], cwd=work,
                              env=dict({"PATH": "/usr/bin:/bin"}, **settings),
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
        return done.returncode, done.stderr

    def env(self, env):
        if self.keeper:
            env = dict(env, SD_KEEPER=self.keeper.path)
        return env

    def run(self, work, args, **settings):
        """Runs sd.exe in `work` with `args` and `settings` (short stall and connect timeouts
        unless given); returns the exit status, standard error, the seconds it took and the peak
        memory in KiB (through a keeper, the keeper's: the transfer is done there)."""
        env = self.env(dict({"PATH": "/usr/bin:/bin", "SD_STALL_TIMEOUT": "5",
                             "SD_CONNECT_TIMEOUT": "5"}, **settings))
        started = time.monotonic()
        with tempfile.TemporaryFile() as err:
            child = subprocess.Popen([self.program, *args], cwd=work, env=env,
                                     stdout=subprocess.DEVNULL, stderr=err)
            while True:
                pid, status, usage = os.wait4(child.pid, os.WNOHANG)
                if pid or time.monotonic() - started > 60:
                    break
                time.sleep(0.01)
            if not pid:
                child.kill()
                _, status, usage = os.wait4(child.pid, 0)
            elapsed = time.monotonic() - started
            err.seek(0)
            peak = self.keeper.peak_kib() if self.keeper else usage.ru_maxrss
            return os.waitstatus_to_exitcode(status), err.read(), elapsed, peak

    def stop(self):
        if self.keeper:
            assert self.keeper.stop() == 0
