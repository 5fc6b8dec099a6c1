/*
 * Tests for the image reader: tables of Intel HEX and S-record texts, ELF files built and then
 * damaged, and detection inputs each give either the pieces expected or one exact error message.
 * ReadText and ReadBytes wrap ReadImage into a Read, and Describe turns pieces into a string, so
 * expected and read pieces are compared as text that prints readably on failure. Each table row is
 * read twice, once with Auto and once forced to its format, so detection and parsing are checked
 * together. Further tests cover raw binaries, format names, round trips through the test's own
 * generators and files that cannot be opened.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/case_name.h"
#include "common/file_data.h"
#include "common/image_builder.h"
#include "common/pattern.h"
#include "common/temp_dir.h"
#include "image/image.h"

namespace {

using Bytes = std::vector<uint8_t>;

// "0x1000:01 02 03; 0x2000:AA" style, for readable failures.
std::string Describe(const std::vector<ImagePiece>& pieces)
{
    // Only the first 16 bytes of each piece are shown, then the piece's length, so two pieces that
    // differ only past byte 16 give equal strings; GeneratedImagesReadBack compares the full bytes
    // as well for that reason.
    std::string text;
    char buffer[32];
    for (const ImagePiece& piece : pieces) {
        // "; " goes before every piece but the first, since text is empty only then; the 32-byte
        // buffer holds the separator, "0x", up to 16 hex digits and the colon.
        snprintf(buffer, sizeof buffer, "%s0x%llX:", text.empty() ? "" : "; ",
                 static_cast<unsigned long long>(piece.address));
        text += buffer;
        for (size_t i = 0; i < piece.bytes.size() && i < 16; ++i) {
            snprintf(buffer, sizeof buffer, " %02X", piece.bytes[i]);
            text += buffer;
        }
        if (piece.bytes.size() > 16) {
            text += " ... (" + std::to_string(piece.bytes.size()) + " bytes)";
        }
    }
    return text;
}

// Turns the builder's blocks into pieces so expected and read values pass through the same
// Describe.
std::vector<ImagePiece> Pieces(const std::vector<ImageBlock>& blocks)
{
    std::vector<ImagePiece> pieces;
    for (const ImageBlock& block : blocks) {
        pieces.push_back(ImagePiece{block.address, block.bytes});
    }
    return pieces;
}

// The result of one read: ok is false until ReadImage returns true, and error holds its message
// when it does not.
struct Read {
    bool ok = false;
    ImageData image;
    std::string error;
};

Read ReadText(const std::string& text, ImageFormat format)
{
    Read read;
    // The size is passed on its own, so a text holding a '\0' (the BinaryByteInALine case) reaches
    // the reader whole.
    read.ok = ReadImage(reinterpret_cast<const uint8_t*>(text.data()), text.size(), format, &read.image, &read.error);
    return read;
}

Read ReadBytes(const Bytes& bytes, ImageFormat format)
{
    Read read;
    // The same as ReadText but for byte input, as used for ELF files and binaries.
    read.ok = ReadImage(bytes.data(), bytes.size(), format, &read.image, &read.error);
    return read;
}

// A row of the Intel HEX or S-record table: a non-null error marks a file that must be refused;
// otherwise pieces are what must be read and notes is how many notes the reader must leave (for
// start address records, for example).
struct TextCase {
    const char* name;
    std::string text;
    std::vector<ImageBlock> pieces;  // good files
    const char* error;               // bad files: the message; nullptr for a good file
    size_t notes = 0;
};

void PrintTo(const TextCase& c, std::ostream* os)
{
    *os << c.name;
}

// Shared check for both text tables; format is what the row is written in and what Auto must
// detect.
void CheckTextCase(const TextCase& c, ImageFormat format)
{
    // Read as detected and as forced: both must give the same.
    for (ImageFormat asked : {ImageFormat::Auto, format}) {
        const Read read = ReadText(c.text, asked);
        if (c.error != nullptr) {
            EXPECT_FALSE(read.ok) << Describe(read.image.pieces);
            EXPECT_EQ(read.error, c.error);
            // The pieces of a failed read are only printed, not compared.
            continue;
        }
        ASSERT_TRUE(read.ok) << read.error;
        // Checked for the forced read too: the image reports the format that was read, not Auto.
        EXPECT_EQ(read.image.format, format);
        EXPECT_EQ(Describe(read.image.pieces), Describe(Pieces(c.pieces)));
        EXPECT_EQ(read.image.notes.size(), c.notes);
    }
}

// Intel HEX ------------------------------------------------------------------

const TextCase kHexCases[] = {
    {"TouchingRecordsMerge", ":0400000001020304F2\n:0400040005060708DE\n:00000001FF\n",
     {{0, {1, 2, 3, 4, 5, 6, 7, 8}}}, nullptr},
    {"GapKeepsTwoPiecesInAddressOrder", ":02001000AABB89\n:0400000001020304F2\n:00000001FF\n",
     {{0, {1, 2, 3, 4}}, {0x10, {0xAA, 0xBB}}}, nullptr},
    {"OverlapWithEqualBytesMerges", ":0400000001020304F2\n:020002000304F5\n:0400020003040909E1\n:00000001FF\n",
     {{0, {1, 2, 3, 4, 9, 9}}}, nullptr},
    {"ExtendedLinearAddress", ":020000040800F2\n:0400000001020304F2\n:00000001FF\n", {{0x08000000, {1, 2, 3, 4}}},
     nullptr},
    // A linear address runs on past 0xFFFF into the next 64 KiB.
    {"LinearRecordCrossesA64KiBBoundary", ":04FFFE0001020304F5\n:00000001FF\n", {{0xFFFE, {1, 2, 3, 4}}}, nullptr},
    // Within a segment the offset wraps to the segment's start.
    {"SegmentRecordWrapsWithinItsSegment", ":020000021000EC\n:04FFFE0001020304F5\n:00000001FF\n",
     {{0x10000, {3, 4}}, {0x1FFFE, {1, 2}}}, nullptr},
    {"CrLfBlankLinesLowerCaseAndByteOrderMark",
     "\xEF\xBB\xBF\r\n\n:0400000001020304f2\r\n\r\n:00000001ff \r\n\r\n",
     {{0, {1, 2, 3, 4}}}, nullptr},
    {"StartAddressRecordsAreNotedNotWritten",
     ":0400000312345678E5\n:0400000508000100EE\n:0400000001020304F2\n:00000001FF\n", {{0, {1, 2, 3, 4}}}, nullptr,
     2},
    {"OnlyTheEndRecordHoldsNoBytes", ":0000000000\n:00000001FF", {}, nullptr},
    {"TopOfTheAddressSpace", ":02000004FFFFFC\n:01FFFF000100\n:00000001FF\n", {{0xFFFFFFFF, {1}}}, nullptr},

    {"BadChecksum", ":0400000001020304F2\n:0400040005060708DF\n:00000001FF\n", {},
     "line 2: checksum 0xDF, expected 0xDE"},
    {"NotAHexDigit", ":0400000001020304F2\n:04000400050607G8DE\n:00000001FF\n", {},
     "line 2: 'G' is not a hexadecimal digit"},
    {"BinaryByteInALine", std::string(":0400000001020304F2\n:04") + '\0' + "00000102\n:00000001FF\n", {},
     "line 2: byte 0x00 is not a hexadecimal digit"},
    {"OddNumberOfDigits", ":0400000001020304F2\n:0400040005060708D\n", {},
     "line 2: odd number of hexadecimal digits (17)"},
    {"TooShort", ":0400000001020304F2\n:00000001\n", {}, "line 2: record too short (8 hexadecimal digits)"},
    {"CountDoesNotMatch", ":0500000001020304F1\n:00000001FF\n", {},
     "line 1: byte count 0x05, but the record holds 4 data bytes"},
    {"NoColon", ":0400000001020304F2\n\n0400040005060708DE\n", {},
     "line 3: not an Intel HEX record (no ':' at its start)"},
    {"UnknownRecordType", ":0400000001020304F2\n:00000006FA\n", {}, "line 2: unknown record type 0x06"},
    {"ExtendedAddressOfWrongLength", ":0400000001020304F2\n:0100000210ED\n", {},
     "line 2: extended segment address record needs 2 data bytes, has 1"},
    {"StartAddressOfWrongLength", ":0400000001020304F2\n:020000050102F6\n", {},
     "line 2: start linear address record needs 4 data bytes, has 2"},
    {"EndRecordWithData", ":0400000001020304F2\n:0100000100FE\n", {},
     "line 2: end-of-file record with byte count 0x01, expected 0x00"},
    {"CutShortWithoutEndRecord", ":0400000001020304F2\n:0400040005060708DE\n\n", {},
     "line 3: the file ends without an end-of-file record (type 01)"},
    {"TextAfterTheEndRecord", ":0400000001020304F2\n:00000001FF\n\n:0400040005060708DE\n", {},
     "line 4: text after the end-of-file record (line 2)"},
    {"OverlapWithDifferentBytes", ":0400000001020304F2\n:020010000000EE\n:020002000305F4\n:00000001FF\n", {},
     "bytes at 0x0 (line 1) and 0x2 (line 3) overlap with different values"},
    {"PastThe32BitAddressSpace", ":02000004FFFFFC\n:02FFFF000102FD\n:00000001FF\n", {},
     "line 2: bytes at 0xFFFFFFFF..0x100000000 lie beyond the 32-bit address space"},
};

// In the table, an Intel HEX checksum is the two's complement of the sum of the other record
// bytes: for ":0400000001020304F2", 04+00+00+00+01+02+03+04 is 0x0E and 0x100-0x0E is 0xF2. In
// SegmentRecordWrapsWithinItsSegment the segment 0x1000 gives base 0x10000; bytes 1,2 land at
// 0x1FFFE and 0x1FFFF, then the offset wraps to 0, so 3,4 land at 0x10000, and the pieces come
// back in address order. In PastThe32BitAddressSpace, base 0xFFFF0000 plus offset 0xFFFF with 2
// bytes ends at 0x100000000.
class HexFileTest : public testing::TestWithParam<TextCase> {};

TEST_P(HexFileTest, Reads)
{
    CheckTextCase(GetParam(), ImageFormat::Hex);
}

// One test per row, named from the row through CaseName.
INSTANTIATE_TEST_SUITE_P(Table, HexFileTest, testing::ValuesIn(kHexCases), CaseName());

// S-record -------------------------------------------------------------------

const TextCase kSrecCases[] = {
    {"AllThreeAddressSizesAndTheCount",
     "S0060000686472BB\nS107100001020304DE\nS206123456050652\nS30808000000070809D7\nS5030003F9\nS9030000FC\n",
     {{0x1000, {1, 2, 3, 4}}, {0x123456, {5, 6}}, {0x08000000, {7, 8, 9}}}, nullptr},
    {"TouchingRecordsMergeAndStartAddressIsNoted",
     "S306080000030AE4\r\nS30808000000070809D7\r\nS70508000100F1\r\n", {{0x08000000, {7, 8, 9, 10}}}, nullptr, 1},
    {"NoHeaderNoCountAndS8End", "S107100001020304DE\nS804000000FB\n\n", {{0x1000, {1, 2, 3, 4}}}, nullptr},
    {"S6Count", "S107100001020304DE\nS206123456050652\nS30808000000070809D7\nS604000003F8\nS9030000FC\n",
     {{0x1000, {1, 2, 3, 4}}, {0x123456, {5, 6}}, {0x08000000, {7, 8, 9}}}, nullptr},
    {"EmptyDataRecord", "S30500000000FA\nS9030000FC\n", {}, nullptr},

    {"BadChecksum", "S0060000686472BB\nS107100001020304DF\nS9030000FC\n", {},
     "line 2: checksum 0xDF, expected 0xDE"},
    {"CountDoesNotMatch", "S108100001020304DE\nS9030000FC\n", {}, "line 1: byte count 0x08, but 7 bytes follow it"},
    {"ReservedType", "S107100001020304DE\nS4030000FC\nS9030000FC\n", {}, "line 2: unknown record type S4"},
    {"TypeIsNotADigit", "S107100001020304DE\nSX030000FC\nS9030000FC\n", {}, "line 2: unknown record type SX"},
    {"NoS", "S107100001020304DE\n:0400000001020304F2\n", {}, "line 2: not an S-record (no 'S' at its start)"},
    {"BadDigit", "S107100001020304DE\nS1071000010203Z4DE\n", {}, "line 2: 'Z' is not a hexadecimal digit"},
    {"ShortForItsAddress", "S107100001020304DE\nS3030000FC\n", {},
     "line 2: S3 record too short for its 4 address bytes"},
    {"WrongCount", "S0060000686472BB\nS107100001020304DE\nS206123456050652\nS5030003F9\nS9030000FC\n", {},
     "line 4: record count 3, but 2 data records precede it"},
    {"CountWithData", "S107100001020304DE\nS504000101F9\nS9030000FC\n", {}, 
     "line 2: S5 record with data after its count (byte count 0x04, expected 0x03)"},
    {"EndWithData", "S107100001020304DE\nS904000001FA\n", {},
     "line 2: S9 record with data after its start address (byte count 0x04, expected 0x03)"},
    {"CutShortWithoutEndRecord", "S0060000686472BB\nS107100001020304DE\n", {},
     "line 2: the file ends without an end record (S7, S8 or S9)"},
    {"TextAfterTheEndRecord", "S107100001020304DE\nS9030000FC\nS107100001020304DE\n", {},
     "line 3: text after the end record (line 2)"},
    {"OverlapWithDifferentBytes", "S107100001020304DE\nS10510020305E0\nS9030000FC\n", {},
     "bytes at 0x1000 (line 1) and 0x1002 (line 2) overlap with different values"},
    {"PastThe32BitAddressSpace", "S307FFFFFFFF0102F9\nS9030000FC\n", {},
     "line 1: bytes at 0xFFFFFFFF..0x100000000 lie beyond the 32-bit address space"},
};

// In the table an S-record checksum is the ones' complement of the low byte of the sum of count,
// address and data: for "S107100001020304DE", 07+10+00+01+02+03+04 is 0x21 and its complement is
// 0xDE. An S5 or S6 count must equal the data records before it; in WrongCount it says 3 with only
// the S1 and S2 before it.
class SrecFileTest : public testing::TestWithParam<TextCase> {};

TEST_P(SrecFileTest, Reads)
{
    CheckTextCase(GetParam(), ImageFormat::Srec);
}

INSTANTIATE_TEST_SUITE_P(Table, SrecFileTest, testing::ValuesIn(kSrecCases), CaseName());

// ELF --------------------------------------------------------------------------

const Bytes kA = LcgBytes(40, 1);
// kA is 40 (0x28) bytes and kB is 24, so a segment or section holding kA ends 0x28 after its
// start, the size the error messages in the table name.
const Bytes kB = LcgBytes(24, 2);
// kA followed by kB, 64 bytes: what TouchingSegmentsMerge must read when kB starts right where kA
// ends.
const Bytes kAB = [] {
    Bytes both = kA;
    both.insert(both.end(), kB.begin(), kB.end());
    return both;
}();

// Writes value into bytes bytes at offset at, low byte first, as the little-endian files here hold
// it; at+bytes must lie within the file. For example Put(e, 44, 0xFFFF, 2) sets the ELF32 program
// header count to 65535.
void Put(Bytes* elf, size_t at, uint64_t value, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i) {
        (*elf)[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Where section header index starts in a 32-bit file.
size_t ShdrAt(const Bytes& elf, size_t index)
{
    // e_shoff sits at offset 32 in an ELF32 header, four bytes little-endian; the top byte is
    // widened to size_t before the shift by 24 so it is not shifted as an int. Each ELF32 section
    // header is 40 bytes; the damage lambdas use +12 (sh_addr) and +16 (sh_offset) within one.
    const size_t shoff = elf[32] | elf[33] << 8 | elf[34] << 16 | static_cast<size_t>(elf[35]) << 24;
    return shoff + index * 40;
}

// damage runs on the built file before it is read; error and pieces follow the same rule as in
// TextCase.
struct ElfCase {
    const char* name;
    std::vector<ImageBlock> blocks;
    ElfOptions options;
    std::function<void(Bytes*)> damage;  // nullptr: the file as built
    std::vector<ImageBlock> pieces;      // good files
    const char* error;                   // bad files
    size_t notes = 0;
};

// Offsets in the built files: the ELF32 header is 52 bytes, ELF64 64; the
// program headers (32 or 56 bytes each) follow at once.
const ElfCase kElfCases[] = {
    // Without section headers the segments' file bytes are written (a note
    // says so).
    {"Elf32TwoSegments", {{0x1000, kA}, {0x3000, kB}}, {}, nullptr, {{0x1000, kA}, {0x3000, kB}}, nullptr, 1},
    {"Elf64HighInThe32BitSpace", {{0xFFFFF000, kA}, {0x100, kB}}, {.bits = 64}, nullptr,
     {{0x100, kB}, {0xFFFFF000, kA}}, nullptr, 1},
    {"TouchingSegmentsMerge", {{0x2000, kA}, {0x2000 + 40, kB}}, {}, nullptr, {{0x2000, kAB}}, nullptr, 1},
    // Placed at the physical (load) address, not where the code runs.
    {"PhysicalNotVirtualAddress", {{0x08000000, kA}}, {.bits = 64, .virtualOffset = 0x18000000}, nullptr,
     {{0x08000000, kA}}, nullptr, 2},
    // Zero-filled memory and a segment without file bytes write nothing;
    // a PT_NOTE is no load segment.
    {"NoFileBytesWriteNothing", {{0x1000, kA}},
     {.memoryTail = 0x100, .nobitsAddress = 0x20000000, .nobitsSize = 0x400, .noteSegment = true}, nullptr,
     {{0x1000, kA}}, nullptr, 3},

    // With section headers only the allocated sections' bytes are written:
    // not the headers a segment holds before them, not .bss, not .comment.
    {"SectionsLeaveTheHeadersOut", {{0x10200, kA}, {0x20000, kB}},
     {.nobitsAddress = 0x20000000, .nobitsSize = 0x400, .sections = true, .headersInFirstSegment = true}, nullptr,
     {{0x10200, kA}, {0x20000, kB}}, nullptr},
    // Run at one address, loaded at another: written where it is loaded.
    {"Elf64SectionAtItsLoadAddress", {{0x08000000, kA}},
     {.bits = 64, .virtualOffset = 0x18000000, .sections = true, .headersInFirstSegment = true}, nullptr,
     {{0x08000000, kA}}, nullptr, 1},
    // A section no segment holds is written at its own address.
    {"SectionInNoSegment", {{0x1000, kA}}, {.sections = true},
     [](Bytes* e) { Put(e, ShdrAt(*e, 1) + 12, 0x5000, 4); }, {{0x5000, kA}}, nullptr, 1},
    {"SectionBytesPastTheEnd", {{0x1000, kA}}, {.sections = true},
     [](Bytes* e) { Put(e, ShdrAt(*e, 1) + 16, 0x140, 4); }, {},
     "section 1 (.s0): 0x28 bytes at offset 0x140 run past the end of the file (0x150 bytes)"},
    {"SectionHeadersPastTheEnd", {{0x1000, kA}}, {.sections = true}, [](Bytes* e) { Put(e, 32, 0x149, 4); }, {},
     "ELF header: the section headers at offset 0x149 lie past the end of the file (336 bytes)"},
    {"SectionHeaderTooSmall", {{0x1000, kA}}, {.bits = 64, .sections = true}, [](Bytes* e) { Put(e, 58, 40, 2); },
     {}, "ELF header: section header size 40, a 64-bit one needs 64"},
    {"SectionsOverlapWithDifferentBytes", {{0x1000, kA}, {0x1008, kB}}, {.sections = true}, nullptr, {},
     "bytes at 0x1000 (section 1) and 0x1008 (section 2) overlap with different values"},

    {"TooShort", {{0x1000, kA}}, {}, [](Bytes* e) { e->resize(10); }, {}, "ELF header: file too short (10 bytes)"},
    {"UnknownClass", {{0x1000, kA}}, {}, [](Bytes* e) { (*e)[4] = 3; }, {},
     "ELF header: class 3 is neither 32-bit (1) nor 64-bit (2)"},
    {"BigEndian", {{0x1000, kA}}, {}, [](Bytes* e) { (*e)[5] = 2; }, {},
     "ELF header: big-endian files are not supported"},
    {"HeaderCutShort", {{0x1000, kA}}, {.bits = 64}, [](Bytes* e) { e->resize(40); }, {},
     "ELF header: file too short for a 64-bit header (40 bytes, needs 64)"},
    {"NoProgramHeaders", {{0x1000, kA}}, {}, [](Bytes* e) { Put(e, 44, 0, 2); }, {},
     "ELF header: no program headers (an object file that is not linked?)"},
    {"ProgramHeaderCountElsewhere", {{0x1000, kA}}, {}, [](Bytes* e) { Put(e, 44, 0xFFFF, 2); }, {},
     "ELF header: 65535 or more program headers are not supported"},
    {"ProgramHeaderTooSmall", {{0x1000, kA}}, {.bits = 64}, [](Bytes* e) { Put(e, 54, 32, 2); }, {},
     "ELF header: program header size 32, a 64-bit one needs 56"},
    {"ProgramHeadersPastTheEnd", {{0x1000, kA}}, {}, [](Bytes* e) { e->resize(60); }, {},
     "ELF header: 1 program headers at offset 0x34 run past the end of the file (60 bytes)"},
    {"ProgramHeaderOffsetHuge", {{0x1000, kA}}, {.bits = 64}, [](Bytes* e) { Put(e, 32, ~uint64_t{0} - 8, 8); }, {},
     "ELF header: 1 program headers at offset 0xFFFFFFFFFFFFFFF7 run past the end of the file (160 bytes)"},
    {"SegmentBytesPastTheEnd", {{0x1000, kA}}, {}, [](Bytes* e) { e->resize(e->size() - 1); }, {},
     "segment 0: 0x28 file bytes at offset 0x54 run past the end of the file (0x7B bytes)"},
    {"SegmentOffsetWraps", {{0x1000, kA}}, {.bits = 64}, [](Bytes* e) { Put(e, 64 + 8, ~uint64_t{0}, 8); }, {},
     "segment 0: 0x28 file bytes at offset 0xFFFFFFFFFFFFFFFF run past the end of the file (0xA0 bytes)"},
    {"FileSizeAboveMemorySize", {{0x1000, kA}}, {}, [](Bytes* e) { Put(e, 52 + 20, 8, 4); }, {},
     "segment 0: file size 0x28 is larger than its memory size 0x8"},
    {"OverlapWithDifferentBytes", {{0x1000, kA}, {0x1008, kB}}, {}, nullptr, {},
     "bytes at 0x1000 (segment 0) and 0x1008 (segment 1) overlap with different values"},
    {"Above4GiB", {{0x100000000, kB}}, {.bits = 64}, nullptr, {},
     "segment 0: bytes at 0x100000000..0x100000017 lie beyond the 32-bit address space"},
};

// Lets gtest print a row by its name in failure messages instead of dumping the struct.
void PrintTo(const ElfCase& c, std::ostream* os)
{
    *os << c.name;
}

class ElfFileTest : public testing::TestWithParam<ElfCase> {};

// In the table, an ELF32 file with one segment is the 52-byte (0x34) header, one 32-byte program
// header and kA's 40 bytes: 0x7C bytes with the data at 0x54, so cutting one byte gives
// SegmentBytesPastTheEnd's 0x7B. In SectionBytesPastTheEnd, 0x140 plus 0x28 runs to 0x168, past
// the 0x150-byte file.
TEST_P(ElfFileTest, Reads)
{
    const ElfCase& c = GetParam();
    // The file is built whole first and then damaged, so the fields the damage leaves alone stay
    // consistent.
    Bytes elf = BuildElf(c.blocks, c.options);
    if (c.damage) {
        c.damage(&elf);
    }
    // Auto must find the ELF magic and give the same result as forcing Elf, refusals included.
    for (ImageFormat asked : {ImageFormat::Auto, ImageFormat::Elf}) {
        const Read read = ReadBytes(elf, asked);
        if (c.error != nullptr) {
            EXPECT_FALSE(read.ok) << Describe(read.image.pieces);
            EXPECT_EQ(read.error, c.error);
            continue;
        }
        ASSERT_TRUE(read.ok) << read.error;
        EXPECT_EQ(read.image.format, ImageFormat::Elf);
        EXPECT_EQ(Describe(read.image.pieces), Describe(Pieces(c.pieces)));
        EXPECT_EQ(read.image.notes.size(), c.notes);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ElfFileTest, testing::ValuesIn(kElfCases), CaseName());

// Detection ------------------------------------------------------------------

struct DetectCase {
    // fileName defaults to a name with no extension, so in most rows the content alone decides.
    const char* name;
    std::string content;
    ImageFormat format;
    const char* fileName = "f";  // a name that says nothing
};

// By these rows, the ELF magic or the first line that starts like a record decides, even when the
// record itself is damaged; text with no such line is Text, and bytes that are not text are Bin.
// Only the first 4096 bytes are looked at: 5000 newlines push the record out (Text), while a
// record starting at byte 4090 and cut at byte 4096 still counts (Hex). A recognised extension
// decides only when the content does not, so HexNamedElf stays Hex, and text named .bin is still
// Text.
const DetectCase kDetectCases[] = {
    {"Empty", "", ImageFormat::Bin},
    {"ElfMagicAlone", "\x7F" "ELF", ImageFormat::Elf},
    {"HexRecord", ":00000001FF", ImageFormat::Hex},
    {"HexAfterBlankLinesWithCrLf", "\r\n\n:00000001FF\r\n", ImageFormat::Hex},
    {"HexAfterByteOrderMark", "\xEF\xBB\xBF:00000001FF\n", ImageFormat::Hex},
    // The start of a record decides, not what follows it: a damaged image
    // is refused as one (naming the line), never written as raw bytes.
    {"HexRecordWithBadChecksum", ":00000001FE\n", ImageFormat::Hex},
    {"SrecRecord", "S9030000FC\n", ImageFormat::Srec},
    {"HexTooFewDigits", ":000001FF\n", ImageFormat::Hex},
    {"HexOddDigits", ":00000001FFF\n", ImageFormat::Hex},
    {"HexLetterAmongTheDigits", ":0200G0040001F9\n:00000001FF\n", ImageFormat::Hex},
    {"HexWithOtherTextOnTheLine", ":00000001FF ; end\n", ImageFormat::Hex},
    {"HexIndented", "  :00000001FF\n", ImageFormat::Hex},
    {"SrecTooFewDigits", "S9030000\n", ImageFormat::Srec},
    // A first line that starts like no record: the first one further on
    // that does tells the format.
    {"SemicolonForTheColon", ";020000040001F9\n:0400000001020304F2\n:00000001FF\n", ImageFormat::Hex},
    {"DamagedHeaderRecord", "X0030000FC\nS1070000010203046E\nS9030000FC\n", ImageFormat::Srec},
    {"OtherTextFirst", "records:\n:00000001FF\n", ImageFormat::Hex},
    // Text with no record is refused (Text); other bytes are a raw binary.
    {"SrecLetterType", "SA030000FC\n", ImageFormat::Text},
    {"PlainText", "flash me\tat 0x1000\r\n\f\x1A", ImageFormat::Text},
    {"Utf8Text", "caf\xC3\xA9 \xE2\x82\xAC\n", ImageFormat::Text},
    {"BlankLinesOnly", "\n\n", ImageFormat::Text},
    {"BinaryBytes", std::string("\x00\x01\x02\xFF:00000001FF\n", 16), ImageFormat::Bin},
    // A first record that is text tells the format whatever follows it; a
    // binary that starts with the byte of ':' is no record.
    {"FirstRecordBeforeOtherBytes", std::string(":00000001FF\n\0", 13), ImageFormat::Hex},
    {"BinaryStartingWithAColon", std::string("\x3A\x10\x00\x20\x01\x02\n", 7), ImageFormat::Bin},
    {"RecordAfterBinaryBytes", "\x01\x02\n:00000001FF\n", ImageFormat::Bin},
    {"BytesThatAreNoUtf8", "caf\xE9\n", ImageFormat::Bin},
    {"RecordPastTheFirst4096Bytes", std::string(5000, '\n') + ":00000001FF\n", ImageFormat::Text},
    {"RecordEndingInsideTheFirst4096Bytes", std::string(4000, '\n') + ":00000001FF\n", ImageFormat::Hex},
    {"RecordCutByTheEndOfTheHead", std::string(4090, '\n') + ":00000001FF\n", ImageFormat::Hex},
    // UTF-8 cut by the end of the head is still text.
    {"Utf8CutByTheEndOfTheHead", std::string(4095, 'x') + "\xC3\xA9\n", ImageFormat::Text},
    // A name that says what the file is decides when the content does not.
    {"BinaryNamedHex", "\x01\x02\x03", ImageFormat::Hex, "app.hex"},
    {"BinaryNamedIhx", "\x01\x02\x03", ImageFormat::Hex, "app.IHX"},
    {"TextNamedSrec", "flash me\n", ImageFormat::Srec, "app.s37"},
    {"BinaryNamedMot", "\x01\x02\x03", ImageFormat::Srec, "app.mot"},
    {"TextNamedAxf", "flash me\n", ImageFormat::Elf, "app.axf"},
    {"TextNamedBin", "flash me\n", ImageFormat::Text, "app.bin"},
    {"BinaryNamedBin", "\x01\x02\x03", ImageFormat::Bin, "app.bin"},
    {"HexNamedElf", ":00000001FF\n", ImageFormat::Hex, "app.elf"},
    {"ElfNamedHex", "\x7F" "ELF\x01\x01", ImageFormat::Elf, "app.hex"},
    {"NameThatOnlyEndsLikeOne", "\x01\x02\x03", ImageFormat::Bin, "apphex"},
};

// Names the row in gtest output, as for the other tables.
void PrintTo(const DetectCase& c, std::ostream* os)
{
    *os << c.name;
}

class DetectTest : public testing::TestWithParam<DetectCase> {};

TEST_P(DetectTest, TellsTheFormatByContentAndName)
{
    const DetectCase& c = GetParam();
    const auto* data = reinterpret_cast<const uint8_t*>(c.content.data());
    EXPECT_EQ(DetectImageFormat(data, c.content.size(), c.fileName), c.format);
    // The file form reads only the head and must agree.
    TempDir dir("zolk_detect");
    // Without the folder the file cannot be written, so the test stops here.
    ASSERT_TRUE(dir.Made());
    WriteText(dir / c.fileName, c.content);
    ImageFormat format = ImageFormat::Auto;
    std::string error;
    ASSERT_TRUE(DetectImageFileFormat((dir / c.fileName).string().c_str(), &format, &error)) << error;
    EXPECT_EQ(format, c.format);
    // Text is never read as raw bytes unless forced.
    if (c.format == ImageFormat::Text) {
        const Read read = ReadText(c.content, ImageFormat::Auto);
        EXPECT_FALSE(read.ok);
        EXPECT_EQ(read.error, kTextNotImage);
        EXPECT_TRUE(ReadText(c.content, ImageFormat::Bin).ok);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DetectTest, testing::ValuesIn(kDetectCases), CaseName());

// Bytes that are not text, read with Auto, come back as one piece at address 0 holding every byte.
TEST(ImageFileTest, RawBinaryIsOnePieceAtZero)
{
    const Bytes data = LcgBytes(1000, 7);
    Read read = ReadBytes(data, ImageFormat::Auto);
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.image.format, ImageFormat::Bin);
    EXPECT_EQ(Describe(read.image.pieces), Describe({ImagePiece{0, data}}));
    EXPECT_EQ(TotalBytes(read.image.pieces), 1000u);

    // Forced: a raw file that happens to look like an image.
    read = ReadText(":00000001FF\n", ImageFormat::Bin);
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(TotalBytes(read.image.pieces), 12u);

    // Empty input is read without error and gives no pieces, matching the Empty detection row
    // (Bin).
    read = ReadBytes({}, ImageFormat::Auto);
    ASSERT_TRUE(read.ok);
    EXPECT_TRUE(read.image.pieces.empty());

    // Forced the other way: the text reader names what is wrong.
    read = ReadBytes(data, ImageFormat::Hex);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.error.rfind("line 1: ", 0), 0u) << read.error;
    read = ReadBytes(data, ImageFormat::Elf);
    EXPECT_EQ(read.error, "ELF header: no ELF magic (7F 'E' 'L' 'F') at the start");
}

// Each named format's name must parse back to that format.
TEST(ImageFileTest, FormatNames)
{
    for (ImageFormat format : {ImageFormat::Bin, ImageFormat::Hex, ImageFormat::Srec, ImageFormat::Elf}) {
        ImageFormat parsed = ImageFormat::Auto;
        EXPECT_TRUE(ParseImageFormat(ImageFormatName(format), &parsed));
        EXPECT_EQ(parsed, format);
    }
    ImageFormat parsed = ImageFormat::Hex;
    // Auto has no name that parses, and neither do other spellings, the empty string or "s19".
    for (const char* name : {"auto", "HEX", "ihex", "", "s19"}) {
        EXPECT_FALSE(ParseImageFormat(name, &parsed)) << name;
    }
    // parsed was preset to Hex at the loop above, so this checks that a failed parse leaves its
    // output untouched.
    EXPECT_FALSE(ParseImageFormat(nullptr, &parsed));
    EXPECT_EQ(parsed, ImageFormat::Hex);
}

// Files made by the test's own generator read back to the blocks they were
// made from, in every form the generator has.
TEST(ImageFileTest, GeneratedImagesReadBack)
{
    // The blocks are in address order and none touches the next, so each must come back as its own
    // piece. The last one, 0xFFFFFF00 plus 256 bytes, ends exactly at the last 32-bit address,
    // 0xFFFFFFFF.
    const std::vector<ImageBlock> blocks = {
        {0x00000000, LcgBytes(300, 11)},
        {0x0000FFF0, LcgBytes(40, 12)},   // across a 64 KiB boundary
        {0x00054321, LcgBytes(1, 13)},
        {0x08000000, LcgBytes(4096, 14)},
        {0xFFFFFF00, LcgBytes(256, 15)},  // up to the last address
    };
    // An extended segment address is a 16-bit segment times 16 plus a 16-bit offset, so the two
    // high blocks are left out of the segment form.
    const std::vector<ImageBlock> low(blocks.begin(), blocks.begin() + 3);  // below 1 MiB, for segments
    struct Form {
        const char* name;
        std::function<Bytes()> build;
        const std::vector<ImageBlock>* blocks;
        ImageFormat format;
    };
    // Every text form is turned into bytes so all forms go through ReadBytes with Auto, which also
    // checks that each is detected.
    auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    const Form forms[] = {
        {"hex", [&] { return text(BuildIntelHex(blocks)); }, &blocks, ImageFormat::Hex},
        {"hex 1-byte records CR-LF", [&] { return text(BuildIntelHex(blocks, {.recordLength = 1, .crlf = true})); },
         &blocks, ImageFormat::Hex},
        {"hex 255-byte records",
         [&] { return text(BuildIntelHex(blocks, {.recordLength = 255, .startAddress = true})); }, &blocks,
         ImageFormat::Hex},
        {"hex segments", [&] { return text(BuildIntelHex(low, {.recordLength = 32, .segments = true})); }, &low,
         ImageFormat::Hex},
        {"srec", [&] { return text(BuildSrec(blocks)); }, &blocks, ImageFormat::Srec},
        {"srec 250-byte records no count",
         [&] { return text(BuildSrec(blocks, {.recordLength = 250, .countRecord = false, .startAddress = 0x100})); },
         &blocks, ImageFormat::Srec},
        {"elf32", [&] { return BuildElf(blocks); }, &blocks, ImageFormat::Elf},
        {"elf64", [&] { return BuildElf(blocks, {.bits = 64, .virtualOffset = 0x1000}); }, &blocks, ImageFormat::Elf},
    };
    for (const Form& form : forms) {
        const Read read = ReadBytes(form.build(), ImageFormat::Auto);
        ASSERT_TRUE(read.ok) << form.name << ": " << read.error;
        EXPECT_EQ(read.image.format, form.format) << form.name;
        EXPECT_EQ(Describe(read.image.pieces), Describe(Pieces(*form.blocks))) << form.name;
        // Equal Describe strings with equal counts still leave bytes past the first 16 unchecked,
        // so the loop below compares every piece in full.
        EXPECT_EQ(read.image.pieces.size(), form.blocks->size()) << form.name;
        size_t i = 0;
        for (const ImagePiece& piece : read.image.pieces) {
            // i is incremented before the message is streamed, so the piece number printed counts
            // from 1.
            EXPECT_TRUE(piece.bytes == (*form.blocks)[i++].bytes) << form.name << " piece " << i;
        }
    }
}

// Errors raised before any parsing: a missing path and a folder each give their own message.
TEST(ImageFileTest, FilesThatCannotBeRead)
{
    TempDir dir("zolk_image");
    ASSERT_TRUE(dir.Made());
    ImageData image;
    std::string error;
    const std::string missing = (dir / "missing.hex").string();
    EXPECT_FALSE(ReadImageFile(missing.c_str(), ImageFormat::Auto, &image, &error));
    // The text after the colon is the system's message for a missing file.
    EXPECT_EQ(error, "cannot open " + missing + ": No such file or directory");
    const std::string folder = dir.String();
    EXPECT_FALSE(ReadImageFile(folder.c_str(), ImageFormat::Auto, &image, &error));
    EXPECT_EQ(error, "cannot read " + folder + ": it is a folder");

    // A good first record over a raw tail: refused, not written as raw bytes.
    std::string text = ":0400000001020304F2\n";
    const Bytes tail = LcgBytes(100000, 3);
    text.append(tail.begin(), tail.end());
    WriteText(dir / "mixed.hex", text);
    ImageFormat format = ImageFormat::Auto;
    // Detection reads only the head, where the first line is a good record, so the file counts as
    // Intel HEX.
    ASSERT_TRUE(DetectImageFileFormat((dir / "mixed.hex").string().c_str(), &format, &error));
    EXPECT_EQ(format, ImageFormat::Hex);
    EXPECT_FALSE(ReadImageFile((dir / "mixed.hex").string().c_str(), ImageFormat::Auto, &image, &error));
    EXPECT_EQ(error.rfind("line 2: ", 0), 0u) << error;
}

}  // namespace
