// Reads a job file (TOML) into steps and checks each step as far as it can
// be checked without the board: the keys and their values, the files a step
// reads (they exist, can be read, and image files parse), the files a dump
// writes (not a folder, in a folder that exists, not twice), and that no two
// writes of the job put bytes into the same place of one storage or write the
// same bank twice. What depends on the chip's sizes (a window or an image
// fitting its storage, where a bank's parts lie) is the run's, after the chip
// query.
#include "run/job_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "text/toml.h"

#include "protocol/codes.h"
#include "run/numbers.h"
#include "support/os_file.h"
#include "text/utf8.h"

namespace {

// One past the highest 32-bit byte address, 2^32; a range ending exactly here still fits, since
// its end is exclusive.
constexpr uint64_t kAddressSpace = uint64_t{1} << 32;

// Widens a uint64_t to the type the %llu and %llX snprintf conversions below expect.
unsigned long long Ull(uint64_t value)
{
    return static_cast<unsigned long long>(value);
}

// The toml reader gives each node its place in the file; error messages use the line where that
// node begins.
int LineOf(const toml::source_region& source)
{
    return static_cast<int>(source.begin.line);
}

// The name of a step kind in messages; a Dump step is called "read", the key that makes it.
const char* KindName(JobStepKind kind)
{
    switch (kind) {
    case JobStepKind::LowFormat:
        return "low-format";
    case JobStepKind::Write:
        return "write";
    case JobStepKind::Verify:
        return "verify";
    case JobStepKind::Dump:
        return "read";
    }
    return "?";
}

const char* ImageKindText(ImageFormat format)
{
    switch (format) {
    case ImageFormat::Hex:
        return "an Intel HEX image";
    case ImageFormat::Srec:
        return "an S-record image";
    case ImageFormat::Elf:
        return "an ELF image";
    default:
        return "a raw file";
    }
}

// The keys a step may hold, and the kinds of step each applies to.
struct StepKey {
    const char* name;
    bool lowFormat;
    bool write;
    bool verify;
    bool dump;
};

// Each key's row says which step kinds may carry it; ReadStep refuses a key whose flag is false
// for the step's kind. The verify row is true for write as well, because on a write it is the
// boolean read-back flag, not an action.
constexpr StepKey kStepKeys[] = {
    //  name          low-format  write  verify  read
    {"low-format", true, false, false, false},
    {"write", false, true, false, false},
    {"verify", false, true, true, false},
    {"read", false, false, false, true},
    {"storage", false, true, true, true},
    {"bank", false, true, true, true},
    {"addr", false, true, true, true},
    {"size", false, true, true, true},
    {"format", false, true, true, false},
    {"image-base", false, true, true, false},
};

// Picks the flag of the key's row that matches the step kind; unknown kinds get false, so every
// key is refused for them.
bool KeyApplies(const StepKey& key, JobStepKind kind)
{
    switch (kind) {
    case JobStepKind::LowFormat:
        return key.lowFormat;
    case JobStepKind::Write:
        return key.write;
    case JobStepKind::Verify:
        return key.verify;
    case JobStepKind::Dump:
        return key.dump;
    }
    return false;
}

// A range of bytes a write puts into one storage, and where it comes from.
struct WrittenRange {
    std::string storage;
    uint64_t begin = 0;
    uint64_t end = 0;  // past the last byte
    int line = 0;
};

// Reads one job file into *m_job; each check writes its message to *m_error and returns false, and
// reading stops at the first failure. m_written, m_bankWrites and m_dumps collect what earlier
// steps claimed, so each step is checked against all steps above it.
class JobReader {
public:
    JobReader(const char* pPath, JobFile* pJob, std::string* pError) : m_path(pPath), m_job(pJob), m_error(pError)
    {
        // The job file's folder, against which relative file names in steps are resolved; empty
        // when the path has no folder part.
        m_folder = std::filesystem::path(m_path).parent_path();
    }

    bool Read();

private:
    // Builds "path:line: what" in *m_error and always returns false, so a check can end with
    // return Fail(...).
    bool Fail(int line, const std::string& what)
    {
        *m_error = m_path + ":" + std::to_string(line) + ": " + what;
        return false;
    }

    bool ReadText(std::string* pText);
    bool ReadNumber(const toml::node& node, int line, const char* name, uint64_t max, uint64_t* pValue);
    bool ReadSectors(const toml::node& node, int line, const char* name, uint64_t* pBytes);
    bool ReadString(const toml::node& node, int line, const char* name, std::string* pValue);
    bool ReadStep(const toml::table& table);
    bool PlaceStep(const toml::table& table, JobStep* pStep);
    bool CheckInput(JobStep* pStep, const toml::table& table);
    bool CheckDumpFile(const JobStep& step);
    bool CheckOverlap(const JobStep& step, const std::vector<WrittenRange>& ranges);
    std::string Resolve(const std::string& name) const;

    std::string m_path;
    std::filesystem::path m_folder;
    JobFile* m_job;
    std::string* m_error;
    std::vector<WrittenRange> m_written;
    std::vector<std::pair<uint32_t, int>> m_bankWrites;  // bank, line
    std::vector<std::pair<std::string, int>> m_dumps;    // file, line
};

// Reads the whole job file into *pText in 64 KiB pieces; a folder is refused before it is opened,
// with its own message.
bool JobReader::ReadText(std::string* pText)
{
    std::error_code ec;
    if (std::filesystem::is_directory(m_path, ec)) {
        *m_error = m_path + ": is a folder, not a job file";
        return false;
    }
    // Cleared so the error text names what fopen set, not a value left over from an earlier call.
    errno = 0;
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(m_path.c_str(), "rb"), fclose);
    if (!file) {
        *m_error = m_path + ": " + ErrnoText(errno);
        return false;
    }
    char buffer[65536];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        pText->append(buffer, got);
    }
    // A read error ends the loop like end of file; ferror tells them apart, and EIO stands in when
    // the library set no errno.
    if (ferror(file.get())) {
        *m_error = m_path + ": " + ErrnoText(errno != 0 ? errno : EIO);
        return false;
    }
    return true;
}

// Absolute names and names in a job file with no folder part are used as given; others are joined
// to the job file's folder, so "boot.hex" in dir/job.toml becomes dir/boot.hex.
std::string JobReader::Resolve(const std::string& name) const
{
    const std::filesystem::path path(name);
    if (path.is_absolute() || m_folder.empty()) {
        return name;
    }
    return (m_folder / path).string();
}

// A number as an integer, or as a string in the one number syntax of the
// command line ("0x80", "128").
bool JobReader::ReadNumber(const toml::node& node, int line, const char* name, uint64_t max, uint64_t* pValue)
{
    // Both forms end in a uint64_t, which is then held against max.
    uint64_t value = 0;
    if (const auto* integer = node.as_integer()) {
        // A negative TOML integer is refused here, before the cast to unsigned could wrap it to a
        // huge value.
        if (integer->get() < 0) {
            return Fail(line, std::string(name) + " " + std::to_string(integer->get()) + " is negative");
        }
        value = static_cast<uint64_t>(integer->get());
    } else if (const auto* text = node.as_string()) {
        // Parsed against the full 64-bit range, so the size limit below can report the number in
        // its message.
        if (!ParseUnsigned(text->get().c_str(), UINT64_MAX, &value)) {
            // A leading 0 is refused as on the command line, with its hint.
            std::string hint = LeadingZeroHint(text->get().c_str());
            if (!hint.empty()) {
                hint.pop_back();  // its line end
                hint = " - " + hint;
            }
            return Fail(line, std::string(name) + " \"" + text->get() + "\" is not a number (decimal or 0x hexadecimal)" +
                                  hint);
        }
    } else {
        return Fail(line, std::string(name) + " must be a number (an integer or a string like \"0x80\")");
    }
    // For example image-base = "0x100000000" reads as 4294967296, above the limit 4294967295, and
    // is refused.
    if (value > max) {
        return Fail(line, std::string(name) + " " + std::to_string(value) + " is larger than " + std::to_string(max));
    }
    *pValue = value;
    return true;
}

// A value in sectors, turned into bytes that fit the wire's 32-bit words.
bool JobReader::ReadSectors(const toml::node& node, int line, const char* name, uint64_t* pBytes)
{
    uint64_t sectors = 0;
    if (!ReadNumber(node, line, name, UINT64_MAX, &sectors)) {
        return false;
    }
    // Never zero: it starts at 512 and Read only accepts 512 or 4096.
    const uint64_t sectorSize = m_job->sectorSize;
    // Checked by dividing, so the product cannot overflow. With 512-byte sectors, 0xFFFFFFFF / 512
    // is 8388607: 8388607 sectors (4294966784 bytes) pass, 8388608 are refused.
    if (sectors > 0xFFFFFFFFull / sectorSize) {
        return Fail(line, std::string(name) + " " + std::to_string(sectors) + " sectors of " +
                              std::to_string(sectorSize) + " bytes does not fit in 32 bits");
    }
    *pBytes = sectors * sectorSize;
    return true;
}

bool JobReader::ReadString(const toml::node& node, int line, const char* name, std::string* pValue)
{
    // Any TOML type other than a string is refused.
    const auto* text = node.as_string();
    if (text == nullptr) {
        return Fail(line, std::string(name) + " must be a string");
    }
    *pValue = text->get();
    return true;
}

// Reads the text, parses it, then reads sector-size, the top-level keys and each [[step]] in turn.
bool JobReader::Read()
{
    std::string text;
    if (!ReadText(&text)) {
        return false;
    }
    // The TOML reader takes some byte sequences that are not UTF-8 into
    // code paths it assumes unreachable; a job file must be UTF-8 text, so
    // anything else is refused here, naming its line.
    if (const size_t bad = FirstBadUtf8(text); bad != std::string::npos) {
        return Fail(static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(bad), '\n')) + 1,
                    "not UTF-8 text");
    }
    toml::table root;
    try {
        root = toml::parse(text, m_path);
    } catch (const toml::parse_error& error) {
        // A syntax error is reported at the line the parser gives, with its own description.
        return Fail(LineOf(error.source()), std::string(error.description()));
    }
    m_job->path = m_path;
    m_job->steps.clear();
    // The top-level keys come before the first [[step]] in the file, so the
    // sector size is known before any step is read.
    if (const toml::node* node = root.get("sector-size")) {
        const int line = LineOf(node->source());
        uint64_t sectorSize = 0;
        if (!ReadNumber(*node, line, "sector-size", UINT64_MAX, &sectorSize)) {
            return false;
        }
        // Only these two sizes are allowed; ReadSectors divides by this value, which therefore is
        // never zero.
        if (sectorSize != 512 && sectorSize != 4096) {
            return Fail(line, "sector-size must be 512 or 4096, not " + std::to_string(sectorSize));
        }
        m_job->sectorSize = sectorSize;
    }
    // Only sector-size and step may appear at the top level; anything else is refused at its own
    // line.
    for (auto&& [key, node] : root) {
        if (key.str() != "sector-size" && key.str() != "step") {
            return Fail(LineOf(key.source()), "unknown key \"" + std::string(key.str()) +
                                                  "\" (the job's keys are sector-size and [[step]] tables)");
        }
    }
    const toml::node* steps = root.get("step");
    if (steps == nullptr) {
        *m_error = m_path + ": the job has no steps (add [[step]] tables)";
        return false;
    }
    // is_array_of_tables is checked here, which is why ReadStep can take each element's table
    // without a null check.
    const toml::array* list = steps->as_array();
    if (list == nullptr || !list->is_array_of_tables()) {
        return Fail(LineOf(steps->source()), "step must be a list of tables, each begun by [[step]]");
    }
    for (const toml::node& element : *list) {
        if (!ReadStep(*element.as_table())) {
            return false;
        }
    }
    // A step list that yields no steps is refused with the same message as a missing one.
    if (m_job->steps.empty()) {
        *m_error = m_path + ": the job has no steps (add [[step]] tables)";
        return false;
    }
    return true;
}

// Works in passes: find the single action key and the kind it sets, refuse keys that do not apply
// to that kind, read the write's verify flag, then place the step. The step is added to the job
// only after all of that passes.
bool JobReader::ReadStep(const toml::table& table)
{
    JobStep step;
    step.line = LineOf(table.source());
    // The step's action: exactly one of these.
    std::vector<std::pair<int, const char*>> actions;  // line, key
    for (auto&& [key, node] : table) {
        const std::string_view name = key.str();
        const int line = LineOf(key.source());
        // Names in the table are unique, so at most one row matches and the loop need not stop
        // early.
        const StepKey* known = nullptr;
        for (const StepKey& entry : kStepKeys) {
            if (name == entry.name) {
                known = &entry;
            }
        }
        if (known == nullptr) {
            return Fail(line, "unknown key \"" + std::string(name) +
                                  "\" (a step's keys are low-format, write, verify, read, storage, bank, addr, size, "
                                  "format and image-base)");
        }
        if (name == "low-format") {
            const auto* flag = node.as_boolean();
            // Only true is accepted; false, or a value that is not a boolean, is refused.
            if (flag == nullptr || !flag->get()) {
                return Fail(line, "low-format must be true (leave it out otherwise)");
            }
            actions.emplace_back(line, "low-format");
            step.kind = JobStepKind::LowFormat;
        } else if (name == "write" || name == "read" || (name == "verify" && !node.is_boolean())) {
            if (!ReadString(node, line, known->name, &step.file)) {
                return Fail(line, std::string(known->name) + " must be a file name (a string)" +
                                      (name == "verify" ? " or, on a write, true" : ""));
            }
            if (step.file.empty()) {
                return Fail(line, std::string(known->name) + " needs a file name");
            }
            // Each action key is kept with its line, so having two of them can be reported.
            actions.emplace_back(line, known->name);
            step.fileLine = line;
            step.kind = name == "write" ? JobStepKind::Write
                                        : (name == "read" ? JobStepKind::Dump : JobStepKind::Verify);
        }
    }
    if (actions.empty()) {
        return Fail(step.line, "the step does nothing: give it one of low-format, write, verify or read");
    }
    if (actions.size() > 1) {
        // The table holds its keys in name order; name them in file order.
        std::sort(actions.begin(), actions.end());
        return Fail(step.line, std::string("a step does one thing, this one has both ") + actions[0].second +
                                   " and " + actions[1].second);
    }
    // A second pass, because whether a key applies depends on the kind, which is only known after
    // every key has been seen.
    for (auto&& [key, node] : table) {
        for (const StepKey& entry : kStepKeys) {
            if (key.str() == entry.name && !KeyApplies(entry, step.kind)) {
                return Fail(LineOf(key.source()),
                            std::string(entry.name) + " does not apply to a " + KindName(step.kind) + " step");
            }
        }
    }
    // On a verify step the verify key is the file name, already read, so the flag is only taken on
    // a write.
    if (const toml::node* flag = table.get("verify"); flag != nullptr && step.kind == JobStepKind::Write) {
        const auto* value = flag->as_boolean();
        if (value == nullptr) {
            return Fail(LineOf(flag->source()), "verify on a write must be true or false");
        }
        step.verify = value->get();
    }
    // A low format has no file and no place, so nothing is resolved or checked for it.
    if (step.kind != JobStepKind::LowFormat) {
        // Resolved before any check, so the files checked are the ones the run will open.
        step.file = Resolve(step.file);
        if (!PlaceStep(table, &step)) {
            return false;
        }
    }
    m_job->steps.push_back(step);
    return true;
}

// Where the step reads or writes: a storage window, a bank, or the addresses
// of an image file; checks the files.
bool JobReader::PlaceStep(const toml::table& table, JobStep* pStep)
{
    const toml::node* storage = table.get("storage");
    const toml::node* bank = table.get("bank");
    if (storage == nullptr && bank == nullptr) {
        return Fail(pStep->line, std::string(KindName(pStep->kind)) + " needs storage or bank");
    }
    if (storage != nullptr && bank != nullptr) {
        return Fail(LineOf(bank->source()), "storage and bank together: give one (a bank covers its eflash and "
                                            "snor parts as the bank table gives them)");
    }
    if (storage != nullptr) {
        const int line = LineOf(storage->source());
        if (!ReadString(*storage, line, "storage", &pStep->storage)) {
            return false;
        }
        Storage known;
        if (!ParseStorage(pStep->storage.c_str(), &known)) {
            return Fail(line, "storage must be eflash or snor, not \"" + pStep->storage + "\"");
        }
    } else {
        const int line = LineOf(bank->source());
        uint64_t number = 0;
        if (!ReadNumber(*bank, line, "bank", UINT64_MAX, &number)) {
            return false;
        }
        // Only banks 0 and 1 exist for a job; any larger number is refused.
        if (number > 1) {
            return Fail(line, "bank must be 0 or 1, not " + std::to_string(number));
        }
        pStep->bank = static_cast<uint32_t>(number);
        // A bank's place comes from the bank table, so a bank step with addr or size is refused,
        // and both stay 0.
        for (const char* key : {"addr", "size"}) {
            if (const toml::node* node = table.get(key)) {
                return Fail(LineOf(node->source()), std::string(key) +
                                                        " needs storage: a bank is placed by the bank table");
            }
        }
    }
    if (const toml::node* node = table.get("addr")) {
        if (!ReadSectors(*node, LineOf(node->source()), "addr", &pStep->addr)) {
            return false;
        }
    }
    if (const toml::node* node = table.get("size")) {
        if (!ReadSectors(*node, LineOf(node->source()), "size", &pStep->size)) {
            return false;
        }
        if (pStep->size == 0) {
            return Fail(LineOf(node->source()), "size must be at least 1 sector (leave it out for the whole file)");
        }
    }
    // Each value is at most 0xFFFFFFFF after ReadSectors, so the sum cannot overflow 64 bits. For
    // a bank step both are 0, so this always passes.
    if (pStep->addr + pStep->size > kAddressSpace) {
        return Fail(pStep->line, "addr + size runs past the 32-bit address space");
    }
    if (pStep->kind == JobStepKind::Dump) {
        // A read by bank takes its size from the bank table; a read by storage window has no other
        // source for it.
        if (!pStep->storage.empty() && pStep->size == 0) {
            return Fail(pStep->line, "a read by storage needs its size (sectors)");
        }
        return CheckDumpFile(*pStep);
    }
    return CheckInput(pStep, table);
}

// Checks the file a read will create: it is not a folder, its folder exists, and no earlier read
// in the job writes the same file.
bool JobReader::CheckDumpFile(const JobStep& step)
{
    std::error_code ec;
    const std::filesystem::path path(step.file);
    // The error_code overload returns false when the path does not exist yet, which is the usual
    // case for a dump.
    if (std::filesystem::is_directory(path, ec)) {
        return Fail(step.fileLine, step.file + " is a folder");
    }
    const std::filesystem::path folder = path.parent_path();
    if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
        return Fail(step.fileLine, "the folder of " + step.file + " does not exist");
    }
    // Names count as the same file when their lexical normal forms match, for example out/./d.bin
    // and out/d.bin; the file system is not asked.
    const std::filesystem::path normal = path.lexically_normal();
    for (const auto& [file, line] : m_dumps) {
        if (std::filesystem::path(file).lexically_normal() == normal) {
            return Fail(step.fileLine, "the read at line " + std::to_string(line) + " already dumps into " + step.file);
        }
    }
    m_dumps.emplace_back(step.file, step.fileLine);
    return true;
}

// The file a write or verify reads: there, readable, and (for an image) an
// image that parses and lies at or above image-base. A fault of the file
// itself is reported at the line that names the file.
bool JobReader::CheckInput(JobStep* pStep, const toml::table& table)
{
    std::error_code ec;
    if (std::filesystem::is_directory(pStep->file, ec)) {
        return Fail(pStep->fileLine, pStep->file + " is a folder");
    }
    // Auto means the file's contents decide the format, unless a format key names one.
    ImageFormat format = ImageFormat::Auto;
    if (const toml::node* node = table.get("format")) {
        const int line = LineOf(node->source());
        std::string name;
        if (!ReadString(*node, line, "format", &name)) {
            return false;
        }
        if (!ParseImageFormat(name.c_str(), &format)) {
            return Fail(line, "format must be bin, hex, srec or elf, not \"" + name + "\"");
        }
    }
    std::string error;
    if (format == ImageFormat::Auto && !DetectImageFileFormat(pStep->file.c_str(), &format, &error)) {
        return Fail(pStep->fileLine, error);
    }
    // A file that looks like text is only taken as raw bytes when format = "bin" says so.
    if (format == ImageFormat::Text) {
        return Fail(pStep->fileLine, pStep->file + ": " + kTextNotImage + " unless format = \"bin\" says so");
    }
    pStep->format = format;
    const toml::node* base = table.get("image-base");
    if (format == ImageFormat::Bin) {
        if (base != nullptr) {
            return Fail(LineOf(base->source()), "image-base applies to an image file with addresses; " + pStep->file +
                                                    " is read as a raw file");
        }
        // The size is read before opening; if it fails, ec is set and the check below refuses the
        // file.
        const uint64_t fileSize = std::filesystem::file_size(pStep->file, ec);
        // Opening it tells an unreadable file from one that is there.
        errno = 0;
        std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(pStep->file.c_str(), "rb"), fclose);
        if (!file || ec) {
            // errno comes from fopen when fopen failed; when only the size query failed, ENOENT is
            // reported.
            return Fail(pStep->fileLine, "cannot open " + pStep->file + ": " + ErrnoText(errno != 0 ? errno : ENOENT));
        }
        // A verify writes nothing, so it takes no place in the overlap and bank records.
        if (pStep->kind != JobStepKind::Write) {
            return true;
        }
        // Where a bank's parts lie is only known after the chip query, so a bank write is checked
        // only against earlier writes to the same bank.
        if (pStep->storage.empty()) {
            for (const auto& [bank, line] : m_bankWrites) {
                if (bank == pStep->bank) {
                    return Fail(pStep->line, "bank " + std::to_string(bank) + " is written twice (also at line " +
                                                 std::to_string(line) + ")");
                }
            }
            m_bankWrites.emplace_back(pStep->bank, pStep->line);
            return true;
        }
        // An explicit size wins, otherwise the whole file. With addr = 128 sectors of 512 bytes
        // and a 1000-byte file, the range is 65536..66536.
        const uint64_t size = pStep->size != 0 ? pStep->size : fileSize;
        if (pStep->addr + size > kAddressSpace) {
            char text[160];
            snprintf(text, sizeof text, " (%llu bytes) at 0x%llX runs past the 32-bit address space", Ull(size),
                     Ull(pStep->addr));
            return Fail(pStep->line, pStep->file + text);
        }
        return CheckOverlap(*pStep, {WrittenRange{pStep->storage, pStep->addr, pStep->addr + size, pStep->line}});
    }
    // An image places itself by its addresses, so it needs a storage and cannot be written by
    // bank.
    if (pStep->storage.empty()) {
        return Fail(pStep->line, pStep->file + " is " + ImageKindText(format) +
                                     " with addresses; a bank places the file by the bank table, not by address "
                                     "(give storage instead of bank)");
    }
    for (const char* key : {"addr", "size"}) {
        if (const toml::node* node = table.get(key)) {
            return Fail(LineOf(node->source()), std::string(key) + " does not apply to " + ImageKindText(format) +
                                                    ": its addresses place it (image-base moves them)");
        }
    }
    // image-base is limited to 32 bits, like the addresses it shifts.
    if (base != nullptr && !ReadNumber(*base, LineOf(base->source()), "image-base", 0xFFFFFFFFull, &pStep->imageBase)) {
        return false;
    }
    ImageData image;
    if (!ReadImageFile(pStep->file.c_str(), format, &image, &error)) {
        return Fail(pStep->fileLine, pStep->file + ": " + error);
    }
    // An image with no pieces would write or compare nothing, so it is refused.
    if (image.pieces.empty()) {
        return Fail(pStep->fileLine, pStep->file + " holds no bytes to " + KindName(pStep->kind));
    }
    // Only the first piece is held against image-base; the subtraction below depends on pieces not
    // lying below it.
    if (image.pieces.front().address < pStep->imageBase) {
        char text[160];
        snprintf(text, sizeof text, " has bytes at 0x%llX, below image-base 0x%llX",
                 Ull(image.pieces.front().address), Ull(pStep->imageBase));
        return Fail(pStep->line, pStep->file + text);
    }
    if (pStep->kind != JobStepKind::Write) {
        return true;
    }
    std::vector<WrittenRange> ranges;
    for (const ImagePiece& piece : image.pieces) {
        // An image address becomes a storage offset by taking off image-base: a piece at
        // 0x10000400 with base 0x10000000 lands at 0x400.
        const uint64_t begin = piece.address - pStep->imageBase;
        ranges.push_back(WrittenRange{pStep->storage, begin, begin + piece.bytes.size(), pStep->line});
    }
    return CheckOverlap(*pStep, ranges);
}

// Compares each new range with every earlier write to the same storage. The ranges of one step are
// recorded only after all of them pass, so pieces of one image are not compared with each other.
bool JobReader::CheckOverlap(const JobStep& step, const std::vector<WrittenRange>& ranges)
{
    for (const WrittenRange& range : ranges) {
        // An empty range puts no bytes anywhere, so it cannot overlap anything.
        if (range.begin == range.end) {
            continue;
        }
        for (const WrittenRange& earlier : m_written) {
            // Half-open ranges overlap when each begins before the other ends: 0..0x200 and
            // 0x1FF..0x300 overlap, 0x200..0x300 does not.
            if (earlier.storage == range.storage && range.begin < earlier.end && earlier.begin < range.end) {
                char text[200];
                snprintf(text, sizeof text, " (%s 0x%llX..0x%llX) overlaps the write at line %d (%s 0x%llX..0x%llX)",
                         range.storage.c_str(), Ull(range.begin), Ull(range.end - 1), earlier.line,
                         earlier.storage.c_str(), Ull(earlier.begin), Ull(earlier.end - 1));
                return Fail(step.line, "the write of " + step.file + text);
            }
        }
    }
    m_written.insert(m_written.end(), ranges.begin(), ranges.end());
    return true;
}

}  // namespace

// Fills a local JobFile and moves it into *pJob only on success, so on failure *pJob keeps what it
// held.
bool ReadJobFile(const char* pPath, JobFile* pJob, std::string* pError)
{
    // A null name is refused before a JobReader is made from it.
    if (pPath == nullptr) {
        *pError = "no job file name";
        return false;
    }
    JobFile job;
    JobReader reader(pPath, &job, pError);
    if (!reader.Read()) {
        return false;
    }
    *pJob = std::move(job);
    return true;
}
