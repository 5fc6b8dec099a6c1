// Image files with addresses written by -w against the simulated board: only
// the bytes the image holds change, each piece is one write, and images that
// cannot be placed are refused before anything is written.
#include <functional>

#include "common/image_builder.h"
#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

using Blocks = std::vector<ImageBlock>;

// Three pieces with gaps between them (the first crosses a chunk and a
// 4 KiB page, the last a 64 KiB boundary), at the addresses given less base.
Blocks ThreePieces(uint64_t base)
{
    return {
        {base + 0x1000, Pattern(5000, 61)},
        {base + 0x4000, Pattern(3000, 62)},
        {base + 0xFFC0, Pattern(200, 63)},
    };
}

struct ImageCase {
    const char* name;
    const char* file;
    std::function<void(const fs::path&, const Blocks&)> make;
    const char* storage;
    uint64_t base;  // --image-base (0: not given)
    std::vector<std::string> extra;
    const char* formatSeen;  // as the plan line names it
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class E2EImage : public testing::TestWithParam<ImageCase> {};

// Over storage that already holds data: each piece lands at its address, one
// WRITE_CMD (and with --verify one READ_CMD) per piece, and every byte
// between and around the pieces keeps its old value.
TEST_P(E2EImage, WritesOnlyThePiecesItHolds)
{
    const ImageCase& c = GetParam();
    Fixture fx;
    const bool eflash = std::string(c.storage) == "eflash";
    const size_t storageSize = eflash ? 2 * kMiB : kMiB;
    const Bytes before = Pattern(storageSize, 60);
    WriteAll(eflash ? fx.Eflash() : fx.Snor(), before);
    const fs::path trace = fx.Dir() / "trace.jsonl";
    ASSERT_TRUE(fx.StartSim(BoardArgs(true, {"--trace", trace.string()})));

    const Blocks blocks = ThreePieces(c.base);
    c.make(fx.Work() / c.file, blocks);
    std::vector<std::string> args = {"-w", fx.Path(c.file), "--storage", c.storage, "--verify"};
    if (c.base != 0) {
        args.insert(args.end(), {"--image-base", std::to_string(c.base)});
    }
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ProcessResult r = fx.Run(args);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::string plan = std::string(c.file) + " (" + c.formatSeen + "): 3 pieces, 8200 bytes to write into " +
                             c.storage + " from 0x1000 to 0x10087";
    EXPECT_NE(r.out.find(plan), std::string::npos) << plan << "\n" << r.out;
    EXPECT_EQ(CountOf(r.out, "Verify complete - "), 3u) << r.out;

    Bytes expected = before;
    for (const ImageBlock& block : blocks) {
        std::copy(block.bytes.begin(), block.bytes.end(),
                  expected.begin() + static_cast<std::ptrdiff_t>(block.address - c.base));
    }
    EXPECT_TRUE(ReadAll(eflash ? fx.Eflash() : fx.Snor()) == expected);

    fx.Sim().Stop();
    const std::vector<std::string> packets = ReceivedPackets(trace);
    EXPECT_EQ(std::count(packets.begin(), packets.end(), "WRITE_CMD"), 3) << testing::PrintToString(packets);
    EXPECT_EQ(std::count(packets.begin(), packets.end(), "READ_CMD"), 3) << testing::PrintToString(packets);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, E2EImage,
    testing::Values(
        ImageCase{"IntelHex", "app.hex",
                  [](const fs::path& p, const Blocks& b) { WriteText(p, BuildIntelHex(b)); }, "eflash", 0, {},
                  "Intel HEX"},
        ImageCase{"SRecordWithCrLf", "app.s19",
                  [](const fs::path& p, const Blocks& b) {
                      std::string text = BuildSrec(b);
                      std::string crlf;
                      for (char ch : text) {
                          crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
                      }
                      WriteText(p, crlf);
                  },
                  "snor", 0, {}, "Motorola S-record"},
        // Linked at the storage's address in the chip's memory map.
        ImageCase{"Elf32AtAMemoryMapAddress", "app.elf",
                  [](const fs::path& p, const Blocks& b) { WriteAll(p, BuildElf(b)); }, "eflash", 0x10000000, {},
                  "ELF"},
        ImageCase{"Elf64WithoutFileBytesInOneSegment", "app.elf",
                  [](const fs::path& p, const Blocks& b) {
                      ElfOptions options;
                      options.bits = 64;
                      options.nobitsAddress = 0x80000;
                      options.nobitsSize = 0x1000;
                      WriteAll(p, BuildElf(b, options));
                  },
                  "snor", 0, {}, "ELF"},
        // A name that says nothing: the content tells, and --format agrees.
        ImageCase{"ForcedFormat", "app.bin",
                  [](const fs::path& p, const Blocks& b) { WriteText(p, BuildIntelHex(b)); }, "eflash", 0,
                  {"--format", "hex"}, "Intel HEX"}),
    CaseName());

struct RefusedCase {
    const char* name;
    Blocks blocks;
    std::vector<std::string> args;  // after -w app.hex
    const char* message;
    bool beforePort;  // refused before the port opens (otherwise after the chip query)
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class E2EImageRefused : public testing::TestWithParam<RefusedCase> {};

// Nothing is written, and the run fails with a message that names the image
// and what is wrong.
TEST_P(E2EImageRefused, NothingIsWritten)
{
    const RefusedCase& c = GetParam();
    Fixture fx;
    const fs::path trace = fx.Dir() / "trace.jsonl";
    ASSERT_TRUE(fx.StartSim(BoardArgs(true, {"--trace", trace.string()})));
    WriteText(fx.Work() / "app.hex", BuildIntelHex(c.blocks));
    std::vector<std::string> args = {"-w", fx.Path("app.hex")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = fx.Run(args, ZOLK_QEX_PATH, 60000);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const std::string message = fx.Expand(c.message);
    EXPECT_NE(r.out.find(message), std::string::npos) << message << "\n" << r.out;
    EXPECT_NE(r.out.find("Failed ZOLK\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("open port") == std::string::npos, c.beforePort) << r.out;

    fx.Sim().Stop();
    const std::vector<std::string> packets = ReceivedPackets(trace);
    EXPECT_EQ(std::count(packets.begin(), packets.end(), "WRITE_CMD"), 0) << testing::PrintToString(packets);
    const Bytes eflash = ReadAll(fx.Eflash());
    const Bytes snor = ReadAll(fx.Snor());
    EXPECT_TRUE(AllErased(eflash, 0, eflash.size()));
    EXPECT_TRUE(AllErased(snor, 0, snor.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Images, E2EImageRefused,
    testing::Values(
        RefusedCase{"OverlappingPiecesWithOtherBytes",
                    {{0x1000, Pattern(64, 71)}, {0x1020, Pattern(64, 72)}},
                    {"--storage", "eflash"},
                    "Write file {app.hex} is not a valid Intel HEX file - ",
                    true},
        RefusedCase{"ByBank", ThreePieces(0), {"--bank", "0"}, "is an image file with addresses (Intel HEX) - a bank write",
                    true},
        RefusedCase{"BelowTheImageBase", ThreePieces(0), {"--storage", "snor", "--image-base", "0x2000"},
                    "the piece at 0x1000 lies below the image base 0x2000", true}),
    CaseName());

struct BoardSizeCase {
    const char* name;
    std::vector<std::string> board;  // qex_sim options
    size_t snorSize;                 // what the board has
    Blocks blocks;
    size_t written;  // the blocks the board takes, from the first
    std::vector<std::string> messages;
};

void PrintTo(const BoardSizeCase& c, std::ostream* os) { *os << c.name; }

class E2EImageBoardSize : public testing::TestWithParam<BoardSizeCase> {};

// The bank table says where the banks lie, not how large a storage is: a
// piece is never refused for lying where the table has no bank. The board
// decides, and a piece it refuses ends the run saying what was written.
TEST_P(E2EImageBoardSize, TheBoardDecides)
{
    const BoardSizeCase& c = GetParam();
    Fixture fx;
    const Bytes before = Pattern(c.snorSize, 75);
    WriteAll(fx.Snor(), before);
    ASSERT_TRUE(fx.StartSim(c.board));
    WriteText(fx.Work() / "app.hex", BuildIntelHex(c.blocks));
    const ProcessResult r = fx.Run({"-w", fx.Path("app.hex"), "--storage", "snor"});
    const bool all = c.written == c.blocks.size();
    EXPECT_EQ(r.exitCode, all ? 0 : 1) << r.out << r.err;
    EXPECT_NE(r.out.find(all ? "Complete ZOLK\n" : "Failed ZOLK\n"), std::string::npos) << r.out;
    for (const std::string& message : c.messages) {
        EXPECT_NE(r.out.find(fx.Expand(message)), std::string::npos) << message << "\n" << r.out;
    }
    Bytes expected = before;
    for (size_t i = 0; i < c.written; ++i) {
        std::copy(c.blocks[i].bytes.begin(), c.blocks[i].bytes.end(),
                  expected.begin() + static_cast<std::ptrdiff_t>(c.blocks[i].address));
    }
    EXPECT_TRUE(ReadAll(fx.Snor()) == expected);
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, E2EImageBoardSize,
    testing::Values(
        // The chip's rows give snor no part without the expanded flash; the
        // board has 2 MiB of it.
        BoardSizeCase{"SnorWhereTheRowsGiveNoPart",
                      {"--firmware-running", "--chip", "0x30230", "--snor-size", "2048K"},
                      2 * kMiB,
                      {{0x1000, Pattern(3000, 76)}},
                      1,
                      {"1 piece, 3000 bytes to write into snor"}},
        // Past the last bank (1 MiB of snor), inside the storage: a data area.
        BoardSizeCase{"PieceBeyondTheLastBank",
                      BoardArgs(true, {"--snor-size", "2048K"}),
                      2 * kMiB,
                      {{0x1000, Pattern(100, 77)}, {0x180000, Pattern(5000, 78)}},
                      2,
                      {}},
        // The board has 1 MiB of snor: the last piece runs 0x100 bytes past it.
        BoardSizeCase{"PieceTheBoardDoesNotHave",
                      BoardArgs(true),
                      kMiB,
                      {{0x1000, Pattern(100, 73)}, {0xFFF00, Pattern(0x200, 74)}},
                      1,
                      {"The board refused the write of 512 bytes at 0xFFF00 of snor (reason INVALID_CMD)",
                       "1 of 2 pieces of {app.hex} (100 of 612 bytes) were written before the piece at 0xFFF00 "
                       "failed"}}),
    CaseName());

}  // namespace
}  // namespace e2e
