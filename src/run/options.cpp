// The options of zolk_qex as data: the scanner's tables, the options that
// only store a value or set a flag, and the usage text.
#include "run/options.h"

#include <cstdio>
#include <cstring>

// The scanner's short-option string: a letter followed by ':' takes a value, and the bare letters
// (c, l, h, d, g) are switches. 'b' is not listed, so "-b" is refused by the scanner even though
// "--bank" returns 'b' from its long entry.
const char* const kShortOptions = "w:r:a:e:s:p:f:m:n:clhdg";

// Each entry has a null flag pointer, so getopt_long returns the entry's value. A value of 0 gives
// the caller no letter, so the long name is the only way to tell those entries apart. The all-null
// last entry is the end mark getopt_long needs.
const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"no-crc", no_argument, nullptr, 'c'},
    {"device-info", no_argument, nullptr, 'd'},
    {"debug", no_argument, nullptr, 'g'},
    {"low-format", no_argument, nullptr, 'l'},
    {"write", required_argument, nullptr, 'w'},
    {"read", required_argument, nullptr, 'r'},
    {"sector-size", required_argument, nullptr, 0},
    {"addr", required_argument, nullptr, 'a'},
    {"area", required_argument, nullptr, 'e'},
    {"part", required_argument, nullptr, 'p'},
    {"storage", required_argument, nullptr, 'm'},
    {"size", required_argument, nullptr, 's'},
    {"bank", required_argument, nullptr, 'b'},
    {"zolk", required_argument, nullptr, 0},
    {"hsm", required_argument, nullptr, 0},
    {"time", no_argument, nullptr, 0},
    {"save-log", no_argument, nullptr, 0},
    {"speed", no_argument, nullptr, 0},
    {"port", required_argument, nullptr, 0},
    {"timeout-scale", required_argument, nullptr, 0},
    {"list-ports", no_argument, nullptr, 0},
    {"verify", no_argument, nullptr, 0},
    {"report", required_argument, nullptr, 0},
    {"format", required_argument, nullptr, 0},
    {"image-base", required_argument, nullptr, 0},
    {"job", required_argument, nullptr, 0},
    {"events", required_argument, nullptr, 0},
    {"wait-board", no_argument, nullptr, 0},
    {"wait-removal", no_argument, nullptr, 0},
    {"hold", required_argument, nullptr, 0},
    {"hold-read", required_argument, nullptr, 0},
    {"check", no_argument, nullptr, 0},
    {nullptr, 0, nullptr, 0},
};
// The table has 34 entries, including the end mark, so this is 33. Loops over the names use this
// count and so never reach the end mark's null name.
const int kLongOptionCount = sizeof(kLongOptions) / sizeof(kLongOptions[0]) - 1;


namespace {

// Each entry fills exactly one of the two member pointers: text for an option that keeps its
// value, flag for a switch. Options not listed here (such as --addr, --bank, --port, --format and
// --no-crc) get null from FindStoredOption and are handled one by one by ParseArgs.
const StoredOption kStoredOptions[] = {
    {'w', "write", &ZOLKArgs::pWriteFileName, nullptr},
    {'r', "read", &ZOLKArgs::pReadFileName, nullptr},
    {'m', "storage", &ZOLKArgs::pStorage, nullptr},
    {'e', "area", &ZOLKArgs::pArea, nullptr},
    {'p', "part", &ZOLKArgs::pPart, nullptr},
    {'l', "low-format", nullptr, &ZOLKArgs::bLowFormat},
    {'d', "device-info", nullptr, &ZOLKArgs::bDeviceInfo},
    {'g', "debug", nullptr, &ZOLKArgs::bDebug},
    {0, "zolk", &ZOLKArgs::pZolkFileName, nullptr},
    {0, "hsm", &ZOLKArgs::pHsmFileName, nullptr},
    {0, "report", &ZOLKArgs::pReportFileName, nullptr},
    {0, "job", &ZOLKArgs::pJobFileName, nullptr},
    {0, "time", nullptr, &ZOLKArgs::bTime},
    {0, "save-log", nullptr, &ZOLKArgs::bSaveLog},
    {0, "speed", nullptr, &ZOLKArgs::bSpeed},
    {0, "list-ports", nullptr, &ZOLKArgs::bListPorts},
    {0, "verify", nullptr, &ZOLKArgs::bVerify},
    {0, "events", &ZOLKArgs::pEventsTarget, nullptr},
    {0, "wait-board", nullptr, &ZOLKArgs::bWaitBoard},
    {0, "wait-removal", nullptr, &ZOLKArgs::bWaitRemoval},
    {0, "hold", &ZOLKArgs::pHoldTarget, nullptr},
    {0, "hold-read", &ZOLKArgs::pHoldRead, nullptr},
    {0, "check", nullptr, &ZOLKArgs::bCheck},
};

// Printed exactly as written by PrintUsage. Where these lines say less than this build does (-b,
// --no-crc, --hsm, --time), the lines of kBuildOptionsText, printed after the build form, give
// this build's reading.
const char* const kUsageText = R"USAGE(Usage : zolk_qex <command> <options>

Example:
  Start to zolk(load ZOLK F/W) :
    zolk_qex.exe --zolk zolk_qex.rom --hsm hsm.bin
  Download file :
    zolk_qex -w [file name] --bank 0
    zolk_qex -w [file name] --bank 1
  Read dump :
    zolk_qex -r [file name] --bank 0
    zolk_qex -r [file name] --bank 1 --size 0x100 --add 0x1234
  Erase storage(Low format) :
    zolk_qex --low-format --storage [storage type]
  Print storage info
    zolk_qex --device-info

Commands:
  -w, --write [file name]       Write data
  -r, --read [file name]        Read data
      --low-format              Erase storage
  -h, --help                    Print help

Options:
  -b, --bank [bank num]         Set target bank for 'write' and 'read'
                                bank 0, bank 1
  -a, --addr [address(sector)]  Set start address for 'write' and 'read'
                                Address entered is in sector units
                                Default 1 secotr : 512 bytes
  -s, --size [size(sector)]     Set size for 'write' and 'read'
                                Size entered is in sector units
                                Default 1 secotr : 512 bytes
      --sector-size             Set sector size of storage
                                Default value : 512 bytes
                                Only 512 and 4096 are supported
  -c, --no-crc                  No check crc
      --zolk [zolk rom]         Set zolk mandatory file(zolk.rom)
                                zolk rom : zolk firmware to be executed in sram is designated
      --hsm [qex rom]           This option is required when reading
                                Get hsm from qex rom
                                hsm : hsm firmware to verify zolk rom file
      --debug                   Print debug message
                                You can see more detailed message
      --time                    Print time stamp
                                You can see [min:sec:ms]
      --save-log                Save message
      --device-info             Print storage info
      --speed                   Print download or dump speed

Caution:
  If you want to enter in hexadecimal, prefix the value with '0x'
     ex) hex : 0x123, dec : 123
  File path token Linux = '/', Windows = '\'
)USAGE";

// What this build adds to the usage text and how it reads the options there;
// each option added later gets its line here. It follows the lines of the
// build form.
const char* const kBuildOptionsText = R"TEXT(      --port [port]             Serial port: a device path on Linux (/dev/ttyUSB0),
                                a COM number or name on Windows (3, COM3),
                                or auto: the one USB serial port present
      --list-ports              List the serial ports of this machine and end
      --storage snor|eflash     Write or dump by address (--addr, --size);
                                without it by bank (--bank)
      --timeout-scale [n]       Multiply every bound of a wait for the board
                                by n (1 to 1000, default 1) for a slow board
      --verify                  Read back what a write put into storage and
                                compare it with the file
      --report [file name]      Write a JSON record of the run into the file
      --format bin|hex|srec|elf
                                Read the write file as a raw binary, Intel HEX,
                                Motorola S-record or ELF file; without it the
                                file's content or name tells (an image file
                                with addresses needs --storage)
      --image-base [address]    An image's address of the storage's first byte
                                (bytes, default 0): its pieces go to their
                                address less this
      --job [file name]         Run the steps of a job file (low format,
                                writes, verifies, dumps) in one run
      --events [file name|fd:n] Write every event of the run as a JSON line
                                into the file or the inherited descriptor n
      --wait-board              Wait for a fresh board (its boot ROM answering)
                                before the run; a running firmware is not taken
      --hold fd:n               With --wait-board: hold the fresh board, before
                                anything is loaded, until a byte comes on the
                                inherited descriptor n (its end: the run ends)
      --hold-read [storage]:[address]:[size]
                                With --hold: boot the fresh board and read size
                                bytes (at most 4096) of eflash or snor at the
                                byte address first, for the event line
                                "stored"; nothing is written before the go
      --wait-removal            After the run, wait until the board is taken out
      --check                   Check the command line and its files (a job
                                file, the images, --zolk and --hsm) as the run
                                would, and end without opening the port
  -b is not a short option here: use --bank [bank num]
  -c, --no-crc is accepted and does nothing: CRC checks are always on
  --hsm is needed only for a boot load (a board fresh from reset), to write
    or to read alike; without it the HSM image comes from the write file
  --time stamps read [min:sec:cs]: minutes, seconds, hundredths of a second
)TEXT";

}  // namespace

// A linear scan of kStoredOptions that returns the first match. For example, letter 'w' finds the
// write entry, letter 0 with name "hsm" finds the hsm entry, and letter 'a' gives null because
// --addr is not a stored option.
const StoredOption* FindStoredOption(int letter, const char* name)
{
    for (const StoredOption& stored : kStoredOptions) {
        // A nonzero letter matches on the letter alone and ignores name, so long-only entries
        // (letter 0) can never match it. A zero letter matches on the long name, and a null name
        // matches nothing rather than reaching strcmp.
        if (letter != 0 ? stored.letter == letter : name != nullptr && strcmp(stored.name, name) == 0) {
            return &stored;
        }
    }
    // Null tells the caller the option needs its own handling.
    return nullptr;
}

void PrintUsage()
{
    // fputs adds no line end; the usage text ends with its own.
    fputs(kUsageText, stdout);
}

void PrintBuildOptions(const BuildForm& form)
{
    // Starts the block with a blank line, so it is set apart from the usage text when --help
    // prints it directly after.
    fputs("\nIn this build:\n", stdout);
    // The general form prints no chip number, because the chip reports its own; a per-chip form
    // names the one number it enforces on every board.
    if (form.IsGeneral()) {
        printf("  Form general: the chip number as the chip reports it; the firmware at\n"
               "  %u baud, the boot ROM at %u baud\n",
               form.FirmwareBaud(), form.BootRomBaud());
    } else {
        // Both speeds come from the form, so the help shows the same bauds the run uses for the
        // firmware and the boot ROM.
        printf("  Form %s: chip number %u for every board; the firmware at %u baud,\n"
               "  the boot ROM at %u baud\n",
               form.Name().c_str(), form.enforcedChip, form.FirmwareBaud(), form.BootRomBaud());
    }
    // The option lines follow the form lines, so what this build adds always comes after the
    // speeds it talks at.
    fputs(kBuildOptionsText, stdout);
}

// Short options come first, in the order of kShortOptions, then long options in table order. This
// gives 14 short and 33 long options, 47 names in all, and "-b" is not among them.
std::vector<std::string> AcceptedOptions()
{
    std::vector<std::string> options;
    // The walk ends at the string's terminating NUL.
    for (const char* letter = kShortOptions; *letter != '\0'; ++letter) {
        // The ':' markers only say that the letter before them takes a value, so "w:r:" yields
        // "-w" and "-r".
        if (*letter != ':') {
            options.push_back(std::string("-") + *letter);
        }
    }
    // Bounded by kLongOptionCount so the end mark's null name is never passed to std::string,
    // which cannot be built from a null pointer.
    for (int k = 0; k < kLongOptionCount; ++k) {
        options.push_back(std::string("--") + kLongOptions[k].name);
    }
    // Returned by value; the caller owns the list.
    return options;
}
