// Command lines that would do something other than what they say are
// refused before the port is opened: a message, the hint line, the early
// end, and nothing sent to the board.
#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

// One command line that must be refused, with the message it must print.
struct RefusalCase {
    const char* name;
    // fx.Expand turns a braced name into its path in the working directory.
    std::vector<std::string> args;  // after --port; {img.bin} is a 5000-byte file, {dump.bin} a new dump path
    // Searched as a substring of the output, so it can be just the start of a longer line.
    std::string message;
};

// Gives gtest the case name for its output, instead of a dump of the struct's bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class E2ERefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(E2ERefusal, NothingSent)
{
    const RefusalCase& c = GetParam();
    Fixture fx;
    const fs::path trace = fx.Dir() / "trace.jsonl";
    // The trace records each packet the simulator receives; an empty trace at the end shows that
    // nothing reached the board.
    ASSERT_TRUE(fx.StartSim(BoardArgs(true, {"--trace", trace.string()})));
    // The only file made; the check below shows that a refused dump path such as dump.bin is never
    // created.
    fx.MakeFile("img.bin", Pattern(5000, 81));
    std::vector<std::string> args;
    for (const std::string& arg : c.args) {
        args.push_back(fx.Expand(arg));
    }
    // The time limit bounds a run that wrongly goes on to wait on the board instead of ending.
    const ProcessResult r = fx.Run(args, ZOLK_QEX_PATH, 30000);
    // The early-end status, not the failure status 1, marks a command line refused before any
    // work.
    EXPECT_EQ(r.exitCode, kExitEarlyEnd) << r.out << r.err;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.message << "\n" << r.out;
    EXPECT_NE(r.out.find("Try '--help' for more information.\n"), std::string::npos) << r.out;
    // A successful open is logged as "Complete open port(...)", so the missing text shows the
    // refusal came before the port was opened.
    EXPECT_EQ(r.out.find("open port"), std::string::npos) << r.out;
    EXPECT_EQ(fx.WorkFiles(), std::vector<std::string>{"img.bin"});
    // The simulator is stopped first, so it takes in nothing more while its trace is read.
    fx.Sim().Stop();
    EXPECT_TRUE(ReceivedPackets(trace).empty());
}

// Worked bounds: 0100 would read as octal 64, so the message offers 100 or 0x64; 4097 is one byte
// over the 4096 a hold read allows; 0x10000000000000000 is 2^64, one past what 64 bits hold; "-1",
// "1x" and "fd:x" fail as numbers.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, E2ERefusal,
    testing::Values(
        RefusalCase{"LowFormatLimitedToAStorage",
                    {"--low-format", "--storage", "snor"},
                    "A low format erases all storage of the board (eflash and snor) - --storage cannot limit it"},
        RefusalCase{"BankWriteWithAnAddress",
                    {"-w", "{img.bin}", "--bank", "0", "--addr", "8"},
                    "--addr needs --storage [snor|eflash] - a write or dump by bank covers the bank's eflash and "
                    "snor parts"},
        RefusalCase{"BankDumpWithSizeAndAddress",
                    {"-r", "{dump.bin}", "--bank", "1", "--size", "0x100", "--addr", "0x1234"},
                    "--addr with --size needs --storage [snor|eflash]"},
        RefusalCase{"UnknownStorageName",
                    {"-w", "{img.bin}", "--storage", "SNOR"},
                    "\"SNOR\" is invalid storage type - the storage types are snor and eflash\n"},
        RefusalCase{"StrayArgument",
                    {"--device-info", "extra"},
                    "Unexpected argument : extra - not an option nor the value of one\n"},
        RefusalCase{"OptionWhereTheFileNameShouldBe",
                    {"-r", "--bank", "0"},
                    "The file name of -r begins with '-' : --bank - is the file name missing? Write ./--bank"},
        RefusalCase{"EmptyValue", {"-w", "{img.bin}", "--port", ""}, "The value of --port is empty\n"},
        RefusalCase{"NegativeSize", {"-r", "{dump.bin}", "--storage", "snor", "--size", "-1"}, "-1 is invalid value\n"},
        RefusalCase{"EventsDescriptorNotANumber",
                    {"-w", "{img.bin}", "--storage", "snor", "--events", "fd:x"},
                    "--events fd:x - fd: takes a descriptor number (fd:3); write ./fd:x for a file of that name\n"},
        RefusalCase{"HoldWithoutTheWait",
                    {"-w", "{img.bin}", "--storage", "snor", "--hold", "fd:0"},
                    "--hold needs --wait-board - it holds the fresh board that the wait found\n"},
        RefusalCase{"HoldOnAFileName",
                    {"--wait-board", "-w", "{img.bin}", "--storage", "snor", "--hold", "go.txt"},
                    "--hold go.txt - it takes an inherited descriptor: fd:n (fd:4)\n"},
        RefusalCase{"HoldReadWithoutTheHold",
                    {"--wait-board", "-w", "{img.bin}", "--storage", "snor", "--hold-read", "snor:0:16"},
                    "--hold-read needs --hold - the bytes it reads are for the program that gives the go\n"},
        RefusalCase{"HoldReadLargerThanItsBound",
                    {"--wait-board", "-w", "{img.bin}", "--storage", "snor", "--hold", "fd:0", "--hold-read",
                     "snor:0x1F000:4097"},
                    "--hold-read snor:0x1F000:4097 - it takes eflash or snor, a byte address and a size of 1 to 4096 "
                    "bytes: snor:0x1F000:32\n"},
        RefusalCase{"HoldReadOfAnUnknownStorage",
                    {"--wait-board", "-w", "{img.bin}", "--storage", "snor", "--hold", "fd:0", "--hold-read",
                     "flash:0:16"},
                    "--hold-read flash:0:16 - it takes eflash or snor"},
        RefusalCase{"NumberWithTrailingJunk", {"--bank", "1x"}, "1x is invalid value\n"},
        RefusalCase{"AddressWithALeadingZero",
                    {"-w", "{img.bin}", "--storage", "snor", "--addr", "0100"},
                    "0100 reads as octal 64: write 100 or 0x64\n"},
        RefusalCase{"NumberTooLarge",
                    {"-w", "{img.bin}", "--storage", "snor", "--addr", "0x10000000000000000"},
                    "0x10000000000000000 is invalid value\n"}),
    CaseName());

}  // namespace
}  // namespace e2e
