// The values inside options and the port prompt: numbers, storage names,
// copies of texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/output_capture.h"
#include "protocol/codes.h"
#include "run/args.h"
#include "support/console.h"

namespace {

struct NumberCase {
    const char* text;
    bool ok;
    uint64_t value;
    // What a refused text prints; null: "<text> is invalid value".
    const char* message = nullptr;
};

// The one number reading of the options and the port prompt: 0x for
// hexadecimal, else decimal, digits only, within range. A leading 0 (octal
// in C) is refused with a hint, after the usual message when the text is no
// octal number either.
const NumberCase kNumberCases[] = {
    {"0x100", true, 256},  {"0X1f", true, 31},    {"100", true, 100},   {"0", true, 0},
    {"18446744073709551615", true, UINT64_MAX},
    {"12abc", false, 0},   {" 42", false, 0},     {"42 ", false, 0},    {"+1", false, 0},
    {"-1", false, 0},      {"zz", false, 0},      {"", false, 0},       {"abc", false, 0},
    {"0x", false, 0},      {"0xg", false, 0},     {"18446744073709551616", false, 0},
    {"012abc", false, 0},
    {"0100", false, 0, "0100 reads as octal 64: write 100 or 0x64\n"},
    {"010", false, 0, "010 reads as octal 8: write 10 or 0xa\n"},
    {"000", false, 0, "000 reads as octal 0: write 0 or 0x0\n"},
    {"08", false, 0, "08 is invalid value\n08 is no octal number (a leading 0 means octal): write 8 or 0x8\n"},
    {"0189", false, 0, "0189 is invalid value\n0189 is no octal number (a leading 0 means octal): write 189 or 0xbd\n"},
};

std::string ExpectedOutput(const NumberCase& c)
{
    if (c.ok) {
        return "";
    }
    return c.message != nullptr ? c.message : std::string(c.text) + " is invalid value\n";
}

// One reading of c.text by a parser of either width, held against the case:
// a refused text leaves the output untouched.
template <typename T>
std::string CheckNumber(bool (*parse)(const char*, T*), const NumberCase& c)
{
    T value = 0xDEADBEEF;
    OutputCapture cap;
    const bool ok = parse(c.text, &value);
    cap.Restore();
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(value, c.ok ? c.value : 0xDEADBEEF) << c.text;
    return cap.Out();
}

TEST(StrToUint64Test, Table)
{
    for (const NumberCase& c : kNumberCases) {
        EXPECT_EQ(CheckNumber(StrToUint64, c), ExpectedOutput(c)) << c.text;
        // The quiet reading (the prompt, --timeout-scale) takes the same texts.
        uint64_t value = 0;
        EXPECT_EQ(ParseUnsigned(c.text, UINT64_MAX, &value), c.ok) << c.text;
    }
}

TEST(StrToUint32Test, TableAndRange)
{
    for (const NumberCase& c : kNumberCases) {
        if (c.value <= 0xFFFFFFFFull) {
            EXPECT_EQ(CheckNumber(StrToUint32, c), ExpectedOutput(c)) << c.text;
        }
    }
    uint32_t value = 7;
    OutputCapture cap;
    EXPECT_TRUE(StrToUint32("4294967295", &value));
    EXPECT_EQ(value, 0xFFFFFFFFu);
    value = 7;
    EXPECT_FALSE(StrToUint32("0x100000000", &value));
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(cap.Out(), "0x100000000 is invalid value\n");
}

TEST(StrToUintStorageTypeTest, NamesAndMessages)
{
    ConsoleForceTerminal(0);
    OutputCapture cap;
    EXPECT_EQ(StrToUintStorageType(nullptr), 0u);
    EXPECT_EQ(StrToUintStorageType("snor"), 0xAAAA1001u);
    EXPECT_EQ(StrToUintStorageType("eflash"), 0xAAAA1002u);
    EXPECT_EQ(StrToUintStorageType("SNOR"), 0u);
    EXPECT_EQ(StrToUintStorageType("eflash "), 0u);
    cap.Restore();
    ConsoleForceTerminal(-1);
    EXPECT_EQ(WithoutLines(cap.Out()),
              "[StrToUintStorageType:N] \"SNOR\" is invalid storage type\n"
              "[StrToUintStorageType:N] \"eflash \" is invalid storage type\n");
}

TEST(StrDupTest, CopiesAndNull)
{
    EXPECT_EQ(StrDup(nullptr), nullptr);
    const char text[] = "fw.bin";
    char* copy = StrDup(text);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, text);
    EXPECT_STREQ(copy, text);
}

}  // namespace
