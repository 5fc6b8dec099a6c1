/*
 * Checks FirstBadUtf8 and ValidUtf8 against one table of well-formed and malformed byte strings,
 * each case giving the offset of the first bad byte and the text expected after repair. Every
 * repaired result must then pass FirstBadUtf8 with no bad byte.
 */
#include <gtest/gtest.h>

#include <string>

#include "text/utf8.h"

namespace {

struct Utf8Case {
    const char* name;
    std::string text;
    size_t firstBad;    // npos: all UTF-8
    std::string valid;  // what ValidUtf8 makes of it
};

// The expected repaired strings put this sequence in place of rejected bytes.
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(Utf8, FirstBadByteAndReplacement)
{
    const size_t all = std::string::npos;
    // In these cases each byte of a rejected sequence gets its own replacement: "overlong three
    // bytes" yields three and the cut "ok" ending yields two. Good bytes after a bad one, such as
    // "z" or "ok", are kept.
    const Utf8Case cases[] = {
        {"ascii", "QX-001000", all, "QX-001000"},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", all, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"highest code point", "\xF4\x8F\xBF\xBF", all, "\xF4\x8F\xBF\xBF"},
        {"latin-1 byte", "caf\xE9", 3, "caf" + kReplacement},
        {"overlong slash", "a\xC0\xAF", 1, "a" + kReplacement + kReplacement},
        {"overlong three bytes", "\xE0\x80\xAF", 0, kReplacement + kReplacement + kReplacement},
        {"surrogate", "\xED\xA0\x80z", 0, kReplacement + kReplacement + kReplacement + "z"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", 0, kReplacement + kReplacement + kReplacement + kReplacement},
        {"cut at the end", "ok\xE2\x82", 2, "ok" + kReplacement + kReplacement},
        {"lone continuation byte", "\x80ok", 0, kReplacement + "ok"},
        {"empty", "", all, ""},
    };
    for (const Utf8Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FirstBadUtf8(c.text), c.firstBad);
        EXPECT_EQ(ValidUtf8(c.text), c.valid);
        // The repaired text, replacement sequences included, must itself count as valid UTF-8.
        EXPECT_EQ(FirstBadUtf8(ValidUtf8(c.text)), all);
    }
}

}  // namespace
