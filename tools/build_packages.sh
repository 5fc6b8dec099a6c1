#!/usr/bin/env bash
# Builds the Debian package or the Windows zip, installing first the Debian
# packages the build lacks (as root, or through sudo where it is installed):
#
#   tools/build_packages.sh deb   # build/package/zolk-qex_<version>_<arch>.deb
#   tools/build_packages.sh zip   # build/windows-package/zolk-qex-<version>-win64.zip
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/ensure_packages.sh

case "${1:-}" in
  deb)
    # Every form, qex_sim and zolk_station; dpkg-shlibdeps (dpkg-dev) gives
    # the package its dependencies; CPack calls file to find the programs it
    # strips.
    ensure_packages "${zolk_build_packages[@]}" dpkg-dev file
    echo "== Debian package (cmake --workflow --preset package)"
    cmake --workflow --preset package
    ;;
  zip)
    # The cross compilers, and the header-only libraries the Windows forms
    # compile in. The Windows zolk_station's SQLite is made at configure time
    # from Debian's source package by tools/sqlite_source.sh, which installs
    # what that needs itself.
    ensure_packages cmake make g++-mingw-w64-x86-64 libtomlplusplus-dev nlohmann-json3-dev
    echo "== Windows zip (cmake --workflow --preset windows-package)"
    cmake --workflow --preset windows-package
    ;;
  *)
    echo "usage: $0 deb|zip" >&2
    exit 2
    ;;
esac
