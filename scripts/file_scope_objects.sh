#!/usr/bin/env bash
# The file-scope mutable objects of a build's objects, outside the platform rooms: every data and
# bss symbol of the crawler's and the downloader's object files, without typeinfo, vtables, guard
# variables and constants (k-names).
#   usage: scripts/file_scope_objects.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
find "$build" -name '*.o' -path '*CMakeFiles*' |
  grep -v '/tests/\|/bench/\|platform/\|gtest\|gmock\|CompilerId' | sort |
  while read -r object; do
    nm -C "$object" 2>/dev/null | awk -v o="$object" 'NF >= 3 && $2 ~ /^[bBdD]$/ {
      sub(/^[^ ]+ [^ ]+ /, ""); print o ": " $0 }'
  done |
  grep -v '::k[A-Z]\|: k[A-Z]\|typeinfo\|vtable\|guard variable\|__odr_asan\|\.L' |
  sed "s#$build/##; s#CMakeFiles/[^/]*\.dir/##" | sort -u
