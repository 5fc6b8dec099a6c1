/*
 * Checks and repairs UTF-8 text. SequenceAt decides whether one well-formed sequence starts at an
 * offset, and both public functions walk the text with it. FirstBadUtf8 stops at the first
 * failure, while ValidUtf8 copies good sequences and replaces each bad byte with U+FFFD.
 */
#include "text/utf8.h"

#include <cstdint>

namespace {

// The length of the well-formed UTF-8 sequence that starts at text[i], or 0.
size_t SequenceAt(std::string_view text, size_t i)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char c = p[i];
    // Lead bytes C0, C1 and F5 to FF give 0 here, since they can only start overlong or
    // out-of-range forms.
    const size_t len = c < 0x80                   ? 1
                       : (c >= 0xC2 && c <= 0xDF) ? 2
                       : (c >= 0xE0 && c <= 0xEF) ? 3
                       : (c >= 0xF0 && c <= 0xF4) ? 4
                                                  : 0;
    if (len == 0 || i + len > text.size()) {
        return 0;
    }
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
    for (size_t k = 1; k < len; ++k) {
        if ((p[i + k] & 0xC0u) != 0x80u) {
            return 0;
        }
        cp = (cp << 6) | (p[i + k] & 0x3Fu);
    }
    const uint32_t least = len == 2 ? 0x80u : len == 3 ? 0x800u : len == 4 ? 0x10000u : 0u;
    // E0 80 80 decodes to 0, below the 0x800 a three-byte form needs, so it is refused as
    // overlong.
    if (cp < least || cp > 0x10FFFFu || (cp >= 0xD800u && cp <= 0xDFFFu)) {
        return 0;
    }
    return len;
}

}  // namespace

size_t FirstBadUtf8(std::string_view text)
{
    size_t i = 0;
    while (i < text.size()) {
        const size_t len = SequenceAt(text, i);
        if (len == 0) {
            return i;
        }
        i += len;
    }
    return std::string_view::npos;
}

std::string ValidUtf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const size_t len = SequenceAt(text, i);
        if (len == 0) {
            // Only the one lead byte is skipped, so C3 41 becomes U+FFFD then "A", and the A is
            // kept.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}
