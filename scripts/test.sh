#!/usr/bin/env bash
# Sets up, builds and runs every test: the plain build (with memcheck, and the Windows form
# cross-compiled with MinGW-w64 and run under Wine), then everything again built with
# AddressSanitizer and UndefinedBehaviorSanitizer, with a bounded fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh clang clang-format libclang-rt-14-dev valgrind g++-mingw-w64-x86-64-win32 wine64 \
  curl iproute2 openssl locales tmux python3-h2
jobs=$(nproc)

# The sources are kept as clang-format writes them (tables may fence themselves off).
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release
cmake --build build-win -j"$jobs"
# The zip a Windows user unpacks (the Wine tests crawl from it, unpacked).
cmake --build build-win --target package

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCRAWLER_WINDOWS_BUILD="$PWD/build-win"
cmake --build build -j"$jobs"

CC=clang CXX=clang++ cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCRAWLER_SANITIZE=ON
cmake --build build-asan -j"$jobs"

(cd build-asan && ctest --output-on-failure)
cd build && ctest --output-on-failure
