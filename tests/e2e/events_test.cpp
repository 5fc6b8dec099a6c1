// --events FILE|fd:N: the event lines of runs that end every way, each line
// checked against docs/events.schema.json by a JSON Schema validator, then
// read for what it says: the start line first, the steps in pairs, the chip,
// progress at most ten times a second, the messages, the verdict last. Then
// the sinks: a descriptor handed down, a reader that went away, a descriptor
// that is not open, a path that is one of the run's own files.
#include <signal.h>

#include "common/json_check.h"
#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

// The lines of an events file, each checked by the validator first.
::testing::AssertionResult ReadEventLines(const fs::path& path, std::vector<Json>* lines)
{
    const std::string faults = SchemaFaults(EventsSchema(), path.string(), true);
    if (!faults.empty()) {
        return ::testing::AssertionFailure() << "schema check failed:\n" << faults;
    }
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        lines->push_back(Json::parse(line));
    }
    if (lines->empty()) {
        return ::testing::AssertionFailure() << "no event lines in " << path;
    }
    return ::testing::AssertionSuccess();
}

std::vector<const Json*> OfKind(const std::vector<Json>& lines, const std::string& kind)
{
    std::vector<const Json*> found;
    for (const Json& line : lines) {
        if (line["event"] == kind) {
            found.push_back(&line);
        }
    }
    return found;
}

struct EventsCase {
    const char* name;
    std::vector<std::string> sim;   // qex_sim options
    std::vector<std::string> args;  // zolk_qex options; {name} is a file of the working folder
    bool perChipForm;
    int exitCode;
    const char* result;               // of the verdict line
    int exitStatus;                   // of the verdict line
    std::vector<std::string> steps;   // "name result" of each ended step, in order
    std::vector<std::string> starts;  // "name storage bank file" of each started step ("-": null)
    const char* verdictMessage;       // the start of the verdict's message; null: none
    const char* chipNumber;           // null: no chip line
    const char* enforced;             // null: the chip line says null
    int stopSignal = 0;               // sent once a tenth of the transfer has arrived
};

void PrintTo(const EventsCase& c, std::ostream* os) { *os << c.name; }

std::string Or(const Json& value, const std::string& none = "-")
{
    return value.is_null() ? none : value.is_string() ? value.get<std::string>() : value.dump();
}

class E2EEvents : public testing::TestWithParam<EventsCase> {};

TEST_P(E2EEvents, DescribeTheRun)
{
    const EventsCase& c = GetParam();
    if (c.perChipForm && PerChipForm().empty()) {
        GTEST_SKIP() << "no per-chip form in this build";
    }
    Fixture fx;
    ASSERT_TRUE(fx.StartSim(c.sim));
    fx.MakeFile("image.bin", Pattern(96 * 1024, 61));
    fx.MakeFile("zolk.bin", Pattern(kZolkImageSize, 62));
    fx.MakeFile("hsm.bin", Pattern(kHsmFileSize, 63));
    std::vector<std::string> args;
    for (const std::string& a : c.args) {
        args.push_back(fx.Expand(a));
    }
    args.insert(args.end(), {"--events", fx.Path("events.jsonl")});
    bool sent = false;
    const ProcessResult r = fx.RunCase(args, c.perChipForm, c.stopSignal, &sent);
    ASSERT_EQ(sent, c.stopSignal != 0) << r.out;
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;

    std::vector<Json> lines;
    ASSERT_TRUE(ReadEventLines(fx.Work() / "events.jsonl", &lines)) << r.out;
    EXPECT_EQ(lines.front()["event"], "start");
    EXPECT_EQ(lines.front()["pid"].is_number(), true);
    const Json& verdict = lines.back();
    ASSERT_EQ(verdict["event"], "verdict") << verdict.dump();
    EXPECT_EQ(verdict["result"], c.result);
    EXPECT_EQ(verdict["exit_status"], c.exitStatus);
    if (c.verdictMessage == nullptr) {
        EXPECT_TRUE(verdict["message"].is_null()) << verdict.dump();
    } else {
        EXPECT_EQ(Or(verdict["message"]).rfind(c.verdictMessage, 0), 0u) << verdict.dump();
    }

    // Every console message is a line too, without its tag.
    const auto messages = OfKind(lines, "message");
    const std::string last = c.exitCode == 0 ? "Complete ZOLK" : "Failed ZOLK";
    if (c.exitStatus == 0 || c.exitStatus == 1) {
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const Json* m) {
            return (*m)["text"] == last && (*m)["level"] == (c.exitCode == 0 ? "success" : "error");
        })) << r.out;
    }
    for (const Json* m : messages) {
        EXPECT_EQ(Or((*m)["text"]).find("[main:"), std::string::npos) << m->dump();
    }

    // Steps: each started line is followed by its ended line, same index and
    // name, before the next step starts; indices count from 1.
    std::vector<std::string> ended;
    std::vector<std::string> started;
    int open = 0;
    int expectedIndex = 1;
    for (const Json& line : lines) {
        if (line["event"] != "step") {
            continue;
        }
        const int index = line["index"];
        EXPECT_EQ(index, expectedIndex) << line.dump();
        if (line["state"] == "started") {
            EXPECT_EQ(open, 0) << line.dump();
            open = index;
            started.push_back(Or(line["name"]) + " " + Or(line["storage"]) + " " + Or(line["bank"]) + " " +
                              (line["file"].is_null() ? "-" : fs::path(Or(line["file"])).filename().string()));
        } else {
            EXPECT_TRUE(open == index || line["result"] == "not run") << line.dump();
            open = 0;
            ++expectedIndex;
            ended.push_back(Or(line["name"]) + " " + Or(line["result"]));
            // What ended a failed step, or why a step was not run, is
            // said; a step that went well has nothing to say (a stopped one
            // may have either).
            if (line["result"] == "failed" || line["result"] == "not run") {
                EXPECT_FALSE(line["message"].is_null()) << line.dump();
            } else if (line["result"] == "ok") {
                EXPECT_TRUE(line["message"].is_null()) << line.dump();
            }
        }
    }
    EXPECT_EQ(ended, c.steps);
    EXPECT_EQ(started, c.starts);

    const auto chips = OfKind(lines, "chip");
    if (c.chipNumber == nullptr) {
        EXPECT_TRUE(chips.empty());
    } else {
        ASSERT_EQ(chips.size(), 1u);
        EXPECT_EQ((*chips[0])["number"], c.chipNumber);
        EXPECT_EQ(Or((*chips[0])["enforced"], ""), c.enforced == nullptr ? "" : c.enforced);
        EXPECT_EQ((*chips[0])["flags"], Json::array({"expand-flash", "ecc"}));
    }

    // Progress: at most ten lines a second, each within its step's total.
    // The boot load's two images (HSM, then ZOLK) make one progress: one
    // total, and a done that never goes back.
    Json bootIndex;
    for (const Json& line : lines) {
        if (line["event"] == "step" && line["state"] == "started" && line["name"] == "boot load") {
            bootIndex = line["index"];
        }
    }
    double previous = -1;
    uint64_t bootDone = 0;
    uint64_t bootTotal = 0;
    for (const Json* p : OfKind(lines, "progress")) {
        const double t = (*p)["t"];
        EXPECT_GE(t - previous, 0.099) << p->dump();
        previous = t;
        EXPECT_LE((*p)["done"].get<uint64_t>(), (*p)["total"].get<uint64_t>());
        if (!bootIndex.is_null() && (*p)["index"] == bootIndex) {
            EXPECT_GE((*p)["done"].get<uint64_t>(), bootDone) << p->dump();
            EXPECT_TRUE(bootTotal == 0 || (*p)["total"].get<uint64_t>() == bootTotal) << p->dump();
            bootDone = (*p)["done"];
            bootTotal = (*p)["total"];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, E2EEvents,
    testing::Values(
        EventsCase{"BootThenBankWriteWithVerify",
                   BoardArgs(false),
                   {"--zolk", "{zolk.bin}", "--hsm", "{hsm.bin}", "-w", "{image.bin}", "--bank", "0", "--verify"},
                   false, 0, "complete", 0,
                   {"boot load ok", "query ok", "write ok", "verify ok"},
                   {"boot load - - -", "query - - -", "write eflash 0 image.bin", "verify eflash 0 image.bin"},
                   nullptr, "0x30230", nullptr},
        EventsCase{"RefusedWriteSkipsTheDump",
                   BoardArgs(true, {"--reject-chunk", "1"}),
                   {"-w", "{image.bin}", "--storage", "snor", "-r", "{dump.bin}", "--size", "8"},
                   false, 0 + 1, "failed", 1,
                   {"query ok", "write failed", "dump not run"},
                   {"query - - -", "write snor - image.bin"},
                   "Failed to send file", "0x30230", nullptr},
        EventsCase{"PerChipFormEnforcesItsNumber",
                   BoardArgs(true, {"--form", "per-chip"}),
                   {"--device-info"},
                   true, 0, "complete", 0,
                   {"query ok"},
                   {"query - - -"},
                   nullptr, "0x30230", "30230"},
        EventsCase{"RefusedCommandLine",
                   BoardArgs(true),
                   {"-w", "{image.bin}", "--bank", "7"},
                   false, kExitEarlyEnd, "failed", -1,
                   {},
                   {},
                   "Bank is supported only 0 and 1", nullptr, nullptr},
        EventsCase{"StoppedDump",
                   BoardArgs(true, {"--line-rate"}),
                   {"-r", "{dump.bin}", "--storage", "eflash", "--size", "512"},
                   false, 128 + SIGINT, "stopped", 128 + SIGINT,
                   {"query ok", "dump stopped"},
                   {"query - - -", "dump eflash - dump.bin"},
                   "", "0x30230", nullptr, SIGINT}),
    CaseName());

// Where the lines go besides a file named on the command line.
struct SinkCase {
    const char* name;
    // sh -c script run in front of zolk_qex ("$@"); $EVENTS is a path of the
    // working folder
    const char* wrapper;
    std::vector<std::string> args;  // after the run's own: --events and the rest; {name} as above
    int exitCode;
    const char* output;      // expected in the output; null: nothing
    bool linesInEvents;      // the file EVENTS holds valid lines ending in a complete verdict
};

void PrintTo(const SinkCase& c, std::ostream* os) { *os << c.name; }

class E2EEventSinks : public testing::TestWithParam<SinkCase> {};

TEST_P(E2EEventSinks, NeverChangeTheRun)
{
    const SinkCase& c = GetParam();
    Fixture fx;
    ASSERT_TRUE(fx.StartSim(BoardArgs(true)));
    const Bytes image = Pattern(64 * 1024, 71);
    fx.MakeFile("image.bin", image);
    const std::string events = fx.Path("events.jsonl");
    if (c.wrapper != nullptr) {
        fx.SetWrapper({"/usr/bin/env", "EVENTS=" + events, "sh", "-c", c.wrapper, "sh"});
    }
    std::vector<std::string> args = {"-w", fx.Path("image.bin"), "--storage", "snor"};
    for (const std::string& a : c.args) {
        args.push_back(fx.Expand(a));
    }
    const ProcessResult r = fx.Run(args, ZOLK_QEX_PATH, 60000);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    if (c.output != nullptr) {
        EXPECT_NE(r.out.find(c.output), std::string::npos) << r.out;
        // Said once: the sink is dropped with its first failure.
        EXPECT_EQ(r.out.find(c.output), r.out.rfind(c.output)) << r.out;
    }
    if (c.linesInEvents) {
        std::vector<Json> lines;
        ASSERT_TRUE(ReadEventLines(events, &lines));
        EXPECT_EQ(lines.back()["event"], "verdict");
        EXPECT_EQ(lines.back()["result"], "complete");
    }
    EXPECT_EQ(ReadAll(fx.Work() / "image.bin"), image);
}

INSTANTIATE_TEST_SUITE_P(
    Sinks, E2EEventSinks,
    testing::Values(
        SinkCase{"InheritedDescriptor", "exec \"$@\" 3>\"$EVENTS\"", {"--events", "fd:3"}, 0, nullptr, true},
        // The reader of the pipe is gone before the run writes most lines:
        // the run goes on and ends as it would have.
        SinkCase{"ReaderGone",
                 "exec 4>&1; { \"$@\" 3>&1 1>&4 4>&-; echo $? >\"$EVENTS.status\"; } | true; "
                 "exit \"$(cat \"$EVENTS.status\")\"",
                 {"--events", "fd:3"}, 0,
                 "Event lines to fd:3 stopped - Broken pipe - the run goes on without them", false},
        SinkCase{"DescriptorNotOpen", nullptr, {"--events", "fd:9"}, 1,
                 "Events fd:9 cannot be written - Bad file descriptor - the run is refused", false},
        SinkCase{"TheWriteFileItself", nullptr, {"--events", "{image.bin}"}, 1,
                 "is the same file as the write file", false}),
    CaseName());

}  // namespace
}  // namespace e2e
