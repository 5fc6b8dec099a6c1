#!/usr/bin/env bash
# Builds a Release tree in build/bench from the tree as it is, runs every
# benchmark against the simulated board (the record's against a PostgreSQL
# server of its own), prints the table and writes BENCHMARKS.md at the root:
# every row and every figure of its findings from this one run, with the
# commit it measured and the machine's load. A run that fails anywhere
# leaves BENCHMARKS.md as it was.
#   bench/run_benchmarks.sh [--repeat N]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench"
repeat=3
if [ "${1:-}" = "--repeat" ] && [ -n "${2:-}" ]; then
  repeat="$2"
fi

# The record's benchmark starts a PostgreSQL server of its own.
. "$root/tools/ensure_packages.sh"
# The web view's row drives Debian's chromium headless from Debian's python3.
ensure_packages cmake make g++ libtomlplusplus-dev nlohmann-json3-dev libsqlite3-dev libpq-dev postgresql \
  libcpp-httplib-dev chromium chromium-driver python3-selenium

# What is measured: the commit, marked when the tree holds changes beside it.
commit="$(git -C "$root" rev-parse --short=12 HEAD 2>/dev/null || echo unknown)"
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  commit="$commit with changes not committed"
fi
load="$(cut -d' ' -f1-3 /proc/loadavg | sed 's/ /, /g')"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZOLK_BUILD_BENCH=ON -DZOLK_BUILD_SIM=ON >/dev/null
cmake --build "$build" --target bench_runner bench_record -j2 >/dev/null
# shellcheck disable=SC1091
. "$build/bench_paths.sh"

# The record's figures first; they join the report's table and its findings.
extra="$build/record_rows.tsv"
rm -f "$extra"
"$BENCH_RECORD" --repeat "$repeat" --extra "$extra"
# The station with a browser watching its web view (appends its row).
/usr/bin/python3 "$root/bench/bench_web.py" --station "$ZOLK_STATION" --qex "$ZOLK_QEX" --sim "$QEX_SIM" \
  --extra "$extra"

"$BENCH_RUNNER" --zolk "$ZOLK_QEX" --zolk-chip "$ZOLK_QEX_CHIP" --sim "$QEX_SIM" --station "$ZOLK_STATION" --extra "$extra" \
  --repeat "$repeat" --notes "$root/bench/benchmark_notes.md" --build "Release ($(${CXX:-c++} --version | head -1))" \
  --commit "$commit" --load "$load" --out "$root/BENCHMARKS.md"
echo "wrote $root/BENCHMARKS.md"
