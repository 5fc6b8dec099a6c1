#!/usr/bin/env bash
# One guest run of the real-driver stage: the tools (linked static) inside a
# QEMU guest (TCG) whose serial lines go through one of the kernel's drivers
# to simulated boards on this host:
#   uart: two 16550 UARTs (isa-serial, 8250 driver) with a 921600 base clock
#   usb:  three FTDI-style USB adapters (usb-serial on xHCI, ftdi_sio driver)
# Line "general" carries the general form to a board of its speeds (57600,
# then 460800), line "chip" the per-chip form to a board of its speeds
# (115200, then 921600); the long dumps go to a board paced at the speed of
# the line (on the UART guest the "chip" board, on the USB guest a third,
# "held", that runs its firmware from the start). QEMU sets the guest's line
# speed on the host's pseudo-terminal, and qex_sim takes bytes at any other
# speed as line noise: every packet the boards answered came at the right
# speed, which their traces show.
#
#   run_realdrv.sh uart|usb --guest DIR --work DIR --zolk-qex FILE
#       --zolk-qex-chip FILE --zolk-station FILE --qex-sim FILE --serial-info FILE
#
# The USB guest also runs zolk_station (linked static, with its SQLite record)
# on three more boards ("st1", "st2", "st3"), whose adapters the host plugs
# and pulls while the station runs; the record comes back in the share and
# is checked here with Debian's sqlite3.
#
# The guest runs guest_cases.sh; this script starts and stops everything
# (also on a failure or Ctrl-C), plugs and pulls USB adapters through QMP and
# puts boards in and out when the guest asks, and reports the cases, the
# figures and the traces' speeds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

driver=${1:-}
shift || true
guest="" work="" zolk="" zolk_chip="" station="" sim="" serial_info=""
while [ $# -gt 0 ]; do
  case $1 in
    --guest) guest=$2 ;;
    --work) work=$2 ;;
    --zolk-qex) zolk=$2 ;;
    --zolk-qex-chip) zolk_chip=$2 ;;
    --zolk-station) station=$2 ;;
    --qex-sim) sim=$2 ;;
    --serial-info) serial_info=$2 ;;
    *) echo "run_realdrv.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done
if [ "$driver" != uart ] && [ "$driver" != usb ] || [ -z "$guest" ] || [ -z "$work" ] || [ -z "$zolk" ] ||
  [ -z "$zolk_chip" ] || [ -z "$station" ] || [ -z "$sim" ] || [ -z "$serial_info" ]; then
  echo "usage: run_realdrv.sh uart|usb --guest DIR --work DIR --zolk-qex FILE --zolk-qex-chip FILE" \
    "--zolk-station FILE --qex-sim FILE --serial-info FILE" >&2
  exit 2
fi
# Bound of the whole guest run, and of the wait for the guest's unplug request.
guest_limit=${REALDRV_GUEST_LIMIT:-540}

started=$(date +%s.%N)
since() { awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

pids=()
cleanup() {
  local status=$? pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    kill -CONT "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  if [ $status -ne 0 ]; then
    for log in "$work/share/guest.log" "$work/console.log" "$work/qemu.err"; do
      [ -s "$log" ] && { echo "--- $log (last lines)"; tail -40 "$log"; }
    done
    echo "--- everything is kept in $work"
  fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

for tool in "$zolk" "$zolk_chip" "$station" "$serial_info"; do
  [ -x "$tool" ] || fail "$tool is missing"
  # The guest has no C library: the tools must carry theirs.
  if readelf -l "$tool" | grep -q 'INTERP'; then
    fail "$tool is not linked static (build it with the realdrv preset)"
  fi
done
[ -s "$guest/vmlinux" ] && [ -s "$guest/initrd.gz" ] || fail "no guest image in $guest (run build_guest.sh)"

rm -rf "$work"
share=$work/share
mkdir -p "$share/bin" "$share/files" "$share/out"
cp "$zolk" "$share/bin/zolk_qex"
cp "$zolk_chip" "$share/bin/zolk_qex-chip"
cp "$station" "$share/bin/zolk_station"
cp "$serial_info" "$share/bin/realdrv_serial"
cp "$here/guest_cases.sh" "$share/cases.sh"
echo "DRIVER=$driver" >"$share/params"
head -c $((0x12000)) /dev/urandom >"$share/files/hsm.bin"
head -c $((8 * 1024)) /dev/urandom >"$share/files/zolk.rom"
head -c $((256 * 1024)) /dev/urandom >"$share/files/image.bin"

declare -A sim_pid station_pty
# start_sim NAME ARGS...: a board fresh from reset on a new pseudo-terminal;
# sets sim_path to its device.
start_sim() {
  local name=$1
  shift
  "$sim" --chip 0x30230 --ecc --dual-bank --storage-dir "$share/board-$name" --trace "$work/trace-$name.jsonl" \
    --control "$work/control-$name" "$@" >"$work/sim-$name.out" 2>"$work/sim-$name.err" &
  pids+=($!)
  sim_pid[$name]=$!
  local tries=0
  until [ -s "$work/sim-$name.out" ] || [ $tries -ge 200 ]; do
    tries=$((tries + 1))
    sleep 0.05
  done
  sim_path=$(head -1 "$work/sim-$name.out")
  [ -c "$sim_path" ] || fail "qex_sim ($name) gave no device: $(cat "$work/sim-$name.err")"
}
start_sim general --form general
general_pty=$sim_path
if [ "$driver" = uart ]; then
  start_sim chip --form per-chip --line-rate
  chip_pty=$sim_path
else
  # The emulated adapter hands over bytes that reach it while the guest's
  # read is pending only at its next poll, which can be late enough to part
  # the boot ROM's answer from its banner: the boards that boot get the
  # line unpaced, and a third board, already running its firmware, takes
  # the paced dumps.
  start_sim chip --form per-chip
  chip_pty=$sim_path
  start_sim held --form per-chip --line-rate --firmware-running
  held_pty=$sim_path
  # The station's boards, general form, fresh from reset; their adapters
  # are plugged when the guest asks.
  station_boards="st1 st2 st3"
  for name in $station_boards; do
    start_sim "$name" --form general
    station_pty[$name]=$sim_path
  done
fi

qemu=(qemu-system-x86_64 -accel tcg -machine pc -m 256M -smp 1 -nodefaults -no-user-config -display none
  -no-reboot -kernel "$guest/vmlinux" -initrd "$guest/initrd.gz" -chardev "file,id=console,path=$work/console.log"
  -fsdev "local,id=share,path=$share,security_model=none" -device virtio-9p-pci,fsdev=share,mount_tag=share
  -qmp "unix:$work/qmp.sock,server=on,wait=off"
  -chardev "serial,id=general,path=$general_pty" -chardev "serial,id=chip,path=$chip_pty")
# The kernel's own clock source: the guest's time stamp counter is
# calibrated badly under TCG, and the tools' waits need true time. Its check
# of the timer interrupt at boot fails now and then when a busy host runs
# the emulation too slowly ("IO-APIC + timer doesn't work!"): skipped.
append="panic=-1 quiet clocksource=hpet no_timer_check cryptomgr.notests apparmor=0 audit=0 mitigations=off"
if [ "$driver" = uart ]; then
  # The console on a PCI port of its own interrupt, after the two ISA
  # ports: ttyS2.
  qemu+=(-device isa-serial,index=0,chardev=general,baudbase=921600
    -device isa-serial,index=1,chardev=chip,baudbase=921600 -device pci-serial,chardev=console)
  append="$append console=ttyS2"
else
  qemu+=(-chardev "serial,id=held,path=$held_pty" -device qemu-xhci,id=xhci
    -device usb-serial,id=usb-general,bus=xhci.0,chardev=general,serial=GENERAL
    -device usb-serial,id=usb-chip,bus=xhci.0,chardev=chip,serial=CHIP
    -device usb-serial,id=usb-held,bus=xhci.0,chardev=held,serial=HELD -device isa-serial,index=0,chardev=console)
  for name in $station_boards; do
    qemu+=(-chardev "serial,id=$name,path=${station_pty[$name]}")
  done
  append="$append console=ttyS0"
fi
echo "guest ($driver): general form on $general_pty, per-chip form on $chip_pty"
"${qemu[@]}" -append "$append" >"$work/qemu.out" 2>"$work/qemu.err" &
qemu_pid=$!
pids+=($qemu_pid)

# The guest asks the host with a file ask-N in the share (N counts from 1),
# one command in it; the host does them in order and answers each with a
# file done-N ("ok", or what failed):
#   unplug NAME         the adapter on board NAME's line goes (device_del)
#   plug NAME SERIAL    an adapter with USB serial number SERIAL is plugged
#                       in on board NAME's line (device_add)
#   board NAME COMMAND  a command for the board's control FIFO: remove,
#                       insert (a fresh board), insert-running
unplug_adapter() {
  local name=$1
  # The board holds its output until the adapter is gone: once QEMU 7.2
  # ended with a segmentation fault when the adapter was removed while its
  # board was sending.
  kill -STOP "${sim_pid[$name]}"
  python3 "$here/qmp_command.py" "$work/qmp.sock" device_del "id=usb-$name" --until DEVICE_DELETED \
    >>"$work/qmp-$name.out" 2>&1
  local status=$?
  kill -CONT "${sim_pid[$name]}"
  [ $status -eq 0 ] && echo "unplugged adapter $name (device_del) at $(since) s"
  return $status
}
plug_adapter() {
  python3 "$here/qmp_command.py" "$work/qmp.sock" device_add driver=usb-serial "id=usb-$1" bus=xhci.0 \
    "chardev=$1" "serial=$2" >>"$work/qmp-$1.out" 2>&1 && echo "plugged adapter $1 (serial $2) at $(since) s"
}
answer_request() {
  local name=$2
  [ -n "$name" ] && [ -n "${sim_pid[$name]:-}" ] || { echo "no board $name"; return; }
  case $1 in
    unplug) unplug_adapter "$name" >&2 && echo ok || echo "device_del failed: $(tail -2 "$work/qmp-$name.out")" ;;
    plug) plug_adapter "$name" "$3" >&2 && echo ok || echo "device_add failed: $(tail -2 "$work/qmp-$name.out")" ;;
    board) echo "$3" >"$work/control-$name" && echo ok || echo "cannot write to the control FIFO of $name" ;;
    *) echo "unknown request $*" ;;
  esac
}
asked=1
deadline=$(($(date +%s) + guest_limit))
while kill -0 "$qemu_pid" 2>/dev/null; do
  while [ -s "$share/ask-$asked" ]; do
    answer_request $(cat "$share/ask-$asked") 2>&1 >"$share/done-$asked.tmp"
    mv "$share/done-$asked.tmp" "$share/done-$asked"
    asked=$((asked + 1))
  done
  if [ "$(date +%s)" -ge $deadline ]; then
    fail "the guest did not power off within $guest_limit s"
  fi
  sleep 0.05
done
wait "$qemu_pid" || fail "qemu ended with status $?: $(tail -5 "$work/qemu.err")"
# The processor time of the guest (the emulation is bound by it): about the
# wall time of this run on a machine that does nothing else.
times >"$work/times"
cpu=$(tail -1 "$work/times" | awk '{ t = 0; for (i = 1; i <= 2; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] } printf "%.1f", t }')
echo "guest powered off at $(since) s; the emulation took $cpu s of processor time"

[ -s "$share/results" ] || fail "the guest reported no case"

# The station's record, from the guest's copy: one attempt per board, each
# with its slot's adapter serial number, its own serial number (none given twice),
# the board whose adapter was pulled failed with that cause, and nothing for
# the adapter that never had a board.
station_record() {
  local db=$share/out/station-usb.sqlite rows failed=() checked=() took
  local record_started=$(date +%s.%N)
  if ! command -v sqlite3 >/dev/null; then
    failed+=("sqlite3 is not installed (apt-get install sqlite3)")
  elif [ ! -s "$db" ]; then
    failed+=("the guest left no record")
  else
    # One attempt per board (each a unit of its own: no board came back);
    # unit_attempts is each attempt with its unit's serial number.
    rows=$(sqlite3 -separator ' ' "$db" "SELECT slot, adapter_serial, serial, outcome, port FROM unit_attempts ORDER BY id")
    expect() {
      if [ "$2" = "$3" ]; then checked+=("$1"); else failed+=("$1 (found: $2)"); fi
    }
    expect "4 boards, 4 units of one attempt each" \
      "$(sqlite3 -separator ' ' "$db" "SELECT COUNT(*), COUNT(DISTINCT unit_id), MAX(attempt) FROM attempts")" "4 4 1"
    expect "each board with its slot's adapter serial number (slot 1 QXA003, 2 QXA001, 3 QXA002)" \
      "$(sqlite3 "$db" "SELECT COUNT(*) FROM attempts WHERE adapter_serial =
                          CASE slot WHEN 1 THEN 'QXA003' WHEN 2 THEN 'QXA001' WHEN 3 THEN 'QXA002' END")" 4
    expect "slots 1 and 2 passed, slot 3 failed and then passed" \
      "$(sqlite3 -separator ' ' "$db" "SELECT slot, outcome FROM attempts ORDER BY slot, id" | tr '\n' ' ')" \
      "1 passed 2 passed 3 failed 3 passed "
    expect "the failed board's message says the adapter went away" \
      "$(sqlite3 "$db" "SELECT COUNT(*) FROM attempts WHERE outcome = 'failed' AND message LIKE 'the adapter went away: %'")" 1
    expect "four serial numbers, none given twice" \
      "$(sqlite3 "$db" "SELECT COUNT(DISTINCT serial) FROM units WHERE serial IS NOT NULL")" 4
    expect "slot 3's second board got a later number than its failed one" \
      "$(sqlite3 "$db" "SELECT (SELECT serial FROM unit_attempts WHERE slot = 3 AND outcome = 'passed') >
                               (SELECT serial FROM unit_attempts WHERE slot = 3 AND outcome = 'failed')")" 1
    expect "slot 3's boards on two devices" \
      "$(sqlite3 "$db" "SELECT COUNT(DISTINCT port) FROM attempts WHERE slot = 3")" 2
  fi
  took=$(awk -v a="$record_started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
  if [ ${#failed[@]} -eq 0 ]; then
    echo "ok station-record ($took s)" >>"$share/results"
  else
    echo "not ok station-record ($took s)" >>"$share/results"
    (IFS=';'; echo "   failed: ${failed[*]}" | sed 's/;/; /g') >>"$share/results"
  fi
  [ ${#checked[@]} -eq 0 ] || (IFS=';'; echo "   checked: ${checked[*]}" | sed 's/;/; /g') >>"$share/results"
  [ -z "${rows:-}" ] || echo "   figures: record rows (slot, adapter, serial, outcome, port): $(echo "$rows" | paste -sd ';' | sed 's/;/; /g')" >>"$share/results"
}
if [ "$driver" = usb ]; then
  station_record
fi
sed 's/^/   /' "$share/results"

# What each board took, from its trace: the speed of every packet (the boot
# ROM's until the firmware started, the firmware's after it), and the
# figures of its phases: the boot load (start packet to firmware start), each
# write (WRITE_CMD to its last data block) and each dump (READ_CMD to its last
# data block).
board_report() {
  local name=$1 boot=$2 firmware=$3 booted=${4:-booted}
  awk -v boot="$boot" -v fw="$firmware" -v name="$name" -v booted="$booted" '
    function t() { match($0, /"t_ms":[0-9.]+/); return substr($0, RSTART + 7, RLENGTH - 7) / 1000 }
    function phase_end() {
      if (kind != "" && bytes > 0) {
        took = last - begun
        figures = figures sprintf("; %s %d bytes in %.1f s", kind, bytes, took)
        if (took > 0) figures = figures sprintf(" (%.1f KiB/s)", bytes / 1024 / took)
      }
      kind = ""; bytes = 0
    }
    BEGIN { started = booted != "booted" }
    /"event":"firmware_started"/ {
      started = 1
      if (start_at != "") figures = figures sprintf("; boot load %.1f s", t() - start_at)
    }
    /"dir":"rx","baud":/ && /"words"/ {
      match($0, /"baud":[0-9]+/)
      baud = substr($0, RSTART + 7, RLENGTH - 7) + 0
      want = started ? fw : boot
      if (baud == want) { count[want]++ } else { wrong++; if (!first) first = $0 }
      match($0, /"name":"[A-Z_]+"/)
      command = substr($0, RSTART + 8, RLENGTH - 9)
      # A command other than the answers inside a write or dump ends it.
      if (command != "ACK" && command != "CHUNK_ACK") phase_end()
      if (command == "START_CMD") start_at = t()
      if (command == "WRITE_CMD") { kind = "write"; begun = t() }
      if (command == "READ_CMD") { kind = "dump"; begun = t() }
    }
    /"data":/ && ((kind == "write" && /"dir":"rx"/) || (kind == "dump" && /"dir":"tx"/)) {
      match($0, /"data":[0-9]+/)
      bytes += substr($0, RSTART + 7, RLENGTH - 7)
      last = t()
    }
    END {
      phase_end()
      printf "   %s board: %d packets at %d baud (boot ROM), %d at %d baud (firmware), %d at another speed%s\n",
        name, count[boot], boot, count[fw], fw, wrong, figures
      if (wrong > 0) { print "   first at another speed: " first; exit 1 }
      if ((booted == "booted" && count[boot] == 0) || count[fw] == 0) exit 1
    }' "$work/trace-$name.jsonl"
}
speeds_ok=1
board_report general 57600 460800 || speeds_ok=0
board_report chip 115200 921600 || speeds_ok=0
if [ "$driver" = usb ]; then
  board_report held 115200 921600 running || speeds_ok=0
fi

if grep -q '^not ok' "$share/results" || [ $speeds_ok -eq 0 ]; then
  fail "$(grep -c '^not ok' "$share/results") case(s) failed in the $driver guest, or a board took packets at a wrong speed"
fi
expected=6
[ "$driver" = usb ] && expected=12
[ "$(grep -c '^ok' "$share/results")" -ge $expected ] || fail "the $driver guest ended before all its cases"
echo "all $driver cases passed in $(since) s"
