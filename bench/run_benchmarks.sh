#!/usr/bin/env bash
# Builds a Release tree in build/bench, runs the benchmarks against the
# simulated board, prints the table and writes BENCHMARKS.md at the root.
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
ensure_packages libsqlite3-dev libpq-dev postgresql

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZOLK_BUILD_BENCH=ON -DZOLK_BUILD_SIM=ON >/dev/null
cmake --build "$build" --target bench_runner bench_record -j2 >/dev/null
# shellcheck disable=SC1091
. "$build/bench_paths.sh"

# The record's figures first (a local PostgreSQL server of its own); they
# join the report's table.
extra="$build/record_rows.tsv"
"$BENCH_RECORD" --repeat "$repeat" --extra "$extra"

"$BENCH_RUNNER" --zolk "$ZOLK_QEX" --zolk-chip "$ZOLK_QEX_CHIP" --sim "$QEX_SIM" --station "$ZOLK_STATION" --extra "$extra" \
  --repeat "$repeat" --notes "$root/bench/benchmark_notes.md" --build "Release ($(${CXX:-c++} --version | head -1))" --out "$root/BENCHMARKS.md"
echo "wrote $root/BENCHMARKS.md"
