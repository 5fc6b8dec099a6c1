// The life of a slot, driven by the event lines and ends of its runs as
// zolk_qex produces them. Each case is a script of what the station tells the
// slot, and what the slot must want and show at its end.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/case_name.h"
#include "event_line.h"
#include "slot.h"

namespace {

// Gives each RunKind the word a script uses after "run" and in wantedRun, so the run a slot asks
// for can be compared with the script as text; "?" is reached only for a value outside the four
// cases.
const char* RunName(RunKind k)
{
    switch (k) {
    case RunKind::None:
        return "none";
    case RunKind::Job:
        return "job";
    case RunKind::UnitData:
        return "unit";
    case RunKind::Removal:
        return "removal";
    }
    return "?";
}

// Script lines:
//   run job|unit|removal     the station started that run
//   {...}                    an event line of the run
//   end N | end sig N        the run ended with exit status N / by signal N
//   unit ID SERIAL           the record took the unit
//   finished                 the record took the outcome
//   stop | gone | back       the operator stopped the station / the port went / came back
//   wait MS                  time passes
struct Case {
    const char* name;
    // Passed to the Slot constructor; when true, a job that passes with a unit known is followed
    // by a unit-data run before the outcome is recorded.
    bool unitData;
    // Applied in order to one slot; each line is one of the forms listed above.
    std::vector<const char*> script;
    // At the end:
    const char* wantedRun;     // RunName of WantedRun
    const char* state;         // view state
    const char* outcome;       // of the last finished board ("" when none); UnitOutcomeName
    const char* message;       // its message, a prefix of it
    std::vector<const char*> steps;  // "index name result" of the board's steps
    // What Slot::Done() must return at the end; only the cases that stop the station expect true.
    bool done;
};

class SlotScript : public ::testing::TestWithParam<Case> {};

// Replays one script against slot 1 on /dev/ttyUSB0 with a clock that starts at 0 and moves only
// on "wait". The outcome, message and steps are taken at the last "finished", then compared with
// the case's expectations.
TEST_P(SlotScript, EndsAsExpected)
{
    const Case& c = GetParam();
    Slot slot(1, "/dev/ttyUSB0", c.unitData);
    int64_t now = 0;
    std::string lastOutcome;
    std::string lastMessage;
    std::vector<std::string> lastSteps;
    for (const char* line : c.script) {
        std::istringstream in(line);
        std::string word;
        in >> word;
        SCOPED_TRACE(line);
        // JSON event lines are told apart from script words by their opening brace and go through
        // the same parser the station uses.
        if (line[0] == '{') {
            WorkerEvent e;
            std::string error;
            ASSERT_TRUE(ParseEventLine(line, &e, &error)) << error;
            slot.Event(e, now);
        } else if (word == "run") {
            std::string kind;
            in >> kind;
            // Any kind other than "job" or "unit" starts a removal run.
            const RunKind k = kind == "job" ? RunKind::Job : kind == "unit" ? RunKind::UnitData : RunKind::Removal;
            // A script may start only the run the slot itself asks for at that moment, so an
            // unwanted run fails the case here.
            ASSERT_STREQ(RunName(slot.WantedRun(now)), kind.c_str()) << "the slot did not want this run now";
            slot.RunStarted(k, "/r/slot1.json", now);
        } else if (word == "end") {
            std::string sig;
            WorkerEnd end;
            // "end sig N" sets the signal; otherwise the word is read as the exit status, and
            // std::stoi throws if it is not a number.
            if (in >> sig && sig == "sig") {
                in >> end.signal;
            } else {
                end.exitCode = std::stoi(sig);
            }
            slot.RunEnded(end, now);
        } else if (word == "unit") {
            int64_t id = 0;
            uint64_t serial = 0;
            in >> id >> serial;
            // The slot must be asking for a unit, as it does after a fresh board, before the
            // record gives it one.
            ASSERT_TRUE(slot.WantsUnitStart(now));
            // The serial number's decimal text is its display form, so "unit 7 1001" shows as
            // "1001".
            slot.UnitStarted(id, serial, std::to_string(serial));
        } else if (word == "finished") {
            ASSERT_TRUE(slot.WantsUnitFinish(now));
            // The result is read before UnitFinished, so these copies are what the record would
            // store for the board.
            lastOutcome = UnitOutcomeName(slot.Result().outcome);
            lastMessage = slot.Result().message;
            lastSteps.clear();
            for (const UnitStep& s : slot.Result().steps) {
                lastSteps.push_back(std::to_string(s.index) + " " + s.name + " " + s.result);
            }
            slot.UnitFinished();
        } else if (word == "stop") {
            slot.Stop(now);
        } else if (word == "gone" || word == "back") {
            slot.PortPresent(word == "back", now);
        } else if (word == "wait") {
            int64_t ms = 0;
            in >> ms;
            now += ms;
        } else {
            // An unknown word fails the case instead of being skipped, so a mistyped script cannot
            // pass.
            FAIL() << "bad script line";
        }
    }
    EXPECT_STREQ(RunName(slot.WantedRun(now)), c.wantedRun);
    EXPECT_EQ(slot.View().state, c.state);
    EXPECT_EQ(lastOutcome, c.outcome);
    // The expected message is a prefix; an empty expected message matches any message.
    EXPECT_EQ(lastMessage.substr(0, std::string(c.message).size()), c.message) << lastMessage;
    EXPECT_EQ(lastSteps, std::vector<std::string>(c.steps.begin(), c.steps.end()));
    EXPECT_EQ(slot.Done(), c.done);
    // Every case must end with nothing left waiting to be recorded.
    EXPECT_FALSE(slot.WantsUnitFinish(now)) << "an outcome was left unrecorded";
}

// Event lines shared by the cases; each expands to a raw string that ParseEventLine reads.
#define BOARD_IN R"({"event":"board","state":"fresh"})"
#define WAITING R"({"event":"board","state":"waiting"})"
#define CHIP R"({"event":"chip","number":"0x30230","enforced":null,"flags":["ecc"]})"
#define BOOT_OK R"({"event":"step","state":"ended","index":1,"name":"boot load","result":"ok","bytes":70000,"seconds":2.5})"
#define WRITE_OK R"({"event":"step","state":"ended","index":2,"name":"write","result":"ok","bytes":4096,"seconds":0.5})"
#define WRITE_FAILED R"({"event":"step","state":"ended","index":2,"name":"write","result":"failed","bytes":0,"seconds":0.1,"message":"chunk refused"})"
#define ERROR_MSG R"({"event":"message","level":"error","text":"Failed write chunk 3"})"
// A complete verdict with exit status 0; CompleteWithBadExitIsNoPass pairs it with "end 3", and
// the board fails.
#define COMPLETE R"({"event":"verdict","result":"complete","exit_status":0,"message":"Complete ZOLK"})"
#define FAILED R"({"event":"verdict","result":"failed","exit_status":0,"message":"Failed ZOLK"})"
// The verdict after a SIGINT, exit status 130: after "stop" it records stopped, and without "stop"
// (SignalFromElsewhereIsAFailure) the board fails.
#define STOPPED R"({"event":"verdict","result":"stopped","exit_status":130,"message":"Run stopped by SIGINT"})"
#define VERDICT_MSG R"({"event":"message","level":"error","text":"Failed ZOLK"})"
// A message with leading, inner and trailing newlines, used to check that a message is joined into
// one line.
#define BOOT_TWO_LINES R"({"event":"step","state":"ended","index":1,"name":"boot load","result":"failed","bytes":0,"seconds":10,"message":"\nNo reply for 10 s\nYou need to check the line\n"})"
#define REMOVAL_BOOT_FAILED R"({"event":"step","state":"ended","index":1,"name":"boot load","result":"failed","bytes":0,"seconds":0,"message":"No ZOLK firmware file given"})"
#define REMOVAL_WAIT R"({"event":"removal","state":"waiting"})"
#define REMOVED R"({"event":"removal","state":"removed"})"

// In UnitDataAfterTheJobPasses the unit run's steps are numbered after the job's and renamed: its
// "write" at index 2 becomes "2 unit data" and its "verify" becomes "3 unit data verify", after
// the job's "1 boot load". EndBeforeABoardIsRetriedLater wants no run right after "end 255", while
// RetryAfterThePause wants the job again once 1000 ms have passed.
const Case kCases[] = {
    {"PassThenEmptyAgain", false,
     {"run job", WAITING, BOARD_IN, "unit 7 1001", CHIP, BOOT_OK, WRITE_OK, COMPLETE, "finished", REMOVAL_WAIT,
      REMOVED, "end 0"},
     "job", "waiting", "passed", "", {"1 boot load ok", "2 write ok"}, false},
    {"ResultShownUntilTheBoardIsOut", false,
     {"run job", BOARD_IN, "unit 7 1001", BOOT_OK, COMPLETE, "finished", REMOVAL_WAIT},
     "none", "PASS", "passed", "", {"1 boot load ok"}, false},
    // The cause, not the verdict: the first failing step's message, else
    // the run's first error (the verdict's own error line comes last).
    {"FailCarriesTheFailingStepsMessage", false,
     {"run job", BOARD_IN, "unit 7 1001", BOOT_OK, ERROR_MSG, WRITE_FAILED, VERDICT_MSG, FAILED, "finished", REMOVED,
      "end 0"},
     "job", "waiting", "failed", "chunk refused", {"1 boot load ok", "2 write failed"}, false},
    {"FailWithoutAFailedStepCarriesTheFirstError", false,
     {"run job", BOARD_IN, "unit 7 1001", BOOT_OK, ERROR_MSG, VERDICT_MSG, FAILED, "finished", REMOVED, "end 0"},
     "job", "waiting", "failed", "Failed write chunk 3", {"1 boot load ok"}, false},
    // The run that only waits for the failed board to go finds no firmware
    // and fails its own boot load: nothing of it is the board's.
    {"RemovalRunAddsNothingToTheBoard", false,
     {"run job", BOARD_IN, "unit 7 1001", BOOT_OK, WRITE_FAILED, FAILED, "end 1", "run removal", REMOVAL_BOOT_FAILED,
      VERDICT_MSG, FAILED, REMOVAL_WAIT, REMOVED, "end 1", "finished"},
     "job", "waiting", "failed", "chunk refused", {"1 boot load ok", "2 write failed"}, false},
    {"CrashWithoutVerdictFailsAndWaitsForRemoval", false,
     {"run job", BOARD_IN, "unit 7 1001", BOOT_OK, "end sig 11", "finished"},
     "removal", "FAIL", "failed", "zolk_qex ended without a verdict (killed by SIGSEGV)", {"1 boot load ok"}, false},
    {"RemovalRunEndsTheBoard", false,
     {"run job", BOARD_IN, "unit 7 1001", "end sig 9", "finished", "run removal", REMOVAL_WAIT, REMOVED, "end 0"},
     "job", "waiting", "failed", "zolk_qex ended without a verdict (killed by SIGKILL)", {}, false},
    {"UnitDataAfterTheJobPasses", true,
     {"run job", BOARD_IN, "unit 7 1001", CHIP, BOOT_OK, COMPLETE, "end 0", "run unit", WRITE_OK,
      R"({"event":"step","state":"ended","index":2,"name":"verify","result":"ok","bytes":16,"seconds":0.1})", COMPLETE,
      "finished", REMOVED, "end 0"},
     "job", "waiting", "passed", "", {"1 boot load ok", "2 unit data ok", "3 unit data verify ok"}, false},
    {"UnitDataWaitsForTheSerialNumber", true,
     {"run job", BOARD_IN, BOOT_OK, COMPLETE, "end 0"}, "none", "running", "", "", {}, false},
    {"FailedJobSkipsUnitDataAndWaitsForRemoval", true,
     {"run job", BOARD_IN, "unit 7 1001", ERROR_MSG, FAILED, "finished", "end 0"},
     "removal", "FAIL", "failed", "Failed write chunk 3", {}, false},
    {"CompleteWithBadExitIsNoPass", true,
     {"run job", BOARD_IN, "unit 7 1001", COMPLETE, "end 3", "finished"},
     "removal", "FAIL", "failed", "zolk_qex said complete but ended with exit status 3", {}, false},
    {"StopWhileRunningRecordsStopped", false,
     {"run job", BOARD_IN, "unit 7 1001", BOOT_OK, "stop", STOPPED, "finished", "end 130"},
     "none", "stopped", "stopped", "Run stopped by SIGINT", {"1 boot load ok"}, true},
    {"StopBetweenJobAndUnitData", true,
     {"run job", BOARD_IN, "unit 7 1001", COMPLETE, "end 0", "stop", "finished"},
     "none", "stopped", "stopped", "stopped before the unit data was written", {}, true},
    {"StopWhileWaitingRecordsNothing", false, {"run job", WAITING, "stop", STOPPED, "end 130"},
     "none", "done", "", "", {}, true},
    {"SignalFromElsewhereIsAFailure", false,
     {"run job", BOARD_IN, "unit 7 1001", STOPPED, "finished"}, "none", "FAIL", "failed", "Run stopped", {}, false},
    {"EndBeforeABoardIsRetriedLater", false,
     {"run job", R"J({"event":"message","level":"error","text":"Failed open port(/dev/ttyUSB0)"})J", "end 255"},
     "none", "error", "", "", {}, false},
    {"RetryAfterThePause", false, {"run job", "end 255", "wait 1000"}, "job", "error", "", "", {}, false},
    {"PortGoneWhileWaitingGoesIdle", false, {"run job", WAITING, "gone", "end 255"}, "none", "idle", "", "", {}, false},
    {"PortBackWaitsAgain", false, {"run job", "gone", "end 255", "back"}, "job", "waiting", "", "", {}, false},
    {"PortGoneBeforeUnitDataFailsTheBoard", true,
     {"run job", BOARD_IN, "unit 7 1001", COMPLETE, "end 0", "gone", "finished"},
     "none", "idle", "failed", "the adapter went away before the unit data was written", {}, false},
    // The station tells the slot its adapter went as soon as the run fails
    // without its port: the board's outcome names that cause first.
    {"AdapterPulledMidWriteFailsIdle", false,
     {"run job", BOARD_IN, "unit 7 1001", BOOT_OK, ERROR_MSG, "gone", WRITE_FAILED, FAILED, "end 1", "finished"},
     "none", "idle", "failed", "the adapter went away: chunk refused", {"1 boot load ok", "2 write failed"},
     false},
    {"AdapterPulledWithoutVerdictThenBack", false,
     {"run job", BOARD_IN, "unit 7 1001", "gone", "end 1", "finished", "back"},
     "job", "waiting", "failed", "the adapter went away: zolk_qex ended without a verdict (exit status 1)", {}, false},
    {"BoardWithRunningFirmwareIsNotTaken", false,
     {"run job", R"({"event":"board","state":"running-firmware"})"}, "none", "waiting", "", "", {}, false},
    {"UnknownEventsAreSkipped", false,
     {"run job", R"({"event":"start","tool":"zolk_qex","pid":5})", R"({"event":"new-kind","x":1})", BOARD_IN,
      "unit 7 1001", COMPLETE, "finished"},
     "none", "PASS", "passed", "", {}, false},
};

// ValuesIn runs EndsAsExpected once for each script in kCases.
INSTANTIATE_TEST_SUITE_P(Slot, SlotScript, ::testing::ValuesIn(kCases), CaseName());

// The plain output is one line per event: a message of several lines is
// joined into one, and the run that only waits for the failed board to go adds no
// failure line of its own.
TEST(Slot, OneLinePerEventAndOnlyTheBoardsFailure)
{
    // The failed boot load's message "\nNo reply for 10 s\nYou need to check the line\n" loses its
    // empty lines and is joined with "; ", both in the result and in the view's note.
    Slot slot(1, "/dev/ttyUSB0", false);
    int64_t now = 0;
    const auto feed = [&](const char* line) {
        WorkerEvent e;
        std::string error;
        ASSERT_TRUE(ParseEventLine(line, &e, &error)) << error;
        slot.Event(e, now);
    };
    // The port is reported present before the run, which adds no log line of its own, so the first
    // line logged is the board's.
    slot.PortPresent(true, now);
    slot.RunStarted(RunKind::Job, "/r/slot1.json", now);
    feed(BOARD_IN);
    slot.UnitStarted(7, 1001, "QX-1001");
    feed(BOOT_TWO_LINES);
    feed(VERDICT_MSG);
    feed(FAILED);
    slot.RunEnded(WorkerEnd{1, 0}, now);
    ASSERT_EQ(slot.WantedRun(now), RunKind::Removal);
    // The removal run's own failed boot load, error line and failed verdict must change neither
    // the board's message nor the failed count, which stays 1.
    slot.RunStarted(RunKind::Removal, "", now);
    for (const char* line : {REMOVAL_BOOT_FAILED, VERDICT_MSG, FAILED, REMOVAL_WAIT, REMOVED}) {
        feed(line);
    }
    slot.RunEnded(WorkerEnd{1, 0}, now);
    EXPECT_EQ(slot.Result().message, "No reply for 10 s; You need to check the line");
    EXPECT_EQ(slot.View().note, "No reply for 10 s; You need to check the line");
    EXPECT_EQ(slot.View().failed, 1u);
    std::vector<std::string> lines;
    // One call returns every line queued since the slot was made, separated by newlines; they are
    // split here to compare them one by one.
    std::istringstream log(slot.TakeLogLine());
    for (std::string line; std::getline(log, line);) {
        lines.push_back(line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "slot 1 (/dev/ttyUSB0): a fresh board is in",
                         "slot 1 (/dev/ttyUSB0): serial number QX-1001",
                         "slot 1 (/dev/ttyUSB0): boot load failed (No reply for 10 s; You need to check the line)",
                         "slot 1 (/dev/ttyUSB0): FAIL QX-1001: No reply for 10 s; You need to check the line",
                         "slot 1 (/dev/ttyUSB0): the board is out",
                     }));
}

// A note goes when its cause is gone: the board not taken is out, the port
// that was not there is.
TEST(Slot, NotesGoWithTheirCause)
{
    Slot slot(1, "/dev/ttyUSB0", false);
    WorkerEvent e;
    std::string error;
    // A port missing from the start gives the note "until it is there", while the log line ends at
    // "slot idle".
    slot.PortPresent(false, 0);
    EXPECT_EQ(slot.View().note, "no such port /dev/ttyUSB0: slot idle until it is there");
    EXPECT_EQ(slot.TakeLogLine(), "slot 1 (/dev/ttyUSB0): no such port /dev/ttyUSB0: slot idle");
    // The port appearing clears the note its absence set.
    slot.PortPresent(true, 0);
    EXPECT_EQ(slot.View().note, "");
    slot.RunStarted(RunKind::Job, "", 0);
    // A board running firmware sets a note, and the next waiting event clears it.
    ASSERT_TRUE(ParseEventLine(R"({"event":"board","state":"running-firmware"})", &e, &error));
    slot.Event(e, 0);
    EXPECT_EQ(slot.View().note, "board with running firmware: not taken");
    ASSERT_TRUE(ParseEventLine(WAITING, &e, &error));
    slot.Event(e, 0);
    EXPECT_EQ(slot.View().note, "");
    // A port that was there and went is an adapter gone.
    slot.TakeLogLine();
    // A port that was present and then went is logged as the adapter gone, not as "no such port".
    slot.PortPresent(false, 0);
    EXPECT_EQ(slot.TakeLogLine(), "slot 1 (/dev/ttyUSB0): the adapter is gone: slot idle");
}

TEST(Slot, CountsAndTheLastVerdict)
{
    // Three boards on one slot (pass, fail, pass). Each gets its unit at the first event where the
    // slot asks for one, with ids 1, 2 and 3, so the last serial number shown is "3".
    Slot slot(2, "/dev/ttyUSB1", false);
    const std::vector<const char*> verdicts = {COMPLETE, FAILED, COMPLETE};
    int64_t id = 1;
    for (const char* verdict : verdicts) {
        ASSERT_EQ(slot.WantedRun(0), RunKind::Job);
        slot.RunStarted(RunKind::Job, "", 0);
        WorkerEvent e;
        std::string error;
        for (const char* line : {BOARD_IN, verdict, REMOVED}) {
            ASSERT_TRUE(ParseEventLine(line, &e, &error));
            slot.Event(e, 0);
            if (slot.WantsUnitStart(0)) {
                slot.UnitStarted(id, static_cast<uint64_t>(id), std::to_string(id));
                ++id;
            }
        }
        // The outcome is marked recorded after each board, so the next board is not held up by an
        // unrecorded one.
        slot.UnitFinished();
        slot.RunEnded(WorkerEnd{0, 0}, 0);
    }
    // The counts cover all three boards, and "last" shows the latest verdict, not the worst one.
    EXPECT_EQ(slot.View().passed, 2u);
    EXPECT_EQ(slot.View().failed, 1u);
    EXPECT_EQ(slot.View().last, "PASS");
    EXPECT_EQ(slot.View().serial, "3");
}

}  // namespace
