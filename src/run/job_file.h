// Job files: a list of steps for one board in one run, in TOML. The reader
// checks everything a step can be checked for without the board (the keys,
// the values, the files it reads, the places it writes) and turns the file
// into steps with explicit values; the run driver runs them in order.
//
//   sector-size = 512            # optional, as --sector-size
//
//   [[step]]
//   low-format = true            # as -l
//
//   [[step]]
//   write = "boot.hex"           # as -w; an image file with addresses ...
//   storage = "eflash"           # ... placed in this storage (-m)
//   image-base = "0x10000000"    # as --image-base (optional)
//   verify = true                # as --verify (optional)
//
//   [[step]]
//   write = "app.bin"            # a raw file by bank
//   bank = 1
//
//   [[step]]
//   write = "data.bin"           # a raw file into a window
//   storage = "snor"
//   addr = 128                   # sectors, as --addr (integer, or "0x80")
//   size = 64                    # sectors, as --size (optional for a write)
//
//   [[step]]
//   verify = "data.bin"          # read back and compare, nothing written
//   storage = "snor"
//   addr = 128
//
//   [[step]]
//   read = "dump.bin"            # as -r: a window (storage, addr, size) or a bank
//   bank = 0
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/image.h"

enum class JobStepKind {
    LowFormat,  // low-format = true
    Write,      // write = FILE
    Verify,     // verify = FILE: compare storage with the file, write nothing
    Dump,       // read = FILE
};

struct JobStep {
    JobStepKind kind = JobStepKind::Write;
    int line = 0;                 // line of the step's [[step]] header in the job file
    int fileLine = 0;             // line of the key that names its file (write, verify or read)
    std::string file;             // the step's file, resolved against the job file's folder
    std::string storage;          // "eflash" or "snor"; empty: by bank (or low format)
    uint32_t bank = 0;            // when storage is empty
    uint64_t addr = 0;            // bytes (the file gives sectors)
    uint64_t size = 0;            // bytes; 0 for a write: the whole file
    ImageFormat format = ImageFormat::Auto;
    uint64_t imageBase = 0;
    bool verify = false;          // a write with its read-back
};

struct JobFile {
    std::string path;             // the job file as given
    uint64_t sectorSize = 512;
    std::vector<JobStep> steps;
};

// Reads and checks the job file. On failure returns false and *pError names
// the file, the line and what is wrong ("job.toml:7: write needs storage or
// bank"). Nothing is sent before this passed.
bool ReadJobFile(const char* pPath, JobFile* pJob, std::string* pError);
