#!/usr/bin/env bash
# Relates the ChaCha20-Poly1305 seal throughput on 1,420-byte packets to
# `openssl speed -evp chacha20-poly1305` (1024- and 8192-byte columns) on this
# machine. Run after `scripts/build release --target vd_benchmarks`.
set -euo pipefail
cd "$(dirname "$0")/../.."
bench=build/release/bench/crypto/crypto_bench
[ -x "$bench" ] || { echo "build the release benchmarks first" >&2; exit 1; }

# openssl prints thousands of bytes per second per block size.
read -r o1024 o8192 < <(openssl speed -evp chacha20-poly1305 -seconds 3 2>/dev/null |
  awk '/^ChaCha20-Poly1305/ { gsub("k", ""); print $5 * 1000, $6 * 1000 }')
ours=$("$bench" --benchmark_filter='BM_ChaCha20Poly1305Seal/1420$' --benchmark_min_time=2 --benchmark_format=csv 2>/dev/null |
  awk -F, '/BM_ChaCha20Poly1305Seal\/1420/ { print $7 }')
awk -v o1=$o1024 -v o8=$o8192 -v us=$ours 'BEGIN {
  printf "openssl speed 1024-byte: %8.1f MB/s\n", o1 / 1e6
  printf "openssl speed 8192-byte: %8.1f MB/s\n", o8 / 1e6
  printf "our seal, 1420-byte:     %8.1f MB/s  (ratio %.2f of 1024, %.2f of 8192)\n", us / 1e6, us / o1, us / o8
}'
