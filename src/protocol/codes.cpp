/*
 * Maps protocol codes to printable names and storage names to the codes the packets carry, using
 * two constant tables that are searched from the start. CodeName and StorageName give fixed
 * fallback texts for values not in their table. StrToUintStorageType goes through ParseStorage and
 * turns any failure into 0.
 */
#include "protocol/codes.h"

#include <cstring>

#include "support/logger.h"

namespace {
struct CodeEntry {
    uint32_t code;
    const char* name;
};
// Every named code; CHUNK_ACK deliberately has no name.
constexpr CodeEntry kCodes[] = {
    {START_CMD, "START_CMD"},
    {WRITE_CMD, "WRITE_CMD"},
    {READ_CMD, "READ_CMD"},
    {FW_PING, "FW_PING"},
    {STORAGE_INFO_CMD, "STORAGE_INFO_CMD"},
    {LOW_FORMAT_CMD, "LOW_FORMAT_CMD"},
    {VERSION_CMD, "VERSION_CMD"},
    {CHIP_INFO_CMD, "CHIP_INFO_CMD"},
    {RECEIVE_HSM_CMD, "RECEIVE_HSM_CMD"},
    {RECEIVE_ZOLK_CMD, "RECEIVE_ZOLK_CMD"},
    {ACK, "ACK"},
    {NACK, "NACK"},
    {FAIL_CALC_CRC_FILE, "FAIL_CALC_CRC_FILE"},
    {INVALID_CMD, "INVALID_CMD"},
    {FAIL_CALC_CRC_CMD, "FAIL_CALC_CRC_CMD"},
};
}  // namespace

const char* CodeName(uint32_t code)
{
    for (const CodeEntry& entry : kCodes) {
        if (entry.code == code) {
            return entry.name;
        }
    }
    return "Unknown define";
}

namespace {

struct StorageEntry {
    Storage storage;
    const char* name;
};

constexpr StorageEntry kStorages[] = {
    {Storage::Snor, "snor"},
    {Storage::Eflash, "eflash"},
};

}  // namespace

bool ParseStorage(const char* name, Storage* pStorage)
{
    if (name == nullptr) {
        return false;
    }
    for (const StorageEntry& entry : kStorages) {
        // Exact, case-sensitive match: "SNOR" or "snor " is rejected.
        if (strcmp(name, entry.name) == 0) {
            *pStorage = entry.storage;
            return true;
        }
    }
    // *pStorage is left unchanged when no name matches.
    return false;
}

const char* StorageName(Storage storage)
{
    for (const StorageEntry& entry : kStorages) {
        if (entry.storage == storage) {
            return entry.name;
        }
    }
    // An empty name, not null, so callers can print the result directly.
    return "";
}

uint32_t StrToUintStorageType(const char* name)
{
    if (name == nullptr) {
        // A null name gives 0 without a message; only an unknown name is logged.
        return 0;
    }
    // Read only after ParseStorage returns true, which is the only case that sets it.
    Storage storage;
    if (ParseStorage(name, &storage)) {
        return static_cast<uint32_t>(storage);
    }
    LOG_HERE(LOG_ERROR, "\"%s\" is invalid storage type\n", name);
    return 0;
}
