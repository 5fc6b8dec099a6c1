/*
 * Reads a station file written in TOML into a StationConfig and checks it, refusing unknown keys
 * and bad values with a message that names the file and, where known, the line. A Reader holds the
 * station file's absolute path and the caller's error text; each of its helpers returns false
 * after writing the message, so the checks chain with || and return at the first failure. Names in
 * the file that are relative are resolved against the station file's folder, not the working
 * directory. ReadStationFile fills a local config and copies it to *pConfig only after every check
 * passes, so on failure the caller's config is untouched. JobImageFiles separately lists the image
 * files a job's steps name.
 */
#include "station_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstring>

#include <filesystem>

#include "ports.h"
#include "station_os.h"
#include "toml_text.h"
#include "unit_data.h"

namespace fs = std::filesystem;

namespace {

// Shared by every parse step of one station file: m_path is the absolute station file path used
// both in messages and by Resolve, and m_pError receives the first failure.
class Reader {
public:
    Reader(const std::string& path, std::string* pError) : m_path(path), m_pError(pError) {}

    // Always returns false, so a caller can write "return Fail(...)". The line is added only when
    // the node has a source line other than 0; a null node gives the bare path, e.g.
    // "/st/line1.toml: the station file needs name".
    bool Fail(const toml::node* pNode, const std::string& what)
    {
        std::string where = m_path;
        if (pNode != nullptr && pNode->source().begin.line != 0) {
            where.push_back(':');
            where.append(std::to_string(pNode->source().begin.line));
        }
        where.append(": ");
        where.append(what);
        *m_pError = std::move(where);
        return false;
    }

    // Every key of table must be one of known; a misspelt key is refused
    // rather than silently doing nothing.
    bool OnlyKeys(const toml::table& table, std::initializer_list<const char*> known, const std::string& where)
    {
        for (const auto& [key, node] : table) {
            bool ok = false;
            for (const char* k : known) {
                // Keys are compared as text, case by case; with an empty known list every key
                // would be refused.
                ok = ok || key.str() == k;
            }
            if (!ok) {
                return Fail(&node, "unknown key '" + std::string(key.str()) + "' in " + where);
            }
        }
        return true;
    }

    // A missing optional key returns true and leaves *pOut as it was, so a default the caller set
    // beforehand stands (reports = "reports", unknown = "fail"). A key that is present but is not
    // text, or is empty text, fails even when optional.
    bool String(const toml::table& table, const char* key, bool required, std::string* pOut, const std::string& where)
    {
        const toml::node* pNode = table.get(key);
        if (pNode == nullptr) {
            return required ? Fail(nullptr, where + " needs " + key) : true;
        }
        const auto* pValue = pNode->as_string();
        if (pValue == nullptr || pValue->get().empty()) {
            return Fail(pNode, std::string(key) + " must be a non-empty text");
        }
        *pOut = pValue->get();
        return true;
    }

    // An integer, or a text of digits ("0x1F000") for values people write in hex.
    bool Number(const toml::table& table, const char* key, uint64_t max, uint64_t* pOut)
    {
        const toml::node* pNode = table.get(key);
        if (pNode == nullptr) {
            return true;
        }
        if (const auto* pInt = pNode->as_integer()) {
            // Negative integers are refused before the cast, which would otherwise turn them into
            // huge unsigned values.
            if (pInt->get() < 0 || static_cast<uint64_t>(pInt->get()) > max) {
                return Fail(pNode, std::string(key) + " must be from 0 to " + std::to_string(max));
            }
            *pOut = static_cast<uint64_t>(pInt->get());
            return true;
        }
        if (const auto* pText = pNode->as_string()) {
            const std::string& text = pText->get();
            size_t used = 0;
            unsigned long long value = 0;
            // The text must start with a digit, so a sign, a leading space or an empty text is
            // refused before std::stoull, which would accept some of them.
            bool ok = !text.empty() && text[0] >= '0' && text[0] <= '9';
            if (ok) {
                try {
                    // Base 0 lets stoull read "0x" as hex, a leading 0 as octal and anything else
                    // as decimal: "0x1F000" is 126976, "010" is 8. Out of range throws, which is
                    // caught as a failure.
                    value = std::stoull(text, &used, 0);
                } catch (...) {
                    ok = false;
                }
            }
            // used must reach the end, so trailing characters such as "12k" are refused rather
            // than read as 12.
            if (!ok || used != text.size() || value > max) {
                return Fail(pNode, std::string(key) + " must be a number from 0 to " + std::to_string(max) +
                                       ", not '" + text + "'");
            }
            *pOut = value;
            return true;
        }
        return Fail(pNode, std::string(key) + " must be a number");
    }

    // Example: with the station file at "/st/line1.toml", "jobs/a.toml" becomes "/st/jobs/a.toml".
    // An absolute name is kept; lexically_normal removes "." and ".." by text alone, without
    // looking at the disk.
    std::string Resolve(const std::string& name) const
    {
        fs::path p(name);
        if (p.is_relative()) {
            p = fs::path(m_path).parent_path() / p;
        }
        return p.lexically_normal().string();
    }

private:
    std::string m_path;
    std::string* m_pError;
};

// Parses one entry of [unit-data] fields and appends it to pBlock->fields. A serial field also
// sets the block's counter and counterStart and counts itself in *pSerials, so the caller can
// refuse a second serial field.
bool ReadField(Reader& r, const toml::node& node, UnitDataBlock* pBlock, int* pSerials)
{
    const toml::table* pTable = node.as_table();
    if (pTable == nullptr) {
        return r.Fail(&node, "each unit-data field must be a table: { value = \"serial\", ... }");
    }
    if (!r.OnlyKeys(*pTable, {"value", "counter", "start", "format", "size", "bytes"}, "a unit-data field")) {
        return false;
    }
    std::string value;
    if (!r.String(*pTable, "value", true, &value, "a unit-data field")) {
        return false;
    }
    UnitField field;
    if (value == "serial") {
        field.value = UnitValue::Serial;
    } else if (value == "chip") {
        field.value = UnitValue::Chip;
    } else if (value == "date") {
        field.value = UnitValue::Date;
    } else {
        return r.Fail(pTable->get("value"), "value must be \"serial\", \"chip\" or \"date\", not \"" + value + "\"");
    }
    if (field.value != UnitValue::Serial && (pTable->contains("counter") || pTable->contains("start"))) {
        return r.Fail(&node, "counter and start belong to the serial field");
    }
    uint64_t size = 0;
    uint64_t bytes = 0;
    // size may be up to 4096 and bytes up to 8; Number leaves 0 when a key is absent, so 0 below
    // means "not given".
    if (!r.String(*pTable, "format", false, &field.format, "a unit-data field") ||
        !r.Number(*pTable, "size", 4096, &size) || !r.Number(*pTable, "bytes", 8, &bytes)) {
        return false;
    }
    field.size = static_cast<uint32_t>(size);
    field.bytes = static_cast<uint32_t>(bytes);
    // contains() is tested rather than the value, because bytes = 0 and no bytes both read as 0
    // and only the first is an error.
    if (pTable->contains("bytes")) {
        if (field.bytes == 0) {
            return r.Fail(pTable->get("bytes"), "bytes must be from 1 to 8");
        }
        if (!field.format.empty() || field.size != 0) {
            return r.Fail(&node, "a field is a number (bytes) or a text (format, size), not both");
        }
        if (field.value == UnitValue::Date && field.bytes != 4 && field.bytes != 8) {
            return r.Fail(pTable->get("bytes"), "a date as a number (seconds since 1970) takes 4 or 8 bytes");
        }
    }
    std::string error;
    if (field.value == UnitValue::Serial) {
        ++*pSerials;
        if (!r.String(*pTable, "counter", true, &pBlock->counter, "the serial field") ||
            !r.Number(*pTable, "start", UINT64_MAX, &pBlock->counterStart)) {
            return false;
        }
        // A serial stored as a number (bytes) has no format to check; a serial stored as text
        // without a format is checked as "%u".
        if (field.bytes == 0 && !CheckSerialFormat(field.format.empty() ? "%u" : field.format, &error)) {
            return r.Fail(pTable->get("format"), error);
        }
    } else if (field.value == UnitValue::Chip && !field.format.empty()) {
        return r.Fail(pTable->get("format"), "the chip field is the chip number as the board reports it "
                                             "(text) or a number (bytes): it takes no format");
    } else if (field.value == UnitValue::Date && field.bytes == 0 && field.format.empty()) {
        // A date stored as text with no format takes "%Y-%m-%d"; a date stored as a number keeps
        // an empty format.
        field.format = "%Y-%m-%d";
    }
    pBlock->fields.push_back(field);
    return true;
}

// Fills pBlock from the [unit-data] table; pBlock->present is set only when every check has
// passed.
bool ReadUnitData(Reader& r, const toml::table& table, UnitDataBlock* pBlock)
{
    if (!r.OnlyKeys(table, {"storage", "address", "fields", "unknown"}, "[unit-data]") ||
        !r.String(table, "storage", true, &pBlock->storage, "[unit-data]") ||
        !r.Number(table, "address", UINT32_MAX, &pBlock->address)) {
        return false;
    }
    if (pBlock->storage != "eflash" && pBlock->storage != "snor") {
        return r.Fail(table.get("storage"), "storage must be \"eflash\" or \"snor\"");
    }
    // Number accepts a missing key, so the required address is checked separately here.
    if (!table.contains("address")) {
        return r.Fail(&table, "[unit-data] needs address (bytes)");
    }
    const toml::array* pFields = table.get_as<toml::array>("fields");
    if (pFields == nullptr || pFields->empty()) {
        return r.Fail(&table, "[unit-data] needs fields: a list of { value = \"serial\" | \"chip\" | \"date\", ... }");
    }
    int serials = 0;
    for (const toml::node& node : *pFields) {
        if (!ReadField(r, node, pBlock, &serials)) {
            return false;
        }
    }
    if (serials > 1) {
        return r.Fail(pFields, "the unit data can hold one serial field");
    }
    // A field that cannot hold even the first serial number (or today's
    // date) would fail every board after its job, each with a number used
    // up: refused here. The chip number is not known before a board, so it
    // is tried with the shortest one.
    UnitValues first;
    first.serial = pBlock->counterStart;
    first.chipNumber = "0x0";
    first.when = time(nullptr);
    // Each field is first built alone, with a copy of the block that holds just that field, so a
    // failure points at the field's own line; the whole block is then built to catch fields that
    // only fail together.
    for (size_t i = 0; i < pBlock->fields.size(); ++i) {
        UnitDataBlock one = *pBlock;
        one.fields = {pBlock->fields[i]};
        std::vector<uint8_t> bytes;
        std::string error;
        if (!BuildUnitData(one, first, &bytes, &error)) {
            return r.Fail(pFields->get(i), "this unit-data field can never be written: " + error);
        }
    }
    std::vector<uint8_t> bytes;
    std::string error;
    if (!BuildUnitData(*pBlock, first, &bytes, &error)) {
        return r.Fail(&table, "the unit data can never be written: " + error);
    }
    // With no unknown key the default "fail" stands, so unknownTakesNew is false.
    std::string unknown = "fail";
    if (!r.String(table, "unknown", false, &unknown, "[unit-data]")) {
        return false;
    }
    if (unknown != "fail" && unknown != "new") {
        return r.Fail(table.get("unknown"), "unknown must be \"fail\" or \"new\", not \"" + unknown + "\"");
    }
    pBlock->unknownTakesNew = unknown == "new";
    // Where a returning board's number is: the fields before the serial
    // field must have a size for its place to be known.
    uint64_t offset = 0;
    // Walks the fields in order, summing their fixed widths until the serial field. Example: a
    // chip field of bytes = 8 and a serial of bytes = 4 give serialOffset 8 and readSize 12. A
    // text serial with no size takes the length of the widest serial its format can give.
    for (size_t i = 0; i < pBlock->fields.size(); ++i) {
        const UnitField& f = pBlock->fields[i];
        const uint32_t fixed = f.bytes != 0 ? f.bytes : f.size;
        if (f.value == UnitValue::Serial) {
            const uint64_t length =
                fixed != 0 ? fixed
                           : FormatSerial(f.format.empty() ? "%u" : f.format, UINT64_MAX).size();
            if (offset + length > 4096) {
                return r.Fail(pFields, "the serial field must end within 4096 bytes of the unit data's address");
            }
            pBlock->serialOffset = static_cast<uint32_t>(offset);
            pBlock->readSize = static_cast<uint32_t>(offset + length);
            // Fields after the serial field need no size, since nothing after it is read back.
            break;
        }
        if (fixed == 0) {
            return r.Fail(pFields, "a field before the serial field needs a size (or bytes): a returning board's "
                                   "number is read from its place");
        }
        offset += fixed;
    }
    pBlock->present = true;
    return true;
}

// The program named by the station file, or zolk_qex beside zolk_station,
// or the one found in PATH (returned as the bare name for exec to look up).
std::string FindZolkQex(const std::string& given, const std::string& selfDir)
{
    // A given name is returned as it stands, whether a path or a bare name.
    if (!given.empty()) {
        return given;
    }
    const fs::path beside = fs::path(selfDir) / kZolkQexProgram;
    // An empty selfDir skips the look beside zolk_station and falls back to the bare name.
    if (!selfDir.empty() && ProgramRunnable(beside.string())) {
        return beside.string();
    }
    return kZolkQexProgram;
}

// A bare program name is looked up in PATH as exec will do.
bool InPath(const std::string& name)
{
    const char* path = getenv("PATH");
    // With PATH unset, a fixed list of common folders is searched instead.
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // <= lets the part after the last separator be visited, including an empty one from a trailing
    // separator.
    while (start <= dirs.size()) {
        size_t colon = dirs.find(kPathListSeparator, start);
        if (colon == std::string::npos) {
            colon = dirs.size();
        }
        // An empty entry stands for the current folder, as exec treats it: "/bin::/usr/bin" is
        // searched as "/bin", "." and "/usr/bin".
        const std::string dir = colon == start ? "." : dirs.substr(start, colon - start);
        if (ProgramRunnable((fs::path(dir) / name).string())) {
            return true;
        }
        start = colon + 1;
    }
    return false;
}

}  // namespace

bool CheckRecordPath(const std::string& path, std::string* pError)
{
    std::error_code ec;
    // Filesystem errors are put in ec and read as false, so a path that cannot be examined is not
    // refused here.
    if (fs::is_directory(path, ec)) {
        *pError = "the record " + path + " is a folder: name a file in it";
        return false;
    }
    const bool exists = fs::exists(path, ec);
    // An existing record must be readable and writable; a new one needs write access to the folder
    // it will be made in.
    const std::string where = exists ? path : fs::path(path).parent_path().string();
    // A folder that is not there is left to the record's own message.
    if ((exists || fs::is_directory(where, ec)) &&
        access(where.c_str(), exists ? (R_OK | W_OK) : W_OK) != 0) {
        *pError = "cannot " + std::string(exists ? "write the record " + path : "make the record " + path) + ": " +
                  (exists ? "" : where + ": ") + strerror(errno);
        return false;
    }
    return true;
}

bool IsPostgresUri(const std::string& record)
{
    // rfind at position 0 is a prefix test; both spellings of the scheme are accepted.
    return record.rfind("postgresql://", 0) == 0 || record.rfind("postgres://", 0) == 0;
}

bool ReadStationFile(const std::string& path, const std::string& selfDir, StationConfig* pConfig, std::string* pError)
{
    std::error_code ec;
    // The absolute path is what messages show and what Resolve joins names to; the check and the
    // parse below still use the path as given.
    const std::string absolute = fs::absolute(path, ec).lexically_normal().string();
    Reader r(absolute, pError);
    // Checked before parsing so an unreadable file gets the system's reason rather than a parse
    // message.
    if (access(path.c_str(), R_OK) != 0) {
        *pError = path + ": cannot read the station file: " + strerror(errno);
        return false;
    }
    toml::table root;
    int line = 0;
    std::string fault;
    if (!ReadTomlFile(path, &root, &line, &fault)) {
        *pError = path + ":" + std::to_string(line) + ": " + fault;
        return false;
    }
    StationConfig config;
    config.path = absolute;
    if (!r.OnlyKeys(root,
                    {"name", "job", "zolk_qex", "zolk", "hsm", "record", "reports", "slot", "reset", "unit-data",
                     "on_pass", "on_fail", "on_done", "command_limit"},
                    "the station file") ||
        !r.String(root, "name", true, &config.name, "the station file") ||
        !r.String(root, "job", true, &config.jobFile, "the station file")) {
        return false;
    }
    // The job is resolved and must be readable now, not when the first board arrives.
    config.jobFile = r.Resolve(config.jobFile);
    if (access(config.jobFile.c_str(), R_OK) != 0) {
        return r.Fail(root.get("job"), "cannot read the job file " + config.jobFile + ": " + strerror(errno));
    }

    // zolk and hsm are optional; only a given name is resolved and checked.
    for (const auto& [key, pOut] : {std::pair{"zolk", &config.zolkFile}, std::pair{"hsm", &config.hsmFile}}) {
        if (!r.String(root, key, false, pOut, "the station file")) {
            return false;
        }
        if (!pOut->empty()) {
            *pOut = r.Resolve(*pOut);
            if (access(pOut->c_str(), R_OK) != 0) {
                return r.Fail(root.get(key), "cannot read " + *pOut + ": " + strerror(errno));
            }
        }
    }

    std::string program;
    if (!r.String(root, "zolk_qex", false, &program, "the station file")) {
        return false;
    }
    // A name with a path in it is resolved against the station file's folder and must be runnable;
    // a bare name is left for FindZolkQex and the PATH search below.
    if (NamesAPath(program)) {
        program = r.Resolve(program);
        if (!ProgramRunnable(program)) {
            return r.Fail(root.get("zolk_qex"), "cannot run " + program + ": " + strerror(errno));
        }
    }
    config.zolkQex = FindZolkQex(program, selfDir);
    if (!NamesAPath(config.zolkQex) && !InPath(config.zolkQex)) {
        return r.Fail(root.get("zolk_qex"), "cannot find " + config.zolkQex + " beside zolk_station or in PATH");
    }

    // With no record given, the record is "<stem>.sqlite" beside the station file:
    // "/st/line1.toml" gives "/st/line1.sqlite".
    const std::string stem = fs::path(absolute).stem().string();
    if (!r.String(root, "record", false, &config.record, "the station file")) {
        return false;
    }
    if (config.record.empty()) {
        config.record = r.Resolve(stem + ".sqlite");
    } else if (!IsPostgresUri(config.record)) {
        config.record = r.Resolve(config.record);
    }
    std::string recordFault;
    if (!IsPostgresUri(config.record) && !CheckRecordPath(config.record, &recordFault)) {
        return r.Fail(root.get("record"), recordFault);
    }
    config.reportsDir = "reports";
    if (!r.String(root, "reports", false, &config.reportsDir, "the station file")) {
        return false;
    }
    // The reports folder is resolved but not checked here; it may not exist yet.
    config.reportsDir = r.Resolve(config.reportsDir);

    const toml::array* pSlots = root.get_as<toml::array>("slot");
    if (pSlots == nullptr || pSlots->empty()) {
        return r.Fail(nullptr, "the station file needs at least one [[slot]] with a port");
    }
    for (const toml::node& node : *pSlots) {
        const toml::table* pTable = node.as_table();
        if (pTable == nullptr) {
            return r.Fail(&node, "each slot must be a table with a port: [[slot]] port = \"/dev/ttyUSB0\"");
        }
        SlotPort slot;
        if (!r.OnlyKeys(*pTable, {"port"}, "[[slot]]") || !r.String(*pTable, "port", true, &slot.port, "[[slot]]")) {
            return false;
        }
        if (slot.port != "auto" && !SlotPortNameValid(slot.port)) {
            return r.Fail(pTable->get("port"), std::string(kSlotPortRule) + ", not \"" + slot.port + "\"");
        }
        // The same device under two names (a link and its target, two
        // by-id names) would have the second slot fail for ever on a busy
        // port.
        std::error_code ec;
        // canonical follows links to the device; if it fails (ec set, e.g. the device is not
        // plugged in) only the text comparison below applies.
        const fs::path device = slot.port == "auto" ? fs::path() : fs::canonical(slot.port, ec);
        for (const SlotPort& other : config.slots) {
            // Compared by text, so two slots both set to "auto" are refused too.
            if (other.port == slot.port) {
                return r.Fail(pTable->get("port"), "the port " + slot.port + " is named by two slots");
            }
            std::error_code ec2;
            if (!device.empty() && !ec && other.port != "auto" && fs::canonical(other.port, ec2) == device && !ec2) {
                return r.Fail(pTable->get("port"), "the port " + slot.port + " is " + device.string() + ", as " +
                                                       other.port + " of another slot");
            }
        }
        config.slots.push_back(slot);
    }

    if (const toml::table* pReset = root.get_as<toml::table>("reset")) {
        std::string line;
        // A [reset] table with no ms takes 100; line has no default.
        uint64_t ms = 100;
        if (!r.OnlyKeys(*pReset, {"line", "ms"}, "[reset]") || !r.String(*pReset, "line", true, &line, "[reset]") ||
            !r.Number(*pReset, "ms", 10000, &ms)) {
            return false;
        }
        if (line == "dtr") {
            config.resetLine = ResetLine::Dtr;
        } else if (line == "rts") {
            config.resetLine = ResetLine::Rts;
        } else {
            return r.Fail(pReset->get("line"), "line must be \"dtr\" or \"rts\", not \"" + line + "\"");
        }
        if (ms == 0) {
            return r.Fail(pReset->get("ms"), "ms must be from 1 to 10000");
        }
        config.resetMs = static_cast<uint32_t>(ms);
    } else if (root.contains("reset")) {
        return r.Fail(root.get("reset"), "reset must be a table: [reset] line = \"dtr\", ms = 100");
    }

    if (const toml::table* pUnit = root.get_as<toml::table>("unit-data")) {
        if (!ReadUnitData(r, *pUnit, &config.unitData)) {
            return false;
        }
    } else if (root.contains("unit-data")) {
        return r.Fail(root.get("unit-data"), "unit-data must be a table: [unit-data]");
    }
    // Each command is optional; when given it must be a non-empty list of texts whose first item,
    // the program, is not empty. Later items may be empty texts.
    for (const auto& [key, pOut] : {std::pair{"on_pass", &config.commands.onPass},
                                    std::pair{"on_fail", &config.commands.onFail},
                                    std::pair{"on_done", &config.commands.onDone}}) {
        const toml::node* pNode = root.get(key);
        if (pNode == nullptr) {
            continue;
        }
        const toml::array* pList = pNode->as_array();
        bool ok = pList != nullptr && !pList->empty();
        // ok is false when pList is null, so the loop never reads through a null list.
        for (size_t i = 0; ok && i < pList->size(); ++i) {
            const auto* pText = pList->get(i)->as_string();
            ok = pText != nullptr && (i > 0 || !pText->get().empty());
            if (ok) {
                // Items are pushed as they are read; a failure leaves a partial list, but only in
                // the local config, which is then dropped.
                pOut->push_back(pText->get());
            }
        }
        if (!ok) {
            return r.Fail(pNode, std::string(key) + " must be a list of texts, the program first: "
                                                    "[\"/usr/bin/lp\", \"-d\", \"labels\", \"{serial}.txt\"]");
        }
    }
    // The limit is 30 seconds when not given, and from 1 to 3600 when given.
    uint64_t limit = 30;
    if (!r.Number(root, "command_limit", 3600, &limit)) {
        return false;
    }
    if (limit == 0) {
        return r.Fail(root.get("command_limit"), "command_limit must be from 1 to 3600 (seconds)");
    }
    config.commands.limitSeconds = static_cast<uint32_t>(limit);
    *pConfig = config;
    return true;
}

// Lists the write and verify image files of the job's [[step]] tables, resolved against the job
// file's folder. A job that cannot be parsed or has no steps gives an empty list with no error,
// and steps that are not tables are skipped.
std::vector<std::string> JobImageFiles(const std::string& jobFile)
{
    std::vector<std::string> files;
    toml::table root;
    int line = 0;
    std::string fault;
    if (!ReadTomlFile(jobFile, &root, &line, &fault)) {
        return files;
    }
    const toml::array* pSteps = root.get_as<toml::array>("step");
    if (pSteps == nullptr) {
        return files;
    }
    for (const toml::node& node : *pSteps) {
        const toml::table* pStep = node.as_table();
        if (pStep == nullptr) {
            continue;
        }
        // A step naming both write and verify adds two entries; the same file named by several
        // steps is listed each time.
        for (const char* key : {"write", "verify"}) {
            if (const auto* pName = pStep->get_as<std::string>(key)) {
                fs::path p(pName->get());
                if (p.is_relative()) {
                    p = fs::path(jobFile).parent_path() / p;
                }
                files.push_back(p.lexically_normal().string());
            }
        }
    }
    return files;
}
