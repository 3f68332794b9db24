#!/usr/bin/env bash
# Builds the benchmarks and runs them all: bash bench/run.sh [--quick]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh curl wget wget2 nginx time openssl iproute2
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DCRAWLER_TESTS=OFF -DCRAWLER_BENCH=ON
cmake --build build-bench -j"$(nproc)"
python3 bench/run_bench.py build-bench "$@"
