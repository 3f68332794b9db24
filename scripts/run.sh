#!/usr/bin/env bash
# Starts the crawler of this checkout (build/crawler) in a folder of its own: the one given, else
# ~/crawls, made when missing. It writes processing.html and pictures/ there. The locale is
# C.UTF-8, so that the crawler's Chinese texts show as text on any terminal.
#
# usage: bash scripts/run.sh [FOLDER]
set -euo pipefail
checkout="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
folder="${1:-$HOME/crawls}"
if [ ! -x "$checkout/build/crawler" ]; then
  echo "run.sh: $checkout/build/crawler is not built yet; see README.md" >&2
  exit 1
fi
mkdir -p "$folder"
cd "$folder"
exec env -u LC_ALL -u LC_CTYPE -u LC_MESSAGES LANG=C.UTF-8 "$checkout/build/crawler"
