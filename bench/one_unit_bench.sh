#!/usr/bin/env bash
# CPU per round of one unit from the command line, beside bare libmodbus, in
# the same minute: `vedahost --tcp ... --interval 0` (a live line every
# round) for 3000 rounds, then `bare_clients --threads` (the eleven reads and
# nothing else) for 3 s, both against one vedasim unit, all on one CPU.
#
#   bench/one_unit_bench.sh [BUILD_DIR (build-rel)] [CPU (10)] [MODE (1)] [VEDAHOST...]
#
# Each VEDAHOST given (default: BUILD_DIR/vedahost) is run in turn, so a
# before and an after can be compared in one run.
set -euo pipefail
build=${1:-build-rel}
cpu=${2:-10}
mode=${3:-1}
shift $(($# < 3 ? $# : 3))
hosts=("$@")
[ ${#hosts[@]} -gt 0 ] || hosts=("$build/vedahost")
dir=$(mktemp -d /tmp/one_unit_bench.XXXXXX)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2> /dev/null || true; wait "$sim_pid" 2> /dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

taskset -c "$cpu" "$build/vedasim" --tcp 127.0.0.1:0 > "$dir/sim.out" &
sim_pid=$!
for _ in $(seq 50); do grep -q "listening on" "$dir/sim.out" 2> /dev/null && break; sleep 0.1; done
address=$(sed -n 's/^vedasim: listening on //p' "$dir/sim.out" | head -1)
echo "{\"appSetting\":{\"b_mode\":$mode}}" > "$dir/settings.json"

for host in "${hosts[@]}"; do
  /usr/bin/time -f "%U %S" -o "$dir/time" taskset -c "$cpu" "$host" --plugin "$build/vedadud.so" \
    --tcp "$address" --interval 0 --no-history --rounds 3000 --settings "$dir/settings.json" \
    > "$dir/out" 2> "$dir/err"
  rounds=$(grep -c " round " "$dir/out" || true)
  read -r user system < "$dir/time"
  python3 -c "print('%s: %d rounds, %.1f us of CPU a round' % ('$host', $rounds, ($user + $system) / $rounds * 1e6))"
done

echo "{\"units\":[{\"data_id\":1,\"tcp\":\"$address\",\"interval\":0}]}" > "$dir/site.json"
taskset -c "$cpu" "$build/bench/bare_clients" --threads "$dir/site.json" "$dir/history.sqlite" &
bare=$!
sleep 3
read -r user_ticks system_ticks < <(awk '{print $14, $15}' "/proc/$bare/stat")
kill "$bare"
wait "$bare" || true
rounds=$(python3 -c "import sqlite3; print(sqlite3.connect('$dir/history.sqlite').execute('select count(*) from records').fetchone()[0])")
python3 -c "print('bare_clients --threads: %d rounds, %.1f us of CPU a round' % ($rounds, ($user_ticks + $system_ticks) / $(getconf CLK_TCK) / $rounds * 1e6))"
