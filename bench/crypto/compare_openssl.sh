#!/usr/bin/env bash
# Prints the ChaCha20-Poly1305 seal and open throughput of crypto_bench beside
# `openssl speed -aead -evp chacha20-poly1305` (and its -decrypt) at 64, 256,
# 1,420 and 8,192 bytes, measured in this one run on this machine, for each of
# our vector paths that the processor offers (AVX-512, AVX2). Each side is
# measured three times, alternating, and the best of each is compared, so that
# other load on the machine affects both alike.
#
# With -aead, openssl speed treats each buffer as one message: it sets the
# nonce, feeds 13 bytes of additional data (a TLS record header), the buffer
# and then takes (or, opening, checks) the tag, over and over on one buffer
# in place. The "ratio" column holds our benchmark of the same form (one
# call per message, 13 bytes of additional data, one buffer in place) against
# it; "no ad" is our data path's form, without additional data, against the
# same openssl figure.
#
# Builds the benchmark first unless VD_NO_BUILD is set.
set -euo pipefail
cd "$(dirname "$0")/../.."
bench=build/release/bench/crypto/crypto_bench
[ -n "${VD_NO_BUILD:-}" ] || scripts/build release --target crypto_bench >/dev/null
[ -x "$bench" ] || { echo "no $bench: build the release benchmarks first" >&2; exit 1; }
command -v openssl >/dev/null || { echo "openssl is not installed" >&2; exit 1; }

sizes=(64 256 1420 8192)
# The benchmarks' path argument (the Impl value) of each vector path.
declare -A path_arg=([avx512]=1 [avx2]=2)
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
  # A path the processor lacks is skipped by the benchmark: no throughput.
  while IFS=, read -r name _ _ _ _ bps _; do
    name=${name//\"/}
    [[ $name =~ ^BM_ChaCha20Poly1305(Seal|Open)/([0-9]+)/([0-9]+)/([0-9]+)$ && -n $bps ]] || continue
    dir=${BASH_REMATCH[1],,}
    keep "ours/${BASH_REMATCH[3]}/${BASH_REMATCH[4]}/$dir/${BASH_REMATCH[2]}" "$bps"
  done < <("$bench" --benchmark_filter='BM_ChaCha20Poly1305(Seal|Open)/[0-9]+/[12]/(0|13)$' \
    --benchmark_min_time=0.5 --benchmark_format=csv 2>/dev/null)
done

printf '%-7s %-5s %7s %14s %14s %7s %7s\n' path "" bytes "ours MB/s" "openssl MB/s" ratio "no ad"
for path in avx512 avx2; do
  arg=${path_arg[$path]}
  if [ -z "${best[ours/$arg/13/seal/${sizes[0]}]:-}" ]; then
    echo "$path: not offered by this processor"
    continue
  fi
  for dir in seal open; do
    for n in "${sizes[@]}"; do
      awk -v p="$path" -v d="$dir" -v n="$n" -v o="${best[ours/$arg/13/$dir/$n]}" -v z="${best[ours/$arg/0/$dir/$n]}" \
        -v s="${best[openssl/$dir/$n]}" \
        'BEGIN { printf "%-7s %-5s %7d %14.1f %14.1f %7.2f %7.2f\n", p, d, n, o / 1e6, s / 1e6, o / s, z / s }'
    done
  done
done
