"""Runs one command beside a keeper of its own, started as the crawler starts one:

    python3 with_keeper.py BUILD COMMAND [ARG...]

runs COMMAND with SD_KEEPER naming the keeper, every argument "{sd}" being an sd.exe that has
no worker beside it (it can only hand its download over), and exits with its status. Run inside
a namespace (slow_dns.py), the keeper's lookups are made there too."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from keeper import Keeper  # noqa: E402


def main():
    keeper = Keeper(sys.argv[1])
    try:
        args = [keeper.lone if arg == "{sd}" else arg for arg in sys.argv[2:]]
        status = subprocess.run(args, env=dict(os.environ, SD_KEEPER=keeper.path)).returncode
    finally:
        assert keeper.stop() == 0
    sys.exit(status)


if __name__ == "__main__":
    main()
