// The station file (TOML): what a station runs, on which ports, what it
// writes into each board besides the job, and where it keeps its record.
//
//   name = "line-1"                  # the station's name in the record
//   job = "job.toml"                 # the zolk_qex job file, relative to this file
//   zolk_qex = "/usr/bin/zolk_qex"   # optional: default the one beside zolk_station, then PATH
//   record = "line-1.sqlite"         # optional: a SQLite file (default NAME.sqlite beside this
//                                    # file) or a postgresql:// connection string
//   reports = "reports"              # optional: folder of the boards' reports and logs
//   zolk = "zolk.rom"                # optional: as zolk_qex --zolk, for the boot load of a fresh board
//   hsm = "qex.rom"                  # optional: as zolk_qex --hsm
//
//   [[slot]]
//   port = "/dev/ttyUSB0"            # a device path, a /dev/serial/by-id name, "usb-serial:A1B2C3"
//                                    # (the adapter with that USB serial number), or "auto"
//
//   [reset]                          # optional: a pulse on a modem line when a slot starts waiting
//   line = "dtr"                     # "dtr" or "rts"
//   ms = 100
//
//   on_pass = ["/usr/bin/lp", "-d", "labels", "{serial}.txt"]   # optional: run after a board's
//   on_fail = ["/usr/local/bin/rework-note", "{serial}"]           # result is in the record, no
//   on_done = ["/usr/bin/curl", "-d", "serial={serial}", "..."]    # shell; {serial} {slot} {port}
//   command_limit = 30               # {outcome} {report} {attempt}; seconds each may take
//
//   [unit-data]                      # optional: per-board data written after the job
//   storage = "snor"
//   address = 0x1F000                # bytes
//   unknown = "fail"                 # a board whose area holds a number this record never
//                                    # gave: "fail" (default) or "new" (a new number)
//   fields = [
//     { value = "serial", counter = "board", start = 1000, format = "QX-%06u", size = 16 },
//     { value = "chip", bytes = 4 },
//     { value = "date", format = "%Y-%m-%d" },
//   ]
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class UnitValue { Serial, Chip, Date };

// One field of the unit data, laid out after the one before it.
struct UnitField {
    UnitValue value = UnitValue::Serial;
    // Text: a format (printf-like with one %u/%d/%x/%X conversion for the
    // serial, strftime-like for the date, empty: the chip number as the board
    // reports it), padded with zero bytes to size when size is not 0.
    std::string format;
    uint32_t size = 0;
    // Not 0: a little-endian number of this many bytes (1 to 8) instead of text.
    uint32_t bytes = 0;
};

struct UnitDataBlock {
    bool present = false;
    std::string storage;          // "eflash" or "snor"
    uint64_t address = 0;         // bytes
    std::string counter;          // the serial field's counter; empty: no serial number
    uint64_t counterStart = 1;
    std::vector<UnitField> fields;
    // With a serial field: the bytes from address to the serial field's end,
    // which a board's run reads before anything is written (a returning
    // board holds its number there), and where in them the field starts.
    uint32_t readSize = 0;
    uint32_t serialOffset = 0;
    bool unknownTakesNew = false;  // unknown = "new"
};

// A command the station runs after a board's result is in the record: the
// program and its arguments, with placeholders.
struct BoardCommands {
    std::vector<std::string> onPass;
    std::vector<std::string> onFail;
    std::vector<std::string> onDone;
    uint32_t limitSeconds = 30;
};

enum class ResetLine { None, Dtr, Rts };

struct SlotPort {
    std::string port;  // a path, usb-serial:SERIAL, or "auto"
};

struct StationConfig {
    std::string path;             // the station file, absolute
    std::string name;
    std::string jobFile;          // absolute
    std::string zolkQex;          // program to run: a path, or a name looked up in PATH
    std::string record;           // absolute SQLite path, or a postgresql:// string
    std::string reportsDir;       // absolute
    std::string zolkFile;         // absolute; empty: not given
    std::string hsmFile;          // absolute; empty: not given
    std::vector<SlotPort> slots;
    ResetLine resetLine = ResetLine::None;
    uint32_t resetMs = 0;
    UnitDataBlock unitData;
    BoardCommands commands;
};

// Reads and checks the station file. selfDir is the folder of zolk_station
// (where zolk_qex is looked for first). On failure *pError names the file,
// the line when there is one, and what is wrong.
bool ReadStationFile(const std::string& path, const std::string& selfDir, StationConfig* pConfig,
                     std::string* pError);

// The image files a job file writes or verifies, absolute, in the order of
// its steps (for the CRCs the record keeps). A job the station cannot read is
// left to zolk_qex to refuse: the list is then empty.
std::vector<std::string> JobImageFiles(const std::string& jobFile);

bool IsPostgresUri(const std::string& record);

// A SQLite record path the station can use: not a folder, and a file it may
// write (or a folder it may make it in), with the system's reason
// otherwise (a read-only file system, no permission, no such folder).
bool CheckRecordPath(const std::string& path, std::string* pError);
