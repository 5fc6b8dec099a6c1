/*
 * Turns the run's events into JSON lines, one object per line, and writes each line to a sink: a
 * file this process creates, or an inherited descriptor named as fd:N. EventStream is one
 * process-wide object. Until Open or NoSink is called, Emit keeps up to kMaxKeptLines lines in
 * m_kept, and Start parks its line in m_startLine. Open then writes the start line first and the
 * kept lines after it. Each public maker returns early unless Active(), builds a Line (kind,
 * seconds since m_start, UTC time) and hands its text to Emit. A failed write calls Drop, which
 * closes a descriptor the stream owns and logs once; from then on no lines are made.
 */
#include "support/event_stream.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "support/clock.h"
#include "support/event_sink.h"
#include "support/logger.h"
#include "support/os_file.h"
#include "support/run_record.h"

namespace {

using Json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

// ParseTarget compares sizeof minus one bytes, which leaves the terminator out.
constexpr const char kDescriptorPrefix[] = "fd:";
// Lines kept while the run does not know its sink yet: the banner and the
// messages of the command line. A bound, so that a run that never decides
// cannot grow it without end.
constexpr size_t kMaxKeptLines = 1000;

// Any level other than these three is named "info".
const char* LevelName(int level)
{
    switch (level) {
    case LOG_ERROR: return "error";
    case LOG_SUCCESS: return "success";
    case LOG_DETAIL: return "detail";
    default: return "info";
    }
}

// The step names of the event lines: words, as the console says them.
const char* StepName(StepKind kind)
{
    switch (kind) {
    case StepKind::kQuery: return "query";
    case StepKind::kBootLoad: return "boot load";
    case StepKind::kLowFormat: return "low format";
    case StepKind::kWrite: return "write";
    case StepKind::kVerify: return "verify";
    case StepKind::kDump: return "dump";
    }
    // Reached only by a value outside the listed kinds; the line still gets a name.
    return "query";
}

const char* StepResultText(StepResult result)
{
    switch (result) {
    case StepResult::kOk: return "ok";
    case StepResult::kFailed: return "failed";
    case StepResult::kStopped: return "stopped";
    case StepResult::kSkipped: return "not run";
    }
    return "failed";
}

Json TextOrNull(const std::string& text)
{
    // Empty text becomes JSON null, so "none given" reads as null rather than "".
    return text.empty() ? Json(nullptr) : Json(text);
}

// value rounded to 1/perUnit (1000: milliseconds of a second): the nearest
// double prints as the short decimal.
double Rounded(double value, double perUnit)
{
    // Adds one half, then truncates. Example: 1.23456 s at perUnit 1000 gives 1234.56 + 0.5 =
    // 1235.06, which truncates to 1235 and yields 1.235.
    return static_cast<double>(static_cast<int64_t>(value * perUnit + 0.5)) / perUnit;
}

}  // namespace

// One event line: its kind, the seconds since the run started and the UTC
// time, then the members of the kind.
class EventStream::Line {
public:
    Line(const EventStream& stream, const char* kind, SteadyClock::time_point now = SteadyClock::now())
    {
        // Wall time is the start wall time plus the steady elapsed time, so t and time agree even
        // if the system clock is changed during the run.
        const auto wall = stream.m_startWall + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                   now - stream.m_start);
        m_json["event"] = kind;
        m_json["t"] = Rounded(std::chrono::duration<double>(now - stream.m_start).count(), 1000.0);
        m_json["time"] = UtcTimeText(wall);
    }
    Json& operator[](const char* key) { return m_json[key]; }
    // Bytes that are no valid UTF-8 (a file name in another encoding)
    // become U+FFFD, so every line stays valid JSON.
    std::string Text() const { return m_json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"; }

private:
    // ordered_json keeps insertion order, so each line reads event, t, time, then the members of
    // its kind.
    Json m_json = Json::object();
};

EventStream& EventStream::Get()
{
    // Never deleted, so calls made during static destruction still find it.
    static EventStream* stream = new EventStream();
    return *stream;
}

EventStream::EventStream() : m_start(SteadyClock::now()), m_startWall(std::chrono::system_clock::now()) {}

void EventStream::Reset()
{
    // Only a descriptor opened from a path is closed; an inherited fd:N stays open. The assignment
    // then restores m_keeping and takes new start times.
    if (m_fd >= 0 && m_ownFd) {
        CloseEventDescriptor(m_fd);
    }
    *this = EventStream();
}

bool EventStream::ParseTarget(const char* text, int* fd, std::string* reason)
{
    *fd = -1;
    const size_t prefix = sizeof(kDescriptorPrefix) - 1;
    // Text without the prefix is a path: the result is true with *fd at -1.
    if (std::strncmp(text, kDescriptorPrefix, prefix) != 0) {
        return true;
    }
    const char* digits = text + prefix;
    char* end = nullptr;
    errno = 0;
    // A digit must come first so that strtol's sign and space handling cannot pass "fd:-1" or "fd:
    // 3". Otherwise -1 forces the refusal. Example: "fd:" and "fd:3x" are refused, and "fd:3"
    // gives 3.
    const long value = *digits >= '0' && *digits <= '9' ? std::strtol(digits, &end, 10) : -1;
    // The upper bound keeps the value within int for the cast below.
    if (value < 0 || end == nullptr || *end != '\0' || errno != 0 || value > 1000000) {
        *reason = "fd: takes a descriptor number (fd:3); write ./" + std::string(text) + " for a file of that name";
        return false;
    }
    *fd = static_cast<int>(value);
    return true;
}

bool EventStream::Open(const char* target, std::string* reason)
{
    int fd = -1;
    bool own = false;
    bool opened = ParseTarget(target, &fd, reason);
    // Only a file opened here is owned and later closed; a checked fd:N is borrowed.
    if (opened && fd >= 0) {
        opened = EventDescriptorOpen(fd, reason);
    } else if (opened) {
        opened = OpenEventFile(target, &fd, reason);
        own = opened;
    }
    if (!opened) {
        // Any failure stops keeping, so Active() turns false and the kept lines are freed.
        NoSink();
        return false;
    }
    m_fd = fd;
    m_ownFd = own;
    m_target = target;
    // Keeping stops before the replay. If a replayed write fails, Drop clears m_fd, and with
    // keeping off the remaining lines are discarded rather than kept again.
    m_keeping = false;
    std::vector<std::string> kept;
    kept.swap(m_kept);
    // The start line is written before lines kept earlier than it was made.
    if (!m_startLine.empty()) {
        Emit(m_startLine);
    }
    for (const std::string& line : kept) {
        Emit(line);
    }
    return true;
}

void EventStream::NoSink()
{
    m_keeping = false;
    m_kept.clear();
    // clear alone would keep the capacity of up to kMaxKeptLines strings.
    m_kept.shrink_to_fit();
}

void EventStream::Emit(const std::string& text)
{
    if (m_fd < 0) {
        // Lines past kMaxKeptLines are dropped without notice. After NoSink or Drop nothing is
        // kept.
        if (m_keeping && m_kept.size() < kMaxKeptLines) {
            m_kept.push_back(text);
        }
        return;
    }
    std::string reason;
    if (!WriteEventText(m_fd, text, &reason)) {
        Drop(reason);
    }
}

void EventStream::Drop(const std::string& reason)
{
    if (m_ownFd) {
        CloseEventDescriptor(m_fd);
    }
    // m_fd is cleared before logging. The logger passes every message to Message, which finds the
    // stream inactive and makes no line, so the warning cannot reach the failed sink.
    m_fd = -1;
    m_ownFd = false;
    // Said once, after the sink is gone: this message makes no line.
    LOG_HERE(LOG_INFO, "Event lines to %s stopped - %s - the run goes on without them\n",
             m_target.c_str(), reason.c_str());
}

void EventStream::Start(const std::string& version, const std::string& buildForm, const std::string& port)
{
    if (!Active()) {
        return;
    }
    Line line(*this, "start");
    // The start line stands first, at the start of the run, whatever was
    // kept before it.
    line["t"] = 0.0;
    // t and time are overwritten with the run's start, whenever Start is called.
    line["time"] = UtcTimeText(m_startWall);
    line["tool"] = "zolk_qex";
    line["version"] = version;
    line["build_form"] = buildForm;
    line["port"] = TextOrNull(port);
    line["pid"] = ProcessId();
    // Before Open the line is parked outside m_kept, so the kMaxKeptLines bound never drops it and
    // Open can write it first.
    if (m_fd >= 0) {
        Emit(line.Text());
    } else {
        m_startLine = line.Text();
    }
}

void EventStream::StateLine(const char* kind, const char* state)
{
    if (!Active()) {
        return;
    }
    Line line(*this, kind);
    line["state"] = state;
    Emit(line.Text());
}

void EventStream::Board(const char* state)
{
    StateLine("board", state);
}

void EventStream::Removal(const char* state)
{
    StateLine("removal", state);
}

void EventStream::Chip(const RunChip& chip)
{
    if (!Active()) {
        return;
    }
    Line line(*this, "chip");
    line["number"] = "0x" + chip.reported;
    // The used number appears only when the chip is enforced; otherwise it is null.
    line["enforced"] = chip.enforced ? Json(chip.used) : Json(nullptr);
    // flags is always an array, empty when no flag is set.
    Json flags = Json::array();
    if (chip.expandFlash) {
        flags.push_back("expand-flash");
    }
    if (chip.ecc) {
        flags.push_back("ecc");
    }
    if (chip.dualBank) {
        flags.push_back("dual-bank");
    }
    line["flags"] = flags;
    Emit(line.Text());
}

void EventStream::Stored(const char* storage, uint32_t address, const std::vector<uint8_t>& bytes)
{
    if (!Active()) {
        return;
    }
    Line line(*this, "stored");
    line["storage"] = storage;
    line["address"] = address;
    line["size"] = bytes.size();
    // Two lowercase hex digits per byte, high nibble first: {0x0A, 0xFF} becomes "0aff".
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const uint8_t b : bytes) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0xF];
    }
    line["bytes"] = hex;
    Emit(line.Text());
}

void EventStream::StepStarted(size_t index, const RunStep& step, int bank, const std::string& file)
{
    // Set before the Active check. Indices count from 1, so 0 means no open step.
    m_openStep = index;
    if (!Active()) {
        return;
    }
    Line line(*this, "step");
    line["state"] = "started";
    line["index"] = index;
    line["name"] = StepName(step.kind);
    line["storage"] = TextOrNull(step.storage);
    line["bank"] = bank >= 0 ? Json(bank) : Json(nullptr);
    line["address"] = step.hasWindow ? Json(step.address) : Json(nullptr);
    line["size"] = step.hasWindow ? Json(step.size) : Json(nullptr);
    line["file"] = TextOrNull(file);
    Emit(line.Text());
}

void EventStream::StepEnded(size_t index, const RunStep& step, const std::string& message)
{
    // StepNotRun leaves m_openStep as it is.
    m_openStep = 0;
    EndedLine(index, step.kind, step.result, step.bytesMoved, step.seconds, message);
}

void EventStream::StepNotRun(size_t index, const RunStep& step)
{
    // kSkipped prints as "not run", with zero bytes and seconds and the step's reason as the
    // message.
    EndedLine(index, step.kind, StepResult::kSkipped, 0, 0.0, step.reason);
}

void EventStream::EndedLine(size_t index, StepKind kind, StepResult result, uint64_t bytes, double seconds,
                            const std::string& message)
{
    if (!Active()) {
        return;
    }
    Line line(*this, "step");
    line["state"] = "ended";
    line["index"] = index;
    line["name"] = StepName(kind);
    line["result"] = StepResultText(result);
    line["bytes"] = bytes;
    line["seconds"] = Rounded(seconds, 1000.0);
    line["message"] = TextOrNull(message);
    Emit(line.Text());
}

void EventStream::Progress(uint64_t done, uint64_t total, double bytesPerSecond)
{
    if (!Active()) {
        return;
    }
    const auto now = SteadyClock::now();
    // The first call always sends a line. After that, a call within kProgressGapMs of the last
    // sent line is dropped, so the final call of a transfer may make no line. Example: calls at 0,
    // 40 and 120 ms send lines at 0 and 120.
    if (m_progressSent && now - m_lastProgress < std::chrono::milliseconds(kProgressGapMs)) {
        return;
    }
    m_progressSent = true;
    m_lastProgress = now;
    // The line's time is the instant the gap was measured at.
    Line line(*this, "progress", now);
    line["index"] = m_openStep > 0 ? Json(m_openStep) : Json(nullptr);
    // With a span set, done is shifted and total replaced. Example: before 4096, total 10240; a
    // transfer reporting 1024 of 6144 prints 5120 of 10240.
    if (m_spanTotal != 0) {
        done += m_spanBefore;
        total = m_spanTotal;
    }
    line["done"] = done;
    line["total"] = total;
    // Rounded to tenths of a byte per second.
    line["bytes_per_second"] = Rounded(bytesPerSecond, 10.0);
    Emit(line.Text());
}

void EventStream::ProgressSpan(uint64_t before, uint64_t total)
{
    m_spanBefore = before;
    m_spanTotal = total;
}

void EventStream::Message(int level, const std::string& text)
{
    if (!Active()) {
        return;
    }
    // The text without the line ends around it; those inside stay.
    const size_t first = text.find_first_not_of("\r\n");
    const size_t last = text.find_last_not_of("\r\n");
    Line line(*this, "message");
    line["level"] = LevelName(level);
    line["text"] = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    Emit(line.Text());
}

void EventStream::Verdict(const char* result, int exitStatus, const std::string& message)
{
    if (!Active()) {
        return;
    }
    Line line(*this, "verdict");
    line["result"] = result;
    line["exit_status"] = exitStatus;
    line["message"] = TextOrNull(message);
    Emit(line.Text());
}
