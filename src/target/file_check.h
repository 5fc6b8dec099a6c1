// Checks of the image files needed to boot a board from reset.
#pragma once

#include <cstdint>

// The files of a run, each null when the run has none: built once by the run
// driver from the command line or a job step.
struct RunFiles {
    const char* write = nullptr;   // the file written into storage (-w)
    const char* dump = nullptr;    // the dump file (-r)
    const char* hsm = nullptr;     // --hsm
    const char* zolk = nullptr;    // --zolk
    const char* report = nullptr;  // --report
    const char* events = nullptr;  // --events: a file, or fd:N
};

// The ZOLK firmware file and the HSM image source open, and the HSM source
// holds the whole HSM image.
bool CheckMandatoryFilesQEX(const RunFiles& files);
// The file opens for reading and, when validSize is not 0, has that size.
// *pSize (may be null) gets the size of a file that passed.
bool CheckFile(const char* pFileName, uint64_t validSize, uint64_t* pSize = nullptr);

// Where the HSM image lies in its source file.
inline constexpr uint32_t kHsmImageOffset = 0x2000;
inline constexpr uint32_t kHsmImageSize = 0x10000;
// The file the boot load takes the HSM image from: the --hsm file, or else
// the write file (null when neither is given).
const char* HsmImageSource(const RunFiles& files);

// Checks the files of a run before the port is opened: the write file and,
// when given, the ZOLK firmware file (each opens, is a regular file, is not
// empty) and the HSM file (holds the HSM image); the dump path (it is not the
// write, HSM or ZOLK file, and its directory takes a new file: one is created
// and removed again). Prints a message naming the file and the reason; false
// ends the run as failed.
bool CheckRunFiles(const RunFiles& files);
// The --report path, checked before everything else: it must take a new file
// and be none of the run's other files. A refused path refuses the run, and
// the message says that no report is written.
bool CheckReportFile(const RunFiles& files);
// The dump and report paths against the serial port the run is about to
// open (device: the path it opens): neither may be the port itself, by name
// or as the same device. A refusal names the path and the port; *reportRefused
// is set when it is the report's, which is then not written.
bool CheckFilesAgainstPort(const RunFiles& files, const char* pDevice, bool* reportRefused);
// The --events path (not fd:N): not a directory and none of the run's other
// files, which the event lines would overwrite. Checked before the file is
// created; a refused path refuses the run.
bool CheckEventsFile(const RunFiles& files);
