// Image files made at test time by the real toolchain (a cross compiler and
// linker for a microcontroller, the host's compiler and linker, objcopy and
// srecord's srec_cat), written with -w over storage filled with a random
// pattern. What the storage must hold afterwards is made by the same real
// tools: srec_cat lays the image, as the tools read it, over the pattern. So
// a reader that writes bytes no converter would write (the ELF headers the
// linker put into the first segment, the padding between sections, .bss),
// or writes the bytes at the wrong place (.data at its run address instead
// of its load address), or takes a damaged text image for raw data, shows
// as a difference from what the real tools say.
#include <cstdlib>
#include <sstream>

#include "common/image_builder.h"
#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

// The firmware of the images: code, read-only data, initialised data (run
// from RAM, loaded from flash) and zero-filled data.
constexpr const char* kFirmwareSource = R"(const unsigned char table[300] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
unsigned int counter = 0x11223344;
unsigned char buffer[64] = {0xA5, 0x5A};
unsigned int zeroes[32];
int main(void) { zeroes[1] = counter + table[2] + buffer[0]; return (int)zeroes[1]; }
void _start(void) { main(); for (;;) {} }
)";

// Flash from 0x10200 (a boot loader below it), RAM elsewhere: the linker
// puts the ELF and program headers into the first segment, from 0x10000;
// .rodata starts on a 256-byte boundary, leaving padding after .text; .data
// runs at 0x20000000 and is loaded after .rodata in flash; .bss has no bytes.
constexpr const char* kArmScript = R"(MEMORY { FLASH (rx) : ORIGIN = 0x10200, LENGTH = 0x40000
         RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 0x10000 }
ENTRY(_start)
SECTIONS {
  .text : { *(.text*) } > FLASH
  .rodata ALIGN(256) : { *(.rodata*) } > FLASH
  .data : { *(.data*) } > RAM AT > FLASH
  .bss : { *(.bss*) *(COMMON) } > RAM
}
)";

// The same firmware linked for the host (64-bit ELF): the linker pads
// between .text and .rodata.
constexpr const char* kHostScript = R"(ENTRY(_start)
SECTIONS {
  . = 0x40000;
  .text : { *(.text*) }
  .rodata ALIGN(16) : { *(.rodata*) }
  . = ALIGN(0x1000);
  .data : { *(.data*) }
  .bss : { *(.bss*) *(COMMON) }
  /DISCARD/ : { *(.eh_frame*) *(.note*) *(.comment) }
}
)";

constexpr const char* kArmElf =
    "arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -O1 -nostdlib -T arm.ld -o arm.elf app.c";
constexpr const char* kArmHex = "arm-none-eabi-objcopy -O ihex arm.elf arm.hex";

// The tools of these tests, and the Debian packages that hold them.
struct Tool {
    const char* command;
    const char* package;
};

constexpr Tool kTools[] = {
    {"arm-none-eabi-gcc", "gcc-arm-none-eabi"},
    {"arm-none-eabi-objcopy", "binutils-arm-none-eabi"},
    {"srec_cat", "srecord"},
    {"srec_info", "srecord"},
    {"gcc", "gcc"},
    {"ld", "binutils"},
    {"objcopy", "binutils"},
};

// The tools that are not installed, with their packages; empty when all are.
std::string MissingTools()
{
    std::string missing;
    for (const Tool& tool : kTools) {
        const std::string probe = std::string("command -v ") + tool.command + " >/dev/null 2>&1";
        if (std::system(probe.c_str()) != 0) {
            missing += std::string(missing.empty() ? "" : ", ") + tool.command + " (" + tool.package + ")";
        }
    }
    return missing;
}

#define SKIP_WITHOUT_TOOLCHAIN()                                                                        \
    do {                                                                                                \
        const std::string missing = MissingTools();                                                     \
        if (!missing.empty()) {                                                                         \
            GTEST_SKIP() << "the image toolchain is not installed: " << missing                         \
                         << " - tools/run_tests.sh installs it";                                        \
        }                                                                                               \
    } while (false)

// Runs the shell commands in the directory; fails the test with their output
// when they fail.
::testing::AssertionResult Shell(const fs::path& dir, const std::string& commands)
{
    const ProcessResult r = RunProcess({"/bin/sh", "-ec", commands}, "", 120000, dir.string());
    if (r.exitCode != 0) {
        return ::testing::AssertionFailure() << commands << "\n" << r.out << r.err;
    }
    return ::testing::AssertionSuccess();
}

// The sources of every image, in the directory.
void WriteSources(const fs::path& dir)
{
    WriteText(dir / "app.c", kFirmwareSource);
    WriteText(dir / "arm.ld", kArmScript);
    WriteText(dir / "host.ld", kHostScript);
}

// The bytes srec_info says the Intel HEX file holds: the sum of its data
// ranges. *pSaid gets what it said.
uint64_t BytesSrecInfoSees(const fs::path& dir, const std::string& file, std::string* pSaid)
{
    const ProcessResult r = RunProcess({"/usr/bin/env", "srec_info", file, "-intel"}, "", 60000, dir.string());
    *pSaid = r.out + r.err;
    std::istringstream lines(r.out);
    std::string line;
    uint64_t total = 0;
    while (std::getline(lines, line)) {
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos) {
            continue;
        }
        const size_t start = line.find_last_of(" \t", dash - 1) + 1;
        const uint64_t first = std::stoull(line.substr(start, dash - start), nullptr, 16);
        const uint64_t last = std::stoull(line.substr(dash + 3), nullptr, 16);
        total += last - first + 1;
    }
    return total;
}

struct ToolchainCase {
    const char* name;
    const char* file;  // the image written with -w
    // Shell commands (in the working directory, beside the sources) that
    // make the file and ref.hex: what the file holds, as the real tools read
    // it, in Intel HEX.
    std::string make;
    const char* formatSeen;  // as the plan line names it
};

void PrintTo(const ToolchainCase& c, std::ostream* os) { *os << c.name; }

class E2EToolchainImage : public testing::TestWithParam<ToolchainCase> {};

// The storage after the write is the pattern with the image laid over it by
// srec_cat, byte for byte, and the plan counts the bytes srec_info sees.
TEST_P(E2EToolchainImage, WritesWhatTheToolsSayItHolds)
{
    SKIP_WITHOUT_TOOLCHAIN();
    const ToolchainCase& c = GetParam();
    Fixture fx;
    WriteSources(fx.Work());
    ASSERT_TRUE(Shell(fx.Work(), c.make));
    const Bytes before = Pattern(2 * kMiB, 91);
    WriteAll(fx.Work() / "before.bin", before);
    ASSERT_TRUE(Shell(fx.Work(), "srec_cat before.bin -binary -exclude -within ref.hex -intel ref.hex -intel "
                                 "-o expected.bin -binary"));
    const Bytes expected = ReadAll(fx.Work() / "expected.bin");
    ASSERT_EQ(expected.size(), before.size());
    ASSERT_NE(expected, before);

    WriteAll(fx.Eflash(), before);
    ASSERT_TRUE(fx.StartSim(BoardArgs(true)));
    const ProcessResult r = fx.Run({"-w", fx.Path(c.file), "--storage", "eflash", "--verify", "--debug"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Complete ZOLK\n"), std::string::npos) << r.out;
    const std::string plan = std::string(c.file) + " (" + c.formatSeen + "): ";
    const size_t at = r.out.find(plan);
    ASSERT_NE(at, std::string::npos) << plan << "\n" << r.out;
    std::string said;
    const uint64_t seen = BytesSrecInfoSees(fx.Work(), "ref.hex", &said);
    ASSERT_GT(seen, 0u) << said;
    const std::string bytes = ", " + std::to_string(seen) + " bytes to write";
    EXPECT_NE(r.out.find(bytes, at), std::string::npos) << bytes << "\n" << r.out.substr(at, 200) << "\n" << said;

    const Bytes after = ReadAll(fx.Eflash());
    ASSERT_EQ(after.size(), expected.size());
    size_t differ = 0;
    while (differ < after.size() && after[differ] == expected[differ]) {
        ++differ;
    }
    EXPECT_EQ(differ, after.size()) << "first difference at 0x" << std::hex << differ << ": wrote 0x"
                                    << int(after[differ]) << ", the tools say 0x" << int(expected[differ]);
}

INSTANTIATE_TEST_SUITE_P(
    Images, E2EToolchainImage,
    testing::Values(
        // The headers in the first segment (0x10000..0x101FF), the padding
        // before .rodata, .data by its load address, .bss not written.
        ToolchainCase{"ArmElf", "arm.elf", std::string(kArmElf) + " && " + kArmHex + " && cp arm.hex ref.hex", "ELF"},
        // The same file by another name that says what it is.
        ToolchainCase{"ArmElfNamedAxf", "arm.axf",
                      std::string(kArmElf) + " && " + kArmHex + " && cp arm.hex ref.hex && cp arm.elf arm.axf", "ELF"},
        // A 64-bit ELF from the host's linker, one byte of padding after .text.
        ToolchainCase{"HostElf64", "host.elf",
                      "gcc -c -O1 -fno-pic -fno-asynchronous-unwind-tables -o host.o app.c && "
                      "ld -static -T host.ld -o host.elf host.o && objcopy -O ihex host.elf ref.hex",
                      "ELF"},
        ToolchainCase{"ObjcopyIntelHex", "arm.hex", std::string(kArmElf) + " && " + kArmHex + " && cp arm.hex ref.hex",
                      "Intel HEX"},
        ToolchainCase{"SrecCat255ByteRecordsCrLf", "long.ihx",
                      std::string(kArmElf) + " && " + kArmHex +
                          " && srec_cat arm.hex -intel -o long.hex -intel -obs=255 && sed 's/$/\\r/' long.hex > "
                          "long.ihx && srec_cat long.ihx -intel -o ref.hex -intel",
                      "Intel HEX"},
        ToolchainCase{"SrecCatSegmentAddresses", "segments.hex",
                      std::string(kArmElf) + " && " + kArmHex +
                          " && srec_cat arm.hex -intel -o segments.hex -intel -address-length=3 && "
                          "srec_cat segments.hex -intel -o ref.hex -intel",
                      "Intel HEX"},
        ToolchainCase{"ObjcopySrec", "arm.srec",
                      std::string(kArmElf) + " && arm-none-eabi-objcopy -O srec arm.elf arm.srec && "
                                             "srec_cat arm.srec -motorola -o ref.hex -intel",
                      "Motorola S-record"},
        ToolchainCase{"SrecCatS19WithCount", "low.s19",
                      std::string(kArmElf) + " && " + kArmHex +
                          " && srec_cat arm.hex -intel -offset -0x10000 -o low.s19 -motorola -address-length=2 "
                          "-enable=data-count && srec_cat low.s19 -motorola -o ref.hex -intel",
                      "Motorola S-record"},
        ToolchainCase{"SrecCatS37WithCountUnderAPlainName", "image.dat",
                      std::string(kArmElf) + " && " + kArmHex +
                          " && srec_cat arm.hex -intel -o image.dat -motorola -address-length=4 -enable=data-count "
                          "&& srec_cat image.dat -motorola -o ref.hex -intel",
                      "Motorola S-record"}),
    CaseName());

struct DamagedCase {
    const char* name;
    const char* file;
    // Shell commands that make the file from arm.hex and arm.srec.
    const char* damage;
    const char* message;  // after "Write file {file} "
};

void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

class E2EToolchainImageDamaged : public testing::TestWithParam<DamagedCase> {};

// A text image damaged in its first line is refused as what it is, naming
// the line, and nothing is written - never taken for raw data.
TEST_P(E2EToolchainImageDamaged, IsRefusedNotWrittenRaw)
{
    SKIP_WITHOUT_TOOLCHAIN();
    const DamagedCase& c = GetParam();
    Fixture fx;
    WriteSources(fx.Work());
    ASSERT_TRUE(Shell(fx.Work(), std::string(kArmElf) + " && " + kArmHex +
                                     " && srec_cat arm.hex -intel -o arm.srec -motorola -address-length=3 && " +
                                     c.damage));
    const Bytes before = Pattern(2 * kMiB, 92);
    WriteAll(fx.Eflash(), before);
    ASSERT_TRUE(fx.StartSim(BoardArgs(true)));
    const ProcessResult r = fx.Run({"-w", fx.Path(c.file), "--storage", "eflash", "--verify"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const std::string message = "Write file " + fx.Path(c.file) + " " + c.message;
    EXPECT_NE(r.out.find(message), std::string::npos) << message << "\n" << r.out;
    EXPECT_NE(r.out.find("Failed ZOLK\n"), std::string::npos) << r.out;
    EXPECT_TRUE(ReadAll(fx.Eflash()) == before);
}

INSTANTIATE_TEST_SUITE_P(
    FirstLines, E2EToolchainImageDamaged,
    testing::Values(
        DamagedCase{"LetterInTheFirstRecord", "letter.dat", "sed '1s/^:020000/:0200G0/' arm.hex > letter.dat",
                    "is not a valid Intel HEX file - line 1: 'G' is not a hexadecimal digit"},
        DamagedCase{"DigitLostInTheFirstRecord", "lost.dat", "sed '1s/^:0200000/:020000/' arm.hex > lost.dat",
                    "is not a valid Intel HEX file - line 1: odd number of hexadecimal digits (13)"},
        DamagedCase{"SemicolonForTheColon", "semicolon.dat", "sed '1s/^:/;/' arm.hex > semicolon.dat",
                    "is not a valid Intel HEX file - line 1: not an Intel HEX record (no ':' at its start)"},
        // objcopy starts with an extended segment address record for an image
        // below 1 MiB: ":020000021000EC", and ends its lines with CR-LF.
        DamagedCase{"ChecksumOfTheFirstRecord", "sum.hex", "sed '1s/EC/00/' arm.hex > sum.hex",
                    "is not a valid Intel HEX file - line 1: checksum 0x00, expected 0xEC"},
        DamagedCase{"DamagedHeaderRecord", "header.dat", "sed '1s/^S0/X0/' arm.srec > header.dat",
                    "is not a valid Motorola S-record file - line 1: not an S-record (no 'S' at its start)"},
        DamagedCase{"HeaderRecordCutShort", "cut.s28", "sed '1s/..$//' arm.srec > cut.s28",
                    "is not a valid Motorola S-record file - line 1: byte count 0x"},
        // The name says what it must be: read as that, whatever it holds.
        DamagedCase{"BinaryNamedHex", "binary.h86", "printf '\\001\\002\\003\\377' > binary.h86",
                    "is not a valid Intel HEX file - line 1: not an Intel HEX record (no ':' at its start)"},
        DamagedCase{"TextThatIsNoImage", "notes.txt", "printf 'flash this at 0x10200\\n' > notes.txt",
                    "is refused - the file is text, but no line at its start is an Intel HEX or S-record record, "
                    "and text is not written as raw bytes unless --format bin says so"}),
    CaseName());

}  // namespace
}  // namespace e2e
