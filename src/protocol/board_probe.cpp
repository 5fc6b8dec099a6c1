#include "protocol/board_probe.h"

#include <cstdint>

#include "protocol/codes.h"
#include "protocol/packet.h"
#include "protocol/protocol_fw.h"
#include "support/stop_request.h"
#include "transport/serial_port.h"

namespace {

// Input left from an earlier probe (a late answer, the boot ROM's banner)
// would be taken for the answer to this one.
constexpr uint32_t kDrainReads = 8;
// What the boot ROM may send after its start answer; read and dropped.
constexpr uint32_t kStartTrailerSize = 50;

ProbeAnswer Failed(const CSerialPort& serial)
{
    return StopRequested() ? ProbeAnswer::kStopped : (serial.IsUsable() ? ProbeAnswer::kSilent : ProbeAnswer::kLineLost);
}

// Read time-outs of a probe: a read returns at once with what is queued
// (draining), or waits for its answer at most kAnswerReadMs once the first
// byte came. Writes are bounded as in the run's own handshakes.
bool DrainTimeouts(CSerialPort& serial)
{
    return serial.SetCommunicationTimeouts(UINT32_MAX, 0, 0, 10, 10);
}
constexpr uint32_t kAnswerReadMs = 20;
bool AnswerTimeouts(CSerialPort& serial)
{
    return serial.SetCommunicationTimeouts(10, 0, kAnswerReadMs, 10, 10);
}

bool DrainInput(CSerialPort& serial)
{
    if (!DrainTimeouts(serial)) {
        return false;
    }
    uint8_t junk[64];
    for (uint32_t i = 0; i < kDrainReads; ++i) {
        uint32_t got = 0;
        if (!serial.ReadDataTimeout(junk, sizeof(junk), &got, 1)) {
            return serial.IsUsable();
        }
        if (got == 0) {
            break;
        }
    }
    return true;
}

// Sends the packet and reads an answer of size bytes into answer.
ProbeAnswer Exchange(CSerialPort& serial, const uint8_t* packet, uint8_t* answer, uint32_t size, uint32_t pollCount,
                     uint32_t* got)
{
    *got = 0;
    if (StopRequested()) {
        return ProbeAnswer::kStopped;
    }
    if (!DrainInput(serial) || !AnswerTimeouts(serial)) {
        return Failed(serial);
    }
    uint32_t written = 0;
    if (!serial.SendData(packet, size, &written) || written != size) {
        return Failed(serial);
    }
    if (!serial.ReadDataTimeout(answer, size, got, pollCount)) {
        return Failed(serial);
    }
    return ProbeAnswer::kAnswered;
}

}  // namespace

ProbeAnswer ProbeFirmware(CSerialPort& serial, uint32_t pollCount)
{
    ProtocolFW protocol(&serial);
    const ProtocolPacket ping = protocol.MakeCmdPacket(FW_PING);
    uint8_t wire[kPacketBufferSize] = {};
    EncodePacket(ping, wire, kFwPacketSize);
    uint8_t answer[kPacketBufferSize] = {};
    uint32_t got = 0;
    const ProbeAnswer exchanged = Exchange(serial, wire, answer, kFwPacketSize, pollCount, &got);
    if (exchanged != ProbeAnswer::kAnswered) {
        return exchanged;
    }
    const ProtocolPacket res = DecodePacket(answer, kFwPacketSize);
    return got == kFwPacketSize && res.cmdType == ACK && res.param[0] == FW_PING ? ProbeAnswer::kAnswered
                                                                                 : ProbeAnswer::kSilent;
}

ProbeAnswer ProbeBootRom(CSerialPort& serial, uint32_t pollCount)
{
    ProtocolPacket start;
    start.cmdType = START_CMD;  // no CRC in the start packet
    uint8_t wire[kPacketBufferSize] = {};
    EncodePacket(start, wire, kCbPacketSize);
    uint8_t answer[kPacketBufferSize] = {};
    uint32_t got = 0;
    const ProbeAnswer exchanged = Exchange(serial, wire, answer, kCbPacketSize, pollCount, &got);
    if (exchanged != ProbeAnswer::kAnswered) {
        return exchanged;
    }
    const ProtocolPacket res = DecodePacket(answer, kCbPacketSize);
    if (got != kCbPacketSize || res.param[0] != START_CMD || (res.cmdType != ACK && res.cmdType != NACK)) {
        return ProbeAnswer::kSilent;
    }
    uint8_t trailer[kStartTrailerSize];
    serial.ReadDataTimeout(trailer, kStartTrailerSize, &got, 1);
    return ProbeAnswer::kAnswered;
}
