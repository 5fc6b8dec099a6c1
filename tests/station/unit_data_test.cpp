// The unit data of a board: the serial format, the bytes of the fields, and
// the Intel HEX image that carries them to their address.
#include <gtest/gtest.h>

#include <map>

#include "common/case_name.h"
#include "unit_data.h"

namespace {

// One row of the serial format table. A null text means CheckSerialFormat must refuse the format,
// and its error must quote the format.
struct FormatCase {
    const char* name;
    const char* format;
    uint64_t serial;
    const char* text;  // nullptr: refused
};

class SerialFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(SerialFormat, FormatsOrRefuses)
{
    const FormatCase& c = GetParam();
    std::string error;
    if (c.text == nullptr) {
        EXPECT_FALSE(CheckSerialFormat(c.format, &error));
        EXPECT_NE(error.find(c.format), std::string::npos) << error;
        return;
    }
    // A format must pass CheckSerialFormat before FormatSerial is tried on it.
    ASSERT_TRUE(CheckSerialFormat(c.format, &error)) << error;
    EXPECT_EQ(FormatSerial(c.format, c.serial), c.text);
}

// Each accepted row holds a single u, X or x conversion with optional flags and width, as well as
// a literal %%. The refused rows hold no conversion, two conversions, s, n, a length modifier or a
// dangling %.
const FormatCase kFormats[] = {
    {"Plain", "%u", 42, "42"},
    {"ZeroPadded", "QX-%06u", 1001, "QX-001001"},
    {"Hex", "%08X", 0xBEEF, "0000BEEF"},
    {"LowerHexLeftAligned", "[%-6x]", 255, "[ff    ]"},
    {"PercentSign", "100%%-%u", 7, "100%-7"},
    {"SixtyFourBits", "%u", 18446744073709551615ull, "18446744073709551615"},
    {"NoConversion", "SERIAL", 0, nullptr},
    {"TwoConversions", "%u-%u", 0, nullptr},
    {"StringConversion", "%s", 0, nullptr},
    {"PointerTrick", "%n", 0, nullptr},
    {"LengthModifier", "%lu", 0, nullptr},
    {"TrailingPercent", "SN%", 0, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Table, SerialFormat, ::testing::ValuesIn(kFormats), CaseName());

// Every block here is present and sits at snor 0x1000 with counter board; only the fields differ
// between tests.
UnitDataBlock Block(std::vector<UnitField> fields)
{
    UnitDataBlock block;
    block.present = true;
    block.storage = "snor";
    block.address = 0x1000;
    block.counter = "board";
    block.fields = std::move(fields);
    return block;
}

// Fields are packed back to back with no gaps. Going by the rows, the third member pads text to
// that many bytes and the fourth gives a little-endian binary width; 0 in both means the value's
// own length. Serial 0x01020304 is 16909060, so "SN%u" gives "SN16909060", ten bytes padded to 12.
TEST(UnitData, FieldsFollowEachOther)
{
    UnitValues values;
    values.serial = 0x01020304;
    values.chipNumber = "0x30230";
    values.when = 86400 * 365;  // 1971-01-01, in any time zone a day of 1970 or 1971
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(BuildUnitData(Block({{UnitValue::Serial, "SN%u", 12, 0},
                                     {UnitValue::Serial, "", 0, 4},
                                     {UnitValue::Chip, "", 0, 4},
                                     {UnitValue::Chip, "", 0, 0},
                                     {UnitValue::Date, "%Y", 0, 0},
                                     {UnitValue::Date, "", 0, 8}}),
                              values, &bytes, &error))
        << error;
    std::vector<uint8_t> want;
    const std::string serialText = "SN16909060";
    want.insert(want.end(), serialText.begin(), serialText.end());
    want.insert(want.end(), 2, 0);  // padded to 12
    want.insert(want.end(), {0x04, 0x03, 0x02, 0x01});
    // The chip number 0x30230 as four little-endian bytes; the next field is the same chip number
    // as its raw seven characters.
    want.insert(want.end(), {0x30, 0x02, 0x03, 0x00});
    const std::string chip = "0x30230";
    want.insert(want.end(), chip.begin(), chip.end());
    ASSERT_EQ(bytes.size(), want.size() + 4 + 8);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(want.size())), want);
    const std::string year(bytes.begin() + static_cast<long>(want.size()),
                           bytes.begin() + static_cast<long>(want.size()) + 4);
    EXPECT_TRUE(year == "1970" || year == "1971") << year;
    const std::vector<uint8_t> seconds(bytes.end() - 8, bytes.end());
    // 86400 * 365 is 31536000, which is 0x01E13380, stored little-endian in eight bytes.
    EXPECT_EQ(seconds, (std::vector<uint8_t>{0x80, 0x33, 0xE1, 0x01, 0, 0, 0, 0}));
}

struct BuildError {
    const char* name;
    UnitField field;
    const char* chip;
    const char* error;
};

class UnitDataRefused : public ::testing::TestWithParam<BuildError> {};

// The error must match the expected text exactly, so its wording is part of what is tested.
TEST_P(UnitDataRefused, WithTheReason)
{
    UnitValues values;
    values.serial = 123456;
    values.chipNumber = GetParam().chip;
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_FALSE(BuildUnitData(Block({GetParam().field}), values, &bytes, &error));
    EXPECT_EQ(error, GetParam().error);
}

// "SN123456" is 8 bytes against 6. 123456 is 0x1E240 and needs 3 bytes against 2. An empty chip
// number means none was reported.
const BuildError kBuildErrors[] = {
    {"TextLongerThanItsField", {UnitValue::Serial, "SN%u", 6, 0}, "0x30230",
     "the serial number \"SN123456\" is longer than its 6 bytes"},
    {"NumberTooLarge", {UnitValue::Serial, "", 0, 2}, "0x30230", "the serial number 123456 does not fit in 2 bytes"},
    {"NoChipNumber", {UnitValue::Chip, "", 0, 4}, "", "the board did not report its chip number"},
    {"ChipNotANumber", {UnitValue::Chip, "", 0, 4}, "QEX", "the chip number \"QEX\" is not a number"},
};

INSTANTIATE_TEST_SUITE_P(Table, UnitDataRefused, ::testing::ValuesIn(kBuildErrors), CaseName());

// A reader of the records IntelHex writes, independent of it: every record's
// checksum, the extended linear addresses, the end record last.
std::map<uint32_t, uint8_t> ReadHex(const std::string& text, std::string* pError)
{
    std::map<uint32_t, uint8_t> bytes;
    uint32_t upper = 0;
    size_t pos = 0;
    bool ended = false;
    // A record must start with ':' and end with CRLF, and nothing may follow the end record.
    while (pos < text.size()) {
        const size_t eol = text.find("\r\n", pos);
        if (eol == std::string::npos || text[pos] != ':' || ended) {
            *pError = "bad record at " + std::to_string(pos);
            return {};
        }
        std::vector<uint8_t> rec;
        // Turns the hex pairs after the colon into bytes: count, address high and low, type, data,
        // checksum.
        for (size_t i = pos + 1; i + 1 < eol + 1; i += 2) {
            rec.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        }
        uint8_t sum = 0;
        for (uint8_t b : rec) {
            sum = static_cast<uint8_t>(sum + b);
        }
        // All bytes, checksum included, must sum to zero modulo 256. The length is the data count
        // plus 5 for count, two address bytes, type and checksum.
        if (sum != 0 || rec.size() != rec[0] + 5u) {
            *pError = "bad checksum or length at " + std::to_string(pos);
            return {};
        }
        const uint32_t offset = static_cast<uint32_t>(rec[1] << 8 | rec[2]);
        // Type 04 sets the upper 16 address bits for the data that follows, type 00 places data at
        // upper plus offset, and type 01 ends the file. Any other type is ignored.
        if (rec[3] == 0x04) {
            upper = static_cast<uint32_t>(rec[4] << 8 | rec[5]) << 16;
        } else if (rec[3] == 0x00) {
            for (size_t i = 0; i < rec[0]; ++i) {
                bytes[upper + offset + static_cast<uint32_t>(i)] = rec[4 + i];
            }
        } else if (rec[3] == 0x01) {
            ended = true;
        }
        pos = eol + 2;
    }
    // A missing end record sets the error but still returns the bytes read, so callers must check
    // the error.
    if (!ended) {
        *pError = "no end record";
    }
    return bytes;
}

TEST(IntelHex, PlacesEveryByteAtItsAddressAcrossA64KiBBoundary)
{
    std::vector<uint8_t> data(40);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    // 0x1FFF0 - 5 is 0x1FFEB, and 0x20000 - 0x1FFEB is 0x15, which is 21. The writer must emit a
    // new type 04 record partway through the data.
    const uint32_t address = 0x1FFF0 - 5;  // crosses 0x20000 after 21 bytes
    std::string error;
    const std::map<uint32_t, uint8_t> read = ReadHex(IntelHex(address, data), &error);
    ASSERT_EQ(error, "");
    // Exactly 40 addresses means no byte was duplicated or placed twice across the boundary.
    ASSERT_EQ(read.size(), data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        EXPECT_EQ(read.at(address + static_cast<uint32_t>(i)), data[i]) << i;
    }
}

}  // namespace
