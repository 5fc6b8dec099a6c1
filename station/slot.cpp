/*
 * Drives one slot's boards from what the station reports: port presence, run starts and ends,
 * worker events and the record's replies each update the phase, the pending run in m_next, the
 * board's result and the view. The station polls WantedRun, WantsUnitStart and WantsUnitFinish to
 * learn what to do next, and reports back through the matching calls. A board's outcome is settled
 * by Finish, which sets m_finishWanted until UnitFinished clears it; if no unit start was made
 * yet, Finish asks for one first. Stop only marks the slot; it reaches Done once no run goes and
 * nothing is left to record.
 */
#include "slot.h"

#include <cstring>

#include "station_os.h"

namespace {

// A signal is told in place of the exit code, which is -1 then; e.g. exit 2 gives "exit status 2",
// a signal gives "killed by " and SignalName's text.
std::string EndText(const WorkerEnd& end)
{
    if (end.signal != 0) {
        return "killed by " + SignalName(end.signal);
    }
    return "exit status " + std::to_string(end.exitCode);
}

// The steps of the unit-data run are the board's "unit data" steps: its
// write is "unit data", the others keep their name behind it.
std::string StepName(RunKind run, const std::string& name)
{
    // Job and removal runs keep the step's name; e.g. a unit-data run's "verify" becomes "unit
    // data verify".
    if (run != RunKind::UnitData) {
        return name;
    }
    return name == "write" ? "unit data" : "unit data " + name;
}

}  // namespace

std::string OneLine(const std::string& text)
{
    // A message of several lines (a failure and the refused packet under
    // it, whose code is the cause) keeps every line that says something,
    // joined: the plain output and the record keep one line per event.
    std::string out;
    // Blank lines are dropped and each kept line is trimmed at both ends; e.g. "failed\n  code 5
    // \n\n" gives "failed; code 5".
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        const size_t first = line.find_first_not_of(" \t\r");
        if (first != std::string::npos) {
            const size_t last = line.find_last_not_of(" \t\r");
            out += (out.empty() ? "" : "; ") + line.substr(first, last - first + 1);
        }
        // Past the last newline start goes beyond the text and the loop ends, so a trailing
        // newline adds no empty piece.
        start = end + 1;
    }
    // Tabs and carriage returns left inside a line become spaces.
    for (char& c : out) {
        if (c == '\t' || c == '\r') {
            c = ' ';
        }
    }
    return out;
}

// Failures in a row of 0 or 1 wait 1 s, 2 or 3 wait 3 s, 4 and more wait 10 s; Pause counts the
// failure before asking, so the first one waits 1 s.
int64_t RetryDelayMs(int failuresInRow)
{
    return failuresInRow <= 1 ? 1000 : failuresInRow <= 3 ? 3000 : 10000;
}

// The port counts as present (m_present starts true) but not yet seen; the view carries the slot's
// number and port.
Slot::Slot(int number, std::string port, bool unitData, bool readFirst)
    : m_number(number), m_port(std::move(port)), m_unitData(unitData), m_readFirst(readFirst)
{
    m_view.number = number;
    m_view.port = m_port;
    SetState("waiting", "insert board");
}

// Every state change clears progress and speed, so a step's percentage never carries into the next
// state.
void Slot::SetState(const std::string& state, const std::string& step)
{
    m_view.state = state;
    m_view.step = step;
    m_view.percent = -1;
    m_view.bytesPerSecond = 0;
}

// Lines gathered since the last TakeLogLine are joined with newlines; each has its own newlines
// and carriage returns turned into spaces and gets a prefix, e.g. "slot 2 (COM7): the board is
// out".
void Slot::Log(const std::string& line)
{
    if (!m_log.empty()) {
        m_log += '\n';
    }
    std::string one = line;
    for (char& c : one) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    m_log += "slot " + std::to_string(m_number) + " (" + m_port + "): " + one;
}

// The swap hands out the pending lines and leaves m_log empty, so each line is returned once.
std::string Slot::TakeLogLine()
{
    std::string line;
    line.swap(m_log);
    return line;
}

// Forgets the previous board, its record unit, serial, stored area and result included, but leaves
// the run, phase, retry timing, stop flag and the view's counters as they are; callers set the
// phase.
void Slot::NewBoard()
{
    m_boardSeen = false;
    m_removed = false;
    m_verdictSeen = false;
    m_verdict.clear();
    m_verdictMessage.clear();
    m_firstError.clear();
    m_firstFailure.clear();
    m_chipNumber.clear();
    m_chipFlags.clear();
    m_reportPath.clear();
    m_stepBase = 0;
    m_stepsThisRun = 0;
    m_unitStartWanted = false;
    m_unitId = -1;
    m_serial = 0;
    m_attempt = 1;
    m_storedSeen = false;
    m_stored.clear();
    m_storedHex.clear();
    m_finishWanted = false;
    m_finished = false;
    m_result = UnitResult{};
    m_recordRefusal = Refusal::None;
}

void Slot::PortPresent(bool present, int64_t nowMs)
{
    // A repeated report changes nothing but notes that the port has been seen while it is present.
    if (present == m_present) {
        m_portSeen = m_portSeen || present;
        return;
    }
    m_present = present;
    if (!present) {
        // A port that was never there is no adapter gone: its name may be
        // wrong, or its adapter not plugged in yet.
        const std::string why = m_portSeen ? "the adapter is gone" : "no such port " + m_port;
        Log(why + ": slot idle");
        m_view.note = m_portSeen ? "" : why + ": slot idle until it is there";
        if (m_run != RunKind::None || m_phase == Phase::Done) {
            // The run ends by itself on the lost line; its end decides.
            return;
        }
        // A board whose job passed and that waits for its unit-data run cannot get it any more, so
        // it fails here unless its outcome is already settled.
        if (m_next == RunKind::UnitData && !m_finishWanted && !m_finished) {
            Finish(UnitOutcome::Failed, "the adapter went away before the unit data was written", nowMs);
        }
        // Whatever board was in the slot went with the adapter.
        m_removed = true;
        // While the record still owes this board's unit start or outcome the phase stays, and
        // UnitFinished moves the slot on later.
        m_next = RunKind::Job;
        if (!m_finishWanted && !m_unitStartWanted) {
            m_phase = Phase::Idle;
            SetState("idle", "no adapter");
        }
        return;
    }
    Log(m_portSeen ? "the adapter is back" : "the port is there");
    m_portSeen = true;
    m_view.note.clear();
    // Only a slot with no board in it and no run going is reset; one in Board or Result keeps its
    // state.
    if (m_phase == Phase::Idle || (m_phase == Phase::Pause && m_run == RunKind::None)) {
        // A board found in a port that came back is a new one.
        NewBoard();
        m_phase = Phase::Waiting;
        m_next = RunKind::Job;
        m_retryAtMs = 0;
        m_failuresInRow = 0;
        SetState("waiting", "insert board");
    }
}

std::string Slot::Cause(const std::string& message) const
{
    return m_present ? message : "the adapter went away: " + message;
}

void Slot::RunStarted(RunKind kind, const std::string& reportPath, int64_t nowMs)
{
    (void)nowMs;
    // nowMs is unused here.
    m_run = kind;
    m_portSeen = true;
    // Clearing m_next keeps WantedRun from asking for the same run again; the run's end sets it
    // anew.
    m_next = RunKind::None;
    m_stepsThisRun = 0;
    m_firstError.clear();
    if (kind == RunKind::Job) {
        // NewBoard clears the old report path, so the new one must be stored after it. A removal
        // run changes neither phase nor view.
        NewBoard();
        m_reportPath = reportPath;
        m_phase = Phase::Waiting;
        SetState("waiting", "insert board");
    } else if (kind == RunKind::UnitData) {
        // The unit-data run keeps the board's steps and result but needs a verdict of its own.
        m_verdictSeen = false;
        SetState("running", "unit data");
    }
}

void Slot::RunNotStarted(RunKind kind, const std::string& why, int64_t nowMs)
{
    m_view.note = why;
    Log("cannot start zolk_qex: " + why);
    // The same kind of run is tried again after the backoff.
    Pause(kind, why, nowMs);
}

void Slot::Pause(RunKind retry, const std::string& why, int64_t nowMs)
{
    ++m_failuresInRow;
    m_next = retry;
    // E.g. the third failure in a row at nowMs 5000 retries at 8000.
    m_retryAtMs = nowMs + RetryDelayMs(m_failuresInRow);
    // Only a slot without a board shows "error"; a board in Board or Result keeps its state but
    // still gets the note.
    if (m_phase == Phase::Waiting || m_phase == Phase::Pause || m_phase == Phase::Idle) {
        m_phase = Phase::Pause;
        SetState("error", "retry");
    }
    m_view.note = why;
}

void Slot::Event(const WorkerEvent& e, int64_t nowMs)
{
    if (m_run == RunKind::Removal && e.kind != EventKind::Removal) {
        // A run that only waits for the board to go: what it finds on the
        // line (a firmware it cannot start without files) is no news of
        // the board, whose outcome is already known.
        return;
    }
    switch (e.kind) {
    case EventKind::Board:
        // Only the first fresh board of a job run counts; later "fresh" reports in that run are
        // ignored, and a board coming in resets the count that drives the retry delay.
        if (e.state == "fresh" && m_run == RunKind::Job && !m_boardSeen) {
            m_boardSeen = true;
            m_failuresInRow = 0;
            m_phase = Phase::Board;
            // Read first: the board is numbered once its area was read.
            m_unitStartWanted = !m_readFirst;
            m_unitRetryAtMs = 0;
            m_view.note.clear();
            m_view.serial.clear();
            SetState("running", "board in");
            Log("a fresh board is in");
        } else if (e.state == "running-firmware") {
            m_view.note = "board with running firmware: not taken";
            Log("a board whose firmware runs is in: not taken (put in a fresh board)");
        } else if (e.state == "waiting" && m_phase != Phase::Board) {
            m_failuresInRow = 0;
            m_view.note.clear();
            SetState("waiting", "insert board");
            Log("waiting for a board");
        }
        break;
    case EventKind::Chip:
        m_chipNumber = e.chipNumber;
        m_chipFlags.clear();
        for (const std::string& flag : e.flags) {
            m_chipFlags += (m_chipFlags.empty() ? "" : ",") + flag;
        }
        break;
    case EventKind::StepStarted:
        if (m_phase == Phase::Board) {
            const std::string name = StepName(m_run, e.name);
            SetState("running", name);
            Log(name + " started");
        }
        break;
    case EventKind::Progress:
        if (m_phase == Phase::Board) {
            // A zero total shows 0% instead of dividing by zero; e.g. 3 of 8 shows 37.
            m_view.percent = e.total == 0 ? 0 : static_cast<int>(e.done * 100 / e.total);
            m_view.bytesPerSecond = e.bytesPerSecond;
        }
        break;
    case EventKind::Message:
        if (e.level == "error") {
            // Only the run's first error is kept; RunStarted clears it for every run.
            if (m_firstError.empty()) {
                m_firstError = OneLine(e.text);
            }
        }
        break;
    case EventKind::StepEnded:
        // Steps count only once a board was seen, or in a unit-data run; indexes go on across runs
        // through m_stepBase, e.g. after a job of 5 steps the unit-data run's first step is 6.
        if (m_boardSeen || m_run == RunKind::UnitData) {
            UnitStep step;
            step.index = m_stepBase + ++m_stepsThisRun;
            step.name = StepName(m_run, e.name);
            step.result = e.result;
            step.bytes = e.bytes;
            step.seconds = e.seconds;
            step.message = e.text;
            m_result.steps.push_back(step);
            if (e.result == "failed" && m_firstFailure.empty()) {
                m_firstFailure = OneLine(e.text);
            }
            // The figures appear only for a step that passed and took time, e.g. ": 4096 bytes in
            // 1.5 s".
            char figures[96] = "";
            if (e.result == "ok" && e.seconds > 0) {
                snprintf(figures, sizeof figures, ": %llu bytes in %.1f s", static_cast<unsigned long long>(e.bytes),
                         e.seconds);
            }
            Log(step.name + " " + e.result + figures + (e.text.empty() ? "" : " (" + OneLine(e.text) + ")"));
        }
        break;
    case EventKind::Verdict:
        // A verdict for a board already decided, or one that comes while no board is in, decides
        // nothing.
        if (m_phase != Phase::Board || m_finished || m_finishWanted) {
            // A run that ended before a board came says why in its verdict.
            if (!m_boardSeen) {
                m_verdictMessage = e.text;
            }
            break;
        }
        m_verdictSeen = true;
        m_verdict = e.result;
        m_verdictExit = e.exitStatus;
        m_verdictMessage = e.text;
        if (e.result == "complete" && e.exitStatus == 0) {
            // A passing job with unit data to write is not final: AfterBoardRun, on the run's
            // clean end, schedules the unit-data run.
            if (!(m_run == RunKind::Job && m_unitData)) {
                Finish(UnitOutcome::Passed, "", nowMs);
            }
        } else if (e.result == "stopped" && m_stopping) {
            Finish(UnitOutcome::Stopped, e.text.empty() ? "stopped by the operator" : e.text, nowMs);
        } else {
            // The cause, not the verdict: the first failing step's message,
            // else the first error the run printed.
            std::string message = !FailureCause().empty() ? FailureCause() : OneLine(e.text);
            if (message.empty()) {
                // With no message at all, the verdict's own result and exit status are told.
                message = "zolk_qex: " + e.result + ", exit status " + std::to_string(e.exitStatus);
            }
            Finish(UnitOutcome::Failed, Cause(message), nowMs);
        }
        break;
    case EventKind::Removal:
        // A removal only marks the board out; RunEnded then empties the slot. A waiting report
        // only changes the shown step while a result is shown.
        if (e.state == "removed") {
            m_removed = true;
            Log("the board is out");
        } else if (e.state == "waiting" && m_phase == Phase::Result) {
            m_view.step = "remove board";
        }
        break;
    case EventKind::Stored:
        // The area is taken once per board, only in a read-first job run before the record has a
        // unit, and the record is asked for a unit start next.
        if (m_readFirst && m_run == RunKind::Job && m_phase == Phase::Board && !m_storedSeen && m_unitId < 0) {
            m_storedSeen = true;
            m_storedHex = e.text;
            m_stored.clear();
            // Each pair of hex digits becomes one byte; an odd trailing digit is dropped.
            for (size_t i = 0; i + 1 < e.text.size(); i += 2) {
                m_stored.push_back(static_cast<uint8_t>(std::stoul(e.text.substr(i, 2), nullptr, 16)));
            }
            m_unitStartWanted = true;
            m_unitRetryAtMs = 0;
        }
        break;
    case EventKind::Other:
        break;
    }
}

// The cause of a failure, not its verdict: the first failing step's
// message, else the first error the run printed.
const std::string& Slot::FailureCause() const
{
    return !m_firstFailure.empty() ? m_firstFailure : m_firstError;
}

void Slot::Finish(UnitOutcome outcome, const std::string& message, int64_t nowMs)
{
    (void)nowMs;
    if (m_unitId < 0 && !m_unitStartWanted) {
        // A board that ended before it was read has no attempt yet: the
        // record takes one (without a number) before the outcome.
        m_unitStartWanted = true;
        m_unitRetryAtMs = 0;
    }
    // The outcome, its message and the chip and report details go into the result the station
    // records; the view's counters and last verdict follow it.
    m_result.outcome = outcome;
    m_result.message = message;
    m_result.chipNumber = m_chipNumber;
    m_result.chipFlags = m_chipFlags;
    m_result.reportPath = m_reportPath;
    m_finishWanted = true;
    m_finishRetryAtMs = 0;
    m_phase = Phase::Result;
    const char* shown = outcome == UnitOutcome::Passed ? "PASS" : outcome == UnitOutcome::Failed ? "FAIL" : "stopped";
    if (outcome == UnitOutcome::Passed) {
        ++m_view.passed;
        m_view.last = "PASS";
    } else if (outcome == UnitOutcome::Failed) {
        ++m_view.failed;
        m_view.last = "FAIL";
    } else {
        ++m_view.stopped;
        m_view.last = "stop";
    }
    // While stopping no next step is shown.
    SetState(shown, m_stopping ? "" : "remove board");
    m_view.note = message;
    Log(std::string(shown) + (m_view.serial.empty() ? "" : " " + m_view.serial) +
        (message.empty() ? "" : ": " + message));
}

void Slot::RunEnded(const WorkerEnd& end, int64_t nowMs)
{
    const RunKind run = m_run;
    // m_run is cleared first so that every path leaves no run going; a slot already Done ignores
    // the end.
    m_run = RunKind::None;
    if (m_phase == Phase::Done) {
        return;
    }
    // A job run that never saw a board is a failed start: the slot idles without the adapter,
    // otherwise pauses and retries, with the first error, the verdict's message or the way the
    // process ended as the reason.
    if (run == RunKind::Job && !m_boardSeen) {
        if (m_stopping) {
            m_phase = Phase::Done;
            SetState("done", "");
            return;
        }
        std::string why = !m_firstError.empty() ? m_firstError : OneLine(m_verdictMessage);
        if (why.empty()) {
            why = "zolk_qex ended before a board came (" + EndText(end) + ")";
        }
        Log("zolk_qex ended before a board came (" + EndText(end) + "): " + why);
        if (!m_present) {
            m_phase = Phase::Idle;
            SetState("idle", "no adapter");
            m_next = RunKind::Job;
            return;
        }
        Pause(RunKind::Job, why, nowMs);
        return;
    }
    if (run == RunKind::Removal) {
        // A removal run that saw the board go, or exited cleanly, counts as a removal; a failed
        // one is retried unless the station stops or the port is gone, and then the slot moves on.
        if (m_removed || (end.exitCode == 0 && end.signal == 0)) {
            m_removed = true;
        } else if (!m_stopping && m_present) {
            Pause(RunKind::Removal, "waiting for the board's removal failed (" + EndText(end) + ")", nowMs);
            return;
        }
    } else {
        AfterBoardRun(run, end, nowMs);
    }
    // A scheduled unit-data run leaves the phase as it is; WantedRun starts it next.
    if (m_next == RunKind::UnitData) {
        return;
    }
    if (m_stopping) {
        // A stop reaches Done only when the record does not still owe this board's outcome;
        // otherwise UnitFinished moves it there.
        if (m_finished || !m_finishWanted) {
            m_phase = Phase::Done;
        }
        m_next = RunKind::None;
        return;
    }
    if (m_removed || !m_present) {
        m_next = RunKind::Job;
        if (!m_finishWanted) {
            // The board is out and recorded: the slot is empty.
            m_phase = m_present ? Phase::Waiting : Phase::Idle;
            if (m_present) {
                SetState("waiting", "insert board");
            } else {
                SetState("idle", "no adapter");
            }
        }
        return;
    }
    // The board is still in: a run that only waits for its removal comes next.
    m_next = RunKind::Removal;
}

// The end of the job run or the unit-data run of a board that came in. A
// verdict line already decided the board unless the job passed and the unit
// data comes next, or the run ended without one.
void Slot::AfterBoardRun(RunKind run, const WorkerEnd& end, int64_t nowMs)
{
    if (m_finishWanted || m_finished) {
        return;
    }
    // Unit data is written only after a complete verdict with exit status 0 and a clean process
    // end; its steps are numbered after the job's.
    const bool cleanExit = end.signal == 0 && end.exitCode == 0;
    if (run == RunKind::Job && m_unitData && m_verdictSeen && m_verdict == "complete" && m_verdictExit == 0 &&
        cleanExit) {
        if (m_stopping) {
            Finish(UnitOutcome::Stopped, "stopped before the unit data was written", nowMs);
            return;
        }
        m_stepBase = static_cast<int>(m_result.steps.size());
        m_next = RunKind::UnitData;
        SetState("running", "unit data");
        return;
    }
    // Any other complete verdict was decided in Event, so a complete verdict here comes with an
    // unclean process end.
    if (m_verdictSeen && m_verdict == "complete") {
        Finish(UnitOutcome::Failed, Cause("zolk_qex said complete but ended with " + EndText(end)), nowMs);
    } else if (m_stopping && m_verdictSeen && m_verdict == "stopped") {
        Finish(UnitOutcome::Stopped, "stopped by the operator", nowMs);
    } else {
        Finish(UnitOutcome::Failed,
               Cause("zolk_qex ended without a verdict (" + EndText(end) + ")" +
                     (FailureCause().empty() ? "" : ": " + FailureCause())),
               nowMs);
    }
}

void Slot::UnitStarted(int64_t unitId, uint64_t serial, const std::string& serialText, int attempt)
{
    // The pending unit start is cleared, which lets WantedRun and WantsUnitFinish go on; only a
    // note left by a record refusal is removed.
    m_unitId = unitId;
    m_serial = serial;
    m_attempt = attempt;
    m_unitStartWanted = false;
    m_recordRefusal = Refusal::None;
    m_view.serial = serialText;
    if (m_view.note.rfind("record: ", 0) == 0) {
        m_view.note.clear();
    }
    if (!serialText.empty()) {
        Log(attempt > 1 ? "returning board " + serialText + ": attempt " + std::to_string(attempt)
                        : "serial number " + serialText);
    }
}

void Slot::UnitRefused(int64_t unitId, const std::string& why, int64_t nowMs)
{
    // The refused board keeps the unit id but no serial, and fails at once; Finish then sees no
    // pending start and asks for none.
    m_unitId = unitId;
    m_serial = 0;
    m_attempt = 1;
    m_unitStartWanted = false;
    m_view.serial.clear();
    Finish(UnitOutcome::Failed, why, nowMs);
}

void Slot::UnitStartFailed(const std::string& why, int64_t nowMs)
{
    // E.g. a refusal at nowMs 10000 is asked again from 12000.
    m_unitRetryAtMs = nowMs + 2000;
    m_view.note = "record: " + why;
    // Said once per board and request: the record is asked again every 2 s.
    if (m_recordRefusal != Refusal::Start) {
        m_recordRefusal = Refusal::Start;
        Log("the record cannot take the board yet: " + why);
    }
}

void Slot::UnitFinished()
{
    // The outcome is in the record: if the board already left while waiting for it, the slot
    // empties now, and a stopped slot with no run becomes Done.
    m_finishWanted = false;
    m_finished = true;
    m_recordRefusal = Refusal::None;
    if (m_view.note.rfind("record: ", 0) == 0) {
        m_view.note.clear();
    }
    if (m_run == RunKind::None && m_next == RunKind::Job && !m_stopping) {
        // The board went out before its outcome was in the record.
        m_phase = m_present ? Phase::Waiting : Phase::Idle;
        SetState(m_present ? "waiting" : "idle", m_present ? "insert board" : "no adapter");
    }
    if (m_stopping && m_run == RunKind::None) {
        m_phase = Phase::Done;
    }
}

void Slot::UnitFinishFailed(const std::string& why, int64_t nowMs)
{
    // Like a refused unit start: asked again 2 s later, logged once per kind of refusal in a row.
    m_finishRetryAtMs = nowMs + 2000;
    m_view.note = "record: " + why;
    if (m_recordRefusal != Refusal::Finish) {
        m_recordRefusal = Refusal::Finish;
        Log("the record cannot take the outcome yet: " + why);
    }
}

void Slot::Stop(int64_t nowMs)
{
    // Repeated calls do nothing; with a run going, its end decides the board.
    if (m_stopping) {
        return;
    }
    m_stopping = true;
    if (m_run != RunKind::None) {
        return;
    }
    // A board waiting for its unit-data run ends as stopped; the slot is Done unless the record
    // still owes an outcome.
    if (m_next == RunKind::UnitData && !m_finishWanted && !m_finished) {
        Finish(UnitOutcome::Stopped, "stopped before the unit data was written", nowMs);
    }
    m_next = RunKind::None;
    if (!m_finishWanted) {
        m_phase = Phase::Done;
    }
}

RunKind Slot::WantedRun(int64_t nowMs) const
{
    // Nothing starts while a run goes, once stopping, without the port, or while idle or done.
    if (m_run != RunKind::None || m_stopping || !m_present || m_phase == Phase::Done || m_phase == Phase::Idle) {
        return RunKind::None;
    }
    if (m_next == RunKind::UnitData) {
        // A unit-data run waits only for the record's unit start, never for the retry time.
        return m_unitStartWanted ? RunKind::None : RunKind::UnitData;
    }
    // A new job waits until the previous board is in the record.
    if (m_next == RunKind::Job && (m_finishWanted || m_unitStartWanted)) {
        return RunKind::None;
    }
    if (nowMs < m_retryAtMs) {
        return RunKind::None;
    }
    return m_next;
}

bool Slot::WantsUnitStart(int64_t nowMs) const
{
    // A unit start is asked again no sooner than 2 s after a failed one.
    return m_unitStartWanted && nowMs >= m_unitRetryAtMs;
}

bool Slot::WantsUnitFinish(int64_t nowMs) const
{
    // The outcome goes to the record only after the record took the unit start.
    return m_finishWanted && !m_unitStartWanted && nowMs >= m_finishRetryAtMs;
}

bool Slot::Done() const
{
    // The phase alone is not enough: a stopped slot that still owes the record a start or an
    // outcome is not done.
    return m_stopping && m_run == RunKind::None && !m_finishWanted && !m_unitStartWanted;
}
