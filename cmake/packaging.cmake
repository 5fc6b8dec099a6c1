# Install rules and packages.
#
# Linux (cmake --install, and the .deb from cpack -G DEB):
#   bin/                               zolk_qex, zolk_qex-<chip> (ZOLK_ALL_FORMS), qex_sim, zolk_station
#   share/man/man1/                    zolk_qex.1.gz, qex_sim.1.gz, zolk_station.1.gz; zolk_qex-<chip>.1.gz
#                                      link to zolk_qex.1.gz
#   share/bash-completion/completions/ zolk_qex and a link for every other form and qex_sim; zolk_station
#   share/doc/zolk-qex/                README.md, report.schema.json, events.schema.json and LICENSE, or with
#                                      ZOLK_DEBIAN_DOCS copyright (from LICENSE) and changelog.gz
#   share/doc/zolk-qex/docs/           the guides (docs/*.md) and the web view's screenshots
# Windows (cpack -G ZIP): the .exe forms, zolk_station.exe, README.txt,
# LICENSE.txt and station-example.toml with CRLF line ends, report.schema.json
# and events.schema.json, in one folder; the guides (docs/*.md, CRLF) in docs/.
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/package_tools.cmake)

set(ZOLK_PACKAGE_NAME zolk-qex)
set(ZOLK_GEN_DIR ${CMAKE_BINARY_DIR}/install-files)
file(MAKE_DIRECTORY ${ZOLK_GEN_DIR})

if(WIN32)
  install(TARGETS ${ZOLK_FORM_TARGETS} RUNTIME DESTINATION .)
  # Notepad of older Windows shows a file with bare LF ends as one line.
  foreach(pair "README.md;README.txt" "LICENSE;LICENSE.txt")
    list(GET pair 0 from)
    list(GET pair 1 to)
    configure_file(${CMAKE_SOURCE_DIR}/${from} ${ZOLK_GEN_DIR}/${to} @ONLY NEWLINE_STYLE CRLF)
    install(FILES ${ZOLK_GEN_DIR}/${to} DESTINATION .)
  endforeach()
  install(FILES ${CMAKE_SOURCE_DIR}/docs/report.schema.json ${CMAKE_SOURCE_DIR}/docs/events.schema.json DESTINATION .)
  file(GLOB guides ${CMAKE_SOURCE_DIR}/docs/*.md)
  foreach(guide ${guides})
    get_filename_component(name ${guide} NAME)
    # CRLF ends, the text as it is (no variable is replaced in a guide).
    file(READ ${guide} text)
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE ${ZOLK_GEN_DIR}/docs/${name} "${text}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${guide})
    install(FILES ${ZOLK_GEN_DIR}/docs/${name} DESTINATION docs)
  endforeach()
  if(TARGET zolk_station)
    install(TARGETS zolk_station RUNTIME DESTINATION .)
    configure_file(${CMAKE_SOURCE_DIR}/docs/station-example-windows.toml ${ZOLK_GEN_DIR}/station-example.toml
                   @ONLY NEWLINE_STYLE CRLF)
    install(FILES ${ZOLK_GEN_DIR}/station-example.toml DESTINATION .)
  endif()
else()
  set(ZOLK_COMMANDS ${ZOLK_FORM_TARGETS})
  install(TARGETS ${ZOLK_FORM_TARGETS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(TARGET qex_sim)
    install(TARGETS qex_sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    list(APPEND ZOLK_COMMANDS qex_sim)
  endif()
  if(TARGET zolk_station)
    install(TARGETS zolk_station RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${CMAKE_SOURCE_DIR}/completion/zolk_station
      DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  endif()

  # Manual pages: the version filled in, compressed as man and Debian expect
  # (-n: no name or time stamp in the gzip header, so rebuilds are identical).
  find_program(ZOLK_GZIP gzip)
  if(NOT ZOLK_GZIP)
    zolk_missing_package(gzip gzip)
  endif()
  set(man_dir ${ZOLK_GEN_DIR}/man)
  set(man_pages zolk_qex)
  if(TARGET qex_sim)
    list(APPEND man_pages qex_sim)
  endif()
  if(TARGET zolk_station)
    list(APPEND man_pages zolk_station)
  endif()
  # The chips of the per-chip forms, as the page names them: its NAME line
  # (zolk_qex\-30110, ...) and its list of chips ("30110, ... and 30360").
  list(TRANSFORM ZOLK_VALID_CHIPS PREPEND "zolk_qex\\-" OUTPUT_VARIABLE form_names)
  list(JOIN form_names ", " ZOLK_MAN_FORM_NAMES)
  set(chips ${ZOLK_VALID_CHIPS})
  list(POP_BACK chips last_chip)
  list(JOIN chips ", " ZOLK_MAN_CHIPS)
  if(chips)
    string(APPEND ZOLK_MAN_CHIPS " and ")
  endif()
  string(APPEND ZOLK_MAN_CHIPS ${last_chip})
  set(man_outputs)
  foreach(page ${man_pages})
    configure_file(${CMAKE_SOURCE_DIR}/man/${page}.1 ${man_dir}/${page}.1 @ONLY)
    add_custom_command(OUTPUT ${man_dir}/${page}.1.gz
      COMMAND ${ZOLK_GZIP} -9nkf ${man_dir}/${page}.1
      DEPENDS ${man_dir}/${page}.1
      COMMENT "Compressing the manual page ${page}(1)")
    list(APPEND man_outputs ${man_dir}/${page}.1.gz)
  endforeach()
  add_custom_target(zolk_man_pages ALL DEPENDS ${man_outputs})
  install(FILES ${man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

  # Each command name gets its page and its completion: man and
  # bash-completion look both up by the command's name.
  set(completion_dir ${ZOLK_GEN_DIR}/completion)
  file(MAKE_DIRECTORY ${completion_dir})
  install(FILES ${CMAKE_SOURCE_DIR}/completion/zolk_qex DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  foreach(command ${ZOLK_COMMANDS})
    if(command MATCHES "^zolk_qex-")
      file(CREATE_LINK zolk_qex.1.gz ${man_dir}/${command}.1.gz SYMBOLIC)
      install(FILES ${man_dir}/${command}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endif()
    if(NOT command STREQUAL "zolk_qex")
      file(CREATE_LINK zolk_qex ${completion_dir}/${command} SYMBOLIC)
      install(FILES ${completion_dir}/${command} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
    endif()
  endforeach()

  set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${ZOLK_PACKAGE_NAME})
  if(ZOLK_DEBIAN_DOCS)
    # The Debian package build: CPack's DEB generator calls both.
    zolk_require_package_tools(dpkg-shlibdeps:dpkg-dev file:file)
  endif()
  install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/report.schema.json ${CMAKE_SOURCE_DIR}/docs/events.schema.json DESTINATION ${doc_dir})
  file(GLOB guides ${CMAKE_SOURCE_DIR}/docs/*.md ${CMAKE_SOURCE_DIR}/docs/*.png)
  install(FILES ${guides} DESTINATION ${doc_dir}/docs)
  if(ZOLK_DEBIAN_DOCS)
    # Debian keeps the licence in a copyright file of its own format, and
    # wants no second copy of it beside.
    file(READ ${CMAKE_SOURCE_DIR}/LICENSE license)
    string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" _ "${license}")
    set(holder "${CMAKE_MATCH_1}")
    string(FIND "${license}" "Permission" start)
    string(SUBSTRING "${license}" ${start} -1 terms)
    string(STRIP "${terms}" terms)
    string(REPLACE "\n\n" "\n.\n" terms "${terms}")
    string(REPLACE "\n" "\n " terms "${terms}")
    file(WRITE ${ZOLK_GEN_DIR}/copyright
      "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
      "Upstream-Name: ${PROJECT_NAME}\n"
      "\n"
      "Files: *\n"
      "Copyright: ${holder}\n"
      "License: Expat\n"
      " ${terms}\n")
    configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/changelog ${ZOLK_GEN_DIR}/changelog COPYONLY)
    add_custom_command(OUTPUT ${ZOLK_GEN_DIR}/changelog.gz
      COMMAND ${ZOLK_GZIP} -9nkf ${ZOLK_GEN_DIR}/changelog
      DEPENDS ${ZOLK_GEN_DIR}/changelog)
    add_custom_target(zolk_changelog ALL DEPENDS ${ZOLK_GEN_DIR}/changelog.gz)
    install(FILES ${ZOLK_GEN_DIR}/copyright ${ZOLK_GEN_DIR}/changelog.gz DESTINATION ${doc_dir})
  else()
    install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${doc_dir})
  endif()
endif()

set(CPACK_PACKAGE_NAME ${ZOLK_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The zolk_qex developers")
set(CPACK_PACKAGE_CONTACT "The zolk_qex developers <zolk-qex@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "bring up QEX chips over a serial line and program their storage")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${ZOLK_PACKAGE_NAME}-${PROJECT_VERSION}-win64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # CPack puts the summary above this text and indents it as the control
  # file wants; an empty line starts a paragraph.
  # The per-chip commands in brackets, wrapped as the rest of the text is.
  set(form_names "")
  set(form_line "")
  foreach(chip ${ZOLK_VALID_CHIPS})
    if(form_line STREQUAL "" AND form_names STREQUAL "")
      set(form_line "(zolk_qex-${chip},")
    else()
      string(LENGTH "${form_line} zolk_qex-${chip}," width)
      if(width GREATER 72)
        string(APPEND form_names "${form_line}\n")
        set(form_line "zolk_qex-${chip},")
      else()
        string(APPEND form_line " zolk_qex-${chip},")
      endif()
    endif()
  endforeach()
  string(REGEX REPLACE ",$" ")," form_line "${form_line}")
  string(APPEND form_names "${form_line}")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "zolk_qex brings up a QEX target chip over a serial line: it loads the HSM
image and the ZOLK download-agent firmware through the chip's boot ROM,
then writes files into the chip's embedded flash and serial NOR flash,
dumps them into files, or low-formats them. Every command packet and every
2048-byte chunk carries a CRC, and a transfer is checked as a whole.

The package holds the general form (zolk_qex) and the per-chip forms
${form_names}
qex_sim, a simulated board on a pseudo-terminal to try the tool without
hardware, and zolk_station, which runs a job on many boards at once, gives
each board its serial number and keeps a production record in SQLite or
PostgreSQL.")
endif()
include(CPack)
