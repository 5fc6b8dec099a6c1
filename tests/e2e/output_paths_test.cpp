// Dump and report paths no run writes into: a file the user made read-only,
// a FIFO (whose open would wait for a reader without a word), and the serial
// port itself. Each is refused before the port opens, with a message naming
// the path and the reason; nothing reaches the board and the path is left as
// it was.
#include <sys/stat.h>

#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

struct OutputPathCase {
    const char* name;
    // After --port; {port} is the board's device, {name} a path of the
    // working directory.
    std::vector<std::string> args;
    std::string message;  // {port} and {name} expanded as in args
};

void PrintTo(const OutputPathCase& c, std::ostream* os) { *os << c.name; }

class E2EOutputPath : public testing::TestWithParam<OutputPathCase> {};

TEST_P(E2EOutputPath, RefusedBeforeThePortOpens)
{
    const OutputPathCase& c = GetParam();
    Fixture fx;
    const fs::path trace = fx.Dir() / "trace.jsonl";
    ASSERT_TRUE(fx.StartSim(BoardArgs(true, {"--trace", trace.string()})));
    const Bytes golden = Pattern(3000, 91);
    fx.MakeFile("golden.bin", golden);
    fs::permissions(fx.Path("golden.bin"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    ASSERT_EQ(mkfifo(fx.Path("pipe").c_str(), 0644), 0);
    const auto expand = [&fx](std::string text) {
        for (size_t at = text.find("{port}"); at != std::string::npos; at = text.find("{port}")) {
            text.replace(at, 6, fx.Sim().PtyPath());
        }
        return fx.Expand(text);
    };
    std::vector<std::string> args;
    for (const std::string& arg : c.args) {
        args.push_back(expand(arg));
    }
    // A FIFO that is opened would hold the run until the limit.
    const ProcessResult r = fx.Run(args, ZOLK_QEX_PATH, 30000);
    EXPECT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(expand(c.message)), std::string::npos) << expand(c.message) << "\n" << r.out;
    EXPECT_NE(r.out.find("Failed ZOLK\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("open port"), std::string::npos) << r.out;
    EXPECT_EQ(fx.WorkFiles(), (std::vector<std::string>{"golden.bin", "pipe"}));
    EXPECT_TRUE(ReadAll(fx.Path("golden.bin")) == golden);
    fx.Sim().Stop();
    EXPECT_TRUE(ReceivedPackets(trace).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, E2EOutputPath,
    testing::Values(
        OutputPathCase{"DumpOverAReadOnlyFile",
                       {"-r", "{golden.bin}", "--storage", "snor", "--size", "8"},
                       "Dump file {golden.bin} is read-only, and is not replaced\n"},
        OutputPathCase{"ReportOverAReadOnlyFile",
                       {"--device-info", "--report", "{golden.bin}"},
                       "Report file {golden.bin} is read-only, and is not replaced - the run is refused, and no "
                       "report is written\n"},
        OutputPathCase{"DumpIntoAFifo",
                       {"-r", "{pipe}", "--storage", "snor", "--size", "8"},
                       "Dump file {pipe} is a named pipe (FIFO), not a file\n"},
        OutputPathCase{"ReportIntoAFifo",
                       {"--device-info", "--report", "{pipe}"},
                       "Report file {pipe} is a named pipe (FIFO), not a file - the run is refused"},
        OutputPathCase{"DumpIntoThePort",
                       {"-r", "{port}", "--storage", "snor", "--size", "8"},
                       "Dump file {port} is the serial port {port} - the dump would go into the line\n"},
        OutputPathCase{"ReportIntoThePort",
                       {"--device-info", "--report", "{port}"},
                       "Report file {port} is the serial port {port} - the run is refused, and no report is "
                       "written\n"}),
    CaseName());

}  // namespace
}  // namespace e2e
