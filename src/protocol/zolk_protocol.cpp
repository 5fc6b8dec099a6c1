// What both protocols do alike: commands out, answers checked and dumped,
// the file regions they send, and the final answer of a sent file.
#include "protocol/zolk_protocol.h"

#include <cstdio>
#include <cstring>

#include "support/byte_source.h"
#include "support/clock.h"
#include "support/crc.h"
#include "support/logger.h"
#include "support/run_record.h"
#include "support/stop_request.h"
#include "support/zolk_file.h"
#include "transport/serial_port.h"

char* ZolkProtocol::DefineToString(uint32_t code, char* text)
{
    const char* name = CodeName(code);
    std::memcpy(text, name, std::strlen(name) + 1);
    return text;
}

bool CheckFileRegion(const char* pFileName, uint64_t offset, uint64_t size, ZOLKFile& file)
{
    if (pFileName == nullptr) {
        LOG_HERE(LOG_ERROR, "[ERROR] pFileName == NULL\n");
        return false;
    }
    if (!file.Open(pFileName, "rb")) {
        return false;  // the file reported why
    }
    return CheckFileRegion(file, offset, size);
}

bool CheckFileRegion(const ZOLKFile& file, uint64_t offset, uint64_t size)
{
    const char* pFileName = file.GetName().c_str();
    const uint64_t fileSize = file.GetSize();
    if (size == 0) {
        if (offset >= fileSize) {
            LOG_HERE(LOG_ERROR, "Write region(offset %llu, size %llu) of %s is empty (%llu bytes)\n",
                     static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size),
                     pFileName, static_cast<unsigned long long>(fileSize));
            return false;
        }
        size = fileSize - offset;
    } else if (offset > fileSize || size > fileSize - offset) {
        LOG_HERE(LOG_ERROR, "Write region(offset %llu, size %llu) runs past the end of %s (%llu bytes)\n",
                 static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size),
                 pFileName, static_cast<unsigned long long>(fileSize));
        return false;
    }
    // Sizes and offsets travel as 32-bit words; larger values would be cut.
    if (offset > 0xFFFFFFFFull || size > 0xFFFFFFFFull) {
        LOG_HERE(LOG_ERROR, "Write region(offset %llu, size %llu) of %s does not fit in 32 bits\n",
                 static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size),
                 pFileName);
        return false;
    }
    return true;
}

ProtocolPacket ZolkProtocol::MakeCmdPacket(uint32_t code, const CommandWords& words)
{
    ProtocolPacket packet;
    packet.cmdType = code;
    PlaceWords(code, words, &packet);
    packet.param[m_packetSize / 4 - 2] = PacketCRC(packet, m_packetSize);
    return packet;
}

ProtocolPacket ZolkProtocol::MakeSendCmdPacket(uint32_t code, const char* pStorage, uint32_t address,
                                               ByteSource& source)
{
    CommandWords words;
    words.pStorage = pStorage;
    words.address = address;
    words.size = static_cast<uint32_t>(source.Size());
    words.crc = source.Crc();
    return MakeCmdPacket(code, words);
}

bool ZolkProtocol::SendFile(const char* pFileName, uint32_t offset, uint32_t size)
{
    if (m_serial == nullptr) {
        LOG_IN(m_className, LOG_ERROR, "[ERROR] m_serial == NULL\n");
        return false;
    }
    ZOLKFile file;
    if (!CheckFileRegion(pFileName, offset, size, file)) {
        return false;
    }
    FileRegionSource source(file, offset, size != 0 ? size : file.GetSize() - offset);
    return SendFile(source);
}

bool ZolkProtocol::SendFile(ByteSource& source)
{
    if (m_serial == nullptr) {
        LOG_IN(m_className, LOG_ERROR, "[ERROR] m_serial == NULL\n");
        return false;
    }
    if (!source.Seek(0)) {
        return false;  // the source reported why
    }
    m_chunkRefused = false;
    const uint32_t total = static_cast<uint32_t>(source.Size());
    ProgressBar::Transfer progress(total);
    if (!SendRegion(source, total, progress)) {
        return false;
    }
    progress.End();
    LOG_IN(m_className, LOG_DETAIL, "Complete to send file\n");
    return true;
}

bool ZolkProtocol::RefusedChunk(uint32_t* pChunk, uint32_t* pTaken) const
{
    if (!m_chunkRefused) {
        return false;
    }
    *pChunk = m_refusedAt / kChunkSize;
    *pTaken = m_refusedAt;
    return true;
}

bool ZolkProtocol::SendCommand(const ProtocolPacket* pCmd)
{
    if (pCmd == nullptr) {
        LOG_IN(m_className, LOG_ERROR, "[ERROR] pCmd == NULL\n");
        return false;
    }
    if (m_serial == nullptr) {
        LOG_IN(m_className, LOG_ERROR, "[ERROR] m_serial == NULL\n");
        return false;
    }
    // A run asked to stop starts no new exchange with the target.
    if (StopRequested()) {
        return false;
    }
    uint8_t wire[kPacketBufferSize] = {};
    EncodePacket(*pCmd, wire, m_packetSize);
    uint32_t written = 0;
    // A short write would leave the target waiting for the rest of a packet
    // that never comes: it fails like a failed one.
    const bool sent = m_serial->SendData(wire, m_packetSize, &written);
    if (!sent || written != m_packetSize) {
        if (m_serial->LastFailure() != SerialFailure::kStopped) {
            LOG_IN(m_className, LOG_ERROR, "Failed send data(%lu / %lu)\n", static_cast<unsigned long>(written),
                    static_cast<unsigned long>(m_packetSize));
        }
        if (sent) {
            // The write ended by its time-out with part of the packet taken.
            char bound[32];
            LOG_IN(m_className, LOG_ERROR, "The line took nothing for %s - the board or the adapter stopped reading\n",
                    BoundText(AnswerBoundMs(), bound, sizeof(bound)));
        }
        return false;
    }
    // The targets need this pause before they can take the next packet.
    SleepMs(200);
    return true;
}

bool ZolkProtocol::CheckResPacket(const ProtocolPacket* pRes, uint32_t cmd, const uint32_t* pCrc)
{
    if (pRes == nullptr) {
        LOG_IN(m_className, LOG_ERROR, "[ERROR] pRes == NULL\n");
        return false;
    }
    char name[32];
    DefineToString(pRes->param[0], name);
    if (pRes->param[0] == cmd && pRes->cmdType == ACK) {
        LOG_IN(m_className, LOG_DETAIL, "Complete to receive ack for cmd(0x%X(%s))\n", pRes->param[0], name);
        if (IsFirmware() && pCrc != nullptr) {
            RunRecord::Get().SetCrcs(*pCrc, pRes->param[1]);
            const bool match = pRes->param[1] == *pCrc;
            m_crcDiffered = !match;
            LOG_IN(m_className, match ? LOG_DETAIL : LOG_ERROR, "Receved CRC : %x, Calculated CRC : %x\n",
                    pRes->param[1], *pCrc);
            return match;
        }
        return true;
    }
    // A board without running firmware answers the ping with silence or
    // noise: that is an answer, not an error.
    if (IsFirmware() && cmd == FW_PING) {
        return false;
    }
    if (pRes->param[0] != cmd) {
        LOG_IN(m_className, LOG_ERROR, "Invalid cmd of res(0x%X(%s))\n", pRes->param[0], name);
    } else if (pRes->cmdType == NACK) {
        LOG_IN(m_className, LOG_ERROR, "Received NACK\n");
    } else {
        LOG_IN(m_className, LOG_ERROR, "Unknown response\n");
    }
    DumpPacket(LOG_ERROR, pRes);
    return false;
}

void ZolkProtocol::DumpPacket(int level, const ProtocolPacket* pPacket)
{
    if (pPacket == nullptr) {
        LOG_IN(m_className, LOG_ERROR, "[ERROR] pPacket == NULL\n");
        return;
    }
    char names[6][32];
    DefineToString(pPacket->cmdType, names[0]);
    for (int i = 0; i < 5; ++i) {
        DefineToString(pPacket->param[i], names[i + 1]);
    }
    if (!IsFirmware()) {
        LOG_IN(m_className, level,
                "Dump Packet\n\tCmd type : 0x%X(%s)\n\tParam0 : 0x%X(%s)\n\tParam1 : 0x%X(%s)\n\tParam2 : 0x%X(%s)\n",
                pPacket->cmdType, names[0], pPacket->param[0], names[1], pPacket->param[1], names[2],
                pPacket->param[2], names[3]);
    } else {
        LOG_IN(m_className, level,
                "Dump Packet\n\tCmd type : 0x%X(%s)\n\tParam0 : 0x%X(%s)\n\tParam1 : 0x%X(%s)\n\tParam2 : 0x%X(%s)\n"
                "\tParam3 : 0x%X(%s)\n\tParam4 : 0x%X(%s)\n",
                pPacket->cmdType, names[0], pPacket->param[0], names[1], pPacket->param[1], names[2],
                pPacket->param[2], names[3], pPacket->param[3], names[4], pPacket->param[4], names[5]);
    }
}

bool ZolkProtocol::SendFileAndRecvRes(const char* pFileName, uint32_t cmd, uint32_t offset, uint32_t size)
{
    if (m_serial == nullptr) {
        LOG_HERE(LOG_ERROR, "[ERROR] GetSerial() == NULL\n");
        return false;
    }
    ZOLKFile file;
    if (!CheckFileRegion(pFileName, offset, size, file)) {
        return false;
    }
    // Size 0 sends the file from offset to its end.
    FileRegionSource source(file, offset, size != 0 ? size : file.GetSize() - offset);
    return SendFileAndRecvRes(source, cmd);
}

bool ZolkProtocol::SendFileAndRecvRes(ByteSource& source, uint32_t cmd)
{
    if (m_serial == nullptr) {
        LOG_HERE(LOG_ERROR, "[ERROR] GetSerial() == NULL\n");
        return false;
    }
    if (!SendFile(source)) {
        return false;
    }
    const uint32_t expectedCrc = source.Crc();

    // The boot ROM's answer names the image; the firmware's is the final
    // answer of the command.
    char what[64];
    if (cmd == RECEIVE_HSM_CMD) {
        std::snprintf(what, sizeof(what), "answer to the HSM image");
    } else if (cmd == RECEIVE_ZOLK_CMD) {
        std::snprintf(what, sizeof(what), "answer to the ZOLK firmware image");
    } else {
        std::snprintf(what, sizeof(what), "final answer to %s", CodeName(cmd));
    }
    if (!IsFirmware()) {
        // The bar is full once the driver's output queue is empty (where it
        // cannot tell, once the system took the image); a USB adapter's own
        // buffer may still hold the last bytes, and the boot ROM checks the
        // image before it answers.
        LOG_HERE(LOG_INFO,
                 "Waiting for the boot ROM to take the last bytes of the %s image and answer\n",
                 cmd == RECEIVE_HSM_CMD ? "HSM" : "ZOLK firmware");
    }
    return RecvFinalAnswer(cmd, what, expectedCrc);
}

bool ZolkProtocol::RecvFinalAnswer(uint32_t cmd, const char* what, uint32_t crc)
{
    uint8_t wire[kPacketBufferSize] = {};
    if (!RecvWithin(wire, m_packetSize, AnswerBoundMs(), what)) {
        return false;
    }
    const ProtocolPacket res = DecodePacket(wire, m_packetSize);
    return CheckResPacket(&res, cmd, &crc);
}
