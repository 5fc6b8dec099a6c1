// The steps of one run: the command line or a job file turned into steps
// with explicit values, their files and images checked before the port
// opens, their places checked against the chip's storage after the chip
// query, and then run in order.
#include "run/run_plan.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "protocol/protocol_fw.h"
#include "support/byte_source.h"
#include "support/logger.h"
#include "support/run_record.h"
#include "support/stop_request.h"
#include "target/file_check.h"
#include "target/zolk_qex.h"

namespace fs = std::filesystem;

namespace {

// An image file is read into memory whole: one this large is far larger
// than any storage of the chip.
constexpr uint64_t kMaxImageFileBytes = 256ull << 20;
constexpr uint64_t kAddressSpace = 1ull << 32;

const char* FormatText(ImageFormat format)
{
    switch (format) {
    case ImageFormat::Hex: return "Intel HEX";
    case ImageFormat::Srec: return "Motorola S-record";
    case ImageFormat::Elf: return "ELF";
    default: return "raw binary";
    }
}

unsigned long long Ull(uint64_t value)
{
    return static_cast<unsigned long long>(value);
}

const char* StorageOrNull(const JobStep& step)
{
    return step.storage.empty() ? nullptr : step.storage.c_str();
}

// The role of a step's file in messages.
const char* FileRole(const JobStep& step)
{
    return step.kind == JobStepKind::Verify ? "Verify file" : "Write file";
}

bool ReadWholeFile(const std::string& path, uint64_t size, std::vector<uint8_t>* pData)
{
    std::ifstream in(path, std::ios::binary);
    pData->resize(static_cast<size_t>(size));
    return in && in.read(reinterpret_cast<char*>(pData->data()), static_cast<std::streamsize>(size)) &&
           static_cast<uint64_t>(in.gcount()) == size;
}

// The format of the step's file: the one the step gives, or what the file's
// head and name say. False (printed) for a file that cannot be read or is
// text that is no image.
bool StepFormat(const JobStep& step, const char* pRole, ImageFormat* pFormat)
{
    const char* pFile = step.file.c_str();
    ImageFormat format = step.format;
    std::string error;
    if (format == ImageFormat::Auto && !DetectImageFileFormat(pFile, &format, &error)) {
        LOG_HERE(LOG_ERROR, "%s %s cannot be read - %s\n", pRole, pFile, error.c_str());
        return false;
    }
    if (format == ImageFormat::Text) {
        LOG_HERE(LOG_ERROR, "%s %s is refused - %s unless %s says so\n", pRole, pFile, kTextNotImage,
                 step.line != 0 ? "format = \"bin\"" : "--format bin");
        return false;
    }
    *pFormat = format;
    return true;
}

// The step's image file read whole and parsed; it must hold bytes. False
// (printed) otherwise.
bool ReadStepImage(const JobStep& step, const char* pRole, ImageFormat format, ImageData* pImage)
{
    const char* pFile = step.file.c_str();
    std::error_code ec;
    const uint64_t fileSize = fs::file_size(step.file, ec);
    if (ec) {
        LOG_HERE(LOG_ERROR, "%s %s cannot be read - %s\n", pRole, pFile, ec.message().c_str());
        return false;
    }
    if (fileSize > kMaxImageFileBytes) {
        LOG_HERE(LOG_ERROR,
                 "%s %s holds %llu bytes - too large to be read as a %s file (at most %llu bytes); --format bin "
                 "writes it as a raw binary\n",
                 pRole, pFile, Ull(fileSize), FormatText(format), Ull(kMaxImageFileBytes));
        return false;
    }
    std::vector<uint8_t> data;
    if (!ReadWholeFile(step.file, fileSize, &data)) {
        LOG_HERE(LOG_ERROR, "%s %s cannot be read\n", pRole, pFile);
        return false;
    }
    std::string error;
    if (!ReadImage(data.data(), data.size(), format, pImage, &error)) {
        LOG_HERE(LOG_ERROR, "%s %s is not a valid %s file - %s\n", pRole, pFile, FormatText(format),
                 error.c_str());
        return false;
    }
    if (ZOLKLogger::GetInstance()->IsDebug()) {
        for (const std::string& note : pImage->notes) {
            LOG_HERE(LOG_DETAIL, "%s %s: %s\n", pRole, pFile, note.c_str());
        }
    }
    if (pImage->pieces.empty()) {
        LOG_HERE(LOG_ERROR, "%s %s (%s) holds no bytes - nothing to %s\n", pRole, pFile, FormatText(format),
                 step.kind == JobStepKind::Verify ? "compare" : "write");
        return false;
    }
    return true;
}

// The image's addresses, less the base, become offsets in the storage; the
// wire carries them in 32 bits. False (printed) for a piece below the base
// or past 4 GiB.
bool PlacePieces(const JobStep& step, const char* pRole, std::vector<ImagePiece>* pPieces)
{
    const char* pFile = step.file.c_str();
    for (ImagePiece& piece : *pPieces) {
        if (piece.address < step.imageBase) {
            LOG_HERE(LOG_ERROR, "%s %s: the piece at 0x%llX lies below the image base 0x%llX\n", pRole, pFile,
                     Ull(piece.address), Ull(step.imageBase));
            return false;
        }
        const uint64_t offset = piece.address - step.imageBase;
        if (offset >= kAddressSpace || piece.bytes.size() > kAddressSpace - offset) {
            LOG_HERE(LOG_ERROR,
                     "%s %s: the piece at 0x%llX (%llu bytes) does not fit the 32-bit addresses of the storage "
                     "(image base 0x%llX)\n",
                     pRole, pFile, Ull(piece.address), Ull(piece.bytes.size()), Ull(step.imageBase));
            return false;
        }
        piece.address = offset;
    }
    return true;
}

// Reads the file of a write or verify step: an image with addresses gets
// its pieces, placed at their offsets in the step's storage; a raw binary
// stays a file the step sends as it is. baseGiven: the image base was given
// (it has no meaning for a raw binary).
bool LoadStepFile(PlannedStep* pPlanned, bool baseGiven)
{
    const JobStep& step = pPlanned->step;
    const char* pRole = FileRole(step);
    const char* pFile = step.file.c_str();
    // The head tells the format; only an image is read whole.
    ImageFormat format = ImageFormat::Auto;
    if (!StepFormat(step, pRole, &format)) {
        return false;
    }
    if (format == ImageFormat::Bin) {
        if (baseGiven) {
            LOG_HERE(LOG_ERROR,
                     "%s %s is a raw binary - an image base applies only to an image file with addresses\n", pRole,
                     pFile);
            return false;
        }
        return true;
    }
    ImageData image;
    if (!ReadStepImage(step, pRole, format, &image)) {
        return false;
    }
    if (step.storage.empty()) {
        LOG_HERE(LOG_ERROR,
                 "%s %s is an image file with addresses (%s) - a bank write places a file by the bank table; "
                 "write it by its addresses with --storage [snor|eflash]\n",
                 pRole, pFile, FormatText(format));
        return false;
    }
    if (!PlacePieces(step, pRole, &image.pieces)) {
        return false;
    }
    pPlanned->image = true;
    pPlanned->format = format;
    pPlanned->pieces = std::move(image.pieces);
    const ImagePiece& last = pPlanned->pieces.back();
    LOG_HERE(LOG_INFO, "%s %s (%s): %llu piece%s, %llu bytes to %s %s from 0x%llX to 0x%llX\n", pRole, pFile,
             FormatText(format), Ull(pPlanned->pieces.size()), pPlanned->pieces.size() == 1 ? "" : "s",
             Ull(TotalBytes(pPlanned->pieces)), step.kind == JobStepKind::Verify ? "compare with" : "write into",
             step.storage.c_str(), Ull(pPlanned->pieces.front().address),
             Ull(last.address + last.bytes.size() - 1));
    if (ZOLKLogger::GetInstance()->IsDebug()) {
        for (const ImagePiece& piece : pPlanned->pieces) {
            LOG_HERE(LOG_DETAIL, "piece at 0x%llX, %llu bytes\n", Ull(piece.address), Ull(piece.bytes.size()));
        }
    }
    return true;
}

// The bytes a raw write, verify or dump covers: its size, or for a write
// or verify of size 0 the whole file.
uint64_t RawSize(const JobStep& step)
{
    if (step.size != 0 || step.kind == JobStepKind::Dump) {
        return step.size;
    }
    std::error_code ec;
    const uint64_t size = fs::file_size(step.file, ec);
    return ec ? 0 : size;
}

void RecordStepNotRun(const PlannedStep& planned, const std::string& reason)
{
    const JobStep& step = planned.step;
    RunRecord& record = RunRecord::Get();
    const bool writes = step.kind == JobStepKind::Write;
    const bool compares = step.kind == JobStepKind::Verify || (writes && step.verify);
    switch (step.kind) {
    case JobStepKind::LowFormat:
        record.Skip(StepKind::kLowFormat, nullptr, 0, 0, reason);
        return;
    case JobStepKind::Dump:
        record.Skip(StepKind::kDump, StorageOrNull(step), step.addr, step.size, reason);
        return;
    case JobStepKind::Write:
    case JobStepKind::Verify:
        break;
    }
    if (planned.image) {
        for (const ImagePiece& piece : planned.pieces) {
            if (writes) {
                record.Skip(StepKind::kWrite, step.storage.c_str(), piece.address, piece.bytes.size(), reason);
            }
            if (compares) {
                record.Skip(StepKind::kVerify, step.storage.c_str(), piece.address, piece.bytes.size(), reason);
            }
        }
        return;
    }
    const uint64_t size = step.storage.empty() ? 0 : RawSize(step);
    if (writes) {
        record.Skip(StepKind::kWrite, StorageOrNull(step), step.addr, size, reason);
    }
    if (compares) {
        record.Skip(StepKind::kVerify, StorageOrNull(step), step.addr, size, reason);
    }
}

// "step 2 (line 9)"
std::string StepName(const RunPlan& plan, size_t index)
{
    char text[64];
    std::snprintf(text, sizeof(text), "step %llu (line %d)", Ull(index + 1), plan.steps[index].step.line);
    return text;
}

// What a step of a job does, for its heading.
std::string Describe(const PlannedStep& planned)
{
    const JobStep& step = planned.step;
    char text[512];
    const char* pFile = step.file.c_str();
    switch (step.kind) {
    case JobStepKind::LowFormat:
        return "low format of all storage";
    case JobStepKind::Dump:
        if (step.storage.empty()) {
            std::snprintf(text, sizeof(text), "dump bank %u into %s", step.bank, pFile);
        } else {
            std::snprintf(text, sizeof(text), "dump %llu bytes of %s at 0x%llX into %s", Ull(step.size),
                          step.storage.c_str(), Ull(step.addr), pFile);
        }
        return text;
    case JobStepKind::Write:
    case JobStepKind::Verify:
        break;
    }
    const char* pVerb = step.kind == JobStepKind::Write ? "write" : "compare";
    const char* pCheck = step.kind == JobStepKind::Write && step.verify ? ", verified" : "";
    if (planned.image) {
        std::snprintf(text, sizeof(text), "%s %s (%s, %llu piece%s, %llu bytes) %s %s%s", pVerb, pFile,
                      FormatText(planned.format), Ull(planned.pieces.size()), planned.pieces.size() == 1 ? "" : "s",
                      Ull(TotalBytes(planned.pieces)),
                      step.kind == JobStepKind::Write ? "into" : "with", step.storage.c_str(), pCheck);
    } else if (step.storage.empty()) {
        std::snprintf(text, sizeof(text), "%s %s %s bank %u%s", pVerb, pFile,
                      step.kind == JobStepKind::Write ? "into" : "with", step.bank, pCheck);
    } else {
        std::snprintf(text, sizeof(text), "%s %s %s %s at 0x%llX%s", pVerb, pFile,
                      step.kind == JobStepKind::Write ? "into" : "with", step.storage.c_str(), Ull(step.addr),
                      pCheck);
    }
    return text;
}

// Writes, or only compares, the pieces of an image, each at its own place;
// the pieces after one that failed go into the record as not run.
bool RunPieces(const PlannedStep& planned, ZOLK_QEX& qex, ProtocolFW& fwProtocol)
{
    const JobStep& step = planned.step;
    const bool compareOnly = step.kind == JobStepKind::Verify;
    const char* pStorage = step.storage.c_str();
    for (size_t i = 0; i < planned.pieces.size(); ++i) {
        const ImagePiece& piece = planned.pieces[i];
        char name[64];
        std::snprintf(name, sizeof(name), " at 0x%llX", Ull(piece.address));
        MemorySource source(piece.bytes.data(), piece.bytes.size(), step.file + name);
        const uint32_t address = static_cast<uint32_t>(piece.address);
        qex.PrintStorageOption(pStorage, address, piece.bytes.size());
        const bool ok = compareOnly ? qex.VerifySource(pStorage, address, source)
                                    : qex.WriteSource(pStorage, address, source, step.verify, &fwProtocol);
        if (!ok) {
            if (!compareOnly && planned.pieces.size() > 1 && !StopRequested()) {
                uint64_t written = 0;
                for (size_t j = 0; j < i; ++j) {
                    written += planned.pieces[j].bytes.size();
                }
                LOG_HERE(LOG_ERROR,
                         "%llu of %llu pieces of %s (%llu of %llu bytes) were written before the piece at 0x%llX "
                         "failed\n",
                         Ull(i), Ull(planned.pieces.size()), step.file.c_str(), Ull(written),
                         Ull(TotalBytes(planned.pieces)), Ull(piece.address));
            }
            char reason[96];
            if (StopRequested()) {
                std::snprintf(reason, sizeof(reason), "not run - the run was stopped");
            } else {
                std::snprintf(reason, sizeof(reason), "not run - the piece at 0x%llX before it failed",
                              Ull(piece.address));
            }
            PlannedStep rest = planned;
            rest.pieces.assign(planned.pieces.begin() + static_cast<std::ptrdiff_t>(i + 1), planned.pieces.end());
            RecordStepNotRun(rest, reason);
            return false;
        }
    }
    return true;
}

// What the step's records work on, for their event lines: its bank when it
// goes by bank, and its file.
void SetStepContext(const JobStep& step)
{
    const bool byBank = step.kind != JobStepKind::LowFormat && step.storage.empty();
    RunRecord::Get().SetStepContext(byBank ? static_cast<int>(step.bank) : -1, step.file);
}

bool RunPlannedStep(const PlannedStep& planned, ZOLK_QEX& qex, ProtocolFW& fwProtocol)
{
    const JobStep& step = planned.step;
    SetStepContext(step);
    const char* pFile = step.file.c_str();
    const uint32_t addr = static_cast<uint32_t>(step.addr);
    switch (step.kind) {
    case JobStepKind::LowFormat: {
        RecordedStep recorded(StepKind::kLowFormat);
        return recorded.End(qex.LowformatCommand());
    }
    case JobStepKind::Write:
        if (planned.image) {
            return RunPieces(planned, qex, fwProtocol);
        }
        if (step.storage.empty()) {
            return qex.WriteBank(step.bank, pFile, step.verify, &fwProtocol);
        }
        return qex.WriteFileRegion(step.storage.c_str(), addr, pFile, 0, step.size, step.verify, &fwProtocol);
    case JobStepKind::Verify:
        if (planned.image) {
            return RunPieces(planned, qex, fwProtocol);
        }
        if (step.storage.empty()) {
            return qex.WriteBank(step.bank, pFile, false, &fwProtocol, true);
        }
        return qex.VerifyFileRegion(step.storage.c_str(), addr, pFile, 0, step.size);
    case JobStepKind::Dump:
        if (step.storage.empty()) {
            return qex.DumpBank(step.bank, pFile);
        }
        return qex.DumpWindow(step.storage.c_str(), addr, static_cast<uint32_t>(step.size), pFile);
    }
    return false;
}

// A job's step that needs the chip: its bank has a row in the bank table and
// takes the file.
bool StepFitsChip(const RunPlan& plan, size_t index, const ZOLK_QEX& qex)
{
    const PlannedStep& planned = plan.steps[index];
    const JobStep& step = planned.step;
    if (step.kind == JobStepKind::LowFormat) {
        return true;
    }
    const std::string name = StepName(plan, index);
    if (step.storage.empty()) {
        BankInfo bank;
        if (!qex.BankParts(step.bank, &bank)) {
            LOG_HERE(LOG_ERROR, "The bank table has no bank %u for the chip - %s cannot be done\n", step.bank,
                     name.c_str());
            return false;
        }
        const uint64_t bankSize = static_cast<uint64_t>(bank.eFlashSize) + bank.snorSize;
        const uint64_t fileSize = RawSize(step);
        if (step.kind != JobStepKind::Dump && fileSize > bankSize) {
            LOG_HERE(LOG_ERROR, "%s %s (%llu bytes) is larger than bank %u (%llu bytes) - %s cannot be done\n",
                     FileRole(step), step.file.c_str(), Ull(fileSize), step.bank, Ull(bankSize), name.c_str());
            return false;
        }
        return true;
    }
    // A window by storage is not checked here: the bank table says where the
    // banks lie, not how large a storage is, and the board may hold more
    // than its banks (a data area past the last one). The board refuses a
    // window it does not have, and the run ends saying what was written.
    return true;
}

// A step of the command line on the file and the window its options give
// (--storage or --bank, --addr, --size).
PlannedStep CommandLineStep(JobStepKind kind, const char* pFile, const ZOLKArgs& args)
{
    PlannedStep planned;
    JobStep& step = planned.step;
    step.kind = kind;
    step.file = pFile;
    step.storage = args.pStorage != nullptr ? args.pStorage : "";
    step.bank = args.uiBank;
    step.addr = args.ullAddr;
    step.size = args.ullSize;
    return planned;
}

}  // namespace

RunFiles FilesOf(const ZOLKArgs& args)
{
    RunFiles files;
    files.write = args.pWriteFileName;
    files.dump = args.pReadFileName;
    files.hsm = args.pHsmFileName;
    files.zolk = args.pZolkFileName;
    files.report = args.pReportFileName;
    files.events = args.pEventsTarget;
    return files;
}

bool PlanFromArgs(const ZOLKArgs& args, RunPlan* pPlan)
{
    pPlan->fromJob = false;
    pPlan->steps.clear();
    if (args.bLowFormat) {
        PlannedStep planned;
        planned.step.kind = JobStepKind::LowFormat;
        pPlan->steps.push_back(planned);
    }
    if (args.pWriteFileName != nullptr) {
        PlannedStep planned = CommandLineStep(JobStepKind::Write, args.pWriteFileName, args);
        JobStep& step = planned.step;
        step.verify = args.bVerify != 0;
        step.imageBase = args.ullImageBase;
        if (args.pImageFormat != nullptr) {
            ParseImageFormat(args.pImageFormat, &step.format);
        }
        if (!LoadStepFile(&planned, args.bImageBase != 0)) {
            return false;
        }
        // With a dump in the same run, --addr and --size are its window.
        if (planned.image && args.pReadFileName == nullptr && (args.ullAddr != 0 || args.ullSize != 0)) {
            LOG_HERE(LOG_ERROR,
                     "Write file %s is an image file with addresses - its addresses place its bytes, so --addr and "
                     "--size do not apply (--image-base moves them)\n",
                     args.pWriteFileName);
            return false;
        }
        pPlan->steps.push_back(planned);
    }
    if (args.pReadFileName != nullptr) {
        pPlan->steps.push_back(CommandLineStep(JobStepKind::Dump, args.pReadFileName, args));
    }
    return true;
}

bool PlanFromJob(const ZOLKArgs& args, RunPlan* pPlan)
{
    pPlan->fromJob = true;
    pPlan->steps.clear();
    JobFile job;
    std::string error;
    if (!ReadJobFile(args.pJobFileName, &job, &error)) {
        LOG_HERE(LOG_ERROR, "%s\n", error.c_str());
        return false;
    }
    LOG_HERE(LOG_INFO, "Job file %s: %llu step%s\n", args.pJobFileName, Ull(job.steps.size()),
             job.steps.size() == 1 ? "" : "s");
    // The boot images, once.
    RunFiles boot;
    boot.zolk = args.pZolkFileName;
    boot.hsm = args.pHsmFileName;
    if (!CheckRunFiles(boot)) {
        return false;
    }
    for (const JobStep& step : job.steps) {
        PlannedStep planned;
        planned.step = step;
        if (step.kind == JobStepKind::Write || step.kind == JobStepKind::Verify) {
            if (!LoadStepFile(&planned, step.imageBase != 0)) {
                return false;
            }
        }
        // The step's file against the run's other files: a dump must not
        // overwrite a boot image, and the report must not overwrite any.
        RunFiles files = boot;
        files.report = args.pReportFileName;
        if (step.kind == JobStepKind::Dump) {
            files.dump = step.file.c_str();
            if (!CheckRunFiles(files)) {
                return false;
            }
        } else if (!step.file.empty()) {
            files.write = step.file.c_str();
        }
        if (!CheckReportFile(files)) {
            return false;
        }
        pPlan->steps.push_back(std::move(planned));
    }
    return true;
}

bool CheckPlanFitsChip(const RunPlan& plan, const ZOLK_QEX& qex)
{
    if (!plan.fromJob) {
        return true;  // a bank write of the command line checks its bank itself
    }
    for (size_t i = 0; i < plan.steps.size(); ++i) {
        if (!StepFitsChip(plan, i, qex)) {
            RecordNotRun(plan, 0, "not run - " + StepName(plan, i) + " does not fit the chip's storage");
            return false;
        }
    }
    return true;
}

void RecordNotRun(const RunPlan& plan, size_t first, const std::string& reason)
{
    for (size_t i = first; i < plan.steps.size(); ++i) {
        RecordStepNotRun(plan.steps[i], reason);
    }
}

PlanEnd RunPlanSteps(const RunPlan& plan, ZOLK_QEX& qex, ProtocolFW& fwProtocol)
{
    const size_t count = plan.steps.size();
    for (size_t i = 0; i < count; ++i) {
        const PlannedStep& planned = plan.steps[i];
        if (plan.fromJob) {
            LOG_HERE(LOG_INFO, "Step %llu of %llu (line %d): %s\n", Ull(i + 1), Ull(count), planned.step.line,
                     Describe(planned).c_str());
        }
        const bool ok = RunPlannedStep(planned, qex, fwProtocol);
        if (StopRequested()) {
            RecordNotRun(plan, i + 1, "not run - the run was stopped");
            return PlanEnd::kStopped;
        }
        if (ok) {
            continue;
        }
        if (!plan.fromJob && planned.step.kind == JobStepKind::LowFormat) {
            RecordNotRun(plan, i + 1, "not run - the low format failed");
            return PlanEnd::kLowFormatFailed;
        }
        if (plan.fromJob) {
            if (i + 1 < count) {
                std::string name = StepName(plan, i);
                name[0] = 'S';
                LOG_HERE(LOG_ERROR, "%s failed - the %llu step%s after it %s not run\n", name.c_str(), Ull(count - i - 1), count - i - 1 == 1 ? "" : "s",
                         count - i - 1 == 1 ? "is" : "are");
            }
            RecordNotRun(plan, i + 1, "not run - " + StepName(plan, i) + " failed");
            return PlanEnd::kFailed;
        }
        // A dump after a failed write is not run: it would truncate the dump
        // file, possibly the user's own copy of the image, and the run has
        // failed already. The write may have taken and only its read-back
        // differed: the message says which.
        const std::vector<RunStep>& done = RunRecord::Get().Steps();
        const char* failed = !done.empty() && done.back().kind == StepKind::kVerify ? "verify" : "write";
        for (size_t j = i + 1; j < count; ++j) {
            if (plan.steps[j].step.kind == JobStepKind::Dump) {
                LOG_HERE(LOG_ERROR, "Dump to %s is not done because the %s failed\n",
                         plan.steps[j].step.file.c_str(), failed);
            }
        }
        RecordNotRun(plan, i + 1, std::string("not run - the ") + failed + " failed");
        return PlanEnd::kFailed;
    }
    return PlanEnd::kComplete;
}
