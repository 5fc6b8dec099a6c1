// The simulated board's side of the serial line, apart from the terminal:
// the timing of a line paced at its speed, the queue of what the board sent
// on its way out (held back by an adapter's reply latency) and the queue of
// what the host sent on its way in. All take the time as an argument
// (milliseconds of any monotonic clock), so tests drive them with a clock of
// their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "sim_board.h"

// Line time of one byte at baud (10 bits: start, 8 data, stop); 0 for a
// speed of 0, which means no pacing.
double SimByteMs(uint32_t baud);

// One direction of a paced line. Bytes go over it one after the other, each
// taking its line time, from the moment they are ready or the line has
// carried the bytes before them, whichever is later. A byte is handed on
// only once the line would have carried it, so never early. So that the
// simulator wakes about once a slice instead of once every few bytes, bytes
// are handed on in batches: when a slice of them is due or when the last
// byte that is ready is, whichever comes first. The last byte of what is
// ready is on time, the ones before it at most a slice late. The line's
// clock runs on from the bytes' own times, not from the wake-ups: a late
// wake-up delays one batch but not the bytes after it, so a steady stream
// runs at the line's rate.
class SimPacer {
public:
    static constexpr double kSliceMs = 5.0;

    // Bytes of a slice at that byte time; at least one (below 2000 baud a
    // byte takes longer than a slice).
    static size_t SliceBytes(double byteMs);
    // Of `have` bytes ready at readyMs, the number the line has carried by
    // now once a whole batch has (all of them with byteMs 0); 0 before.
    size_t Due(double now, double readyMs, double byteMs, size_t have) const;
    // Milliseconds from now until the next batch of those bytes is due.
    double WaitMs(double now, double readyMs, double byteMs, size_t have) const;
    // n of them were handed on: the line is busy until the last one's time.
    void Carried(double readyMs, double byteMs, size_t n);

private:
    double Start(double readyMs) const { return m_freeAt > readyMs ? m_freeAt : readyMs; }

    double m_freeAt = 0;
};

// What the board sent, in the order it sent it, each part at its speed.
class SimSendQueue {
public:
    explicit SimSendQueue(double latencyMs) : m_latencyMs(latencyMs) {}

    // The board's output at now: none of it goes out before now + latency.
    void Add(std::vector<SimBoard::Output> outputs, double now);
    void Clear() { m_segments.clear(); }
    bool Empty() const { return m_segments.empty(); }

    // Bytes that may be written at now (0: none yet); when none may,
    // *waitMs is how long until some may (unchanged with nothing queued).
    size_t Allow(double now, uint32_t paceBaud, double* waitMs);
    // Speed and bytes of the part that goes out next.
    uint32_t NextBaud() const { return m_segments.front().baud; }
    const uint8_t* NextBytes() const;
    size_t NextSize() const;
    // n bytes of the next part went out (paced at paceBaud, 0: not paced).
    void Sent(size_t n, uint32_t paceBaud);
    // The next part is lost (sent at a speed the host does not listen at).
    void DropNext() { m_segments.pop_front(); }

private:
    struct Segment {
        uint32_t baud;
        std::vector<uint8_t> bytes;
        size_t pos = 0;
        double readyMs = 0;  // not sent before this time (the reply latency)
    };
    double m_latencyMs;
    std::deque<Segment> m_segments;
    SimPacer m_pacer;
};

// What the host sent, read from the terminal ahead of the line and handed to
// the board once the line has carried it. It is read up to kAheadMs ahead, as
// a port driver's transmit buffer takes it: a wake-up of the simulator that
// comes late by less than that costs the line no time. The rest stays in the
// terminal, whose buffer holds the host back.
class SimReceiveQueue {
public:
    static constexpr double kAheadMs = 50.0;

    // Bytes that may be read at now: what the line carries within kAheadMs
    // (two bytes on a slow line) behind what is queued; all of `most` when
    // not paced (paceBaud 0).
    size_t Room(double now, uint32_t paceBaud, size_t most) const;
    // Whether the host's next bytes are worth a wake-up: with nothing queued
    // at once, else once a slice of room is free, so that the reads keep
    // to about one a slice.
    bool WantsMore(double now, uint32_t paceBaud) const;
    // n bytes read from the host, there since readyMs at the latest (when
    // they were read, or when an earlier look found them waiting). baud is
    // the speed the host sent them at (what the board is told), paceBaud the
    // speed they are paced at (0: not paced). The line carries them from
    // readyMs at the earliest: the host wrote them before, so they are never
    // early.
    void Add(const uint8_t* data, size_t n, uint32_t baud, uint32_t paceBaud, double readyMs);
    // Hands what the line has carried by now to take(data, size, baud), in
    // order, and drops it from the queue (take must leave the queue alone).
    // All of it with now = +infinity.
    template <class Take>
    void TakeDue(double now, Take take);
    // Milliseconds until the next batch is due; -1 with nothing queued.
    double WaitMs(double now) const;
    bool Empty() const { return m_chunks.empty(); }
    void Clear();

private:
    struct Chunk {
        uint32_t baud;
        double byteMs;
        double readyMs;
        std::vector<uint8_t> bytes;
        size_t pos = 0;
    };
    std::deque<Chunk> m_chunks;
    double m_bookedUntil = 0;  // the line time of the last byte queued
    SimPacer m_pacer;
};

template <class Take>
void SimReceiveQueue::TakeDue(double now, Take take)
{
    while (!m_chunks.empty()) {
        Chunk& c = m_chunks.front();
        const size_t n = m_pacer.Due(now, c.readyMs, c.byteMs, c.bytes.size() - c.pos);
        if (n == 0) {
            return;
        }
        m_pacer.Carried(c.readyMs, c.byteMs, n);
        take(c.bytes.data() + c.pos, n, c.baud);
        c.pos += n;
        if (c.pos == c.bytes.size()) {
            m_chunks.pop_front();
        }
    }
}
