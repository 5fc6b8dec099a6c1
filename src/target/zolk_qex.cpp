// The target controller: construction, the firmware queries and the printers
// of the storage window and the bank layout.
#include "target/zolk_qex.h"

#include <cstdio>
#include <memory>
#include <new>

#include "protocol/codes.h"
#include "protocol/packet.h"
#include "protocol/protocol_fw.h"
#include "support/logger.h"
#include "support/run_record.h"
#include "target/window_transfer.h"
#include "transport/serial_port.h"

namespace {

// The storage information text is a short human-readable description; a
// length beyond this comes from a confused or hostile line and would make the
// host allocate (and wait for) gigabytes.
constexpr uint32_t kMaxStorageInfoLength = 64 * 1024;

}  // namespace

ZOLK_QEX::ZOLK_QEX(CSerialPort* serial, const BuildForm& form) : m_serial(serial), m_form(form)
{
    if (m_serial == nullptr) {
        LOG_HERE(LOG_ERROR, "[ERROR] m_serial == NULL\n");
    }
}

bool ZOLK_QEX::PingFW()
{
    ProtocolFW protocol(m_serial);
    ProtocolPacket cmd = protocol.MakeCmdPacket(FW_PING);
    if (!protocol.SendCommand(&cmd)) {
        return false;
    }
    // A board still in its boot ROM stays silent: give up after 100 polls.
    return protocol.RecvResPacket(FW_PING, nullptr, 100);
}

bool ZOLK_QEX::FailedQuery(const ZolkProtocol& protocol)
{
    m_lineFailed = protocol.WentSilent() || m_serial == nullptr || !m_serial->IsUsable();
    return false;
}

bool ZOLK_QEX::StartQuery(ProtocolFW& protocol, uint32_t code, const char* what, ProtocolPacket* pRes)
{
    m_lineFailed = false;
    ProtocolPacket cmd = protocol.MakeCmdPacket(code);
    if (!protocol.SendCommand(&cmd)) {
        return FailedQuery(protocol);
    }
    if (!protocol.RecvAnswer(code, pRes, ZolkProtocol::AnswerBoundMs(), what)) {
        char request[96];
        std::snprintf(request, sizeof(request), "the %s query", what);
        ExplainRefusal(*pRes, code, request);
        return FailedQuery(protocol);
    }
    return true;
}

bool ZOLK_QEX::InfoStorage()
{
    ProtocolFW protocol(m_serial);
    ProtocolPacket res;
    if (!StartQuery(protocol, STORAGE_INFO_CMD, "storage information", &res)) {
        return false;
    }

    const uint32_t length = res.param[1];
    if (length > kMaxStorageInfoLength) {
        LOG_HERE(LOG_ERROR,
                 "Storage information length %u is above the limit of %u bytes - not read\n", length,
                 kMaxStorageInfoLength);
        return false;
    }

    std::unique_ptr<char[]> buf(new (std::nothrow) char[length + 1]);
    if (!buf) {
        LOG_HERE(LOG_ERROR, "[ERROR] Failed to malloc - (buf == NULL)\n");
        return false;
    }
    for (uint32_t i = 0; i <= length; ++i) {
        buf[i] = 0;
    }
    // The text follows the answer at once; the wait for it has the same bound.
    if (length != 0 && !protocol.RecvWithin(buf.get(), length, ZolkProtocol::AnswerBoundMs(),
                                            "storage information")) {
        return FailedQuery(protocol);
    }
    LOG_HERE(LOG_INFO, "\n%s\n", buf.get());
    return true;
}

bool ZOLK_QEX::GetChipInfo()
{
    ProtocolFW protocol(m_serial);
    ProtocolPacket res;
    if (!StartQuery(protocol, CHIP_INFO_CMD, "chip information", &res)) {
        return false;
    }

    uint8_t raw[kPacketBufferSize] = {};
    if (!protocol.RecvWithin(raw, protocol.GetPacketSize(), ZolkProtocol::AnswerBoundMs(),
                             "chip information")) {
        return FailedQuery(protocol);
    }
    const ProtocolPacket info = DecodePacket(raw, protocol.GetPacketSize());
    m_chipInfo.dualBank = info.param[0] != 0;
    m_chipInfo.expandFlash = info.param[1] != 0;
    m_chipInfo.chipNumber = info.param[2];
    m_chipInfo.ecc = info.param[3] != 0;
    m_chipInfoKnown = true;

    const uint32_t reported = m_chipInfo.chipNumber;
    if (!m_form.IsGeneral()) {
        // A per-chip build serves one chip: its number replaces what the
        // target reports, the flags stay as reported.
        m_chipInfo.chipNumber = m_form.enforcedChip;
        LOG_HERE(LOG_DETAIL, "Enforce chipnumber = %d\n",
                 static_cast<int>(m_form.enforcedChip));
        // The board reports its number in the hexadecimal-digit form
        // (0x30230 for 30230). Another chip gets this build's bank layout all
        // the same, which the user should know of.
        if (reported != DecimalDigitsAsHex(m_form.enforcedChip)) {
            LOG_HERE(LOG_INFO,
                     "Warning - the board reports chip %X, but this build is for chip %u and uses the storage layout "
                     "of chip %u\n",
                     reported, m_form.enforcedChip, m_form.enforcedChip);
        }
    }
    char reportedText[16];
    char usedText[16];
    std::snprintf(reportedText, sizeof(reportedText), "%X", reported);
    std::snprintf(usedText, sizeof(usedText), m_form.IsGeneral() ? "%X" : "%u", m_chipInfo.chipNumber);
    RunRecord::Get().SetChip(
        RunChip{true, reportedText, usedText, m_chipInfo.expandFlash, m_chipInfo.ecc, m_chipInfo.dualBank,
                !m_form.IsGeneral()});
    return true;
}

void ZOLK_QEX::PrintStorageOption(const char* pStorage, uint64_t address, uint64_t size)
{
    LOG_HERE(LOG_INFO,
             "---storage info---\n%s\noffset : 0x%x\nsize : %u byte\n", pStorage != nullptr ? pStorage : "(null)",
             static_cast<uint32_t>(address), static_cast<uint32_t>(size));
}

void ZOLK_QEX::PrintBankInfo(uint32_t bank, const BankInfo* pBankInfo)
{
    if (pBankInfo == nullptr) {
        return;
    }
    LOG_HERE(LOG_INFO,
             "---bank info---\nbank - %d\neFlash offset : 0x%x\neFlash size : %u byte\nSNOR offset : "
             "0x%x\nSNOR size : %u byte\n",
             static_cast<int>(bank), pBankInfo->eFlashOffset, pBankInfo->eFlashSize, pBankInfo->snorOffset,
             pBankInfo->snorSize);
}
