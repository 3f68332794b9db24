#!/usr/bin/env bash
# Replays every seed and regression through a fuzzer, then fuzzes for a bounded time.
# usage: run_fuzz.sh FUZZER [SECONDS] [crawl|url|name]
#   crawl (the default): the crawl fuzzer, on pages; url: the address fuzzer, on addresses;
#   name: the name fuzzer, on alt texts and addresses read in each encoding.
#   (fuzz longer: run_fuzz.sh build-asan/tests/crawl_fuzzer 3600)
# A crash input found is copied into the kind's regressions folder and the run fails.
set -euo pipefail
fuzzer=$1
seconds=${2:-60}
kind=${3:-crawl}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ "$kind" = url ]; then
  seeds=$here/url_corpus regressions=$here/regressions_url dict=$here/url.dict max_len=512
elif [ "$kind" = name ]; then
  seeds=$here/name_corpus regressions=$here/regressions_name dict=$here/name.dict max_len=1024
else
  seeds=$here/corpus regressions=$here/regressions dict=$here/crawl.dict max_len=8192
fi
mkdir -p "$regressions" "$work/corpus" "$work/crashes" "$work/long"
cp "$seeds"/* "$work/corpus/"
cp "$regressions"/* "$work/corpus/" 2>/dev/null || true
# Pages far longer than any fuzzed input, replayed once.
if [ "$kind" = crawl ]; then python3 "$here/make_long_seeds.py" "$work/long"; fi
echo "replaying the seeds and regressions at full size"
"$fuzzer" "$work"/corpus/* $(ls -d "$work"/long/* 2>/dev/null)

echo "fuzzing for $seconds s"
set +e
"$fuzzer" -max_total_time="$seconds" -max_len="$max_len" -print_final_stats=1 \
  -dict="$dict" -artifact_prefix="$work/crashes/" "$work/corpus" >"$work/log" 2>&1
status=$?
set -e
grep -E 'INITED|DONE|^stat::|^==|SUMMARY|bad download|word loops differ|resolves to|byte 0x|bad name' \
  "$work/log" || true
found=$(ls "$work/crashes")
if [ -n "$found" ] || [ "$status" -ne 0 ]; then
  for crash in $found; do cp "$work/crashes/$crash" "$regressions/"; done
  echo "the fuzzer failed (status $status); crash inputs copied to $regressions: $found"
  tail -n 40 "$work/log"
  exit 1
fi
echo "corpus: $(ls "$work/corpus" | wc -l) inputs"
