# Libraries and headers the build finds, each with the Debian package that
# brings it: a missing one stops the configure step with a message that names
# that package, rather than CMake's own "Could NOT find X" or a missing
# header deep in the build.
#
#   zolk_find_package(SQLite3 libsqlite3-dev)         # find_package(SQLite3)
#   zolk_find_header(VAR toml++/toml.h libtomlplusplus-dev [find_path options])
#
# tools/build_packages.sh and tools/run_tests.sh install every one of them.

function(zolk_missing_package what debian_package)
  message(FATAL_ERROR "${what} not found: install the Debian package ${debian_package}\n"
    "(as root: apt-get install -y --no-install-recommends ${debian_package}),\n"
    "or build with tools/build_packages.sh or tools/run_tests.sh, which install what is missing first.")
endfunction()

# A macro, so that what find_package sets stays in the caller's scope.
macro(zolk_find_package name debian_package)
  find_package(${name} ${ARGN})
  if(NOT ${name}_FOUND)
    zolk_missing_package(${name} ${debian_package})
  endif()
endmacro()

macro(zolk_find_header variable header debian_package)
  find_path(${variable} ${header} ${ARGN})
  if(NOT ${variable})
    zolk_missing_package(${header} ${debian_package})
  endif()
endmacro()
