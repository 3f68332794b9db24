"""How long the Windows sd.exe takes to start under Wine, warm, against a program that only starts
and exits, taking turns in one run: `sd.exe --look-ahead` without a keeper runs the front alone
(what each picture's run does before it hands its download over), `sd.exe` with no arguments its
usage line.

usage: wine_start.py WIN_BUILD [OTHER_WIN_BUILD] [--rounds N]"""
import os
import statistics
import subprocess
import sys
import time

WINE = "/usr/lib/wine/wine64"


def started(program, *args, env):
    begin = time.perf_counter()
    subprocess.run([WINE, program, *args], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return time.perf_counter() - begin


def main():
    builds = [os.path.abspath(a) for a in sys.argv[1:] if not a.startswith("--")
              and not a.isdigit()]
    rounds = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 15
    env = {"PATH": "/usr/bin:/bin", "HOME": os.environ.get("HOME", "/root"), "WINEDEBUG": "-all",
           "WINEPREFIX": os.path.join(builds[0], "wineprefix"), "LC_ALL": "C.UTF-8"}
    floor = os.path.join(builds[0], "exit_at_once.exe")
    subprocess.run([WINE, "wineboot", "-i"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    times = {"floor": []}
    for build in builds:
        times[build] = []
    for _ in range(2):  # warm
        started(floor, env=env)
    for _ in range(rounds):
        times["floor"].append(started(floor, env=env))
        for build in builds:
            times[build].append(started(os.path.join(build, "sd.exe"), "--look-ahead", env=env))
    floor_median = statistics.median(times["floor"])
    print("a program that only starts: %.1f ms (median of %d)" % (floor_median * 1000, rounds))
    for build in builds:
        ratios = [t / f for t, f in zip(times[build], times["floor"])]
        print("%s sd.exe --look-ahead: %.1f ms, / the floor %.2f (min %.2f, max %.2f)"
              % (build, statistics.median(times[build]) * 1000, statistics.median(ratios),
                 min(ratios), max(ratios)))


if __name__ == "__main__":
    main()
