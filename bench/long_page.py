"""A long page: a page of many references whose pictures all fail fast (404 on loopback), crawled
with look-ahead and without, taking turns in one run. Reports the time from the keep answer to
the first report lines (or, with --whole, to the pass's end), with look-ahead over without (goal
for a whole pass: at most 1.1), and the peak memory of the keeper and of the crawler, each way.

usage: long_page.py BUILD_DIR [--references N] [--lines N | --whole] [--rounds N]"""
import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))


def peak_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            return max([int(line.split()[1]) for line in f if line.startswith("VmHWM")] or [0])
    except OSError:
        return 0


def crawl(harness, server, ahead, lines):
    """One pass, stopped after `lines` report lines (None: at its end): (seconds, keeper KiB,
    crawler KiB)."""
    ws = harness.Workspace(os.path.join(harness.BUILD, "sd.exe"))
    t = harness.Texts()
    term = harness.Terminal(ws, env={"SD_LOOK_AHEAD": "1" if ahead else "0"})
    try:
        term.expect(t.copy_hint)
        term.send(server.url("/page.html").encode() + b"\n")
        term.expect(t.keep_prompt)
        keepers = harness.keepers_of(term.pid)
        started = time.monotonic()
        term.send(b"0\n")
        keeper_peak = crawler_peak = 0
        seen = 0
        while lines is not None and seen < lines:
            term.expect(b" downloaded to ", count=seen + 1, timeout=600)
            seen = term.output.count(b" downloaded to ")
            keeper_peak = max([keeper_peak] + [peak_kib(k) for k in keepers])
            crawler_peak = max(crawler_peak, peak_kib(term.pid))
        if lines is None:
            while t.next not in term.output[-4096:]:
                term._read(1.0)
                keeper_peak = max([keeper_peak] + [peak_kib(k) for k in keepers])
                crawler_peak = max(crawler_peak, peak_kib(term.pid))
                term.output = term.output[-8192:]  # a long pass's lines are not kept
        took = time.monotonic() - started
        keeper_peak = max([keeper_peak] + [peak_kib(k) for k in keepers])
        crawler_peak = max(crawler_peak, peak_kib(term.pid))
        return took, keeper_peak, crawler_peak
    finally:
        term.kill()
        ws.remove()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--references", type=int, default=1_000_000)
    parser.add_argument("--lines", type=int, default=300)
    parser.add_argument("--whole", action="store_true", help="time whole passes")
    parser.add_argument("--rounds", type=int, default=3)
    options = parser.parse_args()
    os.environ["CRAWLER_BUILD"] = os.path.abspath(options.build)
    import harness  # noqa: E402 (reads CRAWLER_BUILD)
    from test_server import TestServer  # noqa: E402
    server = TestServer(keep_alive=True)
    page = b"\n".join(b"<img src='p/%d.png'>" % n for n in range(options.references))
    server.add_file("/page.html", page, "text/html")
    lines = None if options.whole else options.lines
    print("a page of %d references (%.1f MB), all 404; time to %s"
          % (options.references, len(page) / 1e6,
             "the pass's end" if lines is None else "%d report lines" % lines))
    results = {True: [], False: []}
    for _ in range(options.rounds):
        for ahead in (False, True):
            results[ahead].append(crawl(harness, server, ahead, lines))
    server.stop()
    ratios = [a[0] / b[0] for a, b in zip(results[True], results[False])]
    for ahead in (True, False):
        took = [r[0] for r in results[ahead]]
        print("  look-ahead %-3s: %.3f s (%.3f .. %.3f); keeper peak %d KiB, crawler peak %d KiB"
              % ("on" if ahead else "off", statistics.median(took), min(took), max(took),
                 max(r[1] for r in results[ahead]), max(r[2] for r in results[ahead])))
    mid = statistics.median(ratios)
    print("long page, with look-ahead / without = %.3f (min %.3f, max %.3f)%s"
          % (mid, min(ratios), max(ratios),
             "  goal 1.1: " + ("met" if mid <= 1.1 else "MISSED") if lines is None else ""))


if __name__ == "__main__":
    main()
