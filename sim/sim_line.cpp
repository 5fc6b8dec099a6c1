#include "sim_line.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

double SimByteMs(uint32_t baud)
{
    return baud == 0 ? 0.0 : 10000.0 / baud;
}

size_t SimPacer::SliceBytes(double byteMs)
{
    return byteMs <= 0 ? SIZE_MAX : std::max<size_t>(1, static_cast<size_t>(kSliceMs / byteMs));
}

size_t SimPacer::Due(double now, double readyMs, double byteMs, size_t have) const
{
    if (byteMs <= 0) {
        return have;
    }
    // The small allowance keeps a rounding error from holding back a byte
    // whose time has come to the nanosecond; it is a millionth of a byte.
    const double n = std::floor((now - Start(readyMs)) / byteMs + 1e-6);
    if (n >= static_cast<double>(have)) {
        return have;  // also for now = +infinity
    }
    // A part of a batch waits for the rest: a turn of the loop for another
    // reason (a few microseconds after a batch) hands on no single bytes.
    return n < static_cast<double>(std::min(have, SliceBytes(byteMs))) ? 0 : static_cast<size_t>(n);
}

double SimPacer::WaitMs(double now, double readyMs, double byteMs, size_t have) const
{
    if (byteMs <= 0) {
        return 0;
    }
    const double batchDoneAt = Start(readyMs) + static_cast<double>(std::min(have, SliceBytes(byteMs))) * byteMs;
    return std::max(0.0, batchDoneAt - now);
}

void SimPacer::Carried(double readyMs, double byteMs, size_t n)
{
    m_freeAt = Start(readyMs) + static_cast<double>(n) * byteMs;
}

void SimSendQueue::Add(std::vector<SimBoard::Output> outputs, double now)
{
    for (SimBoard::Output& o : outputs) {
        m_segments.push_back(Segment{o.baud, std::move(o.bytes), 0, now + m_latencyMs});
    }
}

size_t SimSendQueue::Allow(double now, uint32_t paceBaud, double* waitMs)
{
    if (m_segments.empty()) {
        return 0;
    }
    const Segment& next = m_segments.front();
    if (next.readyMs > now) {
        *waitMs = next.readyMs - now;
        return 0;
    }
    // The line carries a reply from the end of its latency at the earliest:
    // the adapter held it back, so the line was idle meanwhile.
    const double byteMs = SimByteMs(paceBaud);
    const size_t allow = m_pacer.Due(now, next.readyMs, byteMs, NextSize());
    if (allow == 0) {
        *waitMs = m_pacer.WaitMs(now, next.readyMs, byteMs, NextSize());
    }
    return allow;
}

const uint8_t* SimSendQueue::NextBytes() const
{
    const Segment& next = m_segments.front();
    return next.bytes.data() + next.pos;
}

size_t SimSendQueue::NextSize() const
{
    const Segment& next = m_segments.front();
    return next.bytes.size() - next.pos;
}

void SimSendQueue::Sent(size_t n, uint32_t paceBaud)
{
    Segment& next = m_segments.front();
    m_pacer.Carried(next.readyMs, SimByteMs(paceBaud), n);
    next.pos += n;
    if (next.pos == next.bytes.size()) {
        m_segments.pop_front();
    }
}

size_t SimReceiveQueue::Room(double now, uint32_t paceBaud, size_t most) const
{
    if (paceBaud == 0) {
        return most;
    }
    const double byteMs = SimByteMs(paceBaud);
    const double aheadMs = std::max(kAheadMs, 2 * byteMs);
    const double n = std::floor((now + aheadMs - std::max(m_bookedUntil, now)) / byteMs + 1e-6);
    if (n >= static_cast<double>(most)) {
        return most;
    }
    return n <= 0 ? 0 : static_cast<size_t>(n);
}

bool SimReceiveQueue::WantsMore(double now, uint32_t paceBaud) const
{
    const size_t room = Room(now, paceBaud, SIZE_MAX);
    return room > 0 && (m_chunks.empty() || room >= SimPacer::SliceBytes(SimByteMs(paceBaud)));
}

void SimReceiveQueue::Add(const uint8_t* data, size_t n, uint32_t baud, uint32_t paceBaud, double readyMs)
{
    if (n == 0) {
        return;
    }
    const double byteMs = SimByteMs(paceBaud);
    // Bytes that were there while those before them were still on the line
    // follow them without a gap.
    const bool follows = readyMs <= m_bookedUntil;
    m_bookedUntil = std::max(m_bookedUntil, readyMs) + static_cast<double>(n) * byteMs;
    if (follows && !m_chunks.empty() && m_chunks.back().baud == baud && m_chunks.back().byteMs == byteMs) {
        Chunk& last = m_chunks.back();
        last.bytes.erase(last.bytes.begin(), last.bytes.begin() + static_cast<std::ptrdiff_t>(last.pos));
        last.pos = 0;
        last.bytes.insert(last.bytes.end(), data, data + n);
        return;
    }
    m_chunks.push_back(Chunk{baud, byteMs, readyMs, std::vector<uint8_t>(data, data + n)});
}

void SimReceiveQueue::Clear()
{
    m_chunks.clear();
    m_bookedUntil = 0;
    m_pacer = SimPacer();
}

double SimReceiveQueue::WaitMs(double now) const
{
    if (m_chunks.empty()) {
        return -1;
    }
    const Chunk& c = m_chunks.front();
    return m_pacer.WaitMs(now, c.readyMs, c.byteMs, c.bytes.size() - c.pos);
}
