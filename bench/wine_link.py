"""The Windows form against the Linux form over the delayed link (delayed_link.py), under Wine
with code page 936: a page of 50 pictures of 20 KiB over https, fetched by each form's crawler
(the keeper fetching ahead), taking turns in one run, on a link with no delay and at 150 ms.

The figures: each form's time on the wire (its time at 150 ms minus its time with no delay),
the Windows form's against the Linux form's; and the Windows form's time a picture with no delay
against a warm Wine start of a program that only starts and exits (exit_at_once.exe), measured
in the same namespace in the same run. Needs root.

Wine makes the sockets of its programs in its server, so a Wine server is started inside the
client's namespace for each link; the test authority is trusted by Wine's WinHTTP through the
system bundle, which each crawl sees with the authority added (a mount namespace of its own, in
which the site has a host name: Wine's WinHTTP matches a certificate's DNS names only);
the Wine prefix is the benchmark's own (build-win/wineprefix-bench), never the tests'.

usage: wine_link.py LINUX_BUILD WIN_BUILD [OTHER_WIN_BUILD ...] [--rounds N]"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import delayed_link  # noqa: E402
from delayed_link import CRAWLING, DONE, SERVER_ADDRESS, DelayedLink, Site  # noqa: E402
from test_ca import make_test_ca  # noqa: E402

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver64"
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
COUNT = 50
HOST = "pictures.test"


def wine_env(prefix, locales):
    return {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "HOME": os.environ.get("HOME", "/root"),
            "LC_ALL": "zh_CN.UTF-8", "LOCPATH": locales, "WINEDEBUG": "-all",
            "WINEPREFIX": prefix}


def crawl(command, url, folder, env):
    """The seconds of the pass of the crawler that `command` starts, from its crawling line to its
    done line, and what it showed."""
    errors = tempfile.TemporaryFile()
    proc = subprocess.Popen(command, cwd=folder, env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=errors, start_new_session=True)
    proc.stdin.write(url.encode() + b"\r\n0\r\n0\r\n")
    proc.stdin.flush()
    begin = end = None
    buffered = b""
    while end is None:
        chunk = proc.stdout.read1(65536)
        if not chunk:
            break
        buffered += chunk
        if begin is None and CRAWLING in buffered:
            begin = time.perf_counter()
        if begin is not None and DONE in buffered[buffered.index(CRAWLING):]:
            end = time.perf_counter()
    try:
        proc.stdin.write(b"k\r\n")
        proc.stdin.close()
    except OSError:
        pass
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    assert begin is not None and end is not None, "no whole pass: %r" % buffered[-500:]
    errors.seek(0)
    return end - begin, buffered + errors.read()


def started(command, env):
    begin = time.perf_counter()
    subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - begin


def one_link(round_trip, rounds, linux, windows, work, tls, bundle, prefix, locales):
    """Seconds of each round for each form, and for the do-nothing start."""
    link = DelayedLink(round_trip)
    env = wine_env(prefix, locales)
    server = subprocess.Popen(link.in_client([WINESERVER, "-f", "-p"]), env=env)
    try:
        site = Site(link, work, COUNT, tls)
        try:
            url = site.base.replace(SERVER_ADDRESS, HOST) + "/gallery.html"
            # Each crawl sees the system bundle with the test authority added, and the site's name.
            hosts = os.path.join(work, "hosts")
            with open(hosts, "w") as out:
                out.write("127.0.0.1 localhost\n%s %s\n" % (SERVER_ADDRESS, HOST))
            named = ["unshare", "-m", "sh", "-c", 'mount --bind "$0" %s && mount --bind "$1" '
                     '/etc/hosts && shift && exec "$@"' % SYSTEM_BUNDLE, bundle, hosts]
            commands = {"linux": (link.in_client(named + [os.path.join(linux, "crawler")]),
                                  {"PATH": "/usr/bin:/bin", "LC_ALL": "C", "SD_CA_FILE": bundle})}
            for build in windows:
                commands[build] = (link.in_client(named + [WINE, os.path.join(build, "crawler.exe")]),
                                   env)
            floor = link.in_client([WINE, os.path.join(windows[0], "exit_at_once.exe")])
            times = {name: [] for name in list(commands) + ["floor"]}
            for _ in range(2):  # warm: Wine's server and prefix, the system's caches
                started(floor, env)
            expected = sorted(os.path.basename(p) for p in site.paths)
            for number in range(rounds + 1):  # the first round warms each form up
                for name, (command, form_env) in commands.items():
                    for attempt in range(3):
                        folder = tempfile.mkdtemp(dir=work)
                        took, shown = crawl(command, url, folder, form_env)
                        stored = sorted(n for n in os.listdir(os.path.join(folder, "pictures"))
                                        if not n.endswith(":Zone.Identifier"))
                        shutil.rmtree(folder)
                        if stored == expected:
                            break
                        # Under Wine, CreateProcess fails now and then (ERROR_INTERNAL_ERROR): the
                        # round is crawled again, and said.
                        print("    %s stored %d of %d, crawled again: %r" % (
                            name, len(stored), COUNT,
                            [line for line in shown.split(b"\n")
                             if b"could not" in line or b"sd.exe" in line]))
                    assert stored == expected, "%s stored %d of %d" % (name, len(stored), COUNT)
                    if number > 0:
                        times[name].append(took)
                if number > 0:
                    for _ in range(5):
                        times["floor"].append(started(floor, env))
            return times
        finally:
            site.stop()
    finally:
        subprocess.run(link.in_client([WINESERVER, "-k"]), env=env, stderr=subprocess.DEVNULL)
        server.wait()
        link.close()


def main():
    why = delayed_link.available()
    if why:
        print("wine over the delayed link: not run (%s)" % why)
        sys.exit(77)
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    rounds = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 3
    args = [a for a in args if not a.isdigit()]
    linux, windows = os.path.abspath(args[0]), [os.path.abspath(a) for a in args[1:]]
    prefix = os.path.join(windows[0], "wineprefix-bench")
    locales = os.path.join(windows[0], "locales")
    if not os.path.isdir(os.path.join(locales, "zh_CN.UTF-8")):
        os.makedirs(locales, exist_ok=True)
        subprocess.run(["localedef", "-i", "zh_CN", "-f", "UTF-8",
                        os.path.join(locales, "zh_CN.UTF-8")], stderr=subprocess.DEVNULL)
    if not os.path.isdir(os.path.join(prefix, "drive_c")):
        subprocess.run([WINE, "wineboot", "--init"], env=wine_env(prefix, locales),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
        subprocess.run([WINESERVER, "-w"], env=wine_env(prefix, locales))
    work = tempfile.mkdtemp(prefix="crawler-wine-link-")
    try:
        tls = os.path.join(work, "tls")
        os.makedirs(tls)
        bundle, _ = make_test_ca(tls, ("127.0.0.1", SERVER_ADDRESS), (HOST,))
        at = {}
        for round_trip in (0, 150):
            at[round_trip] = one_link(round_trip, rounds, linux, windows, work, tls, bundle,
                                      prefix, locales)
        median = statistics.median
        floor = median(at[0]["floor"])
        print("%d pictures of 20 KiB over https, Wine with code page 936, %d rounds" % (COUNT, rounds))
        print("a warm Wine start of a program that only starts: %.1f ms" % (floor * 1000))
        linux_wire = median(at[150]["linux"]) - median(at[0]["linux"])
        print("Linux form: %.2f s with no delay, %.2f s at 150 ms; on the wire %.2f s"
              % (median(at[0]["linux"]), median(at[150]["linux"]), linux_wire))
        for build in windows:
            wire = median(at[150][build]) - median(at[0][build])
            per_picture = median(at[0][build]) / COUNT
            print("%s: %.2f s with no delay, %.2f s at 150 ms" % (build, median(at[0][build]),
                                                                 median(at[150][build])))
            print("    on the wire %.2f s, / the Linux form's %.2f  goal <= 1.25: %s"
                  % (wire, wire / linux_wire, "met" if wire / linux_wire <= 1.25 else "MISSED"))
            print("    a picture with no delay %.1f ms, / a warm start %.2f  goal <= 2: %s"
                  % (per_picture * 1000, per_picture / floor,
                     "met" if per_picture / floor <= 2 else "MISSED"))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
