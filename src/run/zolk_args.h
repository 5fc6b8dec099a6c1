// The run arguments: the command line turned into one record. It stays in
// run/: the run driver turns it into explicit values for the operations
// below (the files of the run, a storage window, a byte source or sink).
#pragma once

#include <cstdint>

struct ZOLKArgs {
    char* pWriteFileName = nullptr;  // -w, --write
    char* pReadFileName = nullptr;   // -r, --read
    // -m, --storage: "snor" or "eflash"; when set the run writes and dumps by
    // address, otherwise by bank.
    char* pStorage = nullptr;
    char* pArea = nullptr;         // -e, --area (stored, not used)
    char* pPart = nullptr;         // -p, --part (stored, not used)
    char* pHsmFileName = nullptr;  // --hsm
    char* pZolkFileName = nullptr; // --zolk
    uint64_t ullAddr = 0;          // -a, --addr: sectors on the command line, bytes after parsing
    uint64_t ullSize = 0;          // -s, --size: likewise; 0 = the whole file for a write
    uint64_t ullSectorSize = 512;  // --sector-size: 512 or 4096
    uint8_t bLowFormat = 0;        // -l, --low-format
    uint8_t bDeviceInfo = 0;       // -d, --device-info: a failed storage or chip query fails the run
    uint8_t bDebug = 0;            // -g, --debug
    uint8_t bSaveLog = 0;          // --save-log
    uint8_t bSpeed = 0;            // --speed
    uint8_t bTime = 0;             // --time
    uint32_t uiPort = 0;           // --port N; 0 = ask on the console
    uint32_t uiBank = 0;           // --bank 0 or 1
    // --port given as a device path (POSIX) or a COM name (Windows).
    char* pPortName = nullptr;
    uint8_t bPortAuto = 0;   // --port auto: the one USB serial port present
    uint8_t bListPorts = 0;  // --list-ports: list the serial ports and end
    // --timeout-scale N: every bound of a wait for the board times N, for
    // slow boards (1 to kMaxTimeoutScale).
    uint32_t uiTimeoutScale = 1;
    // --verify: every part a write put into storage is read back and
    // compared with the file.
    uint8_t bVerify = 0;
    char* pReportFileName = nullptr;  // --report: the run's JSON record
    char* pPortGiven = nullptr;       // --port as the user wrote it, for the record
    // --format bin|hex|srec|elf: how the write file is read; null: told by
    // its content (an image file with addresses, or a raw binary).
    char* pImageFormat = nullptr;
    // --image-base ADDR (bytes): the address of the storage's first byte in
    // the addresses of an image file.
    uint64_t ullImageBase = 0;
    uint8_t bImageBase = 0;  // --image-base was given
    char* pJobFileName = nullptr;  // --job: the steps of the run from a job file
    char* pEventsTarget = nullptr;    // --events FILE|fd:N: the event lines
    // --wait-board: wait, without a bound, for a fresh board (its boot ROM
    // answering) before the run goes on; a board whose firmware runs
    // already is not taken.
    uint8_t bWaitBoard = 0;
    // --hold fd:N (with --wait-board): the fresh board is held until a byte
    // comes on the inherited descriptor N; -1 without the option.
    char* pHoldTarget = nullptr;
    // --hold-read STORAGE:ADDRESS:SIZE (with --hold): the fresh board is
    // booted and the window read and sent as an event line before the hold.
    char* pHoldRead = nullptr;
    int iHoldFd = -1;
    // --wait-removal: after the verdict, wait until the board stops
    // answering (taken out), then end with the run's result.
    uint8_t bWaitRemoval = 0;
    // --check: the command line and its files are checked as a run would
    // check them, and the program ends without opening the port.
    uint8_t bCheck = 0;
};

inline constexpr uint32_t kMaxTimeoutScale = 1000;
