// The station: one slot per port, one zolk_qex process at a time per slot,
// one loop that waits on every run's event pipe and a timer, so no slot ever
// waits for another. The record is written from the same loop, one
// transaction per change of a board's state.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "record.h"
#include "station_file.h"
#include "web_server.h"

struct StationOptions {
    bool screen = false;   // a live table on a terminal; else one line per event
    FILE* out = stdout;
    bool serve = false;    // the web view beside the station, on web.host:web.port
    WebOptions web;
};

// Runs the station until SIGINT, SIGTERM or SIGHUP; then every running slot
// is stopped at its safe point, and how each board ended is recorded.
// Returns the process's exit status.
int RunStation(const StationConfig& config, Record& record, const StationOptions& options);

// The argument lists of the runs (for the tests and the manual).
std::vector<std::string> JobRunArgs(const StationConfig& config, const std::string& port,
                                    const std::string& reportPath);
std::vector<std::string> UnitDataRunArgs(const StationConfig& config, const std::string& port,
                                         const std::string& dataPath, const std::string& reportPath);
std::vector<std::string> RemovalRunArgs(const StationConfig& config, const std::string& port);
