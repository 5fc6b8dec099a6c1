#!/usr/bin/env bash
# A four-slot production station against four simulated boards: builds the
# general form (zolk_qex, qex_sim, zolk_station), starts four qex_sim boards
# with control FIFOs, runs zolk_station on them and plays the operator: puts
# boards in and takes them out, three per slot, one of them with its firmware
# already running (not taken), then stops the station with SIGINT and prints
# the summary of the record.
#
#   tools/station_demo.sh            # work folder build/station-demo
#   DEMO_DIR=/tmp/demo tools/station_demo.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/demo_start.sh"
demo_start "$root/build/station-demo"

head -c $((64 * 1024)) /dev/urandom >app.bin
cat >job.toml <<'EOF'
[[step]]
write = "app.bin"
storage = "eflash"
addr = 0
verify = true
EOF
cat >station.toml <<EOF
name = "demo"
job = "job.toml"
zolk = "zolk.rom"
hsm = "hsm.bin"
zolk_qex = "$bin/zolk_qex"

[unit-data]
storage = "snor"
address = 0x1010
fields = [
  { value = "serial", counter = "demo", start = 1, format = "DEMO-%05u", size = 12 },
  { value = "chip", bytes = 4 },
  { value = "date", format = "%Y%m%d" },
]
EOF

pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT

for n in 1 2 3 4; do
  mkdir "board$n"
  "$bin/qex_sim" --chip 0x30230 --expand-flash --ecc --storage-dir "board$n" --link "$work/slot$n" \
    --control "$work/slot$n.control" --no-board >"board$n.out" 2>"board$n.err" &
  pids+=($!)
  printf '[[slot]]\nport = "%s"\n' "$work/slot$n" >>station.toml
done
for n in 1 2 3 4; do
  for _ in $(seq 100); do
    [ -L "slot$n" ] && [ -p "slot$n.control" ] && break
    sleep 0.05
  done
done
echo "== four simulated boards: $work/slot1 .. slot4 (empty fixtures)"

: >station.log
"$bin/zolk_station" --plain station.toml >>station.log 2>&1 &
station=$!
pids+=($station)
tail -n +1 -f station.log --pid "$station" &
pids+=($!)

# Waits until the station's log holds count lines that match pattern.
wait_for() {
  local pattern=$1 count=$2
  for _ in $(seq 1200); do
    if [ "$(grep -cE "$pattern" station.log || true)" -ge "$count" ]; then
      return 0
    fi
    sleep 0.1
  done
  echo "== the station did not say '$pattern' ($count times) in time" >&2
  exit 1
}

operator() {  # slot, what
  echo "$2" >"slot$1.control"
}

wait_for "slot 4 .*waiting for a board" 1
echo "== a board whose firmware already runs goes into slot 1: the station does not take it"
operator 1 insert-running
wait_for "slot 1 .*not taken" 1
operator 1 remove
sleep 1.5   # the running board must be seen gone before a fresh one counts
for round in 1 2 3; do
  echo "== round $round: a fresh board into every slot"
  for n in 1 2 3 4; do
    operator $n insert
    sleep 0.3
  done
  wait_for ": (PASS|FAIL)" $((round * 4))
  echo "== round $round: the boards are taken out"
  for n in 1 2 3 4; do
    operator $n remove
  done
  wait_for "the board is out" $((round * 4))
done

echo "== Ctrl-C to the station (SIGINT)"
kill -INT "$station"
wait "$station" || true
sleep 0.2
echo
echo "== zolk_station --summary $work/station.sqlite"
"$bin/zolk_station" --summary station.sqlite
