// Storage operations of the target controller on one window: write (with
// its verify), dump, and the low format.
#include <cstdint>
#include <cstdio>
#include <string>

#include "protocol/codes.h"
#include "protocol/protocol_fw.h"
#include "protocol/zolk_protocol.h"
#include "support/atomic_file.h"
#include "support/byte_source.h"
#include "support/clock.h"
#include "support/logger.h"
#include "support/run_record.h"
#include "support/stop_request.h"
#include "support/zolk_file.h"
#include "target/window_transfer.h"
#include "target/zolk_qex.h"
#include "transport/serial_port.h"

namespace {

// Compares what is read back from storage with the bytes the write sent,
// chunk by chunk as it arrives, so the memory a verify needs does not grow
// with the window.
class VerifySink : public ByteSink {
    static constexpr char kLogScope[] = "VerifySink";  // LOG_HERE's tags

public:
    explicit VerifySink(ByteSource& source) : m_source(source) {}

    bool Write(const void* data, uint64_t size) override
    {
        const uint8_t* wrote = m_source.Read(static_cast<uint32_t>(size));
        if (wrote == nullptr) {
            LOG_HERE(LOG_ERROR, "Write file %s cannot be read again for the verify\n",
                     m_source.Name().c_str());
            return false;
        }
        const uint8_t* read = static_cast<const uint8_t*>(data);
        for (uint64_t i = 0; i < size; ++i) {
            if (read[i] != wrote[i]) {
                if (m_differing == 0) {
                    m_first = m_compared + i;
                    m_firstWrote = wrote[i];
                    m_firstRead = read[i];
                }
                ++m_differing;
            }
        }
        m_compared += size;
        return true;
    }
    bool Flush() override { return true; }

    uint64_t Differing() const { return m_differing; }
    uint64_t First() const { return m_first; }
    uint8_t FirstWrote() const { return m_firstWrote; }
    uint8_t FirstRead() const { return m_firstRead; }

private:
    ByteSource& m_source;
    uint64_t m_compared = 0;
    uint64_t m_differing = 0;
    uint64_t m_first = 0;
    uint8_t m_firstWrote = 0;
    uint8_t m_firstRead = 0;
};

// Bytes of the file region [offset, offset + size): size, or the file from
// offset on when size is 0.
uint64_t RegionSize(const ZOLKFile& file, uint64_t offset, uint64_t size)
{
    if (size != 0) {
        return size;
    }
    return file.GetSize() > offset ? file.GetSize() - offset : 0;
}

const char* StorageText(const char* pStorage)
{
    return pStorage != nullptr ? pStorage : "(null)";
}

// "1 MiB", "1.5 MiB", "340 KiB", "700 bytes": a window's size in a message,
// rounded to the unit shown.
std::string SizeText(uint64_t bytes)
{
    constexpr uint64_t kKiB = 1024;
    constexpr uint64_t kMiB = 1024 * kKiB;
    char text[48];
    if (bytes >= kMiB) {
        const uint64_t tenths = (bytes * 10 + kMiB / 2) / kMiB;
        if (tenths % 10 == 0) {
            std::snprintf(text, sizeof(text), "%llu MiB", static_cast<unsigned long long>(tenths / 10));
        } else {
            std::snprintf(text, sizeof(text), "%llu.%llu MiB", static_cast<unsigned long long>(tenths / 10),
                          static_cast<unsigned long long>(tenths % 10));
        }
    } else if (bytes >= kKiB) {
        std::snprintf(text, sizeof(text), "%llu KiB", static_cast<unsigned long long>((bytes + kKiB / 2) / kKiB));
    } else {
        std::snprintf(text, sizeof(text), "%llu bytes", static_cast<unsigned long long>(bytes));
    }
    return text;
}

}  // namespace

bool ZOLK_QEX::WriteFileRegion(const char* pStorage, uint32_t address, const char* pFileName, uint64_t offset,
                               uint64_t size, bool verify, ZolkProtocol* pProtocol)
{
    // The documented messages of a write carry WriteFile's tag, whichever
    // of its steps prints them.
    if (pProtocol == nullptr) {
        LOG_MSG(LOG_ERROR, "[ZOLK_QEX::WriteFile:%d] ", "[ERROR] pProtocol == NULL\n");
        return false;
    }
    if (pFileName == nullptr) {
        LOG_MSG(LOG_ERROR, "[ZOLK_QEX::WriteFile:%d] ", "[ERROR] pFileName == NULL\n");
        return false;
    }
    ZOLKFile file;
    file.Open(pFileName, "rb");  // a failure is reported, and ends the step below
    const uint64_t bytes = RegionSize(file, offset, size);
    if (file.IsOpen()) {
        // The window in bytes, as the sectors of --addr and --size gave it.
        LOG_HERE(LOG_INFO, "Write - %llu bytes of %s into %s at 0x%X\n",
                 static_cast<unsigned long long>(bytes), pFileName, StorageText(pStorage), address);
    }
    // The region must lie inside the file (and fit the 32-bit words of the
    // wire) before the target is told to expect it: a short file would
    // otherwise be padded with stale bytes.
    const bool fits = file.IsOpen() && CheckFileRegion(file, offset, size);
    FileRegionSource source(file, offset, bytes);
    return WriteStep(pStorage, address, bytes, fits ? &source : nullptr, verify, pProtocol);
}

bool ZOLK_QEX::WriteSource(const char* pStorage, uint32_t address, ByteSource& source, bool verify,
                           ZolkProtocol* pProtocol, bool* pWritten)
{
    if (pProtocol == nullptr) {
        LOG_MSG(LOG_ERROR, "[ZOLK_QEX::WriteFile:%d] ", "[ERROR] pProtocol == NULL\n");
        return false;
    }
    return WriteStep(pStorage, address, source.Size(), &source, verify, pProtocol, pWritten);
}

bool ZOLK_QEX::WriteStep(const char* pStorage, uint32_t address, uint64_t size, ByteSource* pSource, bool verify,
                         ZolkProtocol* pProtocol, bool* pWritten)
{
    RecordedStep step(StepKind::kWrite, pStorage, address, size);
    if (!step.End(pSource != nullptr && SendSource(pStorage, address, *pSource, WRITE_CMD, pProtocol))) {
        if (verify) {
            RunRecord::Get().Skip(StepKind::kVerify, pStorage, address, size,
                                  StopRequested() ? "not run - the run was stopped"
                                                  : "not run - the write before it failed");
        }
        return false;
    }
    if (pWritten != nullptr) {
        *pWritten = true;
    }
    return !verify || VerifySource(pStorage, address, *pSource);
}

bool ZOLK_QEX::VerifyFileRegion(const char* pStorage, uint32_t address, const char* pFileName, uint64_t offset,
                                uint64_t size)
{
    ZOLKFile file;
    file.Open(pFileName, "rb");  // a failure is reported, and ends the step below
    const uint64_t bytes = RegionSize(file, offset, size);
    if (!file.IsOpen() || !CheckFileRegion(file, offset, size)) {
        RecordedStep step(StepKind::kVerify, pStorage, address, bytes);
        return step.End(false);
    }
    FileRegionSource source(file, offset, bytes);
    return VerifySource(pStorage, address, source);
}

bool ZOLK_QEX::VerifySource(const char* pStorage, uint32_t address, ByteSource& source)
{
    const char* pText = StorageText(pStorage);
    const uint64_t size = source.Size();
    RecordedStep step(StepKind::kVerify, pStorage, address, size);

    if (!source.Seek(0)) {
        return step.End(false);  // the source reported why
    }
    // The read back goes the way of a dump, the same window as the write.
    char what[64];
    std::snprintf(what, sizeof(what), "verify of %s at 0x%llX", pText, static_cast<unsigned long long>(address));
    VerifySink sink(source);
    ProtocolFW protocol(m_serial);
    LOG_HERE(LOG_INFO, "Verify - reading back %llu bytes of %s at 0x%llX\n",
             static_cast<unsigned long long>(size), pText, static_cast<unsigned long long>(address));
    if (!ReceiveWindow(protocol, sink, pStorage, address, static_cast<uint32_t>(size), what)) {
        if (!StopRequested()) {
            LOG_HERE(LOG_ERROR, "Verify failed - %s at 0x%llX could not be read back\n",
                     pText, static_cast<unsigned long long>(address));
        }
        return step.End(false);
    }
    if (sink.Differing() != 0) {
        LOG_HERE(LOG_ERROR,
                 "Verify failed - %s at 0x%llX: %llu of %llu bytes differ, the first at byte %llu (wrote 0x%02X, read "
                 "0x%02X)\n",
                 pText, static_cast<unsigned long long>(address), static_cast<unsigned long long>(sink.Differing()),
                 static_cast<unsigned long long>(size), static_cast<unsigned long long>(sink.First()),
                 sink.FirstWrote(), sink.FirstRead());
        return step.End(false);
    }
    LOG_HERE(LOG_SUCCESS, "Verify complete - %llu bytes of %s at 0x%llX match\n",
             static_cast<unsigned long long>(size), pText, static_cast<unsigned long long>(address));
    return step.End(true);
}

bool ZOLK_QEX::WriteFile(const char* pStorage, uint32_t address, const char* pFileName, uint64_t offset,
                         uint64_t size, uint32_t cmd, ZolkProtocol* pProtocol)
{
    if (pProtocol == nullptr) {
        LOG_HERE(LOG_ERROR, "[ERROR] pProtocol == NULL\n");
        return false;
    }
    if (pFileName == nullptr) {
        LOG_HERE(LOG_ERROR, "[ERROR] pFileName == NULL\n");
        return false;
    }
    ZOLKFile file;
    if (!file.Open(pFileName, "rb")) {
        return false;  // the file reported why
    }
    if (!CheckFileRegion(file, offset, size)) {
        return false;
    }
    FileRegionSource source(file, offset, RegionSize(file, offset, size));
    return SendSource(pStorage, address, source, cmd, pProtocol);
}

bool ZOLK_QEX::SendSource(const char* pStorage, uint32_t address, ByteSource& source, uint32_t cmd,
                          ZolkProtocol* pProtocol)
{
    // The command's size and CRC come from the same source as the data.
    ProtocolPacket packet = pProtocol->MakeSendCmdPacket(cmd, pStorage, address, source);
    if (!pProtocol->SendCommand(&packet)) {
        return false;
    }
    // A write may erase the whole window before the board answers; the boot
    // ROM answers an image announcement at once. A wait much longer than the
    // others is announced, so that a quiet console does not look hung.
    const uint64_t bound = cmd == WRITE_CMD ? ZolkProtocol::EraseAnswerBoundMs(packet.param[1])
                                            : ZolkProtocol::AnswerBoundMs();
    if (ZolkProtocol::IsLongWait(bound)) {
        char boundText[32];
        LOG_HERE(LOG_INFO, "Waiting up to %s for the board to erase %s of %s\n",
                 ZolkProtocol::BoundText(bound, boundText, sizeof(boundText)), SizeText(packet.param[1]).c_str(),
                 StorageText(pStorage));
    }
    ProtocolPacket res;
    if (!pProtocol->RecvAnswer(cmd, &res, bound)) {
        if (cmd == WRITE_CMD) {
            char request[96];
            std::snprintf(request, sizeof(request), "the write of %u bytes at 0x%X of %s", packet.param[1],
                          packet.param[2], StorageText(pStorage));
            ExplainRefusal(res, cmd, request);
        }
        return false;
    }
    char name[64];
    LOG_MSG(LOG_DETAIL, "[ZOLK_QEX::WriteFile:%d] ", "Complete to send command(0x%X(%s))\n", cmd,
            ZolkProtocol::DefineToString(cmd, name));

    // The target prepares the storage window before it takes data.
    SleepMs(500);

    if (!pProtocol->SendFileAndRecvRes(source, cmd)) {
        uint32_t chunk = 0;
        uint32_t taken = 0;
        if (cmd == WRITE_CMD && pProtocol->RefusedChunk(&chunk, &taken)) {
            LOG_HERE(LOG_ERROR, "%u of %llu bytes at %s 0x%X were written before the board refused chunk %u\n", taken,
                     static_cast<unsigned long long>(source.Size()), StorageText(pStorage), address, chunk);
        }
        return false;
    }
    LOG_MSG(LOG_SUCCESS, "[ZOLK_QEX::WriteFile:%d] ", "Complete to send file - %s\n", source.Name().c_str());
    SleepMs(500);
    return true;
}

bool ZOLK_QEX::DumpWindow(const char* pStorage, uint32_t address, uint32_t size, const char* pFileName)
{
    ProtocolFW protocol(m_serial);
    // Created before the target is asked for data: when it cannot be made,
    // nothing is read and nothing is lost.
    RecordedStep step(StepKind::kDump, pStorage, address, size);
    LOG_HERE(LOG_INFO, "Dump - %lu bytes of %s at 0x%X into %s\n",
             static_cast<unsigned long>(size), StorageText(pStorage), address, pFileName);
    AtomicFile out;
    if (!out.Open(pFileName)) {
        return step.End(false);
    }
    bool crcDiffered = false;
    const bool received = ReceiveWindow(protocol, out, pStorage, address, size, pFileName, &crcDiffered);
    return step.End(FinishDump(out, received, size, crcDiffered));
}

namespace {

class MemorySink : public ByteSink {
public:
    explicit MemorySink(std::vector<uint8_t>* pBytes) : m_bytes(pBytes) {}
    bool Write(const void* data, uint64_t size) override
    {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        m_bytes->insert(m_bytes->end(), p, p + size);
        return true;
    }
    bool Flush() override { return true; }

private:
    std::vector<uint8_t>* m_bytes;
};

}  // namespace

bool ZOLK_QEX::ReadWindow(const char* pStorage, uint32_t address, uint32_t size, std::vector<uint8_t>* pBytes)
{
    ProtocolFW protocol(m_serial);
    LOG_HERE(LOG_INFO, "Read - %lu bytes of %s at 0x%X\n", static_cast<unsigned long>(size), StorageText(pStorage),
             address);
    pBytes->clear();
    MemorySink sink(pBytes);
    if (!ReceiveWindow(protocol, sink, pStorage, address, size, "memory") || pBytes->size() != size) {
        LOG_HERE(LOG_ERROR, "The read of %lu bytes of %s at 0x%X failed\n", static_cast<unsigned long>(size),
                 StorageText(pStorage), address);
        return false;
    }
    return true;
}

bool ZOLK_QEX::LowformatCommand()
{
    ProtocolFW protocol(m_serial);
    ProtocolPacket packet = protocol.MakeCmdPacket(LOW_FORMAT_CMD);
    LOG_HERE(LOG_SUCCESS, "Start to low format\n");
    // The command names no storage: the board erases all of it.
    LOG_HERE(LOG_INFO, "All storage of the board (eflash and snor) will be erased\n");
    if (!protocol.SendCommand(&packet)) {
        return false;
    }
    if (!protocol.RecvResPacket(LOW_FORMAT_CMD, nullptr, 0)) {
        return false;
    }
    LOG_HERE(LOG_DETAIL, "Complete to send low format command\n");
    LOG_HERE(LOG_INFO, "Please wait, low-format can take a long time!\n");
    // The second acknowledgement comes when the erase is done; it may take
    // minutes, so the wait has no limit (announced above). A line that is
    // gone or a stop request still ends it.
    if (!protocol.RecvAnswer(LOW_FORMAT_CMD, nullptr, kWaitWithoutBound, "end of the low format")) {
        return false;
    }
    LOG_HERE(LOG_DETAIL, "Complete to low format\n");
    return true;
}
