"""Two builds of the crawler side by side in one run, taking turns: the word loop over a 64 MiB
page (each build's crawl over its own getc count, then the second's ratio over the first's) and
whole passes over the delayed link (bench/delayed_link.py, as root), each pass of the second build
over the first's, with headless Chromium (navigation to load event, where it is installed), one
keep-alive curl and six curls at a time (xargs -P6) as the baselines of the same rounds; and,
with nginx, the pass at 150 ms over HTTP/1.1 and those over HTTP/2, a pass of 50 pictures of
1 MiB there (when its first report line comes), pictures of three hosts, and the time from a
keep answer given 2 s after the address to the first report line and to the done line (against
Chromium's load).

usage: builds.py FIRST_BUILD SECOND_BUILD [--rounds N]
                 [--only scan|link|http2|order|hosts|answer]
(both built with -DCRAWLER_BENCH=ON)"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import delayed_link  # noqa: E402
from test_ca import make_test_ca  # noqa: E402

MIB = 1 << 20


def spread(values):
    return "%.3f (min %.3f, max %.3f)" % (statistics.median(values), min(values), max(values))


def scan(build, mode, page):
    run = subprocess.run([os.path.join(build, "bench", "scan_bench"), mode, page],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True)
    return float(run.stderr.split()[-3])


def figure_scanning(first, second, work, rounds):
    # A page of markup and prose with a picture reference every 64 KiB, as run_bench.py makes it.
    import run_bench  # noqa: E402  (its page generator)
    shutil.rmtree(run_bench.WORK, ignore_errors=True)  # made on import, not used here
    page = os.path.join(work, "page.html")
    run_bench.generate_page(page, 64 * MIB)
    scan(first, "count", page)  # warm the page cache
    ratios = {first: [], second: []}
    for _ in range(rounds):
        for build in (first, second):
            ratios[build].append(scan(build, "crawl", page) / scan(build, "count", page))
    print("word loop / getc loop, 64 MiB: first %s, second %s"
          % (spread(ratios[first]), spread(ratios[second])))
    print("    second / first: %s" % spread([b / a for a, b in zip(ratios[first], ratios[second])]))


def figure_link(first, second, work, rounds, round_trip, secure, http2=False, count=50,
                picture_bytes=delayed_link.PICTURE_BYTES, nginx=False, hosts=1, tls12_only=False):
    tls = os.path.join(work, "tls-%d-%d-%d%s%s-%d%s" % (
        round_trip, count, picture_bytes, "-h2" if http2 else "", "-nginx" if nginx else "",
        hosts, "-tls12" if tls12_only else ""))
    os.makedirs(tls)
    bundle, _ = make_test_ca(tls, ("127.0.0.1", delayed_link.SERVER_ADDRESS))
    env = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL": "C"}
    cacert = []
    if secure:
        env["SD_CA_FILE"] = bundle
        cacert = ["--cacert", bundle]
    link = delayed_link.DelayedLink(round_trip)
    try:
        site = delayed_link.Site(link, work, count, tls if secure else None, http2,
                                 picture_bytes, nginx, hosts, tls12_only)
        try:
            page = site.base + "/gallery.html"
            urls = [page] + site.urls()
            one, six = delayed_link.curl_commands(
                urls, cacert, os.path.join(work, "urls-%d.txt" % round_trip))
            # A page of many pictures is compared build with build: curl would take minutes.
            times = {"first": [], "second": []} if count > 100 else \
                {"first": [], "second": [], "one": [], "six": []}
            if shutil.which("chromium"):
                times["chromium"] = []
            first_lines = {"first": [], "second": []}  # until the first report line
            for _ in range(rounds):
                for name in times:
                    folder = tempfile.mkdtemp(dir=work)
                    if name in ("first", "second"):
                        build = first if name == "first" else second
                        line = []
                        took = delayed_link.crawler_pass(link, build, page, folder, env,
                                                         first_line=line)
                        first_lines[name] += line
                        stored = os.listdir(os.path.join(folder, "pictures"))
                        assert len(stored) == count, (name, len(stored))
                    elif name == "chromium":
                        took = delayed_link.chromium_load(link, site.base + "/gallery-timed.html",
                                                          folder)
                    else:
                        took = delayed_link.timed(link.in_client(one if name == "one" else six),
                                                  folder)
                    times[name].append(took)
                    shutil.rmtree(folder, ignore_errors=True)
        finally:
            site.stop()
    finally:
        link.close()
    label = "%d pictures of %d KiB, %d ms, %s%s%s%s" % (
        count, picture_bytes >> 10, round_trip, "https" if secure else "http",
        ", HTTP/2 (nginx)" if http2 else ", HTTP/1.1 (nginx)" if nginx else "",
        ", %d hosts" % hosts if hosts > 1 else "", ", TLS 1.2 alone" if tls12_only else "")
    print("%s: %s (medians)" % (label, ", ".join("%s %.3f s" % (n, statistics.median(t))
                                                  for n, t in times.items())))
    print("    first report line: first %s s, second %s s; second / first: %s"
          % (spread(first_lines["first"]), spread(first_lines["second"]),
             spread([b / a for a, b in zip(first_lines["first"], first_lines["second"])])))
    for name, baseline in (("second", "first"), ("first", "chromium"), ("second", "chromium"),
                           ("first", "one"), ("second", "one"), ("first", "six"),
                           ("second", "six")):
        if baseline in times:
            print("    %s / %s: %s" % (name, baseline,
                                       spread([a / b for a, b in zip(times[name], times[baseline])])))


def figure_answer(first, second, work, rounds, nginx_http2):
    """From the keep answer to the first report line and to the done line, for a person who
    answers 2 s after typing the address, with Chromium's load (from navigation) in the same
    rounds: 50 pictures at 150 ms over https (nginx)."""
    tls = os.path.join(work, "tls-answer-%s" % ("h2" if nginx_http2 else "h1"))
    os.makedirs(tls)
    bundle, _ = make_test_ca(tls, ("127.0.0.1", delayed_link.SERVER_ADDRESS))
    env = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL": "C", "SD_CA_FILE": bundle}
    link = delayed_link.DelayedLink(150)
    lines = {first: [], second: []}
    passes = {first: [], second: []}
    chromium = []
    try:
        site = delayed_link.Site(link, work, 50, tls, nginx_http2, nginx=True)
        try:
            for _ in range(rounds):
                for build in (first, second):
                    folder = tempfile.mkdtemp(dir=work)
                    passes[build].append(delayed_link.crawler_pass(
                        link, build, site.base + "/gallery.html", folder, env,
                        first_line=lines[build], answer_after=2))
                    shutil.rmtree(folder, ignore_errors=True)
                if shutil.which("chromium"):
                    folder = tempfile.mkdtemp(dir=work)
                    chromium.append(delayed_link.chromium_load(
                        link, site.base + "/gallery-timed.html", folder))
                    shutil.rmtree(folder, ignore_errors=True)
        finally:
            site.stop()
    finally:
        link.close()
    label = "keep answer 2 s after the address, 50 pictures, 150 ms, https, %s (nginx)" % (
        "HTTP/2" if nginx_http2 else "HTTP/1.1")
    print("%s, to the first report line: first %s s, second %s s"
          % (label, spread(lines[first]), spread(lines[second])))
    print("    second / first: %s" % spread([b / a for a, b in zip(lines[first], lines[second])]))
    print("%s, to the done line: first %s s, second %s s%s"
          % (label, spread(passes[first]), spread(passes[second]),
             ", chromium %s s" % spread(chromium) if chromium else ""))
    print("    second / first: %s" % spread([b / a for a, b in zip(passes[first], passes[second])]))
    for build, name in ((first, "first"), (second, "second")):
        if chromium:
            print("    %s / chromium: %s"
                  % (name, spread([a / b for a, b in zip(passes[build], chromium)])))


def main():
    first, second = (os.path.abspath(path) for path in sys.argv[1:3])
    rounds = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 5
    only = sys.argv[sys.argv.index("--only") + 1] if "--only" in sys.argv else None
    work = tempfile.mkdtemp(prefix="crawler-builds-")
    try:
        if only in (None, "scan"):
            figure_scanning(first, second, work, rounds)
        if only == "scan":
            return
        why = delayed_link.available()
        if why:
            print("delayed link: not run (%s)" % why)
            return
        if only in (None, "link"):
            for round_trip, secure in ((50, False), (150, True)):
                figure_link(first, second, work, rounds, round_trip, secure)
            if shutil.which("nginx"):
                figure_link(first, second, work, rounds, 150, True, nginx=True)
        # Over HTTP/2 one connection carries every picture: its receive window bounds a round
        # trip's bytes.
        if only in (None, "http2") and shutil.which("nginx"):
            for count in (50, 1000):
                figure_link(first, second, work, rounds, 150, True, http2=True, count=count)
            # A server of TLS 1.2 alone: a browser sends its request with its Finished (False
            # Start), which OpenSSL, under libcurl, does not.
            figure_link(first, second, work, rounds, 150, True, http2=True, tls12_only=True)
        # Large pictures over one HTTP/2 connection: in which order they come, by when the first
        # is whole.
        if only in (None, "order") and shutil.which("nginx"):
            figure_link(first, second, work, rounds, 150, True, http2=True, picture_bytes=MIB)
        # Pictures of three hosts, over HTTP/1.1 and HTTP/2.
        if only in (None, "hosts") and shutil.which("nginx"):
            for http2 in (False, True):
                figure_link(first, second, work, rounds, 150, True, http2=http2, nginx=True,
                            hosts=3)
        # The page's connection made while the user answers.
        if only in (None, "answer") and shutil.which("nginx"):
            for nginx_http2 in (False, True):
                figure_answer(first, second, work, rounds, nginx_http2)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
