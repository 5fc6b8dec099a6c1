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

# libtomlplusplus-dev: the job files; nlohmann-json3-dev: the event lines;
# python3-jsonschema: the tests check them against their schema;
# libsqlite3-dev, libpq-dev: the station's record; postgresql: the server that
# the record's tests start for themselves (they run it as the user nobody when
# run as root).
ensure_packages cmake make g++ libgtest-dev libtomlplusplus-dev nlohmann-json3-dev python3 python3-jsonschema \
  libsqlite3-dev libpq-dev postgresql
echo "== tests (cmake --workflow --preset test)"
cmake --workflow --preset test
