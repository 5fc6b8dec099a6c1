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

# The build's own packages (ensure_packages.sh), and for the tests:
# GoogleTest; postgresql: the server that the record's tests start for
# themselves (they run it as the user nobody when run as root);
# python3-jsonschema: the event lines' schema check; gcc-arm-none-eabi,
# binutils-arm-none-eabi, srecord: the image files the tests make with a real
# toolchain and compare with what objcopy and srec_cat say they hold;
# chromium, chromium-driver, python3-selenium: the web view's test in a real
# browser.
ensure_packages "${zolk_build_packages[@]}" libgtest-dev postgresql python3 python3-jsonschema \
  gcc-arm-none-eabi binutils-arm-none-eabi srecord chromium chromium-driver python3-selenium
# As many tests at once as the machine has cores: more would make the
# end-to-end runs, which keep real time, wait for a processor.
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
echo "== tests (cmake --workflow --preset test, $CTEST_PARALLEL_LEVEL at once)"
cmake --workflow --preset test
