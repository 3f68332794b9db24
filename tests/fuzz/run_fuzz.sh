#!/usr/bin/env bash
# Replays every seed and regression page through the crawl fuzzer, then fuzzes for a bounded time.
# usage: run_fuzz.sh FUZZER [SECONDS]     (fuzz longer: run_fuzz.sh build-asan/tests/crawl_fuzzer 3600)
# A crash input found is copied into tests/fuzz/regressions/ and the run fails.
set -euo pipefail
fuzzer=$1
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 "$here/make_long_seeds.py" "$work/long"
echo "replaying the seeds and regressions at full size"
"$fuzzer" "$here"/corpus/* "$here"/regressions/* "$work"/long/*

mkdir "$work/corpus" "$work/crashes"
cp "$here"/corpus/* "$here"/regressions/* "$work/corpus/"
echo "fuzzing for $seconds s"
set +e
"$fuzzer" -max_total_time="$seconds" -max_len=8192 -print_final_stats=1 \
  -dict="$here/crawl.dict" -artifact_prefix="$work/crashes/" "$work/corpus" >"$work/log" 2>&1
status=$?
set -e
grep -E 'INITED|DONE|^stat::|^==|SUMMARY|bad download|word loops differ' "$work/log" || true
found=$(ls "$work/crashes")
if [ -n "$found" ] || [ "$status" -ne 0 ]; then
  for crash in $found; do cp "$work/crashes/$crash" "$here/regressions/"; done
  echo "the fuzzer failed (status $status); crash inputs copied to $here/regressions: $found"
  tail -n 40 "$work/log"
  exit 1
fi
echo "corpus: $(ls "$work/corpus" | wc -l) inputs"
