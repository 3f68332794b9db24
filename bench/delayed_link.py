"""Downloads over a real delayed link. Two network namespaces are joined by a pair of tun
devices; a forwarder in this process holds every packet for half the round trip before passing
it on, so TCP's handshakes, slow start and acknowledgements all pay real round trips (this kernel
has no netem). Needs root.

The figure: a page of pictures on one host, fetched by the crawler, by a shell loop of curl (a
process and a connection per picture) and by one curl process given every address (one kept
connection), taking turns, as ratios in one run.

usage: delayed_link.py BUILD_DIR [--smoke]
  --smoke: one short round at 50 ms over http, checking that every contender gets every picture."""
import fcntl
import heapq
import os
import random
import select
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
from test_ca import make_test_ca  # noqa: E402

CLIENT_ADDRESS, SERVER_ADDRESS = "10.251.0.1", "10.251.0.2"
TUNSETIFF, IFF_TUN, IFF_NO_PI = 0x400454CA, 0x0001, 0x1000
CRAWLING = "正在爬取...".encode("gbk")
DONE = "图片下载已完成".encode("gbk")


def available():
    """Why the rig cannot run here, or None."""
    if os.geteuid() != 0:
        return "not root"
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun"
    if shutil.which("ip") is None:
        return "no ip command (iproute2)"
    return None


def ip(*args):
    subprocess.run(["ip", *args], check=True, stdout=subprocess.DEVNULL)


class DelayedLink:
    """Namespace `client` (10.251.0.1) and namespace `server` (10.251.0.2), a round trip apart."""

    def __init__(self, round_trip_ms):
        tag = "%d" % os.getpid()
        self.delay = round_trip_ms / 2000.0
        self.client, self.server = "crawler-bench-c" + tag, "crawler-bench-s" + tag
        self.tuns = []
        for name in ("cbc" + tag, "cbs" + tag):
            fd = os.open("/dev/net/tun", os.O_RDWR)
            fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
            self.tuns.append((name, fd))
        for ns, (name, _), here, there in ((self.client, self.tuns[0], CLIENT_ADDRESS, SERVER_ADDRESS),
                                           (self.server, self.tuns[1], SERVER_ADDRESS, CLIENT_ADDRESS)):
            ip("netns", "add", ns)
            ip("link", "set", name, "netns", ns)
            ip("-n", ns, "addr", "add", here, "peer", there, "dev", name)
            ip("-n", ns, "link", "set", name, "up")
            ip("-n", ns, "link", "set", "lo", "up")
        self.stopping = False
        self.thread = threading.Thread(target=self._forward, daemon=True)
        self.thread.start()

    def _forward(self):
        a, b = self.tuns[0][1], self.tuns[1][1]
        other = {a: b, b: a}
        held = []  # (due, sequence, destination, packet)
        sequence = 0
        while not self.stopping:
            timeout = max(0.0, held[0][0] - time.monotonic()) if held else 0.2
            ready, _, _ = select.select([a, b], [], [], timeout)
            now = time.monotonic()
            for fd in ready:
                try:
                    packet = os.read(fd, 65536)
                except OSError:
                    continue
                heapq.heappush(held, (now + self.delay, sequence, other[fd], packet))
                sequence += 1
            while held and held[0][0] <= time.monotonic():
                _, _, destination, packet = heapq.heappop(held)
                try:
                    os.write(destination, packet)
                except OSError:
                    pass

    def in_client(self, argv):
        return ["ip", "netns", "exec", self.client, *argv]

    def in_server(self, argv):
        return ["ip", "netns", "exec", self.server, *argv]

    def close(self):
        self.stopping = True
        self.thread.join()
        for _, fd in self.tuns:
            os.close(fd)
        for ns in (self.client, self.server):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)


class Site:
    """A page of `count` pictures of 20 KiB, served from the server's namespace."""

    def __init__(self, link, work, count, tls_folder=None):
        self.root = os.path.join(work, "site")
        os.makedirs(os.path.join(self.root, "pics"), exist_ok=True)
        rng = random.Random(3)
        self.paths = ["/pics/p%03d.jpg" % i for i in range(count)]
        for path in self.paths:
            with open(self.root + path, "wb") as f:
                f.write(bytes(rng.randrange(256) for _ in range(20 * 1024)))
        with open(os.path.join(self.root, "gallery.html"), "wb") as f:
            f.write(b"".join(b'<div><img src="pics/p%03d.jpg" alt="p%03d"></div>\n' % (i, i)
                             for i in range(count)))
        command = [sys.executable, os.path.join(HERE, "link_server.py"), self.root, SERVER_ADDRESS]
        scheme = "http"
        if tls_folder:
            scheme = "https"
            command += [os.path.join(tls_folder, "server.pem"), os.path.join(tls_folder, "server.key")]
        self.process = subprocess.Popen(link.in_server(command), stdout=subprocess.PIPE)
        port = int(self.process.stdout.readline())
        self.base = "%s://%s:%d" % (scheme, SERVER_ADDRESS, port)

    def stop(self):
        self.process.kill()
        self.process.wait()


def crawler_pass(link, build, url, folder, env):
    """The crawler's pass, from its crawling line to its done line."""
    proc = subprocess.Popen(link.in_client([os.path.join(build, "crawler")]), cwd=folder, env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    proc.stdin.write(url.encode() + b"\n0\n")
    proc.stdin.close()
    begin = end = None
    for line in proc.stdout:
        if line.startswith(CRAWLING):
            begin = time.perf_counter()
        elif line.startswith(DONE):
            end = time.perf_counter()
    proc.wait()
    return end - begin


def timed(command, folder):
    started = time.perf_counter()
    subprocess.run(command, cwd=folder, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return time.perf_counter() - started


def compare(link, build, site, work, rounds, ca_bundle):
    """Seconds a round for the crawler, the curl loop and one curl process, each round fetching
    the page and every picture; checks that each got every picture."""
    env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
    cacert = []
    if ca_bundle:
        env["SD_CA_FILE"] = ca_bundle
        cacert = ["--cacert", ca_bundle]
    page = site.base + "/gallery.html"
    loop = os.path.join(work, "curl-loop.sh")
    with open(loop, "w") as out:
        out.write("mkdir -p pictures\n")
        for url in [page] + [site.base + p for p in site.paths]:
            out.write("curl -s %s -o pictures/%s %s\n" % (" ".join(cacert), os.path.basename(url), url))
    one = ["curl", "-s", *cacert, "--create-dirs"]
    for url in [page] + [site.base + p for p in site.paths]:
        one += ["-o", "pictures/" + os.path.basename(url), url]
    times = {"crawler": [], "loop": [], "one": []}
    for _ in range(rounds):
        for name in ("crawler", "loop", "one"):
            folder = tempfile.mkdtemp(dir=work)
            if name == "crawler":
                took = crawler_pass(link, build, page, folder, env)
            elif name == "loop":
                took = timed(link.in_client(["sh", loop]), folder)
            else:
                took = timed(link.in_client(one), folder)
            stored = sorted(os.listdir(os.path.join(folder, "pictures")))
            expected = sorted(os.path.basename(p) for p in site.paths)
            if name != "crawler":
                expected = sorted(expected + ["gallery.html"])
            assert stored == expected, "%s stored %d of %d files" % (name, len(stored), len(expected))
            times[name].append(took)
            shutil.rmtree(folder)
    return times


def recrawl(link, build, site, work, rounds, ca_bundle):
    """Seconds for a first and a second crawl of the page into the same folder, by the crawler
    and by wget -N (which asks the server whether each file changed); the second crawl finds
    everything unchanged."""
    env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
    wget = ["wget", "-q", "-N", "-nd", "-H", "-p", "-P", "pictures"]
    if ca_bundle:
        env["SD_CA_FILE"] = ca_bundle
        wget.append("--ca-certificate=" + ca_bundle)
    page = site.base + "/gallery.html"
    times = {"crawler first": [], "crawler second": [], "wget first": [], "wget second": []}
    for _ in range(rounds):
        for name in ("crawler", "wget"):
            folder = tempfile.mkdtemp(dir=work)
            for turn in ("first", "second"):
                if name == "crawler":
                    took = crawler_pass(link, build, page, folder, env)
                else:
                    took = timed(link.in_client(wget + [page]), folder)
                times["%s %s" % (name, turn)].append(took)
            stored = os.listdir(os.path.join(folder, "pictures"))
            assert len(stored) >= len(site.paths), "%s stored %d files" % (name, len(stored))
            shutil.rmtree(folder)
    return times


def report_recrawl(label, times):
    def median(values):
        return statistics.median(values)
    second = [s / f for s, f in zip(times["crawler second"], times["crawler first"])]
    to_wget = [c / w for c, w in zip(times["crawler second"], times["wget second"])]
    print("%-22s re-crawl: crawler second / first = %.2f (min %.2f, max %.2f); crawler second / "
          "wget -N second = %.2f" % (label, median(second), min(second), max(second), median(to_wget)))
    print("    crawler %.0f ms then %.0f ms; wget -N %.0f ms then %.0f ms"
          % tuple(1000 * median(times[k]) for k in ("crawler first", "crawler second",
                                                      "wget first", "wget second")))
    sys.stdout.flush()


def report(label, times, count, goal=None):
    def median(values):
        return statistics.median(values)
    to_one = [c / o for c, o in zip(times["crawler"], times["one"])]
    to_loop = [c / k for c, k in zip(times["crawler"], times["loop"])]
    line = ("%-22s crawler / one keep-alive curl = %.2f (min %.2f, max %.2f); crawler / curl loop = "
            "%.2f" % (label, median(to_one), min(to_one), max(to_one), median(to_loop)))
    if goal:
        line += "  goal <= %.2f: %s" % (goal, "met" if median(to_one) <= goal else "MISSED")
    print(line)
    print("    per picture: crawler %.0f ms, curl loop %.0f ms, one curl %.0f ms"
          % tuple(1000 * median(times[n]) / count for n in ("crawler", "loop", "one")))
    sys.stdout.flush()


def figure(build, smoke=False):
    why = available()
    if why:
        print("delayed link: not run (%s)" % why)
        return False
    work = tempfile.mkdtemp(prefix="crawler-link-")
    tls_folder = os.path.join(work, "tls")
    os.makedirs(tls_folder)
    bundle, _ = make_test_ca(tls_folder, ("127.0.0.1", SERVER_ADDRESS))
    count = 10 if smoke else 50
    cases = [(50, False)] if smoke else [(50, False), (50, True), (150, True)]
    try:
        for round_trip, secure in cases:
            link = DelayedLink(round_trip)
            try:
                site = Site(link, work, count, tls_folder if secure else None)
                try:
                    times = compare(link, build, site, work, 1 if smoke else 3,
                                    bundle if secure else None)
                finally:
                    site.stop()
            finally:
                link.close()
            goal = 1.25 if (round_trip, secure) == (50, True) else None
            report("%d pictures, %d ms, %s" % (count, round_trip, "https" if secure else "http"),
                   times, count, goal)
            if (round_trip, secure) == (50, True) and shutil.which("wget"):
                link = DelayedLink(round_trip)
                try:
                    site = Site(link, work, count, tls_folder)
                    try:
                        again = recrawl(link, build, site, work, 3, bundle)
                    finally:
                        site.stop()
                finally:
                    link.close()
                report_recrawl("%d pictures, %d ms, https" % (count, round_trip), again)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return True


def main():
    build = os.path.abspath(sys.argv[1])
    ran = figure(build, smoke="--smoke" in sys.argv)
    # 77: skipped, for CTest.
    sys.exit(0 if ran else 77)


if __name__ == "__main__":
    main()
