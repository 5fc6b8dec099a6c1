// Event lines for the programs that drive zolk_qex (--events FILE|fd:N): one
// JSON object per line, written and flushed as it happens. The kinds and
// their members are described by docs/events.schema.json.
//
// Process-wide, like the logger: the logger sends every message here, the
// progress bar its progress, the run record its steps and the chip, the run
// driver the start, the waits and the verdict. Until the run knows whether
// it has a sink (the command line is read), the lines are kept, so that the
// banner and the refusals of the command line reach the sink too.
//
// A sink that fails (a reader that went away, a descriptor that was closed)
// never ends or changes the run: it is dropped with one message, and the
// run goes on without events.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

enum class StepKind;
enum class StepResult;
struct RunStep;
struct RunChip;

class EventStream {
    static constexpr char kLogScope[] = "EventStream";  // LOG_HERE's tags

public:
    static EventStream& Get();

    // Where the lines go: "fd:N", a descriptor this process inherited, or
    // else a file path (created, or truncated). *fd is the descriptor of
    // "fd:N" and -1 for a path. False, with the reason, for "fd:" with no
    // descriptor number after it.
    static bool ParseTarget(const char* text, int* fd, std::string* reason);

    // Starts writing to the sink of target (see ParseTarget): the start
    // line first, then the lines kept so far. False, with the reason, when
    // the file cannot be created or the descriptor is not open; the lines
    // are then dropped.
    bool Open(const char* target, std::string* reason);
    // This run has no sink: the lines kept so far are dropped and no more
    // are made.
    void NoSink();

    // The first line: what runs, against which port (empty: none given).
    void Start(const std::string& version, const std::string& buildForm, const std::string& port);
    // --wait-board: "waiting", "running-firmware", "fresh".
    void Board(const char* state);
    // --wait-removal: "waiting", "removed".
    void Removal(const char* state);
    void Chip(const RunChip& chip);
    // --hold-read: the bytes of the storage window read before the hold.
    void Stored(const char* storage, uint32_t address, const std::vector<uint8_t>& bytes);
    // index counts the run's steps from 1. bank is -1 for a step that does
    // not go by bank; file is empty for a step without one.
    void StepStarted(size_t index, const RunStep& step, int bank, const std::string& file);
    // message: what ended a step that failed or stopped (empty: nothing).
    void StepEnded(size_t index, const RunStep& step, const std::string& message);
    // A step that was not run because an earlier one failed: its ended
    // line alone.
    void StepNotRun(size_t index, const RunStep& step);
    // The transfer of the open step: at most one line per kProgressGapMs.
    void Progress(uint64_t done, uint64_t total, double bytesPerSecond);
    // A step made of several transfers (the boot load: the HSM image, then
    // the firmware) reports one progress over all of them: the done of the
    // transfer that follows counts after before bytes, of total in all.
    // total 0: each transfer counts alone again.
    void ProgressSpan(uint64_t before, uint64_t total);
    // A message of the logger, its text without the scope tag.
    void Message(int level, const std::string& text);
    // result: "complete", "failed", "stopped"; message empty for none.
    void Verdict(const char* result, int exitStatus, const std::string& message);

    // Lines are being made: a sink is open, or the run does not know yet.
    bool Active() const { return m_fd >= 0 || m_keeping; }

    static constexpr int64_t kProgressGapMs = 100;

    // Back to the state of a new process (tests); closes a sink this
    // stream opened.
    void Reset();

private:
    EventStream();
    class Line;
    // A line of kind with only its state ("board", "removal").
    void StateLine(const char* kind, const char* state);
    // The line of a step that ended, or was not run.
    void EndedLine(size_t index, StepKind kind, StepResult result, uint64_t bytes, double seconds,
                   const std::string& message);
    void Emit(const std::string& text);
    void Drop(const std::string& reason);

    std::chrono::steady_clock::time_point m_start;
    std::chrono::system_clock::time_point m_startWall;
    bool m_keeping = true;
    std::vector<std::string> m_kept;
    std::string m_startLine;
    int m_fd = -1;
    bool m_ownFd = false;
    std::string m_target;
    size_t m_openStep = 0;
    bool m_progressSent = false;
    uint64_t m_spanBefore = 0;
    uint64_t m_spanTotal = 0;
    std::chrono::steady_clock::time_point m_lastProgress;
};
