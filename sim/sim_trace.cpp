/*
 * Writes the simulated board's trace as JSON lines, one per packet, data block or event, each line
 * starting with the milliseconds since the trace was opened. The base class's methods do nothing,
 * and None hands out one shared instance of it. The file trace builds each line through Start,
 * adds its fields and passes it to Put. Packet splits the wire bytes into little-endian 32-bit
 * words and writes each one in hex with a name.
 */
#include "sim_trace.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "protocol/codes.h"
#include "protocol/packet.h"

namespace {

uint64_t SteadyNs()
{
    // The steady clock never goes backwards, so differences from it stay valid when the wall clock
    // is changed.
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

void SimTrace::Packet(const char*, uint32_t, const uint8_t*, size_t) {}
void SimTrace::Data(const char*, uint32_t, size_t) {}
void SimTrace::Event(const char*, int64_t) {}

SimTrace& SimTrace::None()
{
    // A function-local static is built on the first call, and every later call returns the same
    // object.
    static SimTrace none;
    return none;
}

std::unique_ptr<SimFileTrace> SimFileTrace::Open(const std::string& path, std::string* error)
{
    FILE* file = fopen(path.c_str(), "w");
    if (file == nullptr) {
        *error = "cannot open trace file " + path + ": " + strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<SimFileTrace>(new SimFileTrace(file));
}

// The start time is taken here, so t_ms counts from when Open created the trace.
SimFileTrace::SimFileTrace(FILE* file) : m_file(file), m_startNs(SteadyNs()) {}

SimFileTrace::~SimFileTrace()
{
    fclose(m_file);
}

double SimFileTrace::NowMs() const
{
    return static_cast<double>(SteadyNs() - m_startNs) / 1e6;
}

void SimFileTrace::Packet(const char* dir, uint32_t baud, const uint8_t* wire, size_t size)
{
    Json words = Json::array();
    // Only whole words are read: with size 10, words come from offsets 0 and 4, and the last 2
    // bytes are not written.
    for (size_t i = 0; i + 4 <= size; i += 4) {
        const uint32_t v = GetLE32(wire + i);
        char hex[16];
        snprintf(hex, sizeof(hex), "0x%08X", v);
        Json word = Json::object();
        word["v"] = hex;
        word["name"] = v == CHUNK_ACK ? "CHUNK_ACK" : CodeName(v);
        words.push_back(std::move(word));
    }
    Json line = Start();
    line["dir"] = dir;
    line["baud"] = baud;
    line["words"] = std::move(words);
    Put(line);
}

void SimFileTrace::Data(const char* dir, uint32_t baud, size_t count)
{
    Json line = Start();
    line["dir"] = dir;
    line["baud"] = baud;
    line["data"] = count;
    Put(line);
}

void SimFileTrace::Event(const char* what, int64_t value)
{
    Json line = Start();
    line["event"] = what;
    line["value"] = value;
    Put(line);
}

SimFileTrace::Json SimFileTrace::Start() const
{
    // Microseconds: the time rounded so that it prints short.
    Json line = Json::object();
    // For example, 12.3456789 ms becomes 12345.6789, rounds to 12346, and is written as 12.346.
    line["t_ms"] = std::round(NowMs() * 1000.0) / 1000.0;
    return line;
}

void SimFileTrace::Put(const Json& line)
{
    const std::string text = line.dump() + "\n";
    fwrite(text.data(), 1, text.size(), m_file);
    // Flushing each line makes the file hold every line written so far, even while the simulation
    // is still running.
    fflush(m_file);
}
