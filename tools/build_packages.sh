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
    # dpkg-shlibdeps (dpkg-dev) gives the package its dependencies; CPack
    # calls file to find the programs it strips; libcpp-httplib-dev: the
    # station's web view.
    ensure_packages cmake make g++ dpkg-dev file libcpp-httplib-dev
    echo "== Debian package (cmake --workflow --preset package)"
    cmake --workflow --preset package
    ;;
  zip)
    ensure_packages cmake make g++-mingw-w64-x86-64
    echo "== Windows zip (cmake --workflow --preset windows-package)"
    cmake --workflow --preset windows-package
    ;;
  *)
    echo "usage: $0 deb|zip" >&2
    exit 2
    ;;
esac
