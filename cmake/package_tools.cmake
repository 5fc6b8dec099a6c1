# The programs a package build needs beyond the compiler, each with the
# Debian package that brings it. A missing one stops the configure step at
# once, naming the packages to install, instead of failing after the whole
# build (file, which CPack's strip step calls) or building a package without
# dependencies (dpkg-shlibdeps).
#
# In the project:  zolk_require_package_tools(dpkg-shlibdeps:dpkg-dev file:file)
# By hand:         cmake "-DZOLK_TOOLS=dpkg-shlibdeps:dpkg-dev;file:file" -P cmake/package_tools.cmake
#
# ZOLK_TOOL_PATH, when set, is the only place searched (the tests use it).

function(zolk_require_package_tools)
  set(missing_packages)
  set(missing_programs)
  foreach(pair IN LISTS ARGN)
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 program)
    list(GET pair 1 package)
    string(MAKE_C_IDENTIFIER "ZOLK_TOOL_${program}" variable)
    if(DEFINED ZOLK_TOOL_PATH)
      find_program(${variable} ${program} PATHS ${ZOLK_TOOL_PATH} NO_DEFAULT_PATH NO_CACHE)
    else()
      find_program(${variable} ${program} NO_CACHE)
    endif()
    if(NOT ${variable})
      list(APPEND missing_programs ${program})
      list(APPEND missing_packages ${package})
    endif()
  endforeach()
  if(missing_packages)
    list(REMOVE_DUPLICATES missing_packages)
    list(JOIN missing_programs ", " programs)
    list(JOIN missing_packages " " packages)
    message(FATAL_ERROR "This build needs ${programs}, which this machine lacks.\n"
      "Install as root: apt-get install -y --no-install-recommends ${packages}\n"
      "or run tools/build_packages.sh, which installs what is missing first.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  zolk_require_package_tools(${ZOLK_TOOLS})
endif()
