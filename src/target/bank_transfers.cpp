// Storage operations of the target controller on a whole bank: the bank's
// image is its eflash part followed directly by its snor part, written from
// one file and dumped into one file.
#include <algorithm>
#include <cstdint>
#include <string>

#include "protocol/codes.h"
#include "protocol/protocol_fw.h"
#include "protocol/zolk_protocol.h"
#include "support/atomic_file.h"
#include "support/byte_source.h"
#include "support/logger.h"
#include "support/run_record.h"
#include "support/stop_request.h"
#include "support/zolk_file.h"
#include "target/storage.h"
#include "target/window_transfer.h"
#include "target/zolk_qex.h"

namespace {

// The storage names of a bank's parts.
const char* const kStorageEflash = StorageName(Storage::Eflash);
const char* const kStorageSnor = StorageName(Storage::Snor);

// One part of a bank as the walk hands it on.
struct BankPart {
    const char* pStorage;
    uint32_t address;  // in its storage
    uint64_t fileOffset;  // where its bytes lie in the bank's file
    uint64_t size;
    bool last;  // no part with bytes follows
};

// How the handling of one part ended.
enum class PartEnd {
    kDone,
    kFailed,        // the part failed: the walk says so
    kVerifyFailed,  // the write took, its read-back differed (said already)
};

// Walks the parts of a bank that hold some of its first `bytes` bytes,
// eflash then snor: prints the window of each and hands it to handle. The
// first part that fails ends the walk, with its message unless a stop was
// requested or the failure was a verify's (the write itself did not fail
// then); the parts after it go into the run's record as not done
// (notDone, with their window, says which steps they would have been).
template <typename Handle, typename NotDone>
bool WalkBank(ZOLK_QEX& qex, const BankInfo& bank, uint64_t bytes, Handle handle, NotDone notDone)
{
    const uint64_t eflash = std::min<uint64_t>(bank.eFlashSize, bytes);
    const uint64_t snor = std::min<uint64_t>(bank.snorSize, bytes - eflash);
    struct Part {
        const char* pStorage;
        uint32_t address;
        uint64_t size;
        const char* pFailure;
        const char* pNotDone;  // the reason a later part gives
    };
    const Part parts[] = {
        {kStorageEflash, bank.eFlashOffset, eflash, "Failed to write in eFlash\n",
         "not run - the eflash part of the bank failed"},
        {kStorageSnor, bank.snorOffset, snor, "Failed to write in SNOR\n", "not run - the snor part of the bank failed"},
    };
    uint64_t fileOffset = 0;
    for (size_t i = 0; i < 2; ++i) {
        const Part& part = parts[i];
        if (part.size == 0) {
            continue;
        }
        const BankPart handed{part.pStorage, part.address, fileOffset, part.size, i == 1 || parts[1].size == 0};
        fileOffset += part.size;
        qex.PrintStorageOption(part.pStorage, part.address, part.size);
        const PartEnd end = handle(handed);
        if (end != PartEnd::kDone) {
            if (end == PartEnd::kFailed && !StopRequested()) {
                LOG_HERE(LOG_ERROR, "%s", part.pFailure);
            }
            const char* reason = StopRequested() ? "not run - the run was stopped" : part.pNotDone;
            for (size_t j = i + 1; j < 2; ++j) {
                if (parts[j].size != 0) {
                    notDone(parts[j].pStorage, parts[j].address, parts[j].size, reason);
                }
            }
            return false;
        }
    }
    return true;
}

}  // namespace

bool ZOLK_QEX::BankParts(uint32_t bank, BankInfo* pBank) const
{
    if (!m_chipInfoKnown) {
        // Without it the lookup would report a chip number 0 that no board
        // has.
        LOG_HERE(LOG_ERROR,
                 "No chip information from the board (see above) - the layout of bank %u is unknown; a write or "
                 "dump by address (--storage) does not need it\n",
                 bank);
        return false;
    }
    return ZOLKStorage::GetBankInfo(bank, &m_chipInfo, pBank, m_form);
}

bool ZOLK_QEX::WriteBank(uint32_t bank, const char* pFileName, bool verify, ZolkProtocol* pProtocol, bool compareOnly)
{
    if (pProtocol == nullptr) {
        LOG_HERE(LOG_ERROR, "[ERROR] pProtocol == NULL\n");
        return false;
    }
    if (pFileName == nullptr) {
        LOG_HERE(LOG_ERROR, "[ERROR] pFileName == NULL\n");
        return false;
    }

    // Opened once: both parts take their sizes, CRCs and data from it.
    ZOLKFile file(pFileName, "rb");
    if (!file.IsOpen()) {
        LOG_HERE(LOG_ERROR,
                 "Write file %s cannot be opened - nothing written\n", pFileName);
        return false;
    }
    const uint64_t fileSize = file.GetSize();
    if (fileSize == 0) {
        LOG_HERE(LOG_ERROR, "Write file %s is empty - nothing written\n",
                 pFileName);
        return false;
    }

    BankInfo bankInfo;
    if (!BankParts(bank, &bankInfo)) {
        return false;
    }
    PrintBankInfo(bank, &bankInfo);

    // Compared in 64 bits: a file of 4 GiB and a few bytes must not pass as
    // a few bytes.
    const uint64_t bankSize = static_cast<uint64_t>(bankInfo.eFlashSize) + bankInfo.snorSize;
    if (fileSize > bankSize) {
        LOG_HERE(LOG_ERROR, "[ERROR] File size(%llu) > Storage size(%llu)\n",
                 static_cast<unsigned long long>(fileSize), static_cast<unsigned long long>(bankSize));
        return false;
    }

    // The file is the bank's image: its head goes to eflash, the bytes after
    // it to snor, each at the bank's storage address.
    return WalkBank(
        *this, bankInfo, fileSize,
        [&](const BankPart& part) {
            FileRegionSource source(file, part.fileOffset, part.size);
            if (compareOnly) {
                return VerifySource(part.pStorage, part.address, source) ? PartEnd::kDone : PartEnd::kFailed;
            }
            bool written = false;
            if (WriteSource(part.pStorage, part.address, source, verify, pProtocol, &written)) {
                return PartEnd::kDone;
            }
            return written ? PartEnd::kVerifyFailed : PartEnd::kFailed;
        },
        [&](const char* pStorage, uint32_t address, uint64_t size, const char* reason) {
            if (!compareOnly) {
                RunRecord::Get().Skip(StepKind::kWrite, pStorage, address, size, reason);
            }
            if (verify || compareOnly) {
                RunRecord::Get().Skip(StepKind::kVerify, pStorage, address, size, reason);
            }
        });
}

bool ZOLK_QEX::DumpBank(uint32_t bank, const char* pFileName)
{
    BankInfo bankInfo;
    if (!BankParts(bank, &bankInfo)) {
        return false;
    }
    PrintBankInfo(bank, &bankInfo);

    // One file for the whole bank, renamed into place once both parts
    // arrived.
    AtomicFile out;
    if (!out.Open(pFileName)) {
        return false;
    }
    ProtocolFW protocol(m_serial);
    const uint64_t total = static_cast<uint64_t>(bankInfo.eFlashSize) + bankInfo.snorSize;
    bool finished = false;  // the last part arrived and the file was ended
    bool committed = false;
    bool crcDiffered = false;  // a part failed only on its final CRC
    const bool received = WalkBank(
        *this, bankInfo, total,
        [&](const BankPart& part) {
            RecordedStep step(StepKind::kDump, part.pStorage, part.address, part.size);
            if (!ReceiveWindow(protocol, out, part.pStorage, part.address, static_cast<uint32_t>(part.size),
                               pFileName, &crcDiffered)) {
                step.End(false);
                return PartEnd::kFailed;
            }
            if (part.last) {
                // The file is renamed into place with its last part.
                finished = true;
                committed = step.End(FinishDump(out, true, total));
            } else {
                step.End(true);
            }
            return PartEnd::kDone;
        },
        [&](const char* pStorage, uint32_t address, uint64_t size, const char* reason) {
            RunRecord::Get().Skip(StepKind::kDump, pStorage, address, size, reason);
        });
    // A failed part, or a bank without parts, leaves the dump file as it was.
    return received && finished ? committed : FinishDump(out, false, total, crcDiffered);
}
