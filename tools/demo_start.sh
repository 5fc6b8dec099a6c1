# What the demos share, sourced by tools/*_demo.sh once they have set root:
#   demo_start DEFAULT_WORK_FOLDER
# makes sure of the packages, builds the general form (bin: its folder),
# makes a fresh work folder (work: $DEMO_DIR, or the default) and enters it,
# and makes the boot images every fresh board needs there: hsm.bin, an HSM
# source holding the 64 KiB HSM image at 0x2000, and zolk.rom, a ZOLK
# firmware image.

demo_start() {
  work=${DEMO_DIR:-$1}
  . "$root/tools/ensure_packages.sh"
  # toml++ for the job files; the build holds zolk_station too, with its
  # libraries.
  ensure_packages cmake make g++ libtomlplusplus-dev nlohmann-json3-dev libsqlite3-dev libpq-dev libcpp-httplib-dev

  echo "== building (cmake --workflow --preset general)"
  (cd "$root" && cmake --workflow --preset general >/dev/null)
  bin=$root/build/general

  rm -rf "$work"
  mkdir -p "$work"
  cd "$work"
  head -c $((0x2000 + 0x10000)) /dev/urandom >hsm.bin
  head -c $((48 * 1024)) /dev/urandom >zolk.rom
}
