// Command line of zolk_qex: option scanning into the run-arguments record.
// The options themselves and the usage text are in options.cpp.
#include "run/args.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/codes.h"
#include "run/options.h"
#include "support/event_stream.h"
#include "image/image.h"
#include "support/logger.h"
#include "transport/serial_port.h"

namespace {

constexpr const char* kHintLine = "Try '--help' for more information.\n";

// Copies made by StrDup stay reachable from here until the process ends:
// the record's string fields are replaced freely and never freed.
std::vector<char*>& StrDupCopies()
{
    static auto* copies = new std::vector<char*>();
    return *copies;
}

// The option as the user gave it, for messages: "--port" or "-w".
std::string OptionName(int c, int longIndex)
{
    if (longIndex >= 0 && longIndex < kLongOptionCount) {
        return std::string("--") + kLongOptions[longIndex].name;
    }
    return std::string("-") + static_cast<char>(c);
}

bool TakesValue(int c, int longIndex)
{
    if (longIndex >= 0 && longIndex < kLongOptionCount) {
        return kLongOptions[longIndex].has_arg == required_argument;
    }
    const char* letter = c > 0 && c < 128 ? strchr(kShortOptions, c) : nullptr;
    return letter != nullptr && letter[1] == ':';
}

// The options whose value is a file name.
bool TakesFileName(int c, int longIndex)
{
    if (c == 'w' || c == 'r') {
        return true;
    }
    if (c == 0 && longIndex >= 0 && longIndex < kLongOptionCount) {
        const char* name = kLongOptions[longIndex].name;
        return strcmp(name, "zolk") == 0 || strcmp(name, "hsm") == 0 || strcmp(name, "report") == 0 ||
               strcmp(name, "job") == 0 || strcmp(name, "events") == 0;
    }
    return false;
}

// A value the option cannot take whatever it means: an empty text, or a file
// name that is really the next option (as in -r --bank 0, which would dump
// into a file named "--bank").
bool CheckOptionValue(int c, int longIndex, const char* value)
{
    if (value == nullptr || !TakesValue(c, longIndex)) {
        return true;
    }
    if (value[0] == '\0') {
        LOG_HERE(LOG_ERROR, "The value of %s is empty\n", OptionName(c, longIndex).c_str());
        return false;
    }
    if (value[0] == '-' && TakesFileName(c, longIndex)) {
        LOG_HERE(LOG_ERROR,
                 "The file name of %s begins with '-' : %s - is the file name missing? Write ./%s for a file of "
                 "that name\n",
                 OptionName(c, longIndex).c_str(), value, value);
        return false;
    }
    return true;
}

// The options a port list takes besides itself: how it reports (--debug,
// --save-log) and the letters that have no effect anywhere.
bool ListPortsTakes(int c, int longIndex)
{
    if (c == 0 && longIndex >= 0 && longIndex < kLongOptionCount) {
        const char* name = kLongOptions[longIndex].name;
        return strcmp(name, "list-ports") == 0 || strcmp(name, "save-log") == 0;
    }
    return c == 'g' || c == 'c' || c == 'f' || c == 'n';
}

// The options a job file replaces: its steps say what they would.
bool JobReplaces(int c, int longIndex)
{
    if (c == 0 && longIndex >= 0 && longIndex < kLongOptionCount) {
        const char* name = kLongOptions[longIndex].name;
        return strcmp(name, "verify") == 0 || strcmp(name, "format") == 0 || strcmp(name, "image-base") == 0 ||
               strcmp(name, "sector-size") == 0;
    }
    return c == 'w' || c == 'r' || c == 'm' || c == 'a' || c == 's' || c == 'l' || c == 'b';
}

// The combinations that would do something other than what the command line
// says; each refusal says why.
bool CheckCombinations(const ZOLKArgs* args, bool addrGiven, bool sizeGiven, const std::string& notForList,
                       const std::string& notForJob)
{
    bool ok = true;
    if (args->pJobFileName != nullptr && !notForJob.empty()) {
        LOG_HERE(LOG_ERROR,
                 "--job runs the steps of the job file - %s would not apply; put it into a step of the job file\n",
                 notForJob.c_str());
        return false;
    }
    if (args->bListPorts && !notForList.empty()) {
        LOG_HERE(LOG_ERROR,
                 "--list-ports only lists the serial ports and ends - it would ignore %s; run the list on its own\n",
                 notForList.c_str());
        ok = false;
    }
    Storage storage;
    if (args->pStorage != nullptr && !ParseStorage(args->pStorage, &storage)) {
        LOG_HERE(LOG_ERROR, "\"%s\" is invalid storage type - the storage types are snor and eflash\n",
                 args->pStorage);
        ok = false;
    }
    if (args->pStorage == nullptr && (addrGiven || sizeGiven)) {
        LOG_HERE(LOG_ERROR,
                 "%s needs --storage [snor|eflash] - a write or dump by bank covers the bank's eflash and snor parts "
                 "as the bank table gives them\n",
                 addrGiven && sizeGiven ? "--addr with --size" : (addrGiven ? "--addr" : "--size"));
        ok = false;
    }
    if (args->bLowFormat && args->pStorage != nullptr && args->pWriteFileName == nullptr &&
        args->pReadFileName == nullptr) {
        LOG_HERE(LOG_ERROR,
                 "A low format erases all storage of the board (eflash and snor) - --storage cannot limit it; leave "
                 "--storage out\n");
        ok = false;
    }
    if (args->bVerify && args->pWriteFileName == nullptr) {
        LOG_HERE(LOG_ERROR,
                 "--verify needs a write (-w [file name]) - it reads back what the write put into storage\n");
        ok = false;
    }
    if (args->pWriteFileName == nullptr && (args->pImageFormat != nullptr || args->bImageBase)) {
        LOG_HERE(LOG_ERROR, "%s needs a write (-w [file name]) - it says how the write file is read\n",
                 args->pImageFormat != nullptr ? "--format" : "--image-base");
        ok = false;
    }
    int eventsFd = -1;
    std::string eventsProblem;
    if (args->pEventsTarget != nullptr && !EventStream::ParseTarget(args->pEventsTarget, &eventsFd, &eventsProblem)) {
        LOG_HERE(LOG_ERROR, "--events %s - %s\n", args->pEventsTarget, eventsProblem.c_str());
        ok = false;
    }
    if (args->pHoldTarget != nullptr) {
        int holdFd = -1;
        std::string holdProblem;
        if (!EventStream::ParseTarget(args->pHoldTarget, &holdFd, &holdProblem) || holdFd < 0) {
            LOG_HERE(LOG_ERROR, "--hold %s - it takes an inherited descriptor: fd:n (fd:4)\n",
                     args->pHoldTarget);
            ok = false;
        } else if (!args->bWaitBoard) {
            LOG_HERE(LOG_ERROR,
                     "--hold needs --wait-board - it holds the fresh board that the wait found\n");
            ok = false;
        }
    }
    if (args->pHoldRead != nullptr) {
        HoldRead read;
        if (!ParseHoldRead(args->pHoldRead, &read)) {
            LOG_HERE(LOG_ERROR,
                     "--hold-read %s - it takes eflash or snor, a byte address and a size of 1 to %u bytes: "
                     "snor:0x1F000:32\n",
                     args->pHoldRead, kHoldReadMax);
            ok = false;
        } else if (args->pHoldTarget == nullptr) {
            LOG_HERE(LOG_ERROR, "--hold-read needs --hold - the bytes it reads are for the program that gives the go\n");
            ok = false;
        }
    }
    // A dump by address of no size would end "complete" with an empty file.
    if (args->pReadFileName != nullptr && args->pStorage != nullptr && args->ullSize == 0) {
        LOG_HERE(LOG_ERROR, "A dump by storage type needs its size : --size [size(sector)]\n");
        ok = false;
    }
    return ok;
}

// The program's own diagnostics for what the scanner refused; its own
// reporting is off because its wording differs between C libraries.
void ReportScannerError(int argc, char** argv, int c)
{
    const char* prog = argc > 0 && argv[0] != nullptr ? argv[0] : "zolk_qex";
    const char* arg = optind >= 1 && optind - 1 < argc ? argv[optind - 1] : nullptr;
    const bool isLong = arg != nullptr && arg[0] == '-' && arg[1] == '-' && arg[2] != '\0';
    if (c == ':') {
        if (isLong) {
            ZOLKLogger::GetInstance()->PrintOn(stderr, "%s: option requires an argument -- %s\n", prog, arg + 2);
        } else {
            ZOLKLogger::GetInstance()->PrintOn(stderr, "%s: option requires an argument -- %c\n", prog, optopt);
        }
    } else if (optopt != 0) {
        ZOLKLogger::GetInstance()->PrintOn(stderr, "%s: unknown option -- %c\n", prog, optopt);
    } else if (isLong) {
        ZOLKLogger::GetInstance()->PrintOn(stderr, "%s: unknown option -- %s\n", prog, arg + 2);
    }
}

// Multiplies a value entered in sectors by the sector size; false when the
// byte value does not fit the 32-bit words of the wire.
bool SectorsToBytes(uint64_t* value, uint64_t sectorSize, const char* what)
{
    const uint64_t sectors = *value;
    uint64_t bytes = 0;
    const bool wrapped = __builtin_mul_overflow(sectors, sectorSize, &bytes);
    *value = sectors * sectorSize;
    if (wrapped) {
        LOG_HERE(LOG_ERROR, "%s(%llu sectors of %llu bytes) does not fit in 32 bits\n", what,
                 static_cast<unsigned long long>(sectors), static_cast<unsigned long long>(sectorSize));
        return false;
    }
    if (bytes > 0xFFFFFFFFull) {
        LOG_HERE(LOG_ERROR, "%s(%llu bytes) does not fit in 32 bits\n", what,
                 static_cast<unsigned long long>(bytes));
        return false;
    }
    return true;
}

// --port: "auto", a device text (a path on POSIX, a COM name on Windows) or
// a number. The last --port given counts.
bool ParsePortOption(const char* text, ZOLKArgs* args)
{
    if (strcmp(text, "auto") == 0) {
        args->bPortAuto = 1;
        args->pPortName = nullptr;
        args->uiPort = 0;
        return true;
    }
    const std::string device = CSerialPort::DeviceNameForText(text);
    if (!device.empty()) {
        args->pPortName = StrDup(device.c_str());
        args->uiPort = 0;
        args->bPortAuto = 0;
        return true;
    }
    uint32_t port = args->uiPort;
    if (!StrToUint32(text, &port)) {
        return false;
    }
    args->uiPort = port;
    args->pPortName = nullptr;
    args->bPortAuto = 0;
    return true;
}

bool ParseBankOption(const char* text, ZOLKArgs* args)
{
    uint32_t bank = 0;
    if (!StrToUint32(text, &bank)) {
        return false;
    }
    if (bank != 0 && bank != 1) {
        LOG_HERE(LOG_ERROR, "Bank is supported only 0 and 1\n");
        LOG_HERE(LOG_ERROR, "Entered bank : %u\n", bank);
        return false;
    }
    args->uiBank = bank;
    return true;
}

bool ParseSectorSizeOption(const char* text, ZOLKArgs* args)
{
    const bool parsed = StrToUint64(text, &args->ullSectorSize);
    if (args->ullSectorSize != 512 && args->ullSectorSize != 4096) {
        LOG_MSG(LOG_ERROR, "[ParseArgs:%d] ", "Sector size is supported only 512 and 4096\n");
        LOG_MSG(LOG_ERROR, "[ParseArgs:%d] ", "Entered sector size : %llu\n",
                static_cast<unsigned long long>(args->ullSectorSize));
        return false;
    }
    return parsed;
}

// --timeout-scale: a whole number from 1 to kMaxTimeoutScale, read by the
// parser of every numeric option.
bool ParseTimeoutScaleOption(const char* text, ZOLKArgs* args)
{
    uint64_t scale = 0;
    if (!ParseUnsigned(text, kMaxTimeoutScale, &scale) || scale < 1) {
        LOG_HERE(LOG_ERROR, "Timeout scale is a whole number from 1 to %u\n", kMaxTimeoutScale);
        LOG_HERE(LOG_ERROR, "Entered timeout scale : %s\n", text);
        const std::string hint = LeadingZeroHint(text);
        if (!hint.empty()) {
            LOG_HERE(LOG_ERROR, "%s", hint.c_str());
        }
        return false;
    }
    args->uiTimeoutScale = static_cast<uint32_t>(scale);
    return true;
}

// The long-only options that read their value, by name.
bool ApplyNamedOption(const char* name, ZOLKArgs* args)
{
    if (strcmp(name, "port") == 0) {
        args->pPortGiven = StrDup(optarg);
        return ParsePortOption(optarg, args);
    }
    if (strcmp(name, "sector-size") == 0) {
        return ParseSectorSizeOption(optarg, args);
    }
    if (strcmp(name, "timeout-scale") == 0) {
        return ParseTimeoutScaleOption(optarg, args);
    }
    if (strcmp(name, "format") == 0) {
        ImageFormat format = ImageFormat::Auto;
        if (!ParseImageFormat(optarg, &format) || format == ImageFormat::Auto) {
            LOG_HERE(LOG_ERROR, "\"%s\" is not an image format - the formats are bin, hex, srec and elf\n",
                     optarg);
            return false;
        }
        args->pImageFormat = StrDup(optarg);
        return true;
    }
    if (strcmp(name, "image-base") == 0) {
        args->bImageBase = 1;
        return StrToUint64(optarg, &args->ullImageBase);
    }
    return true;
}

}  // namespace

char* StrDup(const char* text)
{
    if (text == nullptr) {
        return nullptr;
    }
    const size_t length = strlen(text);
    char* copy = new char[length + 1];
    memcpy(copy, text, length + 1);
    StrDupCopies().push_back(copy);
    return copy;
}

bool CheckLongOptions(int argc, char** argv)
{
    for (int i = 0; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg == nullptr || strncmp(arg, "--", 2) != 0) {
            continue;
        }
        bool known = false;
        for (int k = 0; k < kLongOptionCount && !known; ++k) {
            known = strcmp(arg + 2, kLongOptions[k].name) == 0;
        }
        if (!known) {
            LOG_HERE(LOG_ERROR, "Invaild option : %s\n", arg);
            return false;
        }
    }
    return true;
}


bool ParseArgs(int argc, char** argv, ZOLKArgs* args, const BuildForm& form)
{
    bool result = argc > 1;

    if (!CheckLongOptions(argc, argv)) {
        return false;
    }

    // optind 0 makes the scanner start afresh, POSIXLY_CORRECT included.
    optind = 0;
    opterr = 0;
    // The leading ':' tells a missing argument apart from an unknown letter.
    const std::string shortOptions = std::string(":") + kShortOptions;
    bool addrGiven = false;
    bool sizeGiven = false;
    std::string notForList;  // the first option a port list would ignore
    std::string notForJob;   // the first option a job file replaces
    for (;;) {
        int longIndex = -1;
        const int c = getopt_long(argc, argv, shortOptions.c_str(), kLongOptions, &longIndex);
        if (c == -1) {
            break;
        }
        if (c != '?' && c != ':' && !CheckOptionValue(c, longIndex, optarg)) {
            result = false;
            continue;
        }
        if (c != '?' && c != ':' && notForList.empty() && !ListPortsTakes(c, longIndex)) {
            notForList = OptionName(c, longIndex);
        }
        if (c != '?' && c != ':' && notForJob.empty() && JobReplaces(c, longIndex)) {
            notForJob = OptionName(c, longIndex);
        }
        const bool named = c == 0 && longIndex >= 0 && longIndex < kLongOptionCount;
        if (const StoredOption* stored = FindStoredOption(c, named ? kLongOptions[longIndex].name : nullptr)) {
            if (stored->text != nullptr) {
                args->*stored->text = StrDup(optarg);
            } else {
                args->*stored->flag = 1;
            }
            continue;
        }
        switch (c) {
        case 'a':
            addrGiven = true;
            if (!StrToUint64(optarg, &args->ullAddr)) {
                result = false;
            }
            break;
        case 's':
            sizeGiven = true;
            if (!StrToUint64(optarg, &args->ullSize)) {
                result = false;
            }
            break;
        case 'b':
            if (!ParseBankOption(optarg, args)) {
                result = false;
            }
            break;
        case 'h':
            PrintUsage();
            PrintBuildOptions(form);
            return false;
        case 'c':
        case 'f':
        case 'n':
            // Accepted for compatibility; CRC checks are always on.
            break;
        case 0:
            if (named && !ApplyNamedOption(kLongOptions[longIndex].name, args)) {
                result = false;
            }
            break;
        case '?':
        case ':':
            ReportScannerError(argc, argv, c);
            result = false;
            break;
        default:
            result = false;
            break;
        }
    }

    if (!SectorsToBytes(&args->ullAddr, args->ullSectorSize, "Address")) {
        result = false;
    }
    if (!SectorsToBytes(&args->ullSize, args->ullSectorSize, "Size")) {
        result = false;
    }
    // Arguments the scanner passed over would otherwise be ignored: a file
    // name without its -w, a stray value. (With POSIXLY_CORRECT scanning
    // stopped at the first of them.)
    if (optind < argc) {
        LOG_HERE(LOG_ERROR, "Unexpected argument : %s - not an option nor the value of one\n",
                 argv[optind]);
        result = false;
    }
    if (!CheckCombinations(args, addrGiven, sizeGiven, notForList, notForJob)) {
        result = false;
    }
    if (!result) {
        ZOLKLogger::GetInstance()->Print(LOG_BARE, "%s", kHintLine);
    }
    return result;
}

bool ParseHoldRead(const char* text, HoldRead* pRead)
{
    const std::string all = text != nullptr ? text : "";
    const size_t first = all.find(':');
    const size_t second = first == std::string::npos ? std::string::npos : all.find(':', first + 1);
    if (second == std::string::npos) {
        return false;
    }
    HoldRead read;
    read.storage = all.substr(0, first);
    uint64_t address = 0;
    uint64_t size = 0;
    Storage known;
    if (!ParseStorage(read.storage.c_str(), &known) ||
        !ParseUnsigned(all.substr(first + 1, second - first - 1).c_str(), 0xFFFFFFFFull, &address) ||
        !ParseUnsigned(all.substr(second + 1).c_str(), kHoldReadMax, &size) || size == 0 ||
        address + size > 0x100000000ull) {
        return false;
    }
    read.address = static_cast<uint32_t>(address);
    read.size = static_cast<uint32_t>(size);
    *pRead = read;
    return true;
}
