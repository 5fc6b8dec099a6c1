#include "protocol/board_probe.h"

#include <cstdint>

#include "protocol/codes.h"
#include "protocol/packet.h"
#include "protocol/protocol_fw.h"
#include "support/clock.h"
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

// Sends the packet (size bytes on the wire) and reads an answer of the same
// size into *pRes: kAnswered only when all of it came.
ProbeAnswer Exchange(CSerialPort& serial, const ProtocolPacket& packet, uint32_t size, uint32_t pollCount,
                     ProtocolPacket* pRes)
{
    if (StopRequested()) {
        return ProbeAnswer::kStopped;
    }
    if (!DrainInput(serial) || !AnswerTimeouts(serial)) {
        return Failed(serial);
    }
    uint8_t wire[kPacketBufferSize] = {};
    EncodePacket(packet, wire, size);
    uint32_t written = 0;
    if (!serial.SendData(wire, size, &written) || written != size) {
        return Failed(serial);
    }
    uint8_t answer[kPacketBufferSize] = {};
    uint32_t got = 0;
    if (!serial.ReadDataTimeout(answer, size, &got, pollCount)) {
        return Failed(serial);
    }
    *pRes = DecodePacket(answer, size);
    return got == size ? ProbeAnswer::kAnswered : ProbeAnswer::kSilent;
}

}  // namespace

ProbeAnswer ProbeFirmware(CSerialPort& serial, uint32_t pollCount)
{
    ProtocolFW protocol(&serial);
    ProtocolPacket res;
    const ProbeAnswer answer = Exchange(serial, protocol.MakeCmdPacket(FW_PING), kFwPacketSize, pollCount, &res);
    if (answer != ProbeAnswer::kAnswered) {
        return answer;
    }
    return res.cmdType == ACK && res.param[0] == FW_PING ? ProbeAnswer::kAnswered : ProbeAnswer::kSilent;
}

ProbeAnswer ProbeBootRom(CSerialPort& serial, uint32_t pollCount)
{
    ProtocolPacket start;
    start.cmdType = START_CMD;  // no CRC in the start packet
    ProtocolPacket res;
    const ProbeAnswer answer = Exchange(serial, start, kCbPacketSize, pollCount, &res);
    if (answer != ProbeAnswer::kAnswered) {
        return answer;
    }
    if (res.param[0] != START_CMD || (res.cmdType != ACK && res.cmdType != NACK)) {
        // A whole answer about something else: a boot ROM that reads our
        // packets shifted. Asking again at once would keep it so; the quiet
        // lets it drop the partial packet (see kBootRomResyncMs).
        SleepMs(kBootRomResyncMs);
        return ProbeAnswer::kSilent;
    }
    uint8_t trailer[kStartTrailerSize];
    uint32_t got = 0;
    serial.ReadDataTimeout(trailer, kStartTrailerSize, &got, 1);
    return ProbeAnswer::kAnswered;
}
