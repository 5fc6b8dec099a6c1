// Boot protocol: 16-byte packets with the chip's boot ROM.
#pragma once

#include "protocol/zolk_protocol.h"

class ProtocolCB : public ZolkProtocol {
public:
    static constexpr char kLogScope[] = "ProtocolCB";  // LOG_HERE's tags

    explicit ProtocolCB(CSerialPort* serial) : ZolkProtocol(serial, kCbPacketSize, "ProtocolCB") {}

    // Start handshake with the boot ROM: true once it answered. A round
    // that ends without an answer prints the retry count and the reset
    // prompt; after kMaxRepeatedMessages such rounds of this object one line
    // says that the handshake goes on, and later rounds print nothing.
    bool StartQEXZOLK();
    // Reads and drops what the boot ROM still says after its start answer
    // (the rest of its banner), until the line has been quiet for quietMs,
    // at most kBootTextDropMs in all; ends early on a stop or a lost line,
    // which the next exchange reports.
    void DropBootRomText(uint32_t quietMs);

private:
    int m_unansweredRounds = 0;

    // RECEIVE_HSM_CMD / RECEIVE_ZOLK_CMD: param[0] image size, param[1] image
    // CRC; param[2] is the packet CRC.
    void PlaceWords(uint32_t code, const CommandWords& words, ProtocolPacket* pPacket) override;
    // The raw image bytes go in writes of at most 4 bytes.
    bool SendRegion(ByteSource& source, uint32_t total, ProgressBar::Transfer& progress) override;
};
