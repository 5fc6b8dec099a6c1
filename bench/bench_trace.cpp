/*
 * Turns the simulator's JSON-lines trace into TraceLine records and measures benchmark phases from
 * them. ReadTrace runs first and yields packets (their first two words), data blocks (their
 * length) and board events. The other functions each scan that vector alone: FindPhase and
 * MeasureLine time the steady data phase of a write and a dump, BootImageMs times a boot image,
 * MeasurePieceWrites spans a piece-wise write, and BoardPutIn times a board's insertion. rx is the
 * board's view: true for what the board received. A result of -1 means the trace lacks the marker
 * being searched for.
 */
#include "bench_trace.h"

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "protocol/codes.h"
#include "sim_wire.h"

namespace {

// The host's fixed pauses between the boot image announcement and its first
// byte: 200 ms after the command packet, 500 ms before the data phase.
constexpr double kBootPauseBeforeImageMs = 700.0;

}  // namespace

std::vector<TraceLine> ReadTrace(const std::string& path)
{
    std::vector<TraceLine> out;
    std::ifstream in(path);
    std::string text;
    while (std::getline(in, text)) {
        // With exceptions off, a malformed line parses to a discarded value, which is_object
        // rejects, so a truncated last line is skipped and does not throw.
        const nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
        if (!line.is_object() || !line.contains("t_ms")) {
            continue;  // a line the simulator did not finish
        }
        TraceLine l;
        l.t = line["t_ms"].get<double>();
        if (line.contains("event")) {
            l.event = line["event"].get<std::string>();
        } else if (line.contains("words")) {
            l.rx = line["dir"] == "rx";
            l.packet = true;
            const nlohmann::json& words = line["words"];
            if (words.size() > 0) {
                // Words are stored as hexadecimal text under "v"; strtoul in base 16 also accepts
                // a leading 0x.
                l.w0 = static_cast<uint32_t>(std::strtoul(words[0]["v"].get<std::string>().c_str(), nullptr, 16));
            }
            if (words.size() > 1) {
                l.w1 = static_cast<uint32_t>(std::strtoul(words[1]["v"].get<std::string>().c_str(), nullptr, 16));
            }
        } else if (line.contains("data")) {
            l.rx = line["dir"] == "rx";
            // A data line records only the block's length, which BootImageMs compares with the
            // image size.
            l.data = line["data"].get<uint64_t>();
        } else {
            continue;
        }
        out.push_back(l);
    }
    return out;
}

Phase FindPhase(const std::vector<TraceLine>& trace, uint32_t cmd, size_t chunks)
{
    Phase p;
    size_t i = 0;
    for (; i < trace.size(); ++i) {
        if (trace[i].packet && trace[i].rx && trace[i].w0 == cmd) {
            p.cmdMs = trace[i].t;
            break;
        }
    }
    // If no received command is found, i equals the size here and the loop below does nothing, so
    // every field stays at -1 or 0.
    const bool write = cmd == WRITE_CMD;
    for (++i; i < trace.size(); ++i) {
        const TraceLine& l = trace[i];
        if (!l.packet) {
            continue;
        }
        // Write: the board sends CHUNK_ACK; dump: the host does.
        if (l.w0 == CHUNK_ACK && l.w1 == cmd && l.rx != write) {
            // Only the first chunk reply sets startMs. endMs is set only once the count reaches
            // the expected number, so a short run leaves endMs at -1.
            if (p.chunks++ == 0) {
                p.startMs = l.t;
            }
        }
        // The board's dump chunk headers are ACK packets too: the final
        // answer is the ACK after the last chunk reply.
        if (!l.rx && l.w0 == ACK && l.w1 == cmd && p.chunks == chunks) {
            p.endMs = l.t;
            break;
        }
    }
    return p;
}

double BootImageMs(const std::vector<TraceLine>& trace, uint32_t cmd, uint64_t size)
{
    // Each new announcement resets the start, so the image is timed from the last announcement
    // before its data block. For example, an announcement at 100 ms and the block at 1800 ms give
    // 1800 - 100 - 700 = 1000 ms.
    double announced = -1;
    for (const TraceLine& l : trace) {
        if (l.packet && l.rx && l.w0 == cmd) {
            announced = l.t;
        } else if (announced >= 0 && !l.packet && l.rx && l.data == size) {
            return l.t - announced - kBootPauseBeforeImageMs;
        }
    }
    return -1;
}

LineEfficiency MeasureLine(const std::vector<TraceLine>& trace, uint64_t size, double baud)
{
    LineEfficiency e;
    const size_t chunks = SimChunkCount(size);
    e.write = FindPhase(trace, WRITE_CMD, chunks);
    e.dump = FindPhase(trace, READ_CMD, chunks);
    // Each byte takes 10 bits on the line, so 460800 baud carries 46080 bytes a second.
    const double line = baud / 10.0;  // bytes a second
    // The first chunk is subtracted because Phase leaves chunk 0 out of its span. For example,
    // 46080 payload bytes over a 2000 ms phase at 460800 baud give a share of 46080 / (2 * 46080)
    // = 0.5.
    const double payload = static_cast<double>(size) - static_cast<double>(kSimChunkSize);
    e.writeShare = payload / (e.write.Ms() / 1000.0 * line);
    e.dumpShare = payload / (e.dump.Ms() / 1000.0 * line);
    return e;
}

PieceWrites MeasurePieceWrites(const std::vector<TraceLine>& trace)
{
    PieceWrites w;
    // Each board-received WRITE_CMD counts as a piece. ms keeps being overwritten, so it ends at
    // the last ACK the board sent for WRITE_CMD.
    double first = -1;
    for (const TraceLine& l : trace) {
        if (!l.packet) {
            continue;
        }
        if (l.rx && l.w0 == WRITE_CMD) {
            ++w.pieces;
            if (first < 0) {
                first = l.t;
            }
        } else if (!l.rx && l.w0 == ACK && l.w1 == WRITE_CMD && first >= 0) {
            // The command's acknowledgement and the final answer alike: the
            // last one is the final answer to the last piece.
            w.ms = l.t - first;
        }
    }
    return w;
}

size_t CountReceived(const std::vector<TraceLine>& trace, uint32_t code)
{
    size_t count = 0;
    for (const TraceLine& l : trace) {
        count += l.packet && l.rx && l.w0 == code ? 1 : 0;
    }
    return count;
}

BoardInTimes BoardPutIn(const std::vector<TraceLine>& trace)
{
    BoardInTimes times;
    // Only the first "inserted" event counts. The handshake is the first START_CMD after it, and
    // the scan stops at the first RECEIVE_HSM_CMD.
    double inserted = -1;
    for (const TraceLine& l : trace) {
        if (l.event == "inserted" && inserted < 0) {
            inserted = l.t;
        } else if (inserted >= 0 && l.rx && l.packet && l.w0 == START_CMD && times.handshakeMs < 0) {
            times.handshakeMs = l.t - inserted;
        } else if (inserted >= 0 && l.rx && l.packet && l.w0 == RECEIVE_HSM_CMD) {
            times.bootLoadMs = l.t - inserted;
            break;
        }
    }
    return times;
}
