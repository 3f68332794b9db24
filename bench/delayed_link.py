"""Downloads over a real delayed link. Two network namespaces are joined by a pair of tun
devices; a forwarder in this process holds every packet for half the round trip before passing
it on, so TCP's handshakes, slow start and acknowledgements all pay real round trips (this kernel
has no netem). Needs root.

The figure: a page of pictures on one host, fetched by the crawler (fetching ahead, and one
picture at a time with SD_LOOK_AHEAD=0), by a shell loop of curl (a process and a connection per
picture), by one curl process given every address (one kept connection), by six curls at a time
(xargs -P6, a connection each) and by wget2 (its page requisites), taking turns, as ratios in one
run; over HTTP/1.1 (a keep-alive server of this folder) and over HTTP/2 (nginx). Then a re-crawl
against wget -N, and the keeper's peak memory on a page of 500 pictures.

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
import zlib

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


PICTURE_BYTES = 20 * 1024


def picture(rng, size):
    """A picture of exactly `size` bytes that a browser loads whole: a valid one-pixel PNG whose
    bytes are mostly a private chunk of random bytes before its pixels. A browser gives up on a
    body that is no image at its first bytes, and its load event then comes without the rest."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(
            ">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    head = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 0, 0, 0, 0))
    tail = chunk(b"IDAT", zlib.compress(b"\x00\x00")) + chunk(b"IEND", b"")
    padding = size - len(head) - len(tail) - 12
    assert padding >= 0, "a picture of %d bytes is too small" % size
    return head + chunk(b"prVt", rng.randbytes(padding)) + tail


# When the load event came, and how many of the page's pictures were then shown (decoded whole)
# of how many it has.
LOAD_TIME_SCRIPT = (b'<pre id="load">none</pre><script>addEventListener("load", () => {'
                    b'const all = [...document.images];'
                    b'document.getElementById("load").textContent = performance.now() + " " +'
                    b' all.filter(i => i.complete && i.naturalWidth > 0).length + " " + all.length'
                    b'})</script>')


def chromium_load(link, url, work):
    """Headless Chromium's load of `url` in the client's namespace, with a profile of its own
    (nothing cached): the seconds from navigation to the load event, as the page measured them.
    Every picture must have been shown by then: one it gave up on was not fetched whole."""
    profile = tempfile.mkdtemp(dir=work, prefix="chromium-")
    try:
        run = subprocess.run(link.in_client([
            "chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update",
            "--ignore-certificate-errors", "--user-data-dir=" + profile, "--dump-dom", url]),
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=300, check=True)
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    took, shown, pictures = run.stdout.split(b'<pre id="load">')[1].split(b"<")[0].split()
    assert shown == pictures, "Chromium showed %s of %s pictures" % (shown.decode(),
                                                                    pictures.decode())
    return float(took) / 1000


class Site:
    """A page of `count` pictures of 20 KiB (or `picture_bytes`), served from the server's
    namespace: by this folder's HTTP/1.1 keep-alive server, or with `http2` by nginx (https
    only), or with `nginx` by nginx over HTTP/1.1 (https only). With `hosts` (nginx only), the
    pictures are spread in turn over that many hosts (ports 8443 and up), the page on the first.
    nginx speaks TLS 1.2 and 1.3, or with `tls12_only` TLS 1.2 alone."""

    def __init__(self, link, work, count, tls_folder=None, http2=False,
                 picture_bytes=PICTURE_BYTES, nginx=False, hosts=1, tls12_only=False):
        self.root = os.path.join(work, "site")
        shutil.rmtree(self.root, ignore_errors=True)
        os.makedirs(os.path.join(self.root, "pics"), exist_ok=True)
        rng = random.Random(3)
        self.paths = ["/pics/p%03d.jpg" % i for i in range(count)]
        for path in self.paths:
            with open(self.root + path, "wb") as f:
                f.write(picture(rng, picture_bytes))
        def where(i):
            if hosts == 1:
                return b"pics/p%03d.jpg" % i
            return b"https://%s:%d/pics/p%03d.jpg" % (SERVER_ADDRESS.encode(), 8443 + i % hosts, i)
        pictures = b"".join(b'<div><img src="%s" alt="p%03d"></div>\n' % (where(i), i)
                            for i in range(count))
        self.hosts = hosts
        # The page declares its encoding, as nearly every page does: the crawler plans a page
        # that declares none only once it is whole.
        with open(os.path.join(self.root, "gallery.html"), "wb") as f:
            f.write(b"<meta charset='utf-8'>\n" + pictures)
        # The same page for a browser, which writes when its load event came (since navigation).
        with open(os.path.join(self.root, "gallery-timed.html"), "wb") as f:
            f.write(b"<html><head><meta charset='utf-8'></head><body>" + pictures
                    + LOAD_TIME_SCRIPT + b"</body></html>")
        if http2 or nginx:
            port = 8443
            conf = os.path.join(work, "nginx.conf")
            with open(conf, "w") as f:
                listens = "".join("listen %s:%d ssl%s; " % (SERVER_ADDRESS, port + h,
                                                             " http2" if http2 else "")
                                  for h in range(hosts))
                f.write(NGINX % {"work": work, "listens": listens,
                                 "root": self.root,
                                 "certificate": os.path.join(tls_folder, "server.pem"),
                                 "key": os.path.join(tls_folder, "server.key"),
                                 "protocols": "TLSv1.2" if tls12_only else "TLSv1.2 TLSv1.3"})
            self.process = subprocess.Popen(link.in_server(["nginx", "-c", conf]))
            deadline = time.monotonic() + 10
            while subprocess.run(link.in_server(["sh", "-c", "ss -ltn | grep -q :%d" % port]),
                                 stdout=subprocess.DEVNULL).returncode != 0:
                assert time.monotonic() < deadline, "nginx did not start"
                time.sleep(0.05)
            self.base = "https://%s:%d" % (SERVER_ADDRESS, port)
            return
        command = [sys.executable, os.path.join(HERE, "link_server.py"), self.root, SERVER_ADDRESS]
        scheme = "http"
        if tls_folder:
            scheme = "https"
            command += [os.path.join(tls_folder, "server.pem"), os.path.join(tls_folder, "server.key")]
        self.process = subprocess.Popen(link.in_server(command), stdout=subprocess.PIPE)
        port = int(self.process.stdout.readline())
        self.base = "%s://%s:%d" % (scheme, SERVER_ADDRESS, port)

    def urls(self):
        """The pictures' addresses, on the hosts they are spread over."""
        if self.hosts == 1:
            return [self.base + p for p in self.paths]
        return ["https://%s:%d%s" % (SERVER_ADDRESS, 8443 + i % self.hosts, p)
                for i, p in enumerate(self.paths)]

    def stop(self):
        self.process.kill()
        self.process.wait()


# nginx in the foreground, one worker, HTTP/2 over TLS, validators and 304s as it gives them. It
# speaks TLS 1.2 and 1.3, as nginx does unless told otherwise since 1.23.4 (Debian 12's 1.22
# leaves 1.3 out), or TLS 1.2 alone.
NGINX = """daemon off; master_process off; worker_processes 1;
pid %(work)s/nginx.pid; error_log %(work)s/nginx-error.log;
events {}
http {
  access_log off;
  types { text/html html; image/jpeg jpg; }
  client_body_temp_path %(work)s/nginx-body; proxy_temp_path %(work)s/nginx-proxy;
  fastcgi_temp_path %(work)s/nginx-fastcgi; uwsgi_temp_path %(work)s/nginx-uwsgi;
  scgi_temp_path %(work)s/nginx-scgi;
  keepalive_requests 100000;
  server {
    %(listens)s
    ssl_certificate %(certificate)s; ssl_certificate_key %(key)s;
    ssl_protocols %(protocols)s;
    root %(root)s;
  }
}
"""


def crawler_pass(link, build, url, folder, env, watch_keeper=None, first_line=None,
                 answer_after=0):
    """The crawler's pass, from its crawling line to its done line, or with `answer_after`
    (seconds between the address and the keep answer, as a person types them) from the keep
    answer. With `watch_keeper`, a list that gets the keeper's peak memory (KiB) while the crawler
    runs; with `first_line`, a list that gets the seconds from the same start to the first
    picture's report line."""
    proc = subprocess.Popen(link.in_client([os.path.join(build, "crawler")]), cwd=folder, env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    stop = threading.Event()
    if watch_keeper is not None:
        threading.Thread(target=keeper_peak, args=(stop, watch_keeper), daemon=True).start()
    proc.stdin.write(url.encode() + b"\n")
    proc.stdin.flush()
    time.sleep(answer_after)
    answered = time.perf_counter()
    proc.stdin.write(b"0\n")
    proc.stdin.close()
    begin = end = None
    for line in proc.stdout:
        if line.startswith(CRAWLING):
            begin = time.perf_counter()
        elif line.startswith(DONE):
            end = time.perf_counter()
        elif begin is not None and first_line is not None and len(first_line) == 0:
            first_line.append(time.perf_counter() - (answered if answer_after else begin))
    stop.set()
    proc.wait()
    return end - (answered if answer_after else begin)


def keeper_peak(stop, peak):
    """Notes the peak memory of any sd-fetch --keep on the machine until `stop`."""
    peak.append(0)
    while not stop.is_set():
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    if b"--keep" not in f.read():
                        continue
                with open("/proc/%s/status" % pid) as f:
                    for line in f:
                        if line.startswith("VmHWM"):
                            peak[-1] = max(peak[-1], int(line.split()[1]))
            except OSError:
                pass
        time.sleep(0.02)


def timed(command, folder):
    started = time.perf_counter()
    subprocess.run(command, cwd=folder, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return time.perf_counter() - started


def curl_commands(urls, cacert, listed):
    """The baselines: one curl that fetches every address over its kept connections, and six
    curls at a time (xargs -P6), which read the addresses from the file `listed`."""
    with open(listed, "w") as out:
        out.write("\n".join(urls) + "\n")
    one = ["curl", "-s", *cacert, "--create-dirs"]
    for url in urls:
        one += ["-o", "pictures/" + os.path.basename(url), url]
    six = ["sh", "-c", "mkdir -p pictures && xargs -P6 -n1 curl -s %s -O --output-dir pictures < %s"
           % (" ".join(cacert), listed)]
    return one, six


def compare(link, build, site, work, rounds, ca_bundle, loop=True):
    """Seconds a round for each contender, each round fetching the page and every picture;
    checks that each got every picture."""
    env = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL": "C"}
    cacert = []
    if ca_bundle:
        env["SD_CA_FILE"] = ca_bundle
        cacert = ["--cacert", ca_bundle]
    page = site.base + "/gallery.html"
    urls = [page] + [site.base + p for p in site.paths]
    script = os.path.join(work, "curl-loop.sh")
    with open(script, "w") as out:
        out.write("mkdir -p pictures\n")
        for url in urls:
            out.write("curl -s %s -o pictures/%s %s\n" % (" ".join(cacert), os.path.basename(url), url))
    one, six = curl_commands(urls, cacert, os.path.join(work, "urls.txt"))
    wget2 = ["wget2", "-q", "-nd", "-H", "-p", "-P", "pictures", "--no-robots", "--max-threads=6"]
    if ca_bundle:
        wget2.append("--ca-certificate=" + ca_bundle)
    contenders = ["crawler", "one at a time", "one", "xargs -P6"]
    if loop:
        contenders.append("loop")
    if shutil.which("wget2"):
        contenders.append("wget2")
    times = {name: [] for name in contenders}
    for _ in range(rounds):
        for name in contenders:
            folder = tempfile.mkdtemp(dir=work)
            if name == "crawler":
                took = crawler_pass(link, build, page, folder, env)
            elif name == "one at a time":
                took = crawler_pass(link, build, page, folder, dict(env, SD_LOOK_AHEAD="0"))
            elif name == "loop":
                took = timed(link.in_client(["sh", script]), folder)
            elif name == "one":
                took = timed(link.in_client(one), folder)
            elif name == "xargs -P6":
                took = timed(link.in_client(six), folder)
            else:
                took = timed(link.in_client(wget2 + [page]), folder)
            stored = sorted(os.listdir(os.path.join(folder, "pictures")))
            expected = sorted(os.path.basename(p) for p in site.paths)
            if name not in ("crawler", "one at a time"):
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
    second = [s / f for s, f in zip(times["crawler second"], times["crawler first"])]
    to_wget = [c / w for c, w in zip(times["crawler second"], times["wget second"])]
    print("%-22s re-crawl: crawler second / first = %.2f (min %.2f, max %.2f); crawler second / "
          "wget -N second = %.2f  goal <= 2.00: %s"
          % (label, median(second), min(second), max(second), median(to_wget),
             "met" if median(to_wget) <= 2 else "MISSED"))
    print("    crawler %.0f ms then %.0f ms; wget -N %.0f ms then %.0f ms"
          % tuple(1000 * median(times[k]) for k in ("crawler first", "crawler second",
                                                      "wget first", "wget second")))
    sys.stdout.flush()


def median(values):
    return statistics.median(values)


def ratio(times, a, b):
    """The median over rounds of a's time over b's, and its spread."""
    ratios = [x / y for x, y in zip(times[a], times[b])]
    return median(ratios), min(ratios), max(ratios)


def floor_round_trips(count, secure):
    """The fewest round trips a page of `count` pictures takes on one new connection: TCP's
    handshake, TLS's (1.3: one), the page's request, then the pictures' bytes in slow start from
    an initial window of ten segments that doubles every round trip."""
    trips = 1 + (1 if secure else 0) + 1
    window, sent = 10 * 1448, 0
    while sent < count * PICTURE_BYTES:
        sent += window
        window *= 2
        trips += 1
    return trips


def report(label, times, count, round_trip, secure, goals=()):
    print(label)
    for other in [n for n in times if n != "crawler"]:
        value, low, high = ratio(times, "crawler", other)
        goal = dict(goals).get(other)
        line = "    crawler / %-14s = %.2f (min %.2f, max %.2f)" % (other, value, low, high)
        if goal:
            line += "  goal <= %.2f: %s" % (goal, "met" if value <= goal else "MISSED")
        print(line)
    seconds = median(times["crawler"])
    print("    crawler %.0f ms: %.1f round trips (%.2f a picture); floor %d round trips "
          "(connection, page, slow start of %d KiB)"
          % (1000 * seconds, seconds * 1000 / round_trip, seconds * 1000 / round_trip / count,
             floor_round_trips(count, secure), count * PICTURE_BYTES // 1024))
    print("    medians: " + ", ".join("%s %.0f ms" % (n, 1000 * median(t)) for n, t in times.items()))
    sys.stdout.flush()


def one_case(build, work, round_trip, count, rounds, tls_folder=None, bundle=None, http2=False,
             loop=True):
    link = DelayedLink(round_trip)
    try:
        site = Site(link, work, count, tls_folder, http2)
        try:
            return compare(link, build, site, work, rounds, bundle, loop)
        finally:
            site.stop()
    finally:
        link.close()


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
    rounds = 1 if smoke else 3
    try:
        if smoke:
            times = one_case(build, work, 50, count, rounds)
            report("%d pictures, 50 ms, http" % count, times, count, 50, False)
            return True
        for round_trip, secure in ((50, False), (50, True), (150, True)):
            times = one_case(build, work, round_trip, count, rounds,
                             tls_folder if secure else None, bundle if secure else None,
                             loop=round_trip == 50)
            goals = (("one", 0.30), ("xargs -P6", 0.50)) if round_trip == 150 else ()
            report("%d pictures, %d ms, %s, HTTP/1.1" % (count, round_trip,
                                                         "https" if secure else "http"),
                   times, count, round_trip, secure, goals)
            if round_trip == 150:
                http1 = median(times["crawler"])
        if shutil.which("nginx"):
            times = one_case(build, work, 150, count, rounds, tls_folder, bundle, http2=True,
                             loop=False)
            report("%d pictures, 150 ms, https, HTTP/2 (nginx)" % count, times, count, 150, True)
            print("    crawler over HTTP/2 / crawler over HTTP/1.1 = %.2f  goal <= 0.50: %s"
                  % (median(times["crawler"]) / http1,
                     "met" if median(times["crawler"]) / http1 <= 0.5 else "MISSED"))
        else:
            print("HTTP/2: not run (no nginx; bash scripts/setup.sh nginx)")
        # Re-crawls: over HTTP/1.1 the second crawl's conditional requests go six at a time, over
        # HTTP/2 all together.
        for http2 in (False, True) if shutil.which("wget") else ():
            if http2 and not shutil.which("nginx"):
                continue
            link = DelayedLink(50)
            try:
                site = Site(link, work, count, tls_folder, http2)
                try:
                    again = recrawl(link, build, site, work, rounds, bundle)
                finally:
                    site.stop()
            finally:
                link.close()
            report_recrawl("%d pictures, 50 ms, https, %s" % (count, "HTTP/2" if http2 else "HTTP/1.1"),
                           again)
        link = DelayedLink(50)
        try:
            site = Site(link, work, 500)
            try:
                peak = []
                folder = tempfile.mkdtemp(dir=work)
                crawler_pass(link, build, site.base + "/gallery.html", folder,
                             {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}, peak)
                print("500 pictures, 50 ms, http: the keeper's peak memory %.1f MiB"
                      % (peak[0] / 1024))
            finally:
                site.stop()
        finally:
            link.close()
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
