/*
 * Keeps one process-wide list of the run's steps. Begin opens a step through Open(kind), which
 * first ends any step still open as failed, then notes the start time and the logger's error
 * count. The transfer code adds bytes, retries and CRCs only while a step is open. End stamps the
 * duration and the result, and Skip appends a step that is already finished. Each begin, end, skip
 * and chip change also goes to EventStream, along with the step's 1-based position, which is
 * m_steps.size() right after the push.
 */
#include "support/run_record.h"

#include "support/event_stream.h"
#include "support/logger.h"
#include "support/stop_request.h"

const char* StepKindName(StepKind kind)
{
    switch (kind) {
    case StepKind::kQuery: return "query";
    case StepKind::kBootLoad: return "boot_load";
    case StepKind::kLowFormat: return "low_format";
    case StepKind::kWrite: return "write";
    case StepKind::kVerify: return "verify";
    case StepKind::kDump: return "dump";
    }
    // Reached only for a value outside the listed enumerators.
    return "query";
}

const char* StepResultName(StepResult result)
{
    switch (result) {
    case StepResult::kOk: return "ok";
    case StepResult::kFailed: return "failed";
    case StepResult::kStopped: return "stopped";
    case StepResult::kSkipped: return "skipped";
    }
    return "failed";
}

RunRecord& RunRecord::Get()
{
    // Created on first use and never destroyed, so every caller shares the same record.
    static RunRecord* record = new RunRecord();
    return *record;
}

void RunRecord::Begin(StepKind kind)
{
    Open(kind);
    // A step without a window carries no bank (-1) and no file, even when SetStepContext set them.
    EventStream::Get().StepStarted(m_steps.size(), m_steps.back(), -1, std::string());
}

void RunRecord::Begin(StepKind kind, const char* storage, uint64_t address, uint64_t size)
{
    RunStep& step = Open(kind);
    step.storage = storage != nullptr ? storage : "";
    step.hasWindow = true;
    step.address = address;
    step.size = size;
    EventStream::Get().StepStarted(m_steps.size(), step, m_contextBank, m_contextFile);
}

RunStep& RunRecord::Open(StepKind kind)
{
    if (m_open) {
        End(false);
    }
    RunStep step;
    step.kind = kind;
    m_steps.push_back(step);
    m_open = true;
    m_openedAt = std::chrono::steady_clock::now();
    // Taken so that End can tell whether errors were printed while this step was open.
    m_errorsAtBegin = ZOLKLogger::GetInstance()->ErrorCount();
    return m_steps.back();
}

bool RunRecord::End(bool ok)
{
    RunStep* step = Open();
    if (step == nullptr) {
        return ok;
    }
    step->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_openedAt).count();
    // For example, End(false) after a Ctrl-C has recorded a stop gives kStopped, while End(false)
    // without a stop gives kFailed.
    step->result = ok ? StepResult::kOk : (StopRequested() ? StepResult::kStopped : StepResult::kFailed);
    m_open = false;
    // What ended a step that did not succeed: the errors printed while it
    // was open (a stop prints its own line after the step).
    const ZOLKLogger* logger = ZOLKLogger::GetInstance();
    const bool errorsPrinted = logger->ErrorCount() > m_errorsAtBegin;
    // A failed step carries the last error text only if some error appeared after it began.
    // Otherwise it would repeat an older step's error.
    EventStream::Get().StepEnded(m_steps.size(), *step, !ok && errorsPrinted ? logger->LastErrorText() : std::string());
    return ok;
}

void RunRecord::Skip(StepKind kind, const char* storage, uint64_t address, uint64_t size, const std::string& reason)
{
    if (m_open) {
        End(false);
    }
    RunStep step;
    step.kind = kind;
    step.storage = storage != nullptr ? storage : "";
    // A null storage means a step without a window. Address and size are still stored but not
    // marked as known.
    step.hasWindow = storage != nullptr;
    step.address = address;
    step.size = size;
    step.result = StepResult::kSkipped;
    step.reason = reason;
    m_steps.push_back(step);
    EventStream::Get().StepNotRun(m_steps.size(), step);
}

void RunRecord::SetChip(const RunChip& chip)
{
    m_chip = chip;
    EventStream::Get().Chip(chip);
}

RunStep* RunRecord::Open()
{
    // Returns null both when no step is open and when the list is empty.
    return m_open && !m_steps.empty() ? &m_steps.back() : nullptr;
}

void RunRecord::AddBytes(uint64_t bytes)
{
    if (RunStep* step = Open()) {
        step->bytesMoved += bytes;
    }
}

void RunRecord::AddRetry()
{
    if (RunStep* step = Open()) {
        ++step->chunkRetries;
    }
}

void RunRecord::SetCrcs(uint32_t hostCrc, uint32_t boardCrc)
{
    if (RunStep* step = Open()) {
        step->hasCrc = true;
        step->hostCrc = hostCrc;
        step->boardCrc = boardCrc;
    }
}

// Replaces every field with a default-constructed record. The open flag, the context and the port
// state are reset too.
void RunRecord::Clear()
{
    *this = RunRecord();
}
