#!/usr/bin/env bash
# Replays the seeds through the address fuzzer, then fuzzes for a bounded time.
# usage: run_url_fuzz.sh FUZZER [SECONDS]
# A crash input found is copied into tests/fuzz/regressions_url/ and the run fails.
set -euo pipefail
fuzzer=$1
seconds=${2:-30}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$here/regressions_url"
mkdir "$work/corpus" "$work/crashes"
cp "$here"/url_corpus/* "$work/corpus/"
cp "$here"/regressions_url/* "$work/corpus/" 2>/dev/null || true
echo "replaying the seeds and regressions"
"$fuzzer" "$work"/corpus/*
echo "fuzzing for $seconds s"
set +e
"$fuzzer" -max_total_time="$seconds" -max_len=512 -print_final_stats=1 -dict="$here/url.dict" \
  -artifact_prefix="$work/crashes/" "$work/corpus" >"$work/log" 2>&1
status=$?
set -e
grep -E 'INITED|DONE|^stat::|^==|SUMMARY|resolves to|byte 0x' "$work/log" || true
found=$(ls "$work/crashes")
if [ -n "$found" ] || [ "$status" -ne 0 ]; then
  for crash in $found; do cp "$work/crashes/$crash" "$here/regressions_url/"; done
  echo "the fuzzer failed (status $status); crash inputs copied to $here/regressions_url: $found"
  tail -n 40 "$work/log"
  exit 1
fi
echo "corpus: $(ls "$work/corpus" | wc -l) inputs"
