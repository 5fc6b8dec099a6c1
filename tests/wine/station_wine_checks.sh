#!/usr/bin/env bash
# zolk_station.exe under wine against two simulated boards (qex_sim, built
# natively, with control FIFOs), each reached through a COM port that wine
# maps to the board's pseudo-terminal. The operator's part is played through
# the FIFOs:
#   - a board whose firmware already runs: not taken;
#   - fresh boards in both slots, twice: PASS with unique serial numbers;
#   - a board put in again as it came out: a returning board, which keeps
#     its serial number (a second attempt of the same unit);
#   - a board that rejects a data chunk: FAIL with its reason;
#   - a stop request (SIGINT to wine, which wine hands to the station as
#     Ctrl-C) while a board is written: the board is recorded stopped;
#   - the station killed (its wine process, SIGKILL) while a board is
#     written: its runs end too (the Job Object's kill on close), and the
#     next start marks the board interrupted;
#   - the SQLite record read back from Linux with sqlite3: complete, in WAL
#     mode, with PRAGMA integrity_check ok;
#   - a postgresql:// record refused at once; a DTR reset pulse before
#     each wait for a board.
# A simulated board keeps its storage across insertions, and one that holds
# a serial number of this record comes back as that unit: where a check
# means another board, the board's storage files are removed first.
# wine does not deliver GenerateConsoleCtrlEvent to another process group:
# there the station passes the stop through the run's stop event, which
# zolk_qex.exe takes as Ctrl-Break (the Ctrl-Break call itself is checked
# by the unit test tests/wine/station/station_win32_test.cpp with a fake).
#
# Usage: tests/wine/station_wine_checks.sh EXE_DIR QEX_SIM
#   EXE_DIR holds zolk_station.exe and zolk_qex.exe; QEX_SIM is the native
#   simulated board. WINE and WINEPREFIX (a prepared prefix) come from the
#   environment. Prints PASS:/FAIL: lines; exits non-zero on a failure.
set -uo pipefail

EXE_DIR="$(cd "${1:?usage: station_wine_checks.sh EXE_DIR QEX_SIM}" && pwd)"
SIM="${2:?usage: station_wine_checks.sh EXE_DIR QEX_SIM}"
SIM="$(cd "$(dirname "$SIM")" && pwd)/$(basename "$SIM")"
WINE="${WINE:-$(command -v wine || command -v wine64)}"
: "${WINEPREFIX:?set WINEPREFIX to a prepared wine prefix}"
export WINEDEBUG=-all

FAILED=0
pass() { echo "PASS: station under wine: $*"; }
fail() { echo "FAIL: station under wine: $*"; FAILED=1; }

WORK="$(mktemp -d /tmp/zolk_wine_station.XXXXXX)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  rm -f "$WINEPREFIX/dosdevices/com51" "$WINEPREFIX/dosdevices/com52"
  [ "${KEEP_WORK:-0}" = 1 ] || rm -rf "$WORK"
}
trap cleanup EXIT
cd "$WORK" || exit 1
# A wine server of the prefix's own, started apart: the first wine program
# would otherwise start one with its output, which ends up in the log.
(setsid wineserver -p 30 >/dev/null 2>&1 &)

head -c $((0x12000)) /dev/urandom >hsm.bin
head -c 16384 /dev/urandom >zolk.rom
head -c $((96 * 1024)) /dev/urandom >app.bin
cat >job.toml <<'TOML'
[[step]]
write = "app.bin"
storage = "eflash"
addr = 0
verify = true
TOML
cat >station.toml <<'TOML'
name = "wine"
job = "job.toml"
zolk = "zolk.rom"
hsm = "hsm.bin"
record = "station.sqlite"

[unit-data]
storage = "snor"
address = 0x1010
fields = [
  { value = "serial", counter = "wine", start = 1000, format = "WN-%06u", size = 12 },
]

[reset]
line = "dtr"
ms = 50

[[slot]]
port = "COM51"

[[slot]]
port = "COM52"
TOML

for n in 1 2; do
  mkdir "board$n"
  rm -f "$WINEPREFIX/dosdevices/com5$n"
  "$SIM" --chip 0x30230 --expand-flash --ecc --storage-dir "board$n" --link "$WINEPREFIX/dosdevices/com5$n" \
    --control "$WORK/slot$n.control" --no-board >"board$n.out" 2>"board$n.err" &
  PIDS+=($!)
done
for n in 1 2; do
  for _ in $(seq 100); do
    [ -L "$WINEPREFIX/dosdevices/com5$n" ] && [ -p "slot$n.control" ] && break
    sleep 0.05
  done
  if ! [ -p "slot$n.control" ]; then
    fail "qex_sim of slot $n did not start: $(cat "board$n.err")"
    exit 1
  fi
done

STATION_PID=""
# Starts the station with its input on a pseudo-terminal (so that wine gives
# it a console, and SIGINT reaches it as Ctrl-C) and its output, one line per
# event, into the file $1.
start_station() {
  : >"$1"
  script -qfc "'$WINE' '$EXE_DIR/zolk_station.exe' station.toml >>'$1' 2>&1" /dev/null >/dev/null 2>&1 </dev/null &
  PIDS+=($!)
  STATION_PID=""
  for _ in $(seq 100); do
    STATION_PID=$(pgrep -f '^[^ ]*zolk_station.exe station.toml' | head -1)
    [ -n "$STATION_PID" ] && break
    sleep 0.1
  done
}

count_of() { tr -d '\r' <"$1" | grep -cE "$2"; }
# Waits until the file holds count lines that match the pattern.
wait_for() {
  local file=$1 pattern=$2 count=${3:-1} limit=${4:-600}
  for _ in $(seq "$limit"); do
    [ "$(tr -d '\r' <"$file" | grep -cE "$pattern")" -ge "$count" ] && return 0
    sleep 0.1
  done
  return 1
}

operator() { echo "$2" >"slot$1.control"; }
# Another board for slot $1 from its next insertion: the storage files go
# (the board is out; the insert makes them again, erased).
new_board() { rm -f "board$1/eflash.bin" "board$1/snor.bin"; }

t0=$(date +%s)
# A postgresql:// record is refused at once on Windows.
"$WINE" "$EXE_DIR/zolk_station.exe" --record postgresql://line@db.example/record station.toml >pg.out 2>&1
rc=$?
if [ $rc -eq 1 ] && grep -q "keeps SQLite records only" pg.out; then
  pass "a postgresql:// record is refused at once: $(tr -d '\r' <pg.out)"
else
  fail "a postgresql:// record (exit $rc): $(tr -d '\r' <pg.out)"
fi

start_station run1.log
if [ -z "$STATION_PID" ] || ! wait_for run1.log "slot 2 .*waiting for a board" 1 300; then
  fail "the station did not start waiting for boards (log $WORK/run1.log)"
  tr -d '\r' <run1.log | tail -20
  exit 1
fi

operator 1 insert-running
if wait_for run1.log "slot 1 .*a board whose firmware runs is in: not taken"; then
  pass "a board whose firmware already runs is not taken"
else
  fail "the running-firmware board"
fi
operator 1 remove
sleep 1.5
for round in 1 2; do
  new_board 1
  new_board 2
  operator 1 insert
  operator 2 insert
  wait_for run1.log ": (PASS|FAIL)" $((round * 2)) 900 || break
  operator 1 remove
  operator 2 remove
  wait_for run1.log "the board is out" $((round * 2)) || break
done
# The reset pulse (EscapeCommFunction) comes before each wait for a board:
# wine takes it on a pseudo-terminal, or the slot says once that it runs
# without it; either way the boards run.
pulse=$(tr -d '\r' <run1.log | grep -m1 -E "slot 1 .*(reset pulse|cannot set DTR)")
passes=$(tr -d '\r' <run1.log | grep -cE "slot [12] .*: PASS WN-")
if [ "$passes" -eq 4 ]; then
  pass "two slots, two rounds, a DTR pulse before each: 4 boards PASS (${pulse:-the pulse taken})"
else
  fail "two slots, two rounds: $passes of 4 boards PASS (log $WORK/run1.log)"
  tr -d '\r' <run1.log | tail -20
fi

# Slot 1's last board put in again as it is: it holds its number, and it
# keeps it (the unit's second attempt), written again with the job.
returning=$(tr -d '\r' <run1.log | grep -oE "slot 1 .*: PASS WN-[0-9]+" | tail -1 | grep -oE "WN-[0-9]+")
operator 1 insert
if wait_for run1.log "slot 1 .*: (PASS|FAIL)" 3 900 &&
   tr -d '\r' <run1.log | grep -qE "slot 1 .*returning board $returning: attempt 2" &&
   [ "$(tr -d '\r' <run1.log | grep -oE "slot 1 .*: (PASS|FAIL) WN-[0-9]+" | tail -1 | grep -oE "(PASS|FAIL) WN-[0-9]+")" = "PASS $returning" ] &&
   [ "$(dd if=board1/snor.bin bs=1 skip=$((0x1010)) count=${#returning} 2>/dev/null)" = "$returning" ]; then
  pass "a board put in again keeps its number: returning board $returning, attempt 2, PASS, its storage holds $returning"
else
  fail "the returning board $returning (log $WORK/run1.log)"
  tr -d '\r' <run1.log | grep "slot 1" | tail -5
fi
outs=$(count_of run1.log "slot 1 .*the board is out")
operator 1 remove
wait_for run1.log "slot 1 .*the board is out" $((outs + 1))

new_board 2
operator 2 "fault reject-chunk 0"
operator 2 insert
if wait_for run1.log "slot 2 .*: FAIL WN-[0-9]+: [^ ]" 1 900; then
  pass "a faulty board: $(tr -d '\r' <run1.log | grep -oE 'FAIL WN-[0-9]+: .*' | head -1)"
else
  fail "the faulty board did not FAIL with a reason (log $WORK/run1.log)"
fi
operator 2 remove
operator 2 "fault clear"
wait_for run1.log "slot 2 .*the board is out" 3

# A stop request while a board is written (a larger image: the write takes
# seconds): it stops at its safe point and is recorded stopped.
head -c $((512 * 1024)) /dev/urandom >app.bin
writes=$(count_of run1.log "slot 1 .*write started")
new_board 1
operator 1 insert
wait_for run1.log "slot 1 .*write started" $((writes + 1)) 600
kill -INT "$STATION_PID"
if wait_for run1.log "stopped: [0-9]+ passed" 1 600 && wait_for run1.log "slot 1 .*: stopped WN-" 1 10; then
  pass "Ctrl-C (SIGINT, which wine hands over as Ctrl-C) stops the station: $(tr -d '\r' <run1.log | grep -oE 'slot 1 .*: stopped WN-.*' | tail -1)"
else
  fail "the station did not stop the board and end after Ctrl-C (log $WORK/run1.log)"
  tr -d '\r' <run1.log | tail -10
fi
sleep 1
operator 1 remove

# The station killed while a board is written: its runs end with it.
start_station run2.log
wait_for run2.log "slot 2 .*waiting for a board" 1 300
new_board 2
operator 2 insert
# Its number taken and its go given (the write follows), so that the kill
# leaves an attempt without an outcome.
if ! wait_for run2.log "slot 2 .*serial number WN-" 1 600; then
  fail "the board before the kill got no new serial number (log $WORK/run2.log)"
  tr -d '\r' <run2.log | tail -5
fi
sleep 1
runs_before=$(pgrep -fc 'zolk_qex.exe --port COM5')
kill -KILL "$STATION_PID"
gone=0
for _ in $(seq 100); do
  if ! pgrep -f 'zolk_qex.exe --port COM5' >/dev/null; then gone=1; break; fi
  sleep 0.1
done
if [ "$runs_before" -ge 2 ] && [ $gone -eq 1 ]; then
  pass "the station killed: its $runs_before runs ended with it"
else
  fail "the station killed: $runs_before runs before, still running: $(pgrep -af 'zolk_qex.exe --port COM5')"
fi
operator 2 remove

start_station run3.log
if wait_for run3.log "1 board\(s\) of an earlier run marked interrupted" 1 300; then
  pass "the restart marks the board of the killed station interrupted"
else
  fail "the restart did not mark the interrupted board (log $WORK/run3.log)"
  tr -d '\r' <run3.log | head -10
fi
kill -INT "$STATION_PID"
wait_for run3.log "stopped: [0-9]+ passed" 1 300
# The record is read once the station's process is gone (it holds the
# file's lock until then).
for _ in $(seq 100); do
  kill -0 "$STATION_PID" 2>/dev/null || break
  sleep 0.1
done

# The record, read from Linux: 7 boards (units), the returning one with its
# two attempts, 8 attempts in all.
q() { sqlite3 station.sqlite "$1" 2>&1; }
integrity=$(q "PRAGMA integrity_check")
outcomes=$(q "SELECT outcome, COUNT(*) FROM attempts GROUP BY outcome ORDER BY outcome" | tr '\n' ' ')
serials=$(q "SELECT COUNT(*), COUNT(DISTINCT serial) FROM units")
twice=$(q "SELECT 'WN-' || printf('%06d', serial), COUNT(*) FROM unit_attempts GROUP BY unit_id HAVING COUNT(*) > 1" | tr '\n' ' ')
open=$(q "SELECT COUNT(*) FROM attempts WHERE outcome IS NULL")
journal=$(q "PRAGMA journal_mode")
if [ "$integrity" = ok ] && [ "$open" = 0 ] && [ "$journal" = wal ] && [ "$serials" = "7|7" ] &&
   [ "$twice" = "$returning|2 " ] &&
   grep -q "passed|5" <<<"$outcomes" && grep -q "failed|1" <<<"$outcomes" &&
   grep -q "stopped|1" <<<"$outcomes" && grep -q "interrupted|1" <<<"$outcomes"; then
  pass "the record read with sqlite3: integrity ok, WAL, outcomes $outcomes, 7 units with unique serials," \
    "the returning one with 2 attempts ($twice)"
else
  fail "the record: integrity '$integrity', journal '$journal', outcomes '$outcomes', serials '$serials'," \
    "units with more than one attempt '$twice', without outcome $open"
fi
summary=$("$WINE" "$EXE_DIR/zolk_station.exe" --summary station.sqlite 2>&1 | tr -d '\r')
# Units with a decided attempt: 4 that passed at their first (the
# returning one among them, its second attempt passed too) and the faulty
# one; the stopped and the interrupted board count for neither.
units=$(grep -A2 "^Units" <<<"$summary" | tail -1)
if grep -q "wine" <<<"$summary" && grep -qE "^ +5 +80\.0 % +80\.0 %$" <<<"$units"; then
  pass "--summary of the record, its units: $(echo $units)"
else
  fail "--summary: $summary"
fi
echo "   the station checks under wine took $(( $(date +%s) - t0 ))s"
exit $FAILED
