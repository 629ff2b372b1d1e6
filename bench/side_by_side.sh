#!/usr/bin/env bash
# Two vedahost builds and the epoll floor measured at the same time, each
# against its own simulators: on a machine whose speed moves from minute to
# minute (a shared host), runs one after another differ more than the builds
# do, while clients running side by side see the same machine.
#
# usage: bench/side_by_side.sh BUILD OLD_VEDAHOST NEW_VEDAHOST [UNITS] [MODE] [RUNS] [ARG...]
#   BUILD: a build directory with bench/scale_bench and vedasim
#   ARG...: scale_bench options for the two vedahost runs only, not the
#   floor's, such as --web --mqtt (outputs on; bench/scale_bench.cpp)
#   prints each run's CPU per unit-round, then the medians and the ratios to
#   the floor; SECONDS_WINDOW and WARMUP (15 and 5 s) set each run's window
set -euo pipefail
if [ $# -lt 3 ]; then
  echo "usage: $0 BUILD OLD_VEDAHOST NEW_VEDAHOST [UNITS] [MODE] [RUNS] [ARG...]" >&2
  exit 2
fi
build=$1 old=$2 new=$3 units=${4:-1000} mode=${5:-1} runs=${6:-4}
shift $(($# < 6 ? $# : 6))
host_args=("$@")
bench="$build/bench/scale_bench"
sim="$build/vedasim"
for f in "$bench" "$sim" "$old" "$new"; do
  [ -x "$f" ] || { echo "side_by_side: $f is not an executable" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

per_round() {  # the "ms per unit-round" figure of a scale_bench output
  sed -n 's/^client CPU: .*, \([0-9.]*\) ms per unit-round.*/\1/p' "$1"
}
median() { sort -n | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

common=(--units "$units" --seconds "${SECONDS_WINDOW:-15}" --warmup "${WARMUP:-5}" --mode "$mode" --vedasim "$sim")
for run in $(seq "$runs"); do
  "$bench" "${common[@]}" --vedahost "$old" "${host_args[@]}" > "$work/old" 2>&1 &
  a=$!
  "$bench" "${common[@]}" --vedahost "$new" "${host_args[@]}" > "$work/new" 2>&1 &
  b=$!
  "$bench" "${common[@]}" --client bare-epoll > "$work/floor" 2>&1 &
  c=$!
  wait $a $b $c
  for k in old new floor; do
    figure=$(per_round "$work/$k")
    [ -n "$figure" ] || { echo "side_by_side: no CPU figure from the $k client:" >&2; tail -5 "$work/$k" >&2; exit 1; }
    echo "$figure" >> "$work/$k.all"
  done
  echo "run $run: old $(tail -1 "$work/old.all") ms, new $(tail -1 "$work/new.all") ms, floor $(tail -1 "$work/floor.all") ms per unit-round"
done
o=$(median < "$work/old.all") n=$(median < "$work/new.all") f=$(median < "$work/floor.all")
extra=${host_args[*]:+, vedahost with ${host_args[*]}}
awk -v o="$o" -v n="$n" -v f="$f" -v u="$units" -v m="$mode" -v extra="$extra" 'BEGIN {
  printf "medians, %d units, mode %d%s: old %.3f ms (%.2fx the floor), new %.3f ms (%.2fx), floor %.3f ms; new/old %.3f\n",
         u, m, extra, o, o / f, n, n / f, f, n / o }'
