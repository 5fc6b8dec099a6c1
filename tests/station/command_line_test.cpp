// zolk_station's command line: every option of its usage is in the manual
// page, the station guide and the completion; wrong command lines end with 2 and
// the reason; a station file or record that cannot be used with 1.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "common/case_name.h"
#include "common/file_data.h"
#include "common/sim_process.h"
#include "common/temp_dir.h"

namespace {

// Gathers every long option that --help prints and requires each one to appear in the manual page,
// the station guide and the shell completion. Adding an option to the usage without updating all
// three makes one of the three checks below fail for that option.
TEST(StationCommandLine, EveryOptionIsDocumented)
{
    const ProcessResult help = RunProcess({ZOLK_STATION_PATH, "--help"}, "", 10000);
    ASSERT_EQ(help.exitCode, 0) << help.err;
    std::set<std::string> options;
    // Matches two dashes, a lowercase letter, then letters or dashes, so "--serve" and "--summary"
    // match but a bare "--" does not; the set keeps each option once even if the help names it
    // several times.
    const std::regex option(R"(--[a-z][a-z-]*)");
    for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), option); it != std::sregex_iterator(); ++it) {
        options.insert(it->str());
    }
    // Requires at least six distinct options, so an empty or cut-short help text cannot pass the
    // loop below with nothing to check.
    ASSERT_GE(options.size(), 6u);
    // Roff source writes a hyphen as a backslash-dash, so "\-\-record" is turned into "--record"
    // before the plain find.
    const std::string man =
        std::regex_replace(ReadText(std::string(ZOLK_SOURCE_DIR) + "/man/zolk_station.1"), std::regex(R"(\\-)"), "-");
    const std::string guide = ReadText(std::string(ZOLK_SOURCE_DIR) + "/docs/station.md");
    const std::string completion = ReadText(std::string(ZOLK_SOURCE_DIR) + "/completion/zolk_station");
    for (const std::string& o : options) {
        EXPECT_NE(man.find(o), std::string::npos) << o << " is missing from the manual page";
        // The guide must show the option right after a backtick, as inline code, not only mention
        // it somewhere in the prose.
        EXPECT_NE(guide.find("`" + o), std::string::npos) << o << " is missing from docs/station.md";
        EXPECT_NE(completion.find(o), std::string::npos) << o << " is missing from the completion";
    }
}

// One refused command line: the arguments after the program path, the exit status wanted (2 for a
// malformed command line, 1 for a station file or record that cannot be used) and the exact first
// line of standard error.
struct BadCommand {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* message;  // the first line of standard error
};

class StationRefuses : public ::testing::TestWithParam<BadCommand> {};

// Runs one row of the table in a fresh temporary directory and checks the exit status, the first
// error line and an empty standard output.
TEST_P(StationRefuses, WithTheReason)
{
    TempDir dir("zolk_station_cli");
    ASSERT_TRUE(dir.Made());
    // The file has a name but no job, so only the StationFileIncomplete row reaches the station's
    // check for a missing job.
    std::ofstream(dir / "bad.toml") << "name = \"a\"\n";
    std::vector<std::string> argv = {ZOLK_STATION_PATH};
    for (const std::string& a : GetParam().args) {
        // Every "DIR" in an argument becomes the temporary directory, so "DIR/none.toml" names a
        // file there that is never created.
        argv.push_back(std::regex_replace(a, std::regex("DIR"), dir.String()));
    }
    const ProcessResult r = RunProcess(argv, "", 10000);
    EXPECT_EQ(r.exitCode, GetParam().exitCode);
    // Only the text before the first newline is compared; with no newline, find gives npos and
    // substr keeps the whole of standard error.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
              std::regex_replace(GetParam().message, std::regex("DIR"), dir.String()));
    EXPECT_EQ(r.out, "");
}

// ServeBadPort passes 70000, one above the largest port 65535; ServeNoAddress lacks the colon
// after the bracketed address; the rows with status 1 end with the system's reason for the failed
// read.
const BadCommand kBadCommands[] = {
    {"NoStationFile", {}, 2, "zolk_station: give the station file"},
    {"TwoStationFiles", {"a.toml", "b.toml"}, 2, "zolk_station: one station file, not also 'b.toml'"},
    {"UnknownOption", {"--plane", "a.toml"}, 2, "zolk_station: unknown option '--plane'"},
    {"MissingValue", {"--record"}, 2, "zolk_station: option '--record' needs a value"},
    {"StationWithoutSummary", {"--station", "x", "a.toml"}, 2, "zolk_station: --station goes with --summary"},
    {"SummaryWithStationFile", {"--summary", "r.sqlite", "a.toml"}, 2, "zolk_station: --summary takes only --station"},
    {"ServeBadPort", {"--serve", "70000", "a.toml"}, 2,
     "zolk_station: --serve takes [ADDR:]PORT with a port from 0 to 65535, not '70000'"},
    {"ServeWithSummary", {"--serve", "8080", "--summary", "r.sqlite"}, 2, "zolk_station: --summary takes only --station"},
    {"ServeNoAddress", {"--serve", "[::1]8080", "a.toml"}, 2,
     "zolk_station: --serve: an IPv6 address goes as [ADDR]:PORT, not '[::1]8080'"},
    {"SummaryOfNothing", {"--summary", "DIR/none.sqlite"}, 1,
     "zolk_station: cannot read the record DIR/none.sqlite: No such file or directory"},
    {"StationFileMissing", {"DIR/none.toml"}, 1, "zolk_station: DIR/none.toml: cannot read the station file: No such file or directory"},
    {"StationFileIncomplete", {"DIR/bad.toml"}, 1, "zolk_station: DIR/bad.toml: the station file needs job"},
};

// ValuesIn runs WithTheReason once for each row of kBadCommands.
INSTANTIATE_TEST_SUITE_P(Table, StationRefuses, ::testing::ValuesIn(kBadCommands), CaseName());

}  // namespace
