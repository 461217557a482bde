#!/usr/bin/env bash
# Prints the ChaCha20-Poly1305 seal and open throughput of crypto_bench beside
# `openssl speed -aead -evp chacha20-poly1305` (and its -decrypt) at 64, 1,420
# and 8,192 bytes, measured in this one run on this machine. Each side is
# measured three times, alternating, and the best of each is compared, so that
# other load on the machine affects both alike. openssl speed streams one
# message in chunks of the given size (no per-message set-up and no tag), so
# it is the upper bound a per-packet AEAD is held against.
#
# Builds the benchmark first unless VD_NO_BUILD is set.
set -euo pipefail
cd "$(dirname "$0")/../.."
bench=build/release/bench/crypto/crypto_bench
[ -n "${VD_NO_BUILD:-}" ] || scripts/build release --target crypto_bench >/dev/null
[ -x "$bench" ] || { echo "no $bench: build the release benchmarks first" >&2; exit 1; }
command -v openssl >/dev/null || { echo "openssl is not installed" >&2; exit 1; }

sizes=(64 1420 8192)
declare -A best

keep() {  # key bytes_per_second
  if [ -z "${best[$1]:-}" ] || awk -v a="$2" -v b="${best[$1]}" 'BEGIN { exit !(a > b) }'; then best[$1]=$2; fi
}

for _ in 1 2 3; do
  for n in "${sizes[@]}"; do
    for dir in seal open; do
      flag=()
      [ "$dir" = open ] && flag=(-decrypt)
      v=$(openssl speed -aead "${flag[@]}" -evp chacha20-poly1305 -bytes "$n" -seconds 1 2>/dev/null |
        awk '/^ChaCha20-Poly1305/ { sub("k$", "", $2); print $2 * 1000 }')
      keep "openssl/$dir/$n" "$v"
    done
  done
  while IFS=, read -r name _ _ _ _ bps _; do
    name=${name//\"/}
    [[ $name =~ ^BM_ChaCha20Poly1305(Seal|Open)/([0-9]+)/0$ ]] || continue
    dir=${BASH_REMATCH[1],,}
    keep "ours/$dir/${BASH_REMATCH[2]}" "$bps"
  done < <("$bench" --benchmark_filter='BM_ChaCha20Poly1305(Seal|Open)/[0-9]+/0$' --benchmark_min_time=0.5 \
    --benchmark_format=csv 2>/dev/null)
done

printf '%-6s %7s %14s %14s %7s\n' "" bytes "ours MB/s" "openssl MB/s" ratio
for dir in seal open; do
  for n in "${sizes[@]}"; do
    awk -v d="$dir" -v n="$n" -v o="${best[ours/$dir/$n]}" -v s="${best[openssl/$dir/$n]}" \
      'BEGIN { printf "%-6s %7d %14.1f %14.1f %7.2f\n", d, n, o / 1e6, s / 1e6, o / s }'
  done
done
