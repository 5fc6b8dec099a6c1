// One slot of the station: the life of the boards put into one port, driven
// by the events and ends of the zolk_qex runs the station starts for it.
// The slot decides; the station carries out (starts runs, writes the record)
// and tells the slot what happened. Nothing here touches a process, a port or
// a file, so every path through a board's life can be tested with events.
//
//   empty (waiting) -> running -> PASS / FAIL until the board is out -> empty
//
// Runs of one board: the job (waiting for a fresh board first); with unit
// data, a second run that writes it; and when a run ended without seeing the
// board go, a run that only waits for its removal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "event_line.h"
#include "record.h"

enum class RunKind { None, Job, UnitData, Removal };

// How a zolk_qex process ended.
struct WorkerEnd {
    int exitCode = -1;  // -1 when a signal ended it
    int signal = 0;
};

// What the screen shows of a slot.
struct SlotView {
    int number = 0;
    std::string port;
    std::string state;     // "idle", "waiting", "running", "PASS", "FAIL", "stopped", "error", "done"
    std::string step;      // the step that runs, or what the slot waits for
    int percent = -1;      // progress of the step; -1: none
    double bytesPerSecond = 0;
    std::string serial;    // of the board in the slot, or of the last one
    std::string last;      // verdict of the last board: "PASS", "FAIL", "stop" or empty
    uint64_t passed = 0;
    uint64_t failed = 0;
    uint64_t stopped = 0;  // boards the operator's stop ended while they ran
    std::string note;      // what the operator should know (a failure's message, a board not taken)
};

class Slot {
public:
    // unitData: the station writes unit data after the job (a second run).
    // readFirst: the job run reads the board's unit-data area before its
    // hold (--hold-read), and the board is numbered from what it holds.
    Slot(int number, std::string port, bool unitData, bool readFirst = false);

    // --- what the station tells the slot
    void PortPresent(bool present, int64_t nowMs);
    // A run of kind was started (or could not be: started false, with why).
    void RunStarted(RunKind kind, const std::string& reportPath, int64_t nowMs);
    void RunNotStarted(RunKind kind, const std::string& why, int64_t nowMs);
    void Event(const WorkerEvent& event, int64_t nowMs);
    void RunEnded(const WorkerEnd& end, int64_t nowMs);
    // The record took the unit (with its serial number, or none when the
    // station gives none), or could not.
    // attempt: of the unit, from 1 (above 1: a returning board).
    void UnitStarted(int64_t unitId, uint64_t serial, const std::string& serialText, int attempt = 1);
    // The record took the attempt, but the board is refused (its area holds
    // a number the record never gave): it fails with why.
    void UnitRefused(int64_t unitId, const std::string& why, int64_t nowMs);
    void UnitStartFailed(const std::string& why, int64_t nowMs);
    void UnitFinished();
    void UnitFinishFailed(const std::string& why, int64_t nowMs);
    // The operator stopped the station: no new run starts; a board that runs
    // ends as stopped.
    void Stop(int64_t nowMs);

    // --- what the slot asks of the station
    // The run to start now; None while a run is going, while the slot waits
    // (a pause after an error, the record), and once it is done.
    RunKind WantedRun(int64_t nowMs) const;
    bool WantsUnitStart(int64_t nowMs) const;
    bool WantsUnitFinish(int64_t nowMs) const;
    const UnitResult& Result() const { return m_result; }
    int64_t UnitId() const { return m_unitId; }
    uint64_t Serial() const { return m_serial; }
    const std::string& ChipNumber() const { return m_chipNumber; }
    int Attempt() const { return m_attempt; }
    // What the board's unit-data area held (the "stored" event); StoredSeen
    // false: the run did not get as far as the read.
    bool StoredSeen() const { return m_storedSeen; }
    const std::vector<uint8_t>& Stored() const { return m_stored; }
    const std::string& StoredHex() const { return m_storedHex; }
    bool Running() const { return m_run != RunKind::None; }
    // Stopped and nothing left to do or to record.
    bool Done() const;

    const std::string& Port() const { return m_port; }
    int Number() const { return m_number; }
    const SlotView& View() const { return m_view; }
    // A line of the station about this slot for the plain log.
    void Say(const std::string& line) { Log(line); }
    // A line for the plain log (off a terminal) of the last change, once;
    // empty when there is nothing new.
    std::string TakeLogLine();

private:
    enum class Phase {
        Idle,       // the port is not there
        Pause,      // a run failed before a board came: try again at m_retryAtMs
        Waiting,    // the job run waits for a fresh board
        Board,      // a board is in and its outcome is not known yet
        Result,     // the outcome is known: shown until the board is out
        Done,       // stopped
    };

    void NewBoard();
    const std::string& FailureCause() const;
    void Finish(UnitOutcome outcome, const std::string& message, int64_t nowMs);
    // A failure's message; first, when the port went while the board ran,
    // that the adapter went away.
    std::string Cause(const std::string& message) const;
    void AfterBoardRun(RunKind run, const WorkerEnd& end, int64_t nowMs);
    void Pause(RunKind retry, const std::string& why, int64_t nowMs);
    void Log(const std::string& line);
    void SetState(const std::string& state, const std::string& step);

    int m_number;
    std::string m_port;
    bool m_unitData;
    bool m_readFirst;
    bool m_stopping = false;
    bool m_present = true;
    bool m_portSeen = false;             // the port was there at some time
    Phase m_phase = Phase::Waiting;
    RunKind m_run = RunKind::None;       // the run going now
    RunKind m_next = RunKind::Job;       // the run to start once none is going
    int64_t m_retryAtMs = 0;
    int m_failuresInRow = 0;

    // The board in the slot.
    bool m_boardSeen = false;            // this run saw a fresh board
    bool m_removed = false;              // a run saw the board go
    bool m_verdictSeen = false;
    std::string m_verdict;
    int m_verdictExit = 0;
    std::string m_verdictMessage;
    std::string m_firstError;            // the run's first error message: the cause; later ones are the verdict
    std::string m_firstFailure;          // the message of the board's first failing step
    std::string m_chipNumber;
    std::string m_chipFlags;
    std::string m_reportPath;
    int m_stepBase = 0;                  // steps of earlier runs of this board
    int m_stepsThisRun = 0;
    bool m_unitStartWanted = false;
    int64_t m_unitRetryAtMs = 0;
    int64_t m_unitId = -1;
    uint64_t m_serial = 0;
    int m_attempt = 1;
    bool m_storedSeen = false;
    std::vector<uint8_t> m_stored;
    std::string m_storedHex;
    bool m_finishWanted = false;
    bool m_finished = false;
    int64_t m_finishRetryAtMs = 0;
    UnitResult m_result;
    // The record's refusal last said for this board (each is said once).
    enum class Refusal { None, Start, Finish };
    Refusal m_recordRefusal = Refusal::None;

    SlotView m_view;
    std::string m_log;
};

// A message on one line: its lines that say something, trimmed and joined
// with "; ".
std::string OneLine(const std::string& text);

// Seconds to wait before a run that ended without a board is tried again:
// short at first, longer while it keeps failing (a missing zolk_qex, a bad
// job file, a port another program holds).
int64_t RetryDelayMs(int failuresInRow);
