// --wait-board and --wait-removal against a qex_sim whose control FIFO plays
// the operator: each command goes in once zolk_qex has said what it waits
// for. A fresh board put in later is booted and written; a board whose
// firmware already runs is not taken until it is out and a fresh one in; an
// adapter that goes away ends the wait; the board taken out (or its adapter
// pulled) ends the removal wait.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

using Json = nlohmann::json;

// One move of the operator: once the output holds `after` (its nth
// occurrence, counting from 1), `action` goes into the control FIFO; the
// action "SIGUSR1" signals the simulator instead (a board out or in), and an
// empty action stops zolk_qex (SIGINT); "go" writes the go on the hold
// pipe (--hold) and "end-hold" closes it without one.
struct Move {
    std::string after;
    std::string action;
};

struct WaitCase {
    const char* name;
    std::vector<std::string> sim;   // qex_sim options besides --control
    std::vector<std::string> args;  // zolk_qex options; {name} is a file of the working folder
    std::vector<Move> moves;
    int exitCode;
    std::string output;                // expected in zolk_qex's output
    std::vector<std::string> waits;    // the board and removal lines, "board waiting", ..., in order
    bool imageWritten;                 // snor holds the image at 0
    // --hold on a pipe the moves write to; the board got nothing but probes
    // (pings and start packets) unless the go came.
    bool hold = false;
    // --hold-read with --hold: the window (empty: none) and the bytes the
    // "stored" line must carry, in hexadecimal. Before the go the board got
    // its boot load, the queries and the read, but no write.
    std::string holdRead = {};
    std::string stored = {};
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

void SendToFifo(const fs::path& fifo, const std::string& command)
{
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << fifo;
    const std::string line = command + "\n";
    EXPECT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    close(fd);
}

// The packets a board received between two trace events (its insertion and
// the next one).
std::vector<std::string> PacketsBetween(const fs::path& trace, const std::string& from, const std::string& to)
{
    std::vector<std::string> names;
    bool inside = false;
    for (const SimTraceLine& line : ReadSimTrace(trace.string())) {
        if (line.event == from) {
            inside = true;
        } else if (line.event == to) {
            inside = false;
        } else if (inside && line.dir == "rx" && !line.names.empty()) {
            names.push_back(line.names.front());
        }
    }
    return names;
}

class E2EBoardWaits : public testing::TestWithParam<WaitCase> {};

TEST_P(E2EBoardWaits, PlayTheOperator)
{
    const WaitCase& c = GetParam();
    Fixture fx;
    const fs::path fifo = fx.Dir() / "control";
    const fs::path trace = fx.Dir() / "trace.jsonl";
    std::vector<std::string> sim = c.sim;
    sim.insert(sim.end(), {"--control", fifo.string(), "--trace", trace.string()});
    ASSERT_TRUE(fx.StartSim(sim));
    const Bytes image = Pattern(20000, 91);
    fx.MakeFile("image.bin", image);
    fx.MakeFile("zolk.bin", Pattern(kZolkImageSize, 92));
    fx.MakeFile("hsm.bin", Pattern(kHsmFileSize, 93));
    std::vector<std::string> args;
    for (const std::string& a : c.args) {
        args.push_back(fx.Expand(a));
    }
    args.insert(args.end(), {"--events", fx.Path("events.jsonl")});
    // The hold pipe: zolk_qex inherits its read end, the moves write to
    // the other (close-on-exec, so only this process holds it).
    int hold[2] = {-1, -1};
    if (c.hold) {
        ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
        ASSERT_EQ(fcntl(hold[0], F_SETFD, 0), 0);
        args.insert(args.end(), {"--hold", "fd:" + std::to_string(hold[0])});
    }
    if (!c.holdRead.empty()) {
        args.insert(args.end(), {"--hold-read", c.holdRead});
    }
    bool goSent = false;

    size_t next = 0;
    SignalPlan plan;
    plan.signalNumber = 0;  // no signal unless a move asks for the stop
    plan.when = [&](const std::string& out) {
        while (next < c.moves.size()) {
            const Move& move = c.moves[next];
            if (out.find(move.after) == std::string::npos) {
                return false;
            }
            ++next;
            if (move.action.empty()) {
                plan.signalNumber = SIGINT;
                return true;
            }
            if (move.action == "SIGUSR1") {
                kill(fx.Sim().Pid(), SIGUSR1);
            } else if (move.action == "go") {
                goSent = write(hold[1], "g", 1) == 1;
            } else if (move.action == "end-hold") {
                close(hold[1]);
                hold[1] = -1;
            } else {
                SendToFifo(fifo, move.action);
            }
        }
        return false;
    };
    const ProcessResult r = fx.RunSignalled(args, &plan, 60000);
    for (int fd : hold) {
        if (fd >= 0) {
            close(fd);
        }
    }
    EXPECT_EQ(next, c.moves.size()) << r.out;
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_NE(r.out.find(c.output), std::string::npos) << c.output << "\n" << r.out;
    // Each wait says once what it waits for.
    EXPECT_LE(Count(r.out, "Waiting for a fresh board"), 1u) << r.out;
    EXPECT_LE(Count(r.out, "already runs its firmware"), 1u) << r.out;
    EXPECT_LE(Count(r.out, "Waiting for the board to be taken out"), 1u) << r.out;

    std::vector<std::string> waits;
    std::ifstream in(fx.Work() / "events.jsonl");
    std::string line;
    std::string last;
    std::vector<std::string> stored;
    while (std::getline(in, line)) {
        const Json event = Json::parse(line);
        if (event["event"] == "stored") {
            EXPECT_EQ(event["size"].get<size_t>() * 2, event["bytes"].get<std::string>().size()) << line;
            stored.push_back(event["bytes"]);
        }
        if (event["event"] == "board" || event["event"] == "removal") {
            waits.push_back(event["event"].get<std::string>() + " " + event["state"].get<std::string>());
        }
        last = event["event"];
        if (last == "verdict") {
            EXPECT_EQ(event["exit_status"], c.exitCode == kExitEarlyEnd ? -1 : c.exitCode) << line;
        }
    }
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(stored, c.stored.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.stored});
    // The removal lines come after the verdict, the board lines before it.
    EXPECT_EQ(last, c.waits.empty() || c.waits.back().rfind("removal", 0) != 0 ? "verdict" : "removal");
    if (c.imageWritten) {
        fx.Sim().Stop();
        EXPECT_EQ(Slice(ReadAll(fx.Snor()), 0, image.size()), image);
    }
    // A board whose firmware ran got nothing but pings and start packets
    // while it was in.
    for (const std::string& name : PacketsBetween(trace, "inserted_running", "removed")) {
        EXPECT_TRUE(name == "FW_PING" || name == "START_CMD") << name;
    }
    // A held board that never got its go was only looked at.
    if (c.hold && !goSent) {
        for (const std::string& name : PacketsBetween(trace, "inserted", "removed")) {
            if (c.holdRead.empty()) {
                EXPECT_TRUE(name == "FW_PING" || name == "START_CMD") << name;
            } else {
                EXPECT_TRUE(name != "WRITE_CMD" && name != "LOW_FORMAT_CMD") << name;
            }
        }
    }
}

const std::vector<std::string> kJob = {"--wait-board", "--zolk", "{zolk.bin}", "--hsm", "{hsm.bin}",
                                       "-w",           "{image.bin}", "--storage", "snor"};

std::vector<std::string> Job(std::vector<std::string> more)
{
    std::vector<std::string> args = kJob;
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

INSTANTIATE_TEST_SUITE_P(
    Operator, E2EBoardWaits,
    testing::Values(
        WaitCase{"FreshBoardPutInLaterThenTakenOut",
                 {"--no-board"},
                 Job({"--wait-removal"}),
                 {{"Waiting for a fresh board", "insert"}, {"Waiting for the board to be taken out", "SIGUSR1"}},
                 0,
                 "The board is out of",
                 {"board waiting", "board fresh", "removal waiting", "removal removed"},
                 true},
        WaitCase{"RunningFirmwareIsNotTaken",
                 {"--no-board"},
                 Job({}),
                 {{"Waiting for a fresh board", "insert-running"},
                  {"already runs its firmware", "remove"},
                  {"is out - waiting for a fresh board", "insert"}},
                 0,
                 "Complete ZOLK",
                 // The second "waiting": the board not taken is gone.
                 {"board waiting", "board running-firmware", "board waiting", "board fresh"},
                 true},
        // The running board swapped for a fresh one between two polls:
        // nothing ever goes silent, and the fresh board is still taken.
        WaitCase{"RunningBoardSwappedAtOnce",
                 {"--no-board"},
                 Job({}),
                 {{"Waiting for a fresh board", "insert-running"}, {"already runs its firmware", "insert"}},
                 0,
                 "Complete ZOLK",
                 {"board waiting", "board running-firmware", "board fresh"},
                 true},
        // The passed board swapped for a fresh one faster than the removal
        // wait's silence: the boot ROM answering where the firmware did is
        // the new board.
        WaitCase{"PassedBoardSwappedAtOnce",
                 {"--no-board"},
                 Job({"--wait-removal"}),
                 {{"Waiting for a fresh board", "insert"}, {"Waiting for the board to be taken out", "insert"}},
                 0,
                 "where the firmware did - the board was swapped",
                 {"board waiting", "board fresh", "removal waiting", "removal removed"},
                 true},
        WaitCase{"AdapterGoneWhileWaiting",
                 {"--no-board"},
                 Job({"--wait-removal"}),
                 {{"Waiting for a fresh board", "vanish"}},
                 2,
                 "is gone - no board can come on it",
                 {"board waiting"},
                 false},
        WaitCase{"AdapterGoneWithTheBoard",
                 {},
                 Job({"--wait-removal"}),
                 {{"Waiting for the board to be taken out", "vanish"}},
                 0,
                 "is gone - the board counts as taken out",
                 {"board waiting", "board fresh", "removal waiting", "removal removed"},
                 true},
        WaitCase{"StoppedWhileWaiting",
                 {"--no-board"},
                 Job({}),
                 {{"Waiting for a fresh board", ""}},
                 128 + SIGINT,
                 "Run stopped by SIGINT",
                 {"board waiting"},
                 false},
        WaitCase{"FailedRunStillWaitsForRemoval",
                 {"--firmware-running", "--reject-chunk", "0"},
                 {"-w", "{image.bin}", "--storage", "snor", "--wait-removal"},
                 {{"Waiting for the board to be taken out", "remove"}},
                 1,
                 "The board is out of",
                 {"removal waiting", "removal removed"},
                 false},
        // --hold: the fresh board is loaded only once the go came; without
        // it (the pipe ended, or the run was stopped) nothing but probes
        // reached the board.
        WaitCase{"HeldBoardLoadedAfterItsGo",
                 {"--no-board"},
                 Job({}),
                 {{"Waiting for a fresh board", "insert"}, {"is held until its go", "go"}},
                 0,
                 "Complete ZOLK",
                 {"board waiting", "board fresh"},
                 true,
                 true},
        WaitCase{"HoldEndedWithoutAGo",
                 {"--no-board"},
                 Job({}),
                 {{"Waiting for a fresh board", "insert"}, {"is held until its go", "end-hold"}},
                 kExitEarlyEnd,
                 "ended before the go - nothing more is sent to the board",
                 {"board waiting", "board fresh"},
                 false,
                 true},
        WaitCase{"StoppedWhileHeld",
                 {"--no-board"},
                 Job({}),
                 {{"Waiting for a fresh board", "insert"}, {"is held until its go", ""}},
                 128 + SIGINT,
                 "Run stopped by SIGINT",
                 {"board waiting", "board fresh"},
                 false,
                 true},
        // --hold-read: booted and read first, then held; the bytes of the
        // erased snor come in the "stored" line.
        WaitCase{"ReadBoardLoadedAfterItsGo",
                 {"--no-board"},
                 Job({}),
                 {{"Waiting for a fresh board", "insert"}, {"is held until its go", "go"}},
                 0,
                 "The go came: the run goes on",
                 {"board waiting", "board fresh"},
                 true,
                 true,
                 "snor:0x1F010:4",
                 "ffffffff"},
        WaitCase{"ReadBoardEndedWithoutAGo",
                 {"--no-board"},
                 Job({}),
                 {{"Waiting for a fresh board", "insert"}, {"is held until its go", "end-hold"}},
                 kExitEarlyEnd,
                 "ended before the go - nothing more is sent to the board",
                 {"board waiting", "board fresh"},
                 false,
                 true,
                 "eflash:0:8",
                 "ffffffffffffffff"},
        WaitCase{"NoImagesNoWait",
                 {"--no-board"},
                 {"--wait-board", "-w", "{image.bin}", "--storage", "snor"},
                 {},
                 kExitEarlyEnd,
                 "No ZOLK firmware file given",
                 {},
                 false}),
    CaseName());

}  // namespace
}  // namespace e2e
