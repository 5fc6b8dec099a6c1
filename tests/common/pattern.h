// Reproducible test data, the one generator of the tests and the
// benchmarks: bytes that differ from chunk to chunk and from the erased
// value (0xFF runs), so that a misplaced, repeated or lost chunk shows in a
// comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The byte sequence of a 32-bit linear congruential generator that starts
// in state: each byte is bits 16..23 of the next state (the low bits of such
// a generator repeat too soon to be data). Fill continues where the last
// one ended, so a large file can be made piece by piece.
class LcgStream {
public:
    explicit LcgStream(uint32_t state) : m_state(state) {}
    void Fill(uint8_t* out, size_t size)
    {
        for (size_t i = 0; i < size; ++i) {
            m_state = m_state * 1103515245u + 12345u;
            out[i] = static_cast<uint8_t>(m_state >> 16);
        }
    }

private:
    uint32_t m_state;
};

inline std::vector<uint8_t> LcgBytes(size_t size, uint32_t state)
{
    std::vector<uint8_t> out(size);
    LcgStream(state).Fill(out.data(), size);
    return out;
}

// The start of the sequence of a seed, spread over the generator's states,
// so that neighbouring seeds (1, 2, 3 for the files of one test) give
// sequences that share no run.
inline uint32_t PatternStart(uint64_t seed)
{
    return static_cast<uint32_t>(seed ^ (seed >> 32)) * 2654435761u + 12345u;
}

inline std::vector<uint8_t> Pattern(size_t size, uint64_t seed)
{
    return LcgBytes(size, PatternStart(seed));
}
