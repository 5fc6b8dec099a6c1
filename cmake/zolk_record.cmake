# The production record's library for the record tests and benchmarks:
# the station's own library when the tree builds it, else the record's
# sources alone. Sets ZOLK_RECORD_LIB.
zolk_find_package(SQLite3 libsqlite3-dev)
zolk_find_package(PostgreSQL libpq-dev)
if(TARGET zolk_station_lib)
  set(ZOLK_RECORD_LIB zolk_station_lib)
else()
  if(NOT TARGET zolk_record_only)
    add_library(zolk_record_only STATIC
      ${CMAKE_SOURCE_DIR}/station/record.cpp
      ${CMAKE_SOURCE_DIR}/station/record_sqlite.cpp
      ${CMAKE_SOURCE_DIR}/station/record_pg.cpp
      ${CMAKE_SOURCE_DIR}/station/sqlite_db.cpp
      ${CMAKE_SOURCE_DIR}/station/socket_wait_${ZOLK_PLATFORM}.cpp
      ${CMAKE_SOURCE_DIR}/station/record_spool.cpp
      ${CMAKE_SOURCE_DIR}/station/file_watch_${ZOLK_PLATFORM}.cpp
      ${CMAKE_SOURCE_DIR}/station/summary.cpp)
    target_include_directories(zolk_record_only PUBLIC ${CMAKE_SOURCE_DIR}/station)
    target_link_libraries(zolk_record_only PUBLIC SQLite::SQLite3 PostgreSQL::PostgreSQL)
  endif()
  set(ZOLK_RECORD_LIB zolk_record_only)
endif()
