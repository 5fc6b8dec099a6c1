#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs all tests (unit, end-to-end against the simulated board, and the fault
# campaign): cmake --workflow --preset test. Installs the packages it needs
# first when some are missing.
#
#   tools/run_tests.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/ensure_packages.sh

# libtomlplusplus-dev: the job files and the station file; libsqlite3-dev,
# libpq-dev: the station's record; postgresql: the server that the record's
# tests start for themselves (they run it as the user nobody when run as
# root); nlohmann-json3-dev: zolk_qex's event lines and the station's reading
# of them;
# python3-jsonschema: the event lines' schema check; gcc-arm-none-eabi,
# binutils-arm-none-eabi, srecord: the image files the tests make with a real
# toolchain and compare with what objcopy and srec_cat say they hold.
ensure_packages cmake make g++ libgtest-dev libtomlplusplus-dev libsqlite3-dev libpq-dev postgresql \
  nlohmann-json3-dev python3 python3-jsonschema gcc-arm-none-eabi binutils-arm-none-eabi srecord
# As many tests at once as the machine has cores: more would make the
# end-to-end runs, which keep real time, wait for a processor.
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
echo "== tests (cmake --workflow --preset test, $CTEST_PARALLEL_LEVEL at once)"
cmake --workflow --preset test
