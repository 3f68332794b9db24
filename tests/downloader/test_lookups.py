"""sd.exe where every name lookup hangs (a name server in a namespace of its own that never
answers, tests/support/slow_dns.py): the lookup is bounded by the time limits, alone and through
a keeper (SD_VIA_KEEPER=1), whose lookups are then made in the same namespace. Run as a script,
it exits with 77, which CTest reports as skipped, where such a namespace cannot be made."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")
sys.path.insert(0, SUPPORT)
import slow_dns  # noqa: E402
from keeper import VIA_KEEPER  # noqa: E402

BUILD = os.path.abspath(
    os.environ.get("CRAWLER_BUILD", os.path.join(os.path.dirname(__file__), "../../build")))


class NameLookups(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="sd-lookups-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def command(self, *args):
        if VIA_KEEPER:
            return [*slow_dns.wrapper(), sys.executable, os.path.join(SUPPORT, "with_keeper.py"),
                    BUILD, "{sd}", *args]
        return [*slow_dns.wrapper(), os.path.join(BUILD, "sd.exe"), *args]

    def test_a_lookup_that_hangs_is_bounded_by_the_time_limits(self):
        for setting in ("SD_CONNECT_TIMEOUT", "SD_MAX_TIME"):
            with self.subTest(setting):
                started = time.monotonic()
                run = subprocess.run(self.command("http://slow.test/x.jpg", "pictures/x.jpg"),
                                     cwd=self.work, env={"PATH": "/usr/bin:/bin", setting: "2"},
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
                elapsed = time.monotonic() - started
                self.assertEqual((run.returncode, run.stderr),
                                 (5, b"sd.exe: http://slow.test/x.jpg: timed out\n"))
                self.assertLess(elapsed, slow_dns.WAIT - 3)


if __name__ == "__main__":
    why = slow_dns.available()
    if why:
        print("skipped:", why)
        sys.exit(77)
    unittest.main(verbosity=2)
