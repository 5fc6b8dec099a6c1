/*
 * Builds the JSON record of one run and writes it through AtomicFile. The constructor keeps the
 * command line and the start time on both clocks. Document reads the shared RunRecord and the
 * noted ending, and ordered_json keeps the fields in the order they are set. NoteEnding has to run
 * before the driver's verdict line, so that EndingMessage returns the error that ended the run.
 */
#include "run/run_report.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "run/run.h"
#include "run/version.h"
#include "support/atomic_file.h"
#include "support/clock.h"
#include "support/logger.h"
#include "support/run_record.h"
#include "support/stop_request.h"

namespace {

// g_endingNoted tells an empty noted text apart from no note at all, so a noted empty text still
// wins over the logger's last error.
std::string g_endingMessage;
bool g_endingNoted = false;

// The build date and time as the banner gives them, in ISO form.
std::string BuildDateIso()
{
    const VersionInfo* version = VersionInfo::GetInstance();
    char text[64];
    // Each modulo holds its number to the width it is padded to, so the text fits in the 64-byte
    // buffer.
    std::snprintf(text, sizeof(text), "%04u-%02u-%02uT%s", version->GetBuildYear() % 10000,
                  version->GetBuildMonth() % 100, version->GetBuildDay() % 100, BuildTimeText());
    return text;
}

}  // namespace

const char* RunReport::VerdictName(int status)
{
    // A run counts as stopped only when a stop was requested and the status is the stop status.
    // Any other status besides complete or failed reads as early_end.
    if (StopRequested() && status == StopExitStatus()) {
        return "stopped";
    }
    switch (status) {
    case kResultComplete: return "complete";
    case kResultFailed: return "failed";
    default: return "early_end";
    }
}

std::string RunReport::EndingMessage(int status)
{
    // A run that ended early printed no verdict line: its last error is
    // what ended it.
    return status == kResultComplete ? std::string()
           : g_endingNoted           ? g_endingMessage
                                     : ZOLKLogger::GetInstance()->LastErrorText();
}

namespace {

// The members keep the order they are set in.
using Json = nlohmann::ordered_json;

Json TextOrNull(const std::string& text)
{
    return text.empty() ? Json(nullptr) : Json(text);
}

// value rounded to 1/perUnit (1000: milliseconds of a second): the nearest
// double prints as the short decimal ("0.25", "12.0").
double Rounded(double value, double perUnit)
{
    // Adds 0.5 and truncates, which rounds half up for non-negative values. For example, 1.2345 s
    // at 1000 per unit gives 1234.5 + 0.5, truncated to 1235, so 1.235.
    return static_cast<double>(static_cast<int64_t>(value * perUnit + 0.5)) / perUnit;
}

Json StepJson(const RunStep& step)
{
    Json json = Json::object();
    json["kind"] = StepKindName(step.kind);
    json["storage"] = TextOrNull(step.storage);
    // Without a window, address and size are null rather than 0, so a reader can tell a missing
    // window from one at address 0.
    json["address"] = step.hasWindow ? Json(step.address) : Json(nullptr);
    json["size"] = step.hasWindow ? Json(step.size) : Json(nullptr);
    json["bytes_moved"] = step.bytesMoved;
    json["host_crc"] = step.hasCrc ? Json(step.hostCrc) : Json(nullptr);
    json["board_crc"] = step.hasCrc ? Json(step.boardCrc) : Json(nullptr);
    json["chunk_retries"] = step.chunkRetries;
    json["seconds"] = Rounded(step.seconds, 1000.0);
    // Rounded to tenths. A step that took no time reports 0 instead of dividing by zero; 1000
    // bytes in 0.4 s gives 2500.0.
    json["bytes_per_second"] =
        Rounded(step.seconds > 0 ? static_cast<double>(step.bytesMoved) / step.seconds : 0.0, 10.0);
    json["result"] = StepResultName(step.result);
    if (!step.reason.empty()) {
        json["reason"] = step.reason;
    }
    return json;
}

}  // namespace

RunReport::RunReport(int argc, char** argv, const BuildForm& form)
    : m_form(form), m_startWall(std::chrono::system_clock::now()), m_start(std::chrono::steady_clock::now())
{
    // argv[0] is skipped, and a null entry becomes an empty string, so the array keeps every
    // position.
    for (int i = 1; i < argc; ++i) {
        m_arguments.push_back(argv[i] != nullptr ? argv[i] : "");
    }
}

void RunReport::ForgetEnding()
{
    g_endingMessage.clear();
    g_endingNoted = false;
}

void RunReport::NoteEnding()
{
    g_endingMessage = ZOLKLogger::GetInstance()->LastErrorText();
    g_endingNoted = true;
}

std::string RunReport::Document(int status) const
{
    const RunRecord& record = RunRecord::Get();
    const auto endWall = std::chrono::system_clock::now();
    // The duration comes from the steady clock, so a wall-clock change during the run does not
    // skew it. The wall clock gives only the start and end stamps.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();

    Json doc = Json::object();
    doc["schema_version"] = kSchemaVersion;
    doc["tool"] = Json::object();
    doc["tool"]["name"] = "zolk_qex";
    doc["tool"]["version"] = VersionInfo::GetInstance()->GetVersionString();
    doc["tool"]["build_form"] = m_form.Name();
    doc["tool"]["build_date"] = BuildDateIso();

    doc["times"] = Json::object();
    doc["times"]["start"] = UtcTimeText(m_startWall);
    doc["times"]["end"] = UtcTimeText(endWall);
    doc["times"]["seconds"] = Rounded(seconds, 1000.0);

    doc["arguments"] = m_arguments;

    doc["port"] = Json::object();
    doc["port"]["given"] = TextOrNull(record.PortGiven());
    doc["port"]["device"] = TextOrNull(record.PortDevice());
    doc["port"]["opened"] = record.PortOpened();

    const RunChip& chip = record.Chip();
    if (chip.known) {
        doc["chip"] = Json::object();
        doc["chip"]["reported"] = chip.reported;
        doc["chip"]["used"] = chip.used;
        doc["chip"]["expand_flash"] = chip.expandFlash;
        doc["chip"]["ecc"] = chip.ecc;
        doc["chip"]["dual_bank"] = chip.dualBank;
    } else {
        doc["chip"] = nullptr;
    }

    doc["steps"] = Json::array();
    for (const RunStep& step : record.Steps()) {
        doc["steps"].push_back(StepJson(step));
    }

    doc["verdict"] = VerdictName(status);
    doc["exit_status"] = status;
    doc["message"] = TextOrNull(EndingMessage(status));
    // Bytes that are no valid UTF-8 (a file name in another encoding on the
    // command line) become U+FFFD, so the document stays valid JSON.
    return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

int RunReport::Write(const char* path, int status) const
{
    const std::string text = Document(status);
    AtomicFile out;
    // A failed Open skips Write and Commit; Abandon then keeps or removes whatever temporary file
    // exists.
    bool written = out.Open(path) && out.Write(text.data(), text.size()) && out.Commit();
    if (!written) {
        out.Abandon();
        LOG_HERE(LOG_ERROR, "The report %s is not written%s\n", path,
                 status == kResultComplete ? " - the run counts as failed" : "");
        // Only a complete run is turned into kResultFailed; any other status is returned as it
        // was.
        return status == kResultComplete ? kResultFailed : status;
    }
    return status;
}
