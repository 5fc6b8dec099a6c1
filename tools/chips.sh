#!/usr/bin/env bash
# Prints the chip numbers of the per-chip forms, one a line, in the order of
# the storage bank table (src/target/storage_banks.def, the one list of the
# chips; the build reads the same rows). Scripts that walk every form take
# the list from here.
set -euo pipefail
table="$(cd "$(dirname "$0")/.." && pwd)/src/target/storage_banks.def"
sed -n 's/^ZOLK_STORAGE_BANK(\([0-9][0-9]*\),.*/\1/p' "$table" | awk '!seen[$0]++'
