# The cases of the real-driver stage, run inside the guest by its /init with
# the host's share at /mnt (busybox sh). The host wrote /mnt/params (DRIVER:
# uart or usb), the tools into /mnt/bin and the image files into /mnt/files;
# each simulated board keeps its storage in /mnt/board-NAME (general, chip,
# and held on the USB guest), where the cases compare it.
#
# Every case appends to /mnt/results a line "ok NAME (N s)" or "not ok NAME
# (N s)", then indented lines: what failed, what it checked, the figures it
# measured; the host prints them when the guest has powered off. The tools' output of each run is kept as
# /mnt/out/RUN.out.
set -u
S=/mnt
. "$S/params"
W=/tmp/work
OUT=$S/out
mkdir -p "$W" "$OUT" /tmp/bin
cp "$S"/bin/* /tmp/bin/
chmod 755 /tmp/bin/*
cp "$S"/files/* "$W"/
PATH=/tmp/bin:$PATH
cd "$W"

now() { cut -d' ' -f1 /proc/uptime; }
elapsed() { awk -v a="$1" -v b="${2:-$(now)}" 'BEGIN { printf "%.2f", b - a }'; }
# begin NAME [START]: a case; START is when it began, when that was earlier.
begin() {
  case_name=$1
  case_start=${2:-$(now)}
  failed="" passed=""
  echo "== $case_name"
}
# check TEXT CONDITION...: records TEXT as checked, or as a failure of the
# case when the condition (a command) fails.
check() {
  local what=$1
  shift
  if "$@"; then
    passed="$passed${passed:+; }$what"
  else
    failed="$failed${failed:+; }$what"
    echo "   FAILED: $what"
  fi
}
# end [SECONDS]: the case's lines; SECONDS is its time, when not up to now.
end() {
  local took=${1:-$(elapsed "$case_start")}
  if [ -z "$failed" ]; then
    echo "ok $case_name ($took s)" >>"$S/results"
  else
    echo "not ok $case_name ($took s)" >>"$S/results"
    echo "   failed: $failed" >>"$S/results"
  fi
  [ -z "$passed" ] || echo "   checked: $passed" >>"$S/results"
}
figure() { echo "   figures: $*" >>"$S/results"; }
has() { grep -qF -- "$2" "$1"; }
# run NAME SECONDS TOOL ARGS...: the tool's output in $OUT/NAME.out, its exit
# status in $status; a run that outlasts SECONDS is killed (status 137).
run() {
  local name=$1 limit=$2
  shift 2
  timeout -s KILL "$limit" "$@" >"$OUT/$name.out" 2>&1
  status=$?
  echo "   $* -> $status"
}
# storage_holds DIR STORAGE FILE [OFFSET]: the board's storage file holds
# FILE at OFFSET (default 0).
storage_holds() { tail -c +$((${4:-0} + 1)) "$1/$2" | head -c "$(stat -c %s "$3")" | cmp -s - "$3"; }
# wait_for_file PATTERN MIN-BYTES: waits (at most 30 s) until a file in the
# work folder matches PATTERN with more than MIN-BYTES bytes.
wait_for_file() {
  local tries=0
  until [ -n "$(find . -name "$1" -size +"$2"c 2>/dev/null)" ]; do
    tries=$((tries + 1))
    [ $tries -lt 600 ] || return 1
    sleep 0.05
  done
}

# --- the lines -----------------------------------------------------------------
# GEN: the general form's board; CHIP: the per-chip form's board, both fresh
# from reset. HELD: a per-chip board paced at the speed of the line, for the
# held port and the unplug (on the UART guest the CHIP line, whose board is
# paced and runs its firmware once the bank case booted it).
if [ "$DRIVER" = uart ]; then
  GEN=/dev/ttyS0
  CHIP=/dev/ttyS1
  HELD=$CHIP
  HELD_BOARD=$S/board-chip
  begin uart-clock
  # A stock 16550 clock stops at 115200 baud; the host's emulated UARTs run
  # at a 921600 base, and the driver must know it.
  for dev in $GEN $CHIP; do
    check "baud_base of $dev set to 921600" sh -c "realdrv_serial baud-base $dev 921600 | grep -qx 'baud_base 921600'"
  done
  end
else
  HELD_BOARD=$S/board-held
  begin usb-adapters
  GEN="" CHIP="" HELD=""
  tries=0
  while [ $tries -lt 300 ]; do
    for t in /sys/class/tty/ttyUSB*; do
      [ -e "$t" ] || continue
      case $(cat "$(readlink -f "$t/device")/../../serial" 2>/dev/null) in
        GENERAL) GEN=/dev/${t##*/} ;;
        CHIP) CHIP=/dev/${t##*/} ;;
        HELD) HELD=/dev/${t##*/} ;;
      esac
    done
    [ -c "$GEN" ] && [ -c "$CHIP" ] && [ -c "$HELD" ] && break
    tries=$((tries + 1))
    sleep 0.1
  done
  check "three adapters by serial number (general: $GEN, per-chip: $CHIP, paced: $HELD)" \
    test -c "$GEN" -a -c "$CHIP" -a -c "$HELD"
  end
  [ -c "$GEN" ] && [ -c "$CHIP" ] && [ -c "$HELD" ] || exit 1
fi
echo "general form on $GEN, per-chip form on $CHIP, paced per-chip board on $HELD"

# ask COMMAND...: asks the host for COMMAND (see run_realdrv.sh: unplug NAME,
# plug NAME SERIAL, board NAME remove|insert|insert-running) and waits (at
# most 30 s) for its answer; fails when the host did not do it.
asked=0
ask() {
  local tries=0
  asked=$((asked + 1))
  echo "$*" >"$S/ask-$asked.tmp"
  mv "$S/ask-$asked.tmp" "$S/ask-$asked"
  until [ -e "$S/done-$asked" ]; do
    tries=$((tries + 1))
    [ $tries -lt 600 ] || { echo "   no answer to: $*"; return 1; }
    sleep 0.05
  done
  [ "$(cat "$S/done-$asked")" = ok ] || { echo "   $*: $(cat "$S/done-$asked")"; return 1; }
}
# unplug NAME DEVICE: asks the host to unplug the adapter NAME (device_del)
# and waits (at most 20 s) until the device is gone; gone_at is the time it
# went.
unplug() {
  local tty=${2#/dev/} tries=0
  ask unplug "$1" || return 1
  while [ -e "/sys/class/tty/$tty" ] && [ $tries -lt 1000 ]; do
    tries=$((tries + 1))
    sleep 0.02
  done
  gone_at=$(now)
  test ! -e "/sys/class/tty/$tty"
}
# usb_tty SERIAL: the device of the adapter with that USB serial number, once
# it is there (at most 20 s); empty when it did not come.
usb_tty() {
  local tries=0 t
  while [ $tries -lt 400 ]; do
    for t in /sys/class/tty/ttyUSB*; do
      [ -e "$t" ] || continue
      if [ "$(cat "$(readlink -f "$t/device")/../../serial" 2>/dev/null)" = "$1" ]; then
        echo "/dev/${t##*/}"
        return 0
      fi
    done
    tries=$((tries + 1))
    sleep 0.05
  done
}

# --- the port list ------------------------------------------------------------
begin list-ports
run list-ports 60 zolk_qex --list-ports
check "--list-ports exit 0" test "$status" -eq 0
for dev in $GEN $CHIP $HELD; do
  case $passed in *"$dev listed"*) continue ;; esac
  check "$dev listed" has "$OUT/list-ports.out" "$dev "
done
if [ "$DRIVER" = usb ]; then
  check "the adapters listed as usb 0403:6001" sh -c "[ \$(grep -c 'usb 0403:6001' $OUT/list-ports.out) -eq 3 ]"
  run port-auto-three 60 zolk_qex --port auto --device-info
  check "--port auto with three adapters exit 255" test "$status" -eq 255
  check "--port auto names the count" has "$OUT/port-auto-three.out" "Port auto: 3 USB serial ports found"
else
  run port-auto-none 60 zolk_qex --port auto --device-info
  check "--port auto without an adapter exit 255" test "$status" -eq 255
  check "--port auto says none" has "$OUT/port-auto-none.out" "Port auto: no USB serial port found"
fi
end

# --- boot load, bank write, bank dump, compare, in both forms -----------------
# Both boards at once, as a bench with two boards runs them: each on its own
# line and driver instance. The image is a quarter of the bank; the dump
# covers the whole bank (1 MiB), whose rest the board holds as it was.
image_bytes=$(stat -c %s image.bin)
bank_bytes=$((1024 * 1024))
# bank_start NAME TOOL DEVICE: starts the run in the background; its status
# goes to $OUT/NAME.status and its time to $OUT/NAME.time.
bank_start() {
  local name=$1 tool=$2 dev=$3
  rm -f "dump-$name.bin"
  (
    started=$(now)
    timeout -s KILL 300 "$tool" --port "$dev" --zolk zolk.rom --hsm hsm.bin -w image.bin -r "dump-$name.bin" \
      --bank 0 --speed >"$OUT/$name.out" 2>&1
    echo $? >"$OUT/$name.status"
    elapsed "$started" >"$OUT/$name.time"
  ) &
  echo "   $tool --port $dev --zolk zolk.rom --hsm hsm.bin -w image.bin -r dump-$name.bin --bank 0 --speed"
}
# bank_check NAME BOARD-DIR [TEXT]: TEXT is a line the run must print.
bank_check() {
  local name=$1 board=$2 text=${3:-}
  begin "$name"
  status=$(cat "$OUT/$name.status" 2>/dev/null || echo none)
  echo "   -> $status"
  check "exit 0" test "$status" = 0
  check "boot load complete" has "$OUT/$name.out" "Complete to load ZOLK F/W"
  check "Complete ZOLK" has "$OUT/$name.out" "Complete ZOLK"
  check "the dump is the bank's $bank_bytes bytes" test "$(stat -c %s "dump-$name.bin" 2>/dev/null)" = $bank_bytes
  check "the dump starts with the $image_bytes bytes of the image" sh -c \
    "head -c $image_bytes dump-$name.bin | cmp -s - image.bin"
  check "the board holds the image" storage_holds "$board" eflash.bin image.bin
  check "the dump equals the board's bank" sh -c "head -c $bank_bytes $board/eflash.bin | cmp -s - dump-$name.bin"
  [ -z "$text" ] || check "says $text" has "$OUT/$name.out" "$text"
  end "$(cat "$OUT/$name.time" 2>/dev/null || echo '?')"
}
bank_start general-bank zolk_qex "$GEN"
bank_start chip-bank zolk_qex-chip "$CHIP"
wait
bank_check general-bank "$S/board-general"
bank_check chip-bank "$S/board-chip" "Enforce chipnumber = 30230"

# --- a second copy refused while the first holds the port; the serial flags ----
begin held-port
# Low latency off before the run (ftdi_sio starts with it on), so that the
# run's request shows and its undoing can be seen.
check "low latency off beforehand" realdrv_serial low-latency "$HELD" off
flags_before=$(realdrv_serial flags "$HELD")
echo "   before: $(echo $flags_before)"
check "low latency is off before the run" sh -c "echo '$flags_before' | grep -qx 'low_latency no'"
rm -f held.bin
held_bytes=$((256 * 512))
timeout -s KILL 120 zolk_qex-chip --port "$HELD" -r held.bin --storage eflash --addr 0 --size 256 \
  >"$OUT/held-first.out" 2>&1 &
first_job=$!
# The first copy is held still in the middle of its dump (once its
# temporary file has data), so that the checks below see it holding the
# port however fast or slow the line is.
check "the first copy's dump started" wait_for_file 'held.bin.*.tmp' 0
first=$(pidof zolk_qex-chip)
check "the first copy held still in its dump" kill -STOP $first
flags_during=$(realdrv_serial flags "$HELD")
echo "   during: $(echo $flags_during)"
check "the run asked the driver for low latency" sh -c "echo '$flags_during' | grep -qx 'low_latency yes'"
run held-second 60 zolk_qex-chip --port "$HELD" -r other.bin --storage eflash --addr 0 --size 16
check "a second copy ends 255" test "$status" -eq 255
check "the second copy says busy" has "$OUT/held-second.out" "Reason : Device or resource busy"
check "the first copy keeps its exclusive hold" sh -c "realdrv_serial exclusive $HELD | grep -qx 'exclusive yes'"
kill -CONT $first
wait $first_job
first_status=$?
echo "   first copy -> $first_status"
check "the first copy ends 0 once let go" test "$first_status" -eq 0
check "the first copy's dump is the board's $held_bytes bytes" storage_holds "$HELD_BOARD" eflash.bin held.bin
check "its dump has $held_bytes bytes" test "$(stat -c %s held.bin 2>/dev/null)" = $held_bytes
flags_after=$(realdrv_serial flags "$HELD")
echo "   after: $(echo $flags_after)"
check "the serial flags are as before the run" test "$flags_after" = "$flags_before"
check "the exclusive mark is gone" sh -c "realdrv_serial exclusive $HELD | grep -qx 'exclusive no'"
end
low_latency() { case $1 in *"low_latency yes"*) echo "low latency" ;; *) echo "no low latency" ;; esac; }
figure "serial flags before the run $(echo $flags_before | cut -d' ' -f2) ($(low_latency "$flags_before")), during it" \
  "$(echo $flags_during | cut -d' ' -f2) ($(low_latency "$flags_during")), after it" \
  "$(echo $flags_after | cut -d' ' -f2) ($(low_latency "$flags_after"))"

# --- the adapter unplugged in the middle of a dump ----------------------------
if [ "$DRIVER" = usb ]; then
  begin unplug
  # The per-chip adapter goes first, so that one adapter is left in the end.
  check "the per-chip adapter went away" unplug chip "$CHIP"
  head -c 4096 /dev/urandom >old.bin
  cp old.bin old.ref
  rm -f old.bin.partial
  timeout -s KILL 120 zolk_qex-chip --port "$HELD" -r old.bin --storage eflash --addr 0 --size 2048 \
    >"$OUT/unplug.out" 2>&1 &
  tool=$!
  check "the paced dump started" wait_for_file 'old.bin.*.tmp' 65536
  check "the paced adapter went away" unplug held "$HELD"
  wait $tool
  status=$?
  took=$(elapsed "$gone_at")
  echo "   ended $took s after the adapter went away, status $status"
  check "exit 1" test "$status" -eq 1
  check "ends at once (within 3 s)" awk -v t="$took" 'BEGIN { exit !(t < 3) }'
  check "says the line is gone" has "$OUT/unplug.out" "Serial line is gone"
  check "says what was kept" grep -q \
    "Dump into old.bin failed - kept [0-9]* of 1048576 bytes in old.bin.partial (incomplete)" "$OUT/unplug.out"
  check "the old file is unchanged" cmp -s old.bin old.ref
  check "the partial data is the board's" storage_holds "$HELD_BOARD" eflash.bin old.bin.partial
  check "no temporary file is left" test -z "$(find . -name 'old.bin.*.tmp')"
  end
  figure "the run ended $took s after the adapter went away, with $(stat -c %s old.bin.partial 2>/dev/null)" \
    "of 1048576 bytes kept in old.bin.partial"

  begin port-auto
  run port-auto 120 zolk_qex --port auto --device-info
  check "exit 0" test "$status" -eq 0
  check "auto takes the one adapter left" has "$OUT/port-auto.out" "Port auto: $GEN"
  end
fi
# --- zolk_station --------------------------------------------------------------
# The station (linked static, SQLite record on the guest's disk, copied into
# the share for the host's checks) with the reset pulse on DTR. Its boards
# take a boot load, a 512 KiB write and the unit data with a serial number
# (behind the write).
ST=/tmp/station
mkdir -p "$ST"
head -c $((512 * 1024)) /dev/urandom >"$ST/app.bin"
printf '[[step]]\nwrite = "app.bin"\nstorage = "eflash"\naddr = 0\n' >"$ST/job.toml"
pulse_ms=200
# station_file NAME PORT...: the station file $ST/NAME.toml, one slot per port.
station_file() {
  local name=$1 port
  shift
  {
    printf 'name = "realdrv-%s"\njob = "job.toml"\nzolk = "%s/zolk.rom"\nhsm = "%s/hsm.bin"\n' "$name" "$W" "$W"
    printf 'zolk_qex = "/tmp/bin/zolk_qex"\nrecord = "%s.sqlite"\nreports = "reports-%s"\n' "$name" "$name"
    for port in "$@"; do
      printf '[[slot]]\nport = "%s"\n' "$port"
    done
    printf '[reset]\nline = "dtr"\nms = %d\n' $pulse_ms
    printf '[unit-data]\nstorage = "eflash"\naddress = 0x80000\n'
    printf 'fields = [{ value = "serial", counter = "board", start = 1000, format = "QX-%%06u", size = 12 }]\n'
  } >"$ST/$name.toml"
}
# station_start NAME: zolk_station --plain on $ST/NAME.toml, its lines in
# $OUT/station-NAME.out; station_stop NAME: Ctrl-C, and its exit status in
# $status (137 when it outlasted 60 s).
station_start() {
  (cd "$ST" && exec zolk_station --plain "$1.toml") >"$OUT/station-$1.out" 2>&1 &
  station_pid=$!
  seen_from=0
  echo "   zolk_station --plain $1.toml"
}
station_stop() {
  kill -INT $station_pid
  local tries=0
  while kill -0 $station_pid 2>/dev/null && [ $tries -lt 1200 ]; do
    tries=$((tries + 1))
    sleep 0.05
  done
  kill -KILL $station_pid 2>/dev/null && status=137 || { wait $station_pid; status=$?; }
  cp "$ST/$1.sqlite" "$OUT/station-$1.sqlite" 2>/dev/null
  echo "   station $1 -> $status"
}
# saw NAME ERE [SECONDS]: waits (default 60 s) until the station's output has
# a line matching ERE after the mark; saw_at is the time it was seen. mark
# NAME: the lines up to now are left out from then on.
seen_from=0
mark() { seen_from=$(wc -l <"$OUT/station-$1.out"); }
saw() {
  local tries=0 limit=$((${3:-60} * 20))
  until tail -n +$((seen_from + 1)) "$OUT/station-$1.out" | grep -qE -- "$2"; do
    tries=$((tries + 1))
    [ $tries -lt $limit ] || return 1
    sleep 0.05
  done
  saw_at=$(now)
}
# slot N: the ERE of the station's lines of slot N ("slot N (PORT): ").
slot() { echo "slot $1 \\([^)]*\\): "; }
# watch_lines NAME DEVICE: the modem lines of DEVICE recorded into
# $OUT/modem-NAME.out until DTR rose and fell (the pulse), once the recorder
# lowered both lines.
watch_lines() {
  rm -f "$OUT/modem-$1.out"
  realdrv_serial modem-watch "$2" 60 2 >"$OUT/modem-$1.out" 2>&1 &
  watch_pid=$!
  local tries=0
  until [ -s "$OUT/modem-$1.out" ] || [ $tries -ge 200 ]; do
    tries=$((tries + 1))
    sleep 0.05
  done
}
# pulse NAME WAITING: from $OUT/modem-NAME.out, the first rise of DTR and its
# fall (the pulse), how long RTS was up within it and the longest time the
# recorder stood still up to each edge and in it (a guest that a busy host
# did not run); WAITING
# is when the slot said it waits for a board. Sets pulse_start,
# pulse_ms_seen, pulse_rts_ms, pulse_still_ms and waited_ms (from the
# pulse's end to that line).
pulse() {
  local name=$1 waiting=$2
  set -- $(awk -v w="$waiting" '
    NR == 1 { t = $1; d = $2; r = $3; next }
    $2 != "" && $2 != "gone" {
      if (start != "" && stop == "" && r == 1) rts += $1 - t
      if (start != "" && stop == "" && $4 > still) still = $4
      if (start == "" && d == 0 && $2 == 1) { start = $1; still = $4 }
      else if (start != "" && stop == "" && d == 1 && $2 == 0) { stop = $1; if ($4 > still) still = $4 }
      t = $1; d = $2; r = $3
    }
    END {
      if (stop == "") { print "none"; exit }
      printf "%s %d %d %d %d\n", start, (stop - start) * 1000, rts * 1000, still, (w - stop) * 1000
    }' "$OUT/modem-$name.out")
  pulse_start=${1:-none} pulse_ms_seen=${2:-none} pulse_rts_ms=${3:-none} pulse_still_ms=${4:-0} waited_ms=${5:-none}
  echo "   pulse on $name: from $pulse_start s, $pulse_ms_seen ms (the guest still at most $pulse_still_ms ms in it)," \
    "RTS up $pulse_rts_ms ms of it, the slot waiting $waited_ms ms after"
}
# The pulse lasted the station file's ms (the recorder reads every 2 ms; the
# station's loop may end it late on a busy machine, and a guest that stood
# still when a line changed sees the change late: the pulse's length is off
# by as long), RTS was down for most of it, and
# the slot said it waits after the pulse's end, within 5 s (the time
# zolk_qex takes to start, set the line and ask, under emulation).
pulse_length_ok() {
  [ "$pulse_ms_seen" != none ] && [ "$pulse_ms_seen" -ge $((pulse_ms - 10 - pulse_still_ms)) ] &&
    [ "$pulse_ms_seen" -le $((pulse_ms + 150 + pulse_still_ms)) ]
}
# RTS: the pulse's open raises it with DTR, and the station lowers it at
# once; through a USB adapter that takes a control transfer (some ms, more
# under emulation), so RTS is down for most of the pulse, not all of it.
pulse_rts_ok() { [ "$pulse_rts_ms" != none ] && [ $((pulse_rts_ms * 2)) -lt "$pulse_ms_seen" ]; }
pulse_before_waiting() { [ "$waited_ms" != none ] && [ "$waited_ms" -gt 0 ] && [ "$waited_ms" -le 5000 ]; }

if [ "$DRIVER" = usb ]; then
  # Slot 1 is named in the station file by its adapter's serial number
  # (QXA003, plugged in later); "auto" makes the others: QXA001 slot 2, the
  # first adapter there, QXA002 slot 3.
  begin station-auto
  # The station starts with one adapter: the general board's goes first (its
  # board out; the adapter comes back later without one).
  check "the general board taken out" ask board general remove
  check "the general adapter went away" unplug general "$GEN"
  check "adapter QXA001 plugged in" ask plug st1 QXA001
  D1=$(usb_tty QXA001)
  check "adapter QXA001 is $D1" test -c "$D1"
  station_file usb usb-serial:QXA003 auto
  watch_lines usb-start "$D1"
  station_start usb
  check "slot 2 made for adapter QXA001" saw usb "^[0-9:]+ slot 2: a new adapter usb-serial:QXA001"
  check "slot 2 waits for a board" saw usb "$(slot 2)waiting for a board"
  waiting_at=$saw_at
  check "slot 2 takes the board of adapter QXA001" saw usb "$(slot 2)a fresh board is in"
  mark usb
  check "adapter QXA002 plugged in" ask plug st2 QXA002
  D2=$(usb_tty QXA002)
  came=$(now)
  check "adapter QXA002 is $D2" test -c "$D2"
  check "slot 3 made for it" saw usb "^[0-9:]+ slot 3: a new adapter usb-serial:QXA002" 10
  took2=$(elapsed "$came" "$saw_at")
  check "slot 3 within 2 s of its adapter's arrival ($took2 s)" awk -v t="$took2" 'BEGIN { exit !(t <= 2) }'
  check "adapter QXA003 plugged in" ask plug st3 QXA003
  D3=$(usb_tty QXA003)
  came=$(now)
  check "adapter QXA003 is $D3" test -c "$D3"
  # A slot named by an adapter that was never there says "the port is there"
  # when it first comes (later returns say "the adapter is back").
  check "slot 1, named by it, takes it" saw usb "$(slot 1)the port is there" 10
  took3=$(elapsed "$came" "$saw_at")
  check "slot 1 within 2 s of its adapter's arrival ($took3 s)" awk -v t="$took3" 'BEGIN { exit !(t <= 2) }'
  check "slot 2 still at its board then" sh -c "! grep -qE '$(slot 2)(PASS|FAIL)' $OUT/station-usb.out"
  check "slot 3 takes the board of adapter QXA002" saw usb "$(slot 3)a fresh board is in"
  check "slot 1 takes the board of adapter QXA003" saw usb "$(slot 1)a fresh board is in"
  check "no fourth slot" sh -c "! grep -q 'slot 4' $OUT/station-usb.out"
  wait $watch_pid
  pulse usb-start "$waiting_at"
  start_pulse="$pulse_ms_seen ms, RTS up $pulse_rts_ms ms of it, the slot waiting $waited_ms ms after"
  check "slot 2 began with a pulse on DTR of $pulse_ms ms ($pulse_ms_seen ms)" pulse_length_ok
  check "RTS down for most of it" pulse_rts_ok
  check "the slot waits right after it" pulse_before_waiting
  end
  figure "slot 3 made $took2 s after its adapter came ($D2), slot 1 took its adapter $took3 s after it came ($D3);" \
    "slot 2's first pulse $start_pulse"

  begin station-pull
  check "slot 3 writes" saw usb "$(slot 3)write started" 90
  # Half a second into its 512 KiB (about 2 s on this line).
  sleep 0.5
  check "slot 3's adapter pulled in the middle of the write" unplug st2 "$D2"
  check "its board gone with it" ask board st2 remove
  check "slot 3 FAIL, as the adapter went away" saw usb "$(slot 3)FAIL QX-[0-9]+: the adapter went away" 20
  fail_after=$(elapsed "$gone_at" "$saw_at")
  check "slot 3 idle" saw usb "$(slot 3)the adapter is gone: slot idle" 10
  check "slot 2 PASS" saw usb "$(slot 2)PASS" 90
  check "slot 1 PASS" saw usb "$(slot 1)PASS" 90
  check "no FAIL on slots 1 and 2" sh -c "! grep -qE '(slot [12] \\([^)]*\\): FAIL)' $OUT/station-usb.out"
  end
  figure "slot 3 FAIL $fail_after s after its adapter went: $(grep -E "$(slot 3)FAIL" "$OUT/station-usb.out" | head -1)"

  begin station-reset-usb
  # Right after slot 2's PASS: the board waits for its removal; a removal
  # wait that took it for out already (a guest stalled for seconds by a
  # busy host) would leave no pulse to see.
  check "slot 2's board still in" sh -c "! grep -qE '$(slot 2)the board is out' $OUT/station-usb.out"
  watch_lines usb-removal "$D1"
  mark usb
  removed_at=$(now)
  check "slot 2's board taken out" ask board st1 remove
  check "slot 2 waits again" saw usb "$(slot 2)waiting for a board" 30
  waiting_at=$saw_at
  wait $watch_pid
  pulse usb-removal "$waiting_at"
  check "a pulse on DTR of $pulse_ms ms ($pulse_ms_seen ms)" pulse_length_ok
  check "RTS down for most of it" pulse_rts_ok
  check "the pulse came after the board went out" \
    awk -v a="$removed_at" -v p="$pulse_start" 'BEGIN { exit !(p != "none" && a < p) }'
  check "the slot waits right after it" pulse_before_waiting
  end
  figure "ftdi_sio DTR pulse $(elapsed "$removed_at" "$pulse_start") s after the board went out: $pulse_ms_seen ms," \
    "RTS up $pulse_rts_ms ms of it, the slot waiting $waited_ms ms after its end"

  begin station-replug
  # An adapter without a board first, which takes the ttyUSB number that
  # slot 3 had; then slot 3's adapter, with a fresh board.
  mark usb
  check "adapter GENERAL plugged in again" ask plug general GENERAL
  DG=$(usb_tty GENERAL)
  check "slot 4 for it" saw usb "^[0-9:]+ slot 4: a new adapter usb-serial:GENERAL" 10
  # Another board: the pulled one's storage goes (a board that keeps it
  # and holds a number of this record would come back as that unit).
  check "the pulled board's storage erased" rm -f "$S/board-st2/eflash.bin" "$S/board-st2/snor.bin"
  check "a fresh board into slot 3" ask board st2 insert
  check "adapter QXA002 plugged back" ask plug st2 QXA002
  D2b=$(usb_tty QXA002)
  check "slot 3 again" saw usb "$(slot 3)the adapter is back" 10
  check "slot 3 takes the fresh board" saw usb "$(slot 3)a fresh board is in" 30
  check "slot 3 PASS" saw usb "$(slot 3)PASS QX" 90
  check "no fifth slot" sh -c "! grep -q 'slot 5' $OUT/station-usb.out"
  station_stop usb
  check "the station ends 0 on Ctrl-C" test "$status" -eq 0
  check "3 boards passed, 1 failed" has "$OUT/station-usb.out" "stopped: 3 passed, 1 failed"
  end
  figure "adapter GENERAL came as $DG (slot 3 had $D2), QXA002 came back as $D2b"
fi

if [ "$DRIVER" = uart ]; then
  begin station-reset-uart
  # The general board runs its firmware since the bank case: out with it, so
  # that the slot waits.
  check "the board taken out" ask board general remove
  station_file uart "$GEN"
  watch_lines uart "$GEN"
  station_start uart
  check "the slot waits for a board" saw uart "$(slot 1)waiting for a board"
  wait $watch_pid
  pulse uart "$saw_at"
  check "a pulse on DTR of $pulse_ms ms ($pulse_ms_seen ms)" pulse_length_ok
  check "RTS down for most of it" pulse_rts_ok
  check "the slot waits right after it" pulse_before_waiting
  station_stop uart
  check "the station ends 0 on Ctrl-C" test "$status" -eq 0
  end
  figure "8250 DTR pulse of $pulse_ms_seen ms for $pulse_ms ms asked, RTS up $pulse_rts_ms ms of it, the slot" \
    "waiting $waited_ms ms after its end"
fi
echo "cases done"
