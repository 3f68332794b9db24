"""The crawler's benchmarks. Every figure is a ratio against a baseline measured in the same
run, contender and baseline taking turns, with the spread of the rounds (min, median, max).

usage: run_bench.py BUILD_DIR [--quick]"""
import http.server
import os
import random
import re
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-bench")
QUICK = "--quick" in sys.argv
WORK = tempfile.mkdtemp(prefix="crawler-bench-")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from test_ca import make_test_ca  # noqa: E402
from keeper import Keeper  # noqa: E402
import delayed_link  # noqa: E402
MIB = 1 << 20


def spread(values):
    return min(values), statistics.median(values), max(values)


def show(figure, contender, baseline, ratios, goal=None, unit_values=None):
    low, mid, high = spread(ratios)
    line = "%-44s %s / %s = %.3f (min %.3f, max %.3f)" % (figure, contender, baseline, mid, low, high)
    if goal:
        line += "  goal %s: %s" % (goal[0], "met" if goal[1](mid) else "MISSED")
    print(line)
    if unit_values:
        print("    " + unit_values)
    sys.stdout.flush()


def seconds(values):
    low, mid, high = spread(values)
    return "%.4f s (%.4f .. %.4f)" % (mid, low, high)


def timed(command, check=True, **kwargs):
    started = time.perf_counter()
    subprocess.run(command, check=check, stdout=subprocess.DEVNULL, **kwargs)
    return time.perf_counter() - started


# ---------------------------------------------------------------------------------------------
# Pages

WORDS = ("the quick brown fox jumps over lazy dog while crawler reads every byte of page text "
         "markup scanner word loop picture reference attribute value quoted span").split()
CHINESE = "网页源代码图片下载已完成请输入网址爬虫文件夹中继续退出".encode("gbk")


def generate_page(path, size, picture_every=0):
    """Markup, prose, scripts and code page 936 text, without picture references unless
    `picture_every` asks for one every so many bytes."""
    rng = random.Random(1)
    blocks = []
    for i in range(64):
        prose = " ".join(rng.choice(WORDS) for _ in range(40))
        blocks.append(
            b'<div class="item-%d" id="x%d"><a href="/p/%d.html" title="%s">%s</a>\n'
            b"<p>%s, %s.</p>\n<ul><li class=\"entry\">%s</li></ul>\n"
            b"<script>var total_%d = 0; for (var k = 0; k < 10; k++) { total_%d += k; }</script>\n"
            b"<span>%s</span></div>\n"
            % (i, i, i, prose[:20].encode(), prose[20:60].encode(), prose.encode(),
               CHINESE, prose[:30].encode(), i, i, CHINESE * 3))
    with open(path, "wb") as out:
        written, since_picture, count = 0, 0, 0
        while written < size:
            block = blocks[rng.randrange(len(blocks))]
            if picture_every and since_picture >= picture_every:
                # The <br/> ends the attribute loop that a </li> before it may have started.
                block = b'<br/><img src="p/%d.jpg" alt="pic%d">\n' % (count, count) + block
                since_picture, count = 0, count + 1
            out.write(block)
            written += len(block)
            since_picture += len(block)
    return count


# ---------------------------------------------------------------------------------------------
# Figure 1: scanning

def scan(mode, page):
    run = subprocess.run([os.path.join(BUILD, "bench", "scan_bench"), mode, page],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True)
    took, max_rss_kib, _ = run.stderr.split()[-3:]
    return float(took), int(max_rss_kib)


def figure_scanning():
    size = (16 if QUICK else 64) * MIB
    page = os.path.join(WORK, "page.html")
    generate_page(page, size)
    rounds = 3 if QUICK else 7
    crawl, count, wget, ratios, wget_ratios = [], [], [], [], []
    scan("count", page)  # warm the page cache
    for _ in range(rounds):
        c, _ = scan("crawl", page)
        b, _ = scan("count", page)
        crawl.append(c)
        count.append(b)
        ratios.append(c / b)
    show("1. scanning %d MiB: word loop / getc loop" % (size // MIB), "crawl", "count", ratios,
         ("<= 2.2", lambda r: r <= 2.2),
         "crawl %s, count %s" % (seconds(crawl), seconds(count)))
    plain, plain_ratios = [], []
    for _ in range(rounds):
        p, _ = scan("plain", page)
        b, _ = scan("count", page)
        plain.append(p)
        plain_ratios.append(p / b)
    show("1. the same: plain word loop / getc loop", "plain", "count", plain_ratios, None,
         "plain %s" % seconds(plain))
    # Short words: a word ends every other byte or so.
    short = os.path.join(WORK, "short-words.html")
    with open(short, "wb") as out:
        rng = random.Random(4)
        letters = b"abcdefghijklmnopqrstuvwxyz"
        chunk = b" ".join(bytes([rng.choice(letters)]) * rng.randrange(1, 3) for _ in range(1 << 16))
        for _ in range(size // len(chunk) + 1):
            out.write(chunk)
    short_ratios = []
    for _ in range(rounds):
        f, _ = scan("crawl", short)
        p, _ = scan("plain", short)
        short_ratios.append(f / p)
    show("1. a page of short words: word loop / plain word loop", "crawl", "plain", short_ratios,
         ("<= 1.0", lambda r: r <= 1.0))

    if shutil.which("wget"):
        for _ in range(rounds):
            c, _ = scan("crawl", page)
            w = timed(["wget", "-q", "-F", "-i", page, "-O", "/dev/null"], cwd=WORK)
            wget.append(w)
            wget_ratios.append(w / c)
        show("1. scanning: wget -F -i / word loop", "wget", "crawl", wget_ratios,
             (">= 3", lambda r: r >= 3), "wget %s" % seconds(wget))

    # One picture reference every 4 KiB, downloaded by a downloader that exits at once.
    shutil.copy(os.path.join(BUILD, "bench", "exit_at_once"), os.path.join(BUILD, "bench", "sd.exe"))
    with_pictures = os.path.join(WORK, "pictures-page.html")
    pictures = generate_page(with_pictures, (4 if QUICK else 16) * MIB, 4096)
    plain = os.path.join(WORK, "plain-page.html")
    generate_page(plain, (4 if QUICK else 16) * MIB)
    cwd = os.getcwd()
    os.chdir(WORK)
    per_picture, ratios = [], []
    for _ in range(3):
        p, _ = scan("crawl", with_pictures)
        q, _ = scan("crawl", plain)
        ratios.append(p / q)
        per_picture.append((p - q) / pictures)
    os.chdir(cwd)
    os.remove(os.path.join(BUILD, "bench", "sd.exe"))
    show("1. a reference every 4 KiB (%d), no network" % pictures, "with", "without", ratios,
         None, "cost per reference: %.0f us (min %.0f, max %.0f), a process started each"
         % tuple(1e6 * v for v in (statistics.median(per_picture), min(per_picture), max(per_picture))))
    return page


# ---------------------------------------------------------------------------------------------
# A server on 127.0.0.1 with keep-alive, for every contender alike

class Files(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # else small replies wait for delayed acknowledgements
    files = {}

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = self.files.get(self.path.split("?")[0])
        if body is None:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Content-Type", "text/html" if self.path.endswith(".html") else "image/jpeg")
        self.end_headers()
        self.wfile.write(body)


def serve(context=None):
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Files)
    httpd.daemon_threads = True
    if context:
        httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd


# ---------------------------------------------------------------------------------------------
# Figure 1b: a whole crawl pass over the big page, against copying the page and counting its bytes

def figure_pass(page):
    with open(page, "rb") as f:
        Files.files = {"/page.html": f.read()}
    httpd = serve()
    url = "http://127.0.0.1:%d/page.html" % httpd.server_address[1]
    rounds = 3 if QUICK else 5
    passes, baselines, ratios = [], [], []
    for _ in range(rounds):
        folder = tempfile.mkdtemp(dir=WORK)
        took, _ = crawl_pass_time(url, folder)
        copy = timed(["cp", page, os.path.join(folder, "copy.html")])
        count = timed([os.path.join(BUILD, "bench", "scan_bench"), "count", page],
                      stderr=subprocess.DEVNULL)
        shutil.rmtree(folder)
        passes.append(took)
        baselines.append(copy + count)
        ratios.append(took / (copy + count))
    httpd.shutdown()
    Files.files = {}
    show("1b. crawl pass over the page / (cp + byte count)", "pass", "cp+count", ratios,
         ("<= 1.2", lambda r: r <= 1.2),
         "pass %s (the page fetched by sd.exe from 127.0.0.1), cp + count %s"
         % (seconds(passes), seconds(baselines)))


# ---------------------------------------------------------------------------------------------
# Figure 2: cost per picture, end to end

def crawl_pass_time(url, folder):
    """The crawler's pass, from its crawling line to its done line, and its whole run."""
    env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
    started = time.perf_counter()
    proc = subprocess.Popen([os.path.join(BUILD, "crawler")], cwd=folder, env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    proc.stdin.write(url.encode() + b"\n0\n")
    proc.stdin.close()
    crawling = "正在爬取...".encode("gbk")
    done = "图片下载已完成".encode("gbk")
    begin = end = None
    for line in proc.stdout:
        if line.startswith(crawling):
            begin = time.perf_counter()
        elif line.startswith(done):
            end = time.perf_counter()
    proc.wait()
    return end - begin, time.perf_counter() - started


def figure_per_picture():
    count = 50 if QUICK else 200
    rng = random.Random(2)
    Files.files = {"/gallery.html": b"".join(
        b'<div><img src="pics/p%03d.jpg" alt="p%03d"></div>\n' % (i, i) for i in range(count))}
    for i in range(count):
        Files.files["/pics/p%03d.jpg" % i] = bytes(rng.randrange(256) for _ in range(20 * 1024))
    httpd = serve()
    base = "http://127.0.0.1:%d" % httpd.server_address[1]
    script = os.path.join(WORK, "curl-loop.sh")
    with open(script, "w") as out:
        out.write("mkdir -p pictures\n")
        for i in range(count):
            out.write("curl -s -o pictures/p%03d.jpg %s/pics/p%03d.jpg\n" % (i, base, i))
    rounds = 3 if QUICK else 5
    crawler, whole, curl, wget, to_curl, to_wget = [], [], [], [], [], []
    for _ in range(rounds):
        folders = [tempfile.mkdtemp(dir=WORK) for _ in range(3)]
        c, w = crawl_pass_time(base + "/gallery.html", folders[0])
        assert len(os.listdir(os.path.join(folders[0], "pictures"))) == count
        k = timed(["sh", script], cwd=folders[1])
        g = timed(["wget", "-q", "-nd", "-H", "-p", "-P", "out", base + "/gallery.html"], cwd=folders[2])
        assert len(os.listdir(os.path.join(folders[2], "out"))) == count + 1
        crawler.append(c)
        whole.append(w)
        curl.append(k)
        wget.append(g)
        to_curl.append(c / k)
        to_wget.append(c / g)
        for folder in folders:
            shutil.rmtree(folder)
    httpd.shutdown()
    show("2. %d pictures of 20 KiB: crawler / curl loop" % count, "crawler", "curl loop", to_curl,
         ("<= 0.3", lambda r: r <= 0.3),
         "crawl pass %s (whole run with its 660 ms start screen %s), curl loop %s"
         % (seconds(crawler), seconds(whole), seconds(curl)))
    show("2. the same: crawler / wget -p (one process)", "crawler", "wget", to_wget, None,
         "wget %s; %.1f ms per picture for the crawler, %.1f for wget"
         % (seconds(wget), 1000 * statistics.median(crawler) / count,
            1000 * statistics.median(wget) / count))


# ---------------------------------------------------------------------------------------------
# Figures 3 and 4: downloader start-up, http and https

def startup_rounds(url, sd_env, curl_args, runs):
    folder = tempfile.mkdtemp(dir=WORK)
    sd = os.path.join(BUILD, "sd.exe")
    floor = os.path.join(BUILD, "bench", "exit_at_once")
    env = {"PATH": "/usr/bin:/bin", **sd_env}
    times = {"sd": [], "curl": [], "floor": [], "handed": []}
    # A keeper started as the crawler starts one, for sd.exe runs that hand their download over.
    keeper = Keeper(BUILD)
    handing = dict(env, SD_KEEPER=keeper.path)
    for _ in range(runs):
        times["sd"].append(timed([sd, url, "pictures/x.jpg"], cwd=folder, env=env))
        times["handed"].append(timed([sd, url, "pictures/x.jpg"], cwd=folder, env=handing))
        times["curl"].append(timed(["curl", "-s", "-o", "x.jpg", *curl_args, url], cwd=folder))
        times["floor"].append(timed([floor], cwd=folder))
    keeper.stop()
    shutil.rmtree(folder)
    return times


def show_startup(figure, times):
    ratios = [s / c for s, c in zip(times["sd"], times["curl"])]
    show(figure + ": sd.exe / curl", "sd.exe", "curl", ratios, ("<= 0.6", lambda r: r <= 0.6),
         "sd.exe %s, curl %s, a static program that only starts %s"
         % (seconds(times["sd"]), seconds(times["curl"]), seconds(times["floor"])))
    floor = [s / f for s, f in zip(times["sd"], times["floor"])]
    show(figure + ": sd.exe / bare start", "sd.exe", "floor", floor)
    handed = [h / c for h, c in zip(times["handed"], times["curl"])]
    show(figure + ": sd.exe handing over to a keeper / curl", "handed", "curl", handed,
         ("<= 0.2", lambda r: r <= 0.2), "handed over %s" % seconds(times["handed"]))


def startup_breakdown():
    """Where a short sd.exe run goes before its first request."""
    sd = os.path.join(BUILD, "sd.exe")
    usage = [timed([sd], stderr=subprocess.DEVNULL, check=False) for _ in range(50)]
    run = subprocess.run([sd], env={"LD_DEBUG": "statistics"}, stderr=subprocess.PIPE)
    stats = run.stderr.decode(errors="replace")
    libs = subprocess.run(["ldd", sd], stdout=subprocess.PIPE).stdout.decode().count("=>")
    relocations = re.search(r"number of relocations:\s+(\d+)", stats)
    print("    start-up: sd.exe loads %d shared libraries (%s relocations); starting and exiting "
          "before any work (wrong arguments) takes %s"
          % (libs, relocations.group(1) if relocations else "?", seconds(usage)))


def figure_startup():
    Files.files = {"/small.jpg": bytes(range(256)) * 8}
    httpd = serve()
    url = "http://127.0.0.1:%d/small.jpg" % httpd.server_address[1]
    times = startup_rounds(url, {}, [], 30 if QUICK else 200)
    httpd.shutdown()
    show_startup("3. one small picture over http", times)
    startup_breakdown()


def figure_https():
    folder = os.path.join(WORK, "tls")
    os.makedirs(folder)
    bundle, hashed = make_test_ca(folder)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
    Files.files = {"/small.jpg": bytes(range(256)) * 8}
    httpd = serve(context)
    url = "https://127.0.0.1:%d/small.jpg" % httpd.server_address[1]
    times = startup_rounds(url, {"SD_CA_PATH": hashed}, ["--cacert", bundle], 20 if QUICK else 100)
    bundle_times = startup_rounds(url, {"SD_CA_FILE": bundle}, ["--cacert", bundle], 10 if QUICK else 30)
    httpd.shutdown()
    show_startup("4. one small picture over https", times)
    print("    with the bundle file instead of the hashed folder, sd.exe takes %s"
          % seconds(bundle_times["sd"]))


# ---------------------------------------------------------------------------------------------
# Figure 5: memory

def peak_of_running(command, answers, **kwargs):
    """The peak resident size in KiB of a process itself (not its children), sampled from /proc
    while it runs; `answers` is its standard input."""
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, **kwargs)
    proc.stdin.write(answers)
    proc.stdin.close()
    peak = 0
    while proc.poll() is None:
        try:
            with open("/proc/%d/status" % proc.pid) as f:
                match = re.search(r"VmHWM:\s+(\d+) kB", f.read())
            if match:
                peak = max(peak, int(match.group(1)))
        except OSError:
            pass
        time.sleep(0.005)
    return peak


def figure_memory(page):
    with open(page, "rb") as f:
        Files.files = {"/page.html": f.read(), "/small.jpg": bytes(range(256)) * 8}
    httpd = serve()
    base = "http://127.0.0.1:%d" % httpd.server_address[1]
    folder = tempfile.mkdtemp(dir=WORK)
    crawler = peak_of_running([os.path.join(BUILD, "crawler")], (base + "/page.html\n0\n").encode(),
                              cwd=folder, env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"},
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              start_new_session=True)
    # /usr/bin/time measures sd.exe from its own start, not from the copy of this process that
    # a fork would count.
    timed_run = subprocess.run(["/usr/bin/time", "-f", "%M", os.path.join(BUILD, "sd.exe"),
                                base + "/small.jpg", "pictures/x.jpg"], cwd=folder,
                               stderr=subprocess.PIPE, check=True)
    sd_peak = int(timed_run.stderr.split()[-1])
    httpd.shutdown()
    buffers = 5 * 100010 // 1024
    print("5. memory: crawler peak %d KiB (%d KiB above the five working buffers of %d KiB; goal "
          "< 4096: %s); sd.exe peak %d KiB (goal < 16384: %s)"
          % (crawler, crawler - buffers, buffers, "met" if crawler - buffers < 4096 else "MISSED",
             sd_peak, "met" if sd_peak < 16384 else "MISSED"))


def main():
    print("benchmarks of %s, %s" % (BUILD, "quick" if QUICK else "full"))
    page = figure_scanning()
    figure_pass(page)
    figure_per_picture()
    figure_startup()
    figure_https()
    figure_memory(page)
    print("6. over a delayed link (network namespaces, every packet held half the round trip)")
    delayed_link.figure(BUILD, smoke=QUICK)
    shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    main()
