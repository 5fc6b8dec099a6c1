#include "protocol/protocol_cb.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "support/byte_source.h"
#include "support/clock.h"
#include "support/console.h"
#include "support/crc.h"
#include "support/logger.h"
#include "support/progress_bar.h"
#include "support/run_record.h"
#include "support/stop_request.h"
#include "support/zolk_file.h"
#include "transport/serial_port.h"

namespace {
// The boot ROM takes the image in writes of at most this many bytes.
constexpr uint32_t kBootWriteSize = 4;
// Bytes taken from the file at a time; they then go out in boot writes.
constexpr uint32_t kBootReadBlock = 0x10000;
// Refused or missing start answers before the user is asked to reset.
constexpr int kMaxStartRetries = 30;
// What the boot ROM may send after its start answer; read and dropped.
constexpr uint32_t kStartTrailerSize = 50;
// A line that never falls quiet after the start answer is left after this
// long: the announcement that follows then meets whatever is on it.
constexpr uint32_t kBootTextDropMs = 2000;
// The driver's output queue is asked at the first write and then each time
// this many more bytes were written (11 ms of a 57600-baud line: the boot
// writes are of 4 bytes, and a call per write would double the calls), and
// every kQueueQueryGapMs during the wait for it to empty.
constexpr uint32_t kQueueQueryBytes = 64;
constexpr int32_t kQueueQueryGapMs = 20;
// The wait for the queue to empty ends at the latest this long after the
// line should have carried what it held: a line held by flow control, or a
// driver whose count never falls, does not hold the boot load.
constexpr uint64_t kDrainMarginMs = 1000;

// The image's progress in bytes that have left the port: those written less
// those the driver still holds in its output queue. A write returns once
// the queue took the bytes, seconds of them at the boot ROM's speed (the
// bar would run ahead of the line and then stand at 99 %, the speed figure
// show the system's buffers, not the line). A driver that cannot tell the
// count has the bytes counted as written, as before.
class LineCount {
public:
    LineCount(CSerialPort& serial, ProgressBar::Transfer& progress) : m_serial(serial), m_progress(progress) {}

    // count more bytes handed to the port.
    void Wrote(uint32_t count)
    {
        m_written += count;
        if (!m_queueTold) {
            Report(m_written);
            return;
        }
        if (m_asked && m_written - m_writtenAtAsk < kQueueQueryBytes) {
            return;
        }
        m_asked = true;
        m_writtenAtAsk = m_written;
        uint32_t queued = 0;
        if (!m_serial.OutputQueued(&queued)) {
            m_queueTold = false;
            Report(m_written);
            return;
        }
        Report(Left(queued));
    }

    // Every byte written: waits until the driver's queue is empty, or the
    // deadline that its count at the line's speed gives has passed, then
    // counts what is left as gone out. False when a stop was requested
    // during the wait.
    bool Drain()
    {
        uint32_t queued = 0;
        if (m_queueTold && m_serial.OutputQueued(&queued) && queued != 0) {
            Report(Left(queued));
            const uint64_t lineMs = m_serial.LineTimeMs(queued);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lineMs + kDrainMarginMs);
            // Without a known speed there is no deadline to keep: no wait.
            while (lineMs != 0 && queued != 0 && std::chrono::steady_clock::now() < deadline) {
                if (StopRequested()) {
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(kQueueQueryGapMs));
                if (!m_serial.OutputQueued(&queued)) {
                    break;
                }
                Report(Left(queued));
            }
        }
        Report(m_written);
        return true;
    }

private:
    uint32_t Left(uint32_t queued) const { return queued < m_written ? m_written - queued : 0; }
    // The count only grows: a driver whose count rises again without a
    // write never takes back what was shown.
    void Report(uint32_t left)
    {
        if (left > m_reported) {
            const uint32_t more = left - m_reported;
            m_reported = left;
            RunRecord::Get().AddBytes(more);
            m_progress.Plus(more);
        }
    }

    CSerialPort& m_serial;
    ProgressBar::Transfer& m_progress;
    uint32_t m_written = 0;
    uint32_t m_reported = 0;
    bool m_queueTold = true;  // until the driver says it cannot tell
    bool m_asked = false;
    uint32_t m_writtenAtAsk = 0;
};
}  // namespace

void ProtocolCB::PlaceWords(uint32_t code, const CommandWords& words, ProtocolPacket* pPacket)
{
    if (code == RECEIVE_HSM_CMD || code == RECEIVE_ZOLK_CMD) {
        pPacket->param[0] = words.size;
        pPacket->param[1] = words.crc;
    }
}

bool ProtocolCB::SendRegion(ByteSource& source, uint32_t total, ProgressBar::Transfer& progress)
{
    CSerialPort* const serial = GetSerial();
    LineCount line(*serial, progress);
    uint32_t sent = 0;
    uint32_t lastProgress = static_cast<uint32_t>(MilliClock());
    while (sent < total) {
        const uint32_t block = std::min(total - sent, kBootReadBlock);
        const uint8_t* data = source.Read(block);
        if (data == nullptr) {
            return false;
        }
        for (uint32_t pos = 0; pos < block;) {
            if (StopRequested()) {
                return false;
            }
            // A short write sends the rest of its piece before the next one,
            // so the ROM never sees a piece split across two boundaries.
            const uint32_t pieceEnd = std::min(pos + kBootWriteSize, block);
            while (pos < pieceEnd) {
                uint32_t written = 0;
                if (!serial->SendData(data + pos, pieceEnd - pos, &written)) {
                    ReportWriteFailure("image stopped at byte %u of %u", "Image stopped at byte %u of %u", sent, total);
                    return false;
                }
                if (written > pieceEnd - pos) {
                    written = pieceEnd - pos;
                }
                if (written != 0) {
                    pos += written;
                    sent += written;
                    line.Wrote(written);
                    lastProgress = static_cast<uint32_t>(MilliClock());
                } else if (static_cast<uint32_t>(MilliClock()) - lastProgress >= AnswerBoundMs()) {
                    char bound[32];
                    LOG_HERE(LOG_ERROR, "Image stopped at byte %u of %u - the line took nothing for %s\n", sent,
                             total, BoundText(AnswerBoundMs(), bound, sizeof(bound)));
                    return false;
                }
            }
        }
    }
    return line.Drain();
}

void ProtocolCB::DropBootRomText(uint32_t quietMs)
{
    CSerialPort* const serial = GetSerial();
    if (serial == nullptr) {
        return;
    }
    const uint32_t started = static_cast<uint32_t>(MilliClock());
    uint8_t scratch[256];
    while (static_cast<uint32_t>(MilliClock()) - started < kBootTextDropMs) {
        uint32_t got = 0;
        // Bytes at another speed are text too: a line error goes on dropping.
        if (!serial->ReadFull(scratch, sizeof(scratch), &got, quietMs)) {
            if (serial->LastFailure() != SerialFailure::kLineError) {
                return;
            }
        } else if (got < sizeof(scratch)) {
            return;  // quiet for quietMs
        }
    }
}

bool ProtocolCB::StartQEXZOLK()
{
    int retry = 0;
    // The answer buffer is cleared once: a short answer keeps earlier bytes.
    uint8_t answer[kPacketBufferSize] = {};
    ProtocolPacket start;
    start.cmdType = START_CMD;  // no CRC in the start packet
    uint8_t startWire[kPacketBufferSize] = {};
    EncodePacket(start, startWire, kCbPacketSize);

    CSerialPort* const serial = GetSerial();
    if (serial == nullptr) {
        LOG_HERE(LOG_ERROR, "[ERROR] m_serial == NULL\n");
        return false;
    }
    serial->SetCommunicationTimeouts(10, 10, 10, 10, 10);
    // A whole answer that is not about the start packet: the boot ROM reads
    // our packets shifted (see kBootRomResyncMs).
    bool misframed = false;

    for (;;) {
        if (StopRequested()) {
            ConsoleEndOpenLine();  // the retry counter's line
            return false;
        }
        uint32_t written = 0;
        if (!serial->SendData(startWire, kCbPacketSize, &written)) {
            if (serial->LastFailure() != SerialFailure::kStopped) {
                LOG_HERE(LOG_ERROR, "Failed send data(%lu / %lu)\n",
                         static_cast<unsigned long>(written), static_cast<unsigned long>(kCbPacketSize));
            }
            return false;
        }
        uint32_t got = 0;
        // A failed read is not a refusal, unless it damaged the answer (a
        // boot ROM at another speed gives framing errors on every answer):
        // that is counted, so the reset prompt still comes. A line that
        // cannot carry anything any more ends the handshake.
        bool damaged = false;
        if (!serial->ReadDataTimeout(answer, kCbPacketSize, &got, 1)) {
            if (LineLost()) {
                return false;
            }
            damaged = serial->LastFailure() == SerialFailure::kLineError;
            if (!damaged) {
                continue;
            }
        }
        const ProtocolPacket res = DecodePacket(answer, kCbPacketSize);
        if (!damaged && res.param[0] == START_CMD && res.cmdType == ACK) {
            LOG_HERE(LOG_DETAIL, "Complete to receive start res\n");
            uint8_t trailer[kStartTrailerSize];
            serial->ReadDataTimeout(trailer, kStartTrailerSize, &got, 1);
            return true;
        }
        misframed = misframed || (!damaged && got == kCbPacketSize && res.param[0] != START_CMD);
        // A board left unreset would repeat the count and the prompt ten
        // times a second for as long as the user waits.
        const bool shown = m_unansweredRounds < kMaxRepeatedMessages;
        if (shown) {
            char count[32];
            std::snprintf(count, sizeof(count), "Retry : %d", retry);
            ConsoleCountLine(count);
        }
        ++retry;
        if (retry > kMaxStartRetries) {
            ++m_unansweredRounds;
            if (shown) {
                LOG_HERE(LOG_ERROR, "Please reset target board and retry zolk\n");
            }
            if (m_unansweredRounds == kMaxRepeatedMessages) {
                LOG_HERE(LOG_INFO,
                         "Still waiting for the boot ROM - the lines above are not repeated; reset the board, or "
                         "press Ctrl-C to stop\n");
            }
            if (misframed) {
                // Start packets back to back never give it the quiet in
                // which it drops the partial packet: the next round would
                // be refused the same way, for ever.
                SleepMs(kBootRomResyncMs);
            }
            return false;
        }
    }
}
