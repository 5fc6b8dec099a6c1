#!/usr/bin/env bash
# Runs the README's set-up steps as written on fresh Debian 12 machines: roots
# made by debootstrap (the minimal variant: no sudo, no man, no compiler),
# one for the Debian package and one for the Windows zip, so that neither
# step can lean on what the other installed. The commands are the README's
# code blocks whose fence says `sh fresh-root:NAME`, run in their order with
# `bash -e` from the top of a copy of the tree, as root, with no input (a
# command that would ask something fails):
#
#   deb     tools/build_packages.sh deb, apt-get install ./build/package/...
#   man     man-db and bash-completion, man zolk_qex
#   record  a PostgreSQL server, the database, the stations' role and its
#           password without a prompt, ~/.pgpass, --summary through that role
#   zip     tools/build_packages.sh zip
#
# After the README's own commands it checks what they promise (the completion
# loads, a station records a board through the stations' role) and copies the
# package's build folder and the zip out to build/package and
# build/windows-package, which the later stages of .ci/run check.
#
#   .ci/fresh_root.sh        # as root; work folder build/fresh-root
#
# The base root is kept as build/fresh-root/debian12-minbase.tar for the
# next machine of the same run; remove it for a newer one. Each machine is
# unpacked anew from it and removed at the end, its mounts and processes
# with it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work=$root/build/fresh-root
base=$work/debian12-minbase.tar
mkdir -p "$work"

if [ "$(id -u)" -ne 0 ]; then
  echo "== $0 makes chroots: run it as root" >&2
  exit 1
fi
started=$(date +%s)
elapsed() { echo "$(($(date +%s) - started)) s"; }

# The blocks of one name in the README and its guides, in their order.
readme_blocks() {
  awk -v fence="\`\`\`sh fresh-root:$1" '$0 == fence {on = 1; next} on && /^```/ {on = 0; next} on' README.md docs/*.md
}
for name in deb man record zip; do
  if [ -z "$(readme_blocks "$name")" ]; then
    echo "== README.md and docs/*.md have no block \`\`\`sh fresh-root:$name" >&2
    exit 1
  fi
done

# A server of the machine listens where the host's would: the port must be free.
if (exec 3<>/dev/tcp/127.0.0.1/5432) 2>/dev/null; then
  echo "== something listens on 127.0.0.1:5432 here; the fresh machine's PostgreSQL server needs that port" >&2
  exit 1
fi

mirror=${ZOLK_DEBIAN_MIRROR:-$(sed -n 's/^URIs: *\([^ ]*debian\)$/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)}
mirror=${mirror:-http://deb.debian.org/debian}
if [ ! -s "$base" ]; then
  echo "   debootstrap --variant=minbase bookworm from $mirror"
  rm -rf --one-file-system "$work/base"
  if ! debootstrap --variant=minbase bookworm "$work/base" "$mirror" >"$work/debootstrap.log" 2>&1; then
    tail -20 "$work/debootstrap.log"
    exit 1
  fi
  tar -C "$work/base" -cf "$base.part" . && mv "$base.part" "$base"
  rm -rf --one-file-system "$work/base"
  echo "   base root made ($(elapsed))"
fi

machines=()
# Stops what still runs in a machine (by process id: those whose root is
# the machine's), undoes its mounts and removes it.
machine_down() {
  local m=$1 pid mount
  chroot "$m" service postgresql stop >/dev/null 2>&1 || true
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    [ "$(readlink "/proc/$pid/root" 2>/dev/null)" = "$m" ] && kill -9 "$pid" 2>/dev/null || true
  done
  for mount in dev/shm dev/pts sys proc; do
    mountpoint -q "$m/$mount" && umount -l "$m/$mount"
  done
  rm -rf --one-file-system "$m"
}
cleanup() {
  local m
  for m in "${machines[@]}"; do
    machine_down "$m"
  done
}
trap cleanup EXIT

# A fresh machine from the base root, with what a machine has that a bare
# root lacks (name resolution, /proc, /sys, terminals), services not
# started by package installs (a container's rule, so that the README's own
# start command is what starts the server), and the tree at /root/zolk_qex.
machine_up() {
  local m=$work/$1
  rm -rf --one-file-system "$m"
  mkdir -p "$m"
  machines+=("$m")
  tar -C "$m" -xf "$base"
  cp /etc/resolv.conf "$m/etc/resolv.conf"
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$m/etc/hosts"
  printf '#!/bin/sh\nexit 101\n' >"$m/usr/sbin/policy-rc.d"
  chmod 755 "$m/usr/sbin/policy-rc.d"
  mount -t proc proc "$m/proc"
  mount -t sysfs sysfs "$m/sys"
  mount --bind /dev/pts "$m/dev/pts"
  mount -t tmpfs tmpfs "$m/dev/shm"
  mkdir -p "$m/root/zolk_qex"
  git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$m/root/zolk_qex"
}

# Runs a script in the machine as root from the top of the tree, with a
# login's environment and nothing of the host's; no input.
in_machine() {
  chroot "$work/$1" /usr/bin/env -i HOME=/root USER=root LOGNAME=root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    MANPAGER=cat PAGER=cat bash -e -c "cd /root/zolk_qex && $2" </dev/null
}

# One README step: its blocks run in the machine, the output in a log.
readme_step() {
  local machine=$1 name=$2 log=$work/$1-$2.log
  if ! in_machine "$machine" "$(readme_blocks "$name")" >"$log" 2>&1; then
    tail -40 "$log"
    echo "== the README's fresh-root:$name steps failed on a fresh Debian 12 machine (log: $log)" >&2
    exit 1
  fi
  echo "   README fresh-root:$name: passed ($(elapsed))"
}

machine_up deb
readme_step deb deb
readme_step deb man
# A new interactive login shell, as a user's terminal starts.
if ! in_machine deb 'bash -l -i -c "_completion_loader zolk_qex; complete -p zolk_qex"' >"$work/deb-completion.log" 2>&1; then
  cat "$work/deb-completion.log"
  echo "== a login shell of the fresh machine does not complete zolk_qex" >&2
  exit 1
fi
echo "   completion: $(tail -1 "$work/deb-completion.log")"
# The record's steps, then a station that records one board through the
# stations' role (the shell's password variable and ~/.pgpass as the
# README's steps left them).
readme_step deb record
in_machine deb "$(cat <<'STATION'
dir=$(mktemp -d)
cd "$dir"
head -c $((0x12000)) /dev/urandom >hsm.bin
head -c 8192 /dev/urandom >zolk.rom
head -c 4096 /dev/urandom >app.bin
printf '[[step]]\nwrite = "app.bin"\nstorage = "eflash"\naddr = 0\n' >job.toml
qex_sim --chip 0x30230 --expand-flash --ecc --link "$dir/board" --control "$dir/board.control" --no-board >sim.out 2>&1 &
sim=$!
for _ in $(seq 100); do [ -L board ] && [ -p board.control ] && break; sleep 0.1; done
printf 'name = "fresh"\njob = "job.toml"\nzolk = "zolk.rom"\nhsm = "hsm.bin"\nrecord = "postgresql://zolk_line@localhost/record"\n[[slot]]\nport = "%s"\n' "$dir/board" >station.toml
zolk_station --plain station.toml >station.out 2>&1 &
station=$!
ok=
for _ in $(seq 600); do
  grep -q 'waiting for a board' station.out && [ -z "$ok" ] && echo insert >board.control && ok=in
  grep -q 'PASS' station.out && { ok=passed; break; }
  sleep 0.1
done
kill -INT $station
wait $station || true
kill $sim
cat station.out
[ "$ok" = passed ]
# The board's row, read back through the stations' role: 1 passed of 1.
zolk_station --summary postgresql://zolk_line@localhost/record >summary.out
cat summary.out
grep -Eq '^ +1 +0 +0 +100\.0 % +1$' summary.out
STATION
)" >"$work/deb-station.log" 2>&1 || {
  tail -40 "$work/deb-station.log"
  echo "== a station on the fresh machine's record did not pass its board (log: $work/deb-station.log)" >&2
  exit 1
}
echo "   a station recorded a board through the stations' role ($(elapsed))"
rm -rf "$root/build/package"
mkdir -p "$root/build"
cp -a "$work/deb/root/zolk_qex/build/package" "$root/build/package"
machine_down "$work/deb"
machines=()

machine_up zip
readme_step zip zip
# Only the zip comes back: the build tree's cache names the root's paths, and
# the Windows stage builds its own tree in the same folder afterwards.
rm -rf "$root/build/windows-package"
mkdir -p "$root/build/windows-package"
cp -a "$work/zip/root/zolk_qex/build/windows-package/"zolk-qex-*-win64.zip "$root/build/windows-package/"
machine_down "$work/zip"
machines=()
echo "   fresh-root stage: $(elapsed)"
