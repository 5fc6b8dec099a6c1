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

# unplug NAME DEVICE: asks the host to unplug the adapter NAME (device_del)
# and waits (at most 20 s) until the device is gone; gone_at is the time it
# went.
unplug() {
  local tty=${2#/dev/} tries=0
  touch "$S/unplug-$1"
  while [ -e "/sys/class/tty/$tty" ] && [ $tries -lt 1000 ]; do
    tries=$((tries + 1))
    sleep 0.02
  done
  gone_at=$(now)
  test ! -e "/sys/class/tty/$tty"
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
echo "cases done"
