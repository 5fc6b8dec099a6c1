#!/usr/bin/env bash
# Makes SQLite's one-file source (sqlite3.c, sqlite3.h) for the Windows form
# of zolk_station from Debian's source package of sqlite3, the same version
# as the Linux build's libsqlite3-dev, and keeps it in a cache folder:
#
#   tools/sqlite_source.sh OUT_DIR
#
# OUT_DIR/sqlite3.c and OUT_DIR/sqlite3.h are there afterwards; a second run
# with them in place does nothing. Needs a deb-src entry for Debian's archive
# (added beside the machine's deb entry when there is none, as root), dpkg-dev
# and tclsh (tcl) for SQLite's own amalgamation step.
set -euo pipefail

OUT="${1:?usage: tools/sqlite_source.sh OUT_DIR}"
if [ -s "$OUT/sqlite3.c" ] && [ -s "$OUT/sqlite3.h" ]; then
  exit 0
fi
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
. "$ROOT/tools/ensure_packages.sh"
ensure_packages dpkg-dev tcl gcc libc6-dev make xz-utils

# apt-get source needs a deb-src entry; Debian's deb822 file gets one beside
# its deb entries.
has_src() { apt-get source --print-uris sqlite3 >/dev/null 2>&1; }
if ! has_src; then
  sources=/etc/apt/sources.list.d/debian.sources
  if [ -w "$sources" ] && grep -q '^Types: deb$' "$sources"; then
    sed -i 's/^Types: deb$/Types: deb deb-src/' "$sources"
  elif [ -w /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >/etc/apt/sources.list.d/zolk-deb-src.list
  else
    echo "tools/sqlite_source.sh: no deb-src entry for Debian's archive, and none can be added here" >&2
    exit 1
  fi
  apt-get update -qq
fi

WORK="$(mktemp -d "${TMPDIR:-/tmp}/zolk_sqlite.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
apt-get source -qq sqlite3 >source.log 2>&1 || { cat source.log >&2; exit 1; }
src=$(find . -maxdepth 1 -type d -name 'sqlite3-*' | head -1)
[ -n "$src" ] || { echo "tools/sqlite_source.sh: apt-get source sqlite3 left no source folder" >&2; exit 1; }
mkdir build
(cd build && "../$src/configure" --disable-tcl >configure.log 2>&1 && make sqlite3.c >make.log 2>&1) || {
  tail -n 20 build/*.log >&2
  exit 1
}
mkdir -p "$OUT"
cp build/sqlite3.c build/sqlite3.h "$OUT/"
echo "SQLite source from Debian's $(basename "$src") in $OUT"
