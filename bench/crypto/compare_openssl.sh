#!/usr/bin/env bash
# Relates the ChaCha20-Poly1305 seal throughput on 1,420-byte packets to
# `openssl speed -evp chacha20-poly1305` (1024- and 8192-byte columns) on this
# machine. Both are run three times and the best run of each is compared, so
# that other load on the machine affects them alike. Run after
# `scripts/build release --target vd_benchmarks`.
set -euo pipefail
cd "$(dirname "$0")/../.."
bench=build/release/bench/crypto/crypto_bench
[ -x "$bench" ] || { echo "build the release benchmarks first" >&2; exit 1; }

best_openssl() {  # prints the best 1024- and 8192-byte figures in bytes/s
  for _ in 1 2 3; do
    openssl speed -evp chacha20-poly1305 -seconds 2 2>/dev/null |
      awk '/^ChaCha20-Poly1305/ { gsub("k", ""); print $5 * 1000, $6 * 1000 }'
  done | awk '{ if ($1 > a) a = $1; if ($2 > b) b = $2 } END { print a, b }'
}

read -r o1024 o8192 < <(best_openssl)
ours=$("$bench" --benchmark_filter='BM_ChaCha20Poly1305(Seal|Open)/1420$' --benchmark_repetitions=3 \
  --benchmark_format=csv 2>/dev/null |
  awk -F, '/_mean|_median|_stddev|_cv/ { next } /Seal\/1420/ { if ($6 > s) s = $6 } /Open\/1420/ { if ($6 > o) o = $6 }
           END { print s, o }')
read -r seal open <<<"$ours"
awk -v o1="$o1024" -v o8="$o8192" -v s="$seal" -v o="$open" 'BEGIN {
  printf "openssl speed 1024-byte: %8.1f MB/s\n", o1 / 1e6
  printf "openssl speed 8192-byte: %8.1f MB/s\n", o8 / 1e6
  printf "our seal, 1420-byte:     %8.1f MB/s  (ratio %.2f of 1024, %.2f of 8192)\n", s / 1e6, s / o1, s / o8
  printf "our open, 1420-byte:     %8.1f MB/s  (ratio %.2f of 1024, %.2f of 8192)\n", o / 1e6, o / o1, o / o8
}'
