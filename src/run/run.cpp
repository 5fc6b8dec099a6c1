// The order of one run: banner, command line, port, firmware (booting it
// through the boot ROM when it is not running yet), queries, and the jobs the
// options ask for, ending with the verdict and the date line.
#include "run/run.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "protocol/codes.h"
#include "protocol/protocol_fw.h"
#include "protocol/zolk_protocol.h"
#include "run/args.h"
#include "run/run_plan.h"
#include "run/run_report.h"
#include "run/version.h"
#include "support/atomic_file.h"
#include "support/clock.h"
#include "support/console.h"
#include "support/event_stream.h"
#include "support/hold_gate.h"
#include "support/logger.h"
#include "support/progress_bar.h"
#include "support/run_record.h"
#include "support/stop_request.h"
#include "target/board_waits.h"
#include "target/file_check.h"
#include "target/storage.h"
#include "target/zolk_qex.h"
#include "transport/port_list.h"
#include "transport/serial_port.h"

namespace {

// A listing's banner goes to standard error, so that the lines of
// "zolk_qex --list-ports | ..." are the ports alone.
void PrintBanner(bool listing)
{
    VersionInfo* version = VersionInfo::GetInstance();
    version->SetVersion(1);
    ZOLKLogger* logger = ZOLKLogger::GetInstance();
    if (listing) {
        std::fflush(stdout);
        logger->SetOutput(stderr);
    }
    LOG_MSG(LOG_SUCCESS, "[main:%d] ", "ZOLK QEX v%s - %s %s\n", version->GetVersionString(),
            version->GetBuildDate(), BuildTimeText());
    logger->SetOutput(stdout);
}

// Whether the command line asks for the port list (the banner is printed
// before the command line is parsed).
bool AsksForPortList(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && std::string(argv[i]) == "--list-ports") {
            return true;
        }
    }
    return false;
}

void ApplySwitches(const ZOLKArgs& args)
{
    ZOLKLogger* logger = ZOLKLogger::GetInstance();
    logger->SetSaveLog(args.bSaveLog != 0);
    logger->SetTimeStamp(args.bTime != 0);
    logger->SetDebug(args.bDebug != 0);
    ProgressBar::GetInstance()->SetShowSpeed(args.bSpeed != 0);
    ZolkProtocol::SetTimeoutScale(args.uiTimeoutScale);
    ApplyTestHooks();
}

// One line typed at the prompt, without its line end and the blanks around
// it.
struct TypedLine {
    std::string text;
    bool ended = false;  // a line end came (not the end of input)
};

TypedLine ReadPromptLine()
{
    constexpr size_t kMaxLine = 4096;
    TypedLine line;
    line.ended = ReadInputLine(&line.text, kMaxLine);
    const size_t first = line.text.find_first_not_of(" \t\r");
    const size_t last = line.text.find_last_not_of(" \t\r");
    line.text = first == std::string::npos ? std::string() : line.text.substr(first, last - first + 1);
    return line;
}

// What the user typed at the prompt: a device text (a path, or a COM name on
// Windows) or a port number. Empty when it names no port.
std::string DeviceForTypedPort(const std::string& text)
{
    const std::string device = CSerialPort::DeviceNameForText(text.c_str());
    if (!device.empty()) {
        return device;
    }
    uint64_t port = 0;
    if (!ParseUnsigned(text.c_str(), 0xFFFFFFFFull, &port) || port == 0) {
        return std::string();
    }
    return CSerialPort::DeviceNameForPort(static_cast<uint32_t>(port));
}

// The device to open: from --port, or asked for on the console.
bool ChoosePortDevice(const ZOLKArgs& args, std::string* device)
{
    if (args.bPortAuto) {
        const bool chosen = ChooseAutoPort(ListSerialPorts(), device);
        RunRecord::Get().SetPortDevice(*device);
        return chosen;
    }
    if (args.pPortName != nullptr || args.uiPort != 0) {
        *device = args.pPortName != nullptr ? args.pPortName : CSerialPort::DeviceNameForPort(args.uiPort);
        RunRecord::Get().SetPortDevice(*device);
        return true;
    }
    PrintPortsBeforePrompt(ListSerialPorts());
    printf("Com port num : ");
    fflush(stdout);
    const TypedLine line = ReadPromptLine();
    // The terminal's echo ends the prompt's line only when the user typed a
    // line end into the same terminal; otherwise the next output would be
    // glued to the prompt.
    if (!(line.ended && InputIsTerminal() && ConsoleIsTerminal())) {
        printf("\n");
        fflush(stdout);
    }
    if (StopRequested()) {
        return false;
    }
    if (line.text.empty()) {
        LOG_HERE(LOG_ERROR, line.ended ? "No com port entered\n" : "No com port entered - end of input\n");
        return false;
    }
    *device = DeviceForTypedPort(line.text);
    RunRecord::Get().SetPortGiven(line.text);
    RunRecord::Get().SetPortDevice(*device);
    if (device->empty()) {
        LOG_HERE(LOG_ERROR, "\"%s\" is neither a com port number nor a device\n", line.text.c_str());
        const std::string hint = LeadingZeroHint(line.text.c_str());
        if (!hint.empty()) {
            LOG_HERE(LOG_ERROR, "%s", hint.c_str());
        }
        return false;
    }
    return true;
}

// Brings the ZOLK firmware up: a board fresh from reset only has its boot
// ROM listening, which gets both images at its own speed. A board known to
// be fresh (its boot ROM answered the wait for it) is not pinged first.
bool BootFirmwareIfNeeded(ZOLK_QEX& qex, CSerialPort& serial, const RunFiles& boot, const BuildForm& form,
                          bool knownFresh)
{
    if (!knownFresh && qex.PingFW()) {
        return true;
    }
    if (StopRequested()) {
        return false;  // the ping was cut off, not unanswered
    }
    RecordedStep step(StepKind::kBootLoad);
    // A port that failed during the ping (it printed why) has no boot ROM
    // behind it to talk to.
    if (!serial.IsUsable() || !serial.ConfigurePortA(form.BootRomBaud(), 8, 0, 0, 0)) {
        return false;
    }
    if (!CheckMandatoryFilesQEX(boot)) {
        // The silence is taken for a board fresh from reset, but a board
        // whose firmware runs at the other form's speed, or another port,
        // is silent too.
        LOG_HERE(LOG_ERROR,
                 "The ZOLK firmware did not answer at %u baud - a board fresh from reset needs --zolk and --hsm; "
                 "otherwise check the port and the build form (this %s form talks to the firmware at %u baud, the "
                 "%s at %u)\n",
                 form.FirmwareBaud(), form.Name().c_str(), form.FirmwareBaud(),
                 form.IsGeneral() ? "per-chip forms" : "general form",
                 form.IsGeneral() ? BuildForm::PerChip(kPerChipForms[0]).FirmwareBaud()
                                 : BuildForm::General().FirmwareBaud());
        LOG_MSG(LOG_ERROR, "[main:%d] ", "You need to check mandatory files\n");
        return false;
    }
    if (!qex.LoadZolkFW(HsmImageSource(boot), boot.zolk)) {
        return false;
    }
    // The freshly started firmware prints its start-up text: show it.
    if (!serial.SetCommunicationTimeouts(1, 1, 1, 1, 1)) {
        return false;
    }
    serial.ReadTreshData(100);
    return step.End(true);
}

// Set once the firmware answered (it ran, or the boot load started it): the
// removal wait then takes a boot ROM answering for a board swapped in.
bool g_firmwareUp = false;

// Set once the run has come to its verdict; RunMain prints the verdict line
// after the report is written, when every step is in the run's record.
bool g_verdictPending = false;

// The result of a run that comes to a verdict ("Complete ZOLK" or "Failed
// ZOLK"), whose line PrintVerdict prints.
int Verdict(bool result)
{
    if (!result) {
        RunReport::NoteEnding();
    }
    g_verdictPending = true;
    return result ? kResultComplete : kResultFailed;
}

void PrintVerdict(int status)
{
    if (status == kResultComplete) {
        LOG_MSG(LOG_SUCCESS, "[main:%d] ", "Complete ZOLK\n");
    } else {
        LOG_MSG(LOG_ERROR, "[main:%d] ", "Failed ZOLK\n");
    }
    ZOLKLogger::GetInstance()->PrintCurTime();
}

// A stop request ends the run at the next safe point: the step that was
// running has ended (no write cut in half; a cut-off dump has said what it
// kept), and nothing more is sent.
int StoppedRun()
{
    ProgressBar::GetInstance()->End();
    // Before the port opened (at the port prompt, say) nothing ever went to
    // the board.
    LOG_HERE(LOG_ERROR, "Run stopped by %s - nothing %s sent to the board\n", StopSignalName(),
             RunRecord::Get().PortOpened() ? "more is" : "was");
    RunReport::NoteEnding();
    return StopExitStatus();
}

// The steps of the run, checked before the port opens: from the job file, or
// from the command line (its files first).
bool PlanRun(const ZOLKArgs& zolkArgs, RunPlan* pPlan)
{
    if (zolkArgs.pJobFileName != nullptr) {
        return PlanFromJob(zolkArgs, pPlan);
    }
    return CheckRunFiles(FilesOf(zolkArgs)) && PlanFromArgs(zolkArgs, pPlan);
}

// The files the boot load takes its images from. The write file stands in
// for a missing --hsm file only when it is a raw binary: the HSM image lies
// at a fixed offset of a file, not in an image with addresses.
RunFiles BootFiles(const ZOLKArgs& zolkArgs, const RunPlan& plan)
{
    RunFiles boot = FilesOf(zolkArgs);
    for (const PlannedStep& planned : plan.steps) {
        if (planned.image && planned.step.kind == JobStepKind::Write) {
            boot.write = nullptr;
        }
    }
    return boot;
}

// An end of the run before its steps: they go into the record as not run.
int EndBeforeSteps(const RunPlan& plan, int status)
{
    RecordNotRun(plan, 0, StopRequested() ? "not run - the run was stopped" : "not run - the run ended before it");
    return status;
}

// The output files of the run (the dump of -r or of a job's steps, the
// report) against the port about to be opened.
bool OutputsAvoidPort(const ZOLKArgs& args, const RunPlan& plan, const std::string& port, bool* reportRefused)
{
    if (!CheckFilesAgainstPort(FilesOf(args), port.c_str(), reportRefused)) {
        return false;
    }
    for (const PlannedStep& planned : plan.steps) {
        if (planned.step.kind == JobStepKind::Dump) {
            RunFiles dump;
            dump.dump = planned.step.file.c_str();
            if (!CheckFilesAgainstPort(dump, port.c_str(), nullptr)) {
                return false;
            }
        }
    }
    return true;
}

// --hold: the fresh board waits (with nothing loaded, or with --hold-read
// booted and read but nothing written), for the go of the
// program that started the run (a production station gives the board its
// serial number first). The end of the descriptor means no go will come:
// the run ends, and the board is left as it came.
int HoldFreshBoard(int fd, const RunPlan& plan, bool booted)
{
    LOG_HERE(LOG_INFO, "The fresh board is held until its go comes on descriptor %d ...\n", fd);
    for (;;) {
        if (StopRequested()) {
            return EndBeforeSteps(plan, StoppedRun());
        }
        std::string reason;
        switch (WaitOnHold(fd, 100, &reason)) {
        case HoldAnswer::kGo:
            LOG_HERE(LOG_INFO, "The go came: %s\n", booted ? "the run goes on" : "the board is loaded");
            return kResultComplete;
        case HoldAnswer::kNothingYet:
            break;
        case HoldAnswer::kClosed:
            LOG_HERE(LOG_ERROR, "Descriptor %d ended before the go - nothing more is sent to the board\n", fd);
            return EndBeforeSteps(plan, kResultEarlyEnd);
        case HoldAnswer::kFailed:
            LOG_HERE(LOG_ERROR, "Descriptor %d cannot be read (%s) - nothing more is sent to the board\n", fd,
                     reason.c_str());
            return EndBeforeSteps(plan, kResultEarlyEnd);
        }
    }
}

// --hold-read: the window is read and handed over in the "stored" event
// line, then the board is held for its go. Nothing has been written to the
// board's storage yet; a failed read ends the run as failed.
int ReadAndHold(ZOLK_QEX& qex, int holdFd, const char* pSpec, const RunPlan& plan)
{
    HoldRead read;
    ParseHoldRead(pSpec, &read);  // the command line checked it
    std::vector<uint8_t> bytes;
    if (!qex.ReadWindow(read.storage.c_str(), read.address, read.size, &bytes)) {
        return EndBeforeSteps(plan, StopRequested() ? StoppedRun() : Verdict(false));
    }
    EventStream::Get().Stored(read.storage.c_str(), read.address, bytes);
    return HoldFreshBoard(holdFd, plan, true);
}

// The descriptor of --hold (the command line checked its form), or -1.
int HoldDescriptor(const ZOLKArgs& args)
{
    int fd = -1;
    std::string unused;
    if (args.pHoldTarget == nullptr || !EventStream::ParseTarget(args.pHoldTarget, &fd, &unused)) {
        return -1;
    }
    return fd;
}

// The first phase of a run: the port chosen, checked against the output
// files, opened and set up; nothing is sent yet. Returns the run's result
// when it ends here, nothing when it goes on.
std::optional<int> OpenRunPort(const ZOLKArgs& zolkArgs, CSerialPort& serial, const BuildForm& form,
                               const RunPlan& plan, int holdFd, bool* reportRefused)
{
    if (holdFd >= 0) {
        std::string reason;
        if (!HoldDescriptorReadable(holdFd, &reason)) {
            LOG_HERE(LOG_ERROR, "--hold fd:%d cannot be read - %s - the run is refused\n", holdFd,
                     reason.c_str());
            return EndBeforeSteps(plan, kResultEarlyEnd);
        }
    }
    // A port name that is a link (a by-id name) opens the device behind it.
    std::string device;
    if (!ChoosePortDevice(zolkArgs, &device) || StopRequested()) {
        return EndBeforeSteps(plan, StopRequested() ? StoppedRun() : kResultEarlyEnd);
    }
    // The port is known only now (it may come from the prompt): an output
    // file that is the port would send the dump or report into the line.
    const std::string opened = ResolvePortLink(device);
    if (!OutputsAvoidPort(zolkArgs, plan, opened, reportRefused)) {
        return EndBeforeSteps(plan, Verdict(false));
    }
    if (!serial.OpenPort(opened.c_str(), 0)) {
        return EndBeforeSteps(plan, StopRequested() ? StoppedRun() : kResultEarlyEnd);
    }
    RunRecord::Get().SetPortOpened();
    // A port that cannot be set up (the port printed the speed and the
    // reason) ends the run before anything is sent.
    if (!serial.SetCommunicationTimeouts(10, 10, 10, 10, 10) ||
        !serial.ConfigurePortA(form.FirmwareBaud(), 8, 0, 0, 0)) {
        return EndBeforeSteps(plan, kResultEarlyEnd);
    }
    return std::nullopt;
}

// The second phase: the board in (--wait-board), held for its go (--hold),
// its firmware running (booted when it was fresh), and the port at the
// firmware's speed with the bounds the protocol keeps. Returns the run's
// result when it ends here, nothing when it goes on.
std::optional<int> BringUpBoard(const ZOLKArgs& zolkArgs, CSerialPort& serial, ZOLK_QEX& qex,
                                const BuildForm& form, const RunPlan& plan, int holdFd)
{
    // A production line's run waits for the operator to put a fresh board
    // in; a board that cannot be booted must not keep it waiting first.
    const RunFiles boot = BootFiles(zolkArgs, plan);
    if (zolkArgs.bWaitBoard) {
        if (!CheckMandatoryFilesQEX(boot)) {
            LOG_MSG(LOG_ERROR, "[main:%d] ", "You need to check mandatory files\n");
            return EndBeforeSteps(plan, kResultEarlyEnd);
        }
        switch (WaitForFreshBoard(serial, form, RunRecord::Get().PortDevice())) {
        case BoardWaitEnd::kStopped: return EndBeforeSteps(plan, StoppedRun());
        case BoardWaitEnd::kLineLost: return EndBeforeSteps(plan, kResultPortLost);
        case BoardWaitEnd::kDone: break;
        }
        // With --hold-read the board is first booted and read (the boot
        // load fills only its SRAM); the hold comes after the read.
        if (holdFd >= 0 && zolkArgs.pHoldRead == nullptr) {
            const int held = HoldFreshBoard(holdFd, plan, false);
            if (held != kResultComplete) {
                return held;
            }
        }
    }
    if (!BootFirmwareIfNeeded(qex, serial, boot, form, zolkArgs.bWaitBoard != 0)) {
        return EndBeforeSteps(plan, StopRequested() ? StoppedRun() : kResultEarlyEnd);
    }
    g_firmwareUp = true;

    // From here on the port's read time-outs set no limit; the protocol
    // bounds every wait for the board by its silence. A write gets the same
    // bound as a total: a line that takes nothing (a board or an adapter that
    // stopped reading) ends the write with the bytes it took, instead of
    // holding the run.
    const uint32_t writeBoundMs = static_cast<uint32_t>(std::min<uint64_t>(ZolkProtocol::AnswerBoundMs(), UINT32_MAX));
    if (!serial.ConfigurePortA(form.FirmwareBaud(), 8, 0, 0, 0) ||
        !serial.SetCommunicationTimeouts(0, 0, 0, 0, writeBoundMs)) {
        return EndBeforeSteps(plan, kResultEarlyEnd);
    }
    return std::nullopt;
}

// The last phase: the storage and chip queries, the read of --hold-read and
// its go, then the steps; the run's verdict.
int QueryAndRunSteps(const ZOLKArgs& zolkArgs, CSerialPort& serial, ZOLK_QEX& qex, const RunPlan& plan, int holdFd)
{
    // GetChipInfo fills the chip record the bank operations look up. A
    // refused query lets the run go on; a line that is gone or silent ends
    // it, as does any failed query of a --device-info run.
    RecordedStep queries(StepKind::kQuery);
    const bool infoOk = qex.InfoStorage();
    if (StopRequested()) {
        return EndBeforeSteps(plan, StoppedRun());
    }
    if (!infoOk && qex.LineFailed()) {
        return EndBeforeSteps(plan, Verdict(false));
    }
    const bool chipOk = qex.GetChipInfo();
    if (StopRequested()) {
        return EndBeforeSteps(plan, StoppedRun());
    }
    if (!chipOk && qex.LineFailed()) {
        return EndBeforeSteps(plan, Verdict(false));
    }
    if (!queries.End(infoOk && chipOk) && zolkArgs.bDeviceInfo) {
        return EndBeforeSteps(plan, Verdict(false));
    }
    if (holdFd >= 0 && zolkArgs.pHoldRead != nullptr) {
        const int held = ReadAndHold(qex, holdFd, zolkArgs.pHoldRead, plan);
        if (held != kResultComplete) {
            return held;
        }
    }
    // Steps that place bytes by address must fit the chip's storage before
    // the first of them runs.
    if (!CheckPlanFitsChip(plan, qex)) {
        return Verdict(false);
    }

    ProtocolFW fwProtocol(&serial);
    switch (RunPlanSteps(plan, qex, fwProtocol)) {
    case PlanEnd::kComplete: return StopRequested() ? StoppedRun() : Verdict(true);
    case PlanEnd::kFailed: return StopRequested() ? StoppedRun() : Verdict(false);
    case PlanEnd::kStopped: return StoppedRun();
    case PlanEnd::kLowFormatFailed: break;
    }
    return StopRequested() ? StoppedRun() : kResultEarlyEnd;
}

// Everything after the command line: the files, the port, the board.
// *reportRefused is set when the report path was refused (it is the port).
int RunBoard(const ZOLKArgs& zolkArgs, CSerialPort& serial, ZOLK_QEX& qex, const BuildForm& form,
             bool* reportRefused)
{
    const int holdFd = HoldDescriptor(zolkArgs);
    RunRecord::Get().SetPortGiven(zolkArgs.pPortGiven != nullptr ? zolkArgs.pPortGiven : "");
    // The files are checked before the target is touched: nothing is sent,
    // and no file is truncated, for a run that cannot succeed.
    RunPlan plan;
    if (!PlanRun(zolkArgs, &plan)) {
        return Verdict(false);
    }
    if (const std::optional<int> end = OpenRunPort(zolkArgs, serial, form, plan, holdFd, reportRefused)) {
        return *end;
    }
    if (const std::optional<int> end = BringUpBoard(zolkArgs, serial, qex, form, plan, holdFd)) {
        return *end;
    }
    return QueryAndRunSteps(zolkArgs, serial, qex, plan, holdFd);
}

// --check: what the run would check before it opens the port (its steps
// from the job file or the command line, and the boot images when given),
// and nothing else: a program that starts runs later (a production
// station) learns of a mistake before any board is touched.
bool CheckOnly(const ZOLKArgs& zolkArgs)
{
    RunPlan plan;
    if (!PlanRun(zolkArgs, &plan)) {
        return false;
    }
    const RunFiles boot = BootFiles(zolkArgs, plan);
    if ((boot.zolk != nullptr || boot.hsm != nullptr) && !CheckMandatoryFilesQEX(boot)) {
        LOG_MSG(LOG_ERROR, "[main:%d] ", "You need to check mandatory files\n");
        return false;
    }
    LOG_HERE(LOG_SUCCESS, "Check passed - the run can start; the port was not opened\n");
    return true;
}

// --events: the sink opens once the command line is read; the lines made
// before (the banner, the refusals of the command line) follow the start
// line. A sink that cannot be opened refuses the run.
bool OpenEvents(const ZOLKArgs& args, const BuildForm& form)
{
    EventStream& events = EventStream::Get();
    if (args.pEventsTarget == nullptr) {
        events.NoSink();
        return true;
    }
    std::string reason;
    int fd = -1;
    if (!EventStream::ParseTarget(args.pEventsTarget, &fd, &reason)) {
        events.NoSink();  // the command line said why
        return false;
    }
    events.Start(VersionInfo::GetInstance()->GetVersionString(), form.Name(),
                 args.pPortGiven != nullptr ? args.pPortGiven : "");
    if (!CheckEventsFile(FilesOf(args)) || !events.Open(args.pEventsTarget, &reason)) {
        if (!reason.empty()) {
            LOG_HERE(LOG_ERROR, "Events %s cannot be written - %s - the run is refused\n",
                     args.pEventsTarget, reason.c_str());
        }
        events.NoSink();
        return false;
    }
    return true;
}

// The end of every run that read its command line: the verdict line for the
// programs that read the events, then (--wait-removal) the wait for the
// board to be taken out. A stop during that wait ends the program as a stop
// does; the verdict line stays as it was.
int EndRun(int status, const ZOLKArgs& args, CSerialPort& serial, const BuildForm& form)
{
    const char* result = RunReport::VerdictName(status);
    if (std::string(result) == "early_end") {
        result = "failed";
    }
    EventStream::Get().Verdict(result, status, RunReport::EndingMessage(status));
    // No board to wait for: the run was stopped, or never had a port or a
    // board on it.
    if (!args.bWaitRemoval || StopRequested() || !serial.IsOpen() || status == kResultPortLost) {
        return status;
    }
    ProgressBar::GetInstance()->End();
    if (WaitForBoardRemoval(serial, form, RunRecord::Get().PortDevice(), g_firmwareUp) == BoardWaitEnd::kStopped) {
        return StoppedRun();
    }
    return status;
}

}  // namespace

int RunMain(int argc, char** argv, const BuildForm& form)
{
    // First: a request from now on only marks the run as stopped, and the
    // waits and loops below look at the mark.
    InstallStopHandlers();
    EventStream::Get();  // the event lines count their time from here
    RunReport report(argc, argv, form);
    PrintBanner(AsksForPortList(argc, argv));

    ZOLKArgs zolkArgs;
    CSerialPort serial;
    ZOLK_QEX qex(&serial, form);

    const bool parsed = ParseArgs(argc, argv, &zolkArgs, form);
    // The event lines start even for a command line that was refused, so
    // that the program reading them learns why.
    if (!OpenEvents(zolkArgs, form)) {
        if (!parsed) {
            return kResultEarlyEnd;
        }
        const int status = Verdict(false);
        PrintVerdict(status);
        return status;
    }
    if (!parsed) {
        return EndRun(kResultEarlyEnd, zolkArgs, serial, form);
    }
    ApplySwitches(zolkArgs);
    if (zolkArgs.bListPorts) {
        return EndRun(PrintPortList(ListSerialPorts()) ? kResultComplete : kResultFailed, zolkArgs, serial, form);
    }
    if (zolkArgs.bCheck) {
        const int status = Verdict(CheckOnly(zolkArgs));
        PrintVerdict(status);
        return status;
    }
    // Before anything else: a run whose report cannot be kept is not done.
    if (!CheckReportFile(FilesOf(zolkArgs))) {
        const int status = Verdict(false);
        PrintVerdict(status);
        return EndRun(status, zolkArgs, serial, form);
    }
    bool reportRefused = false;
    int status = RunBoard(zolkArgs, serial, qex, form, &reportRefused);
    // The report comes before the verdict line: a complete run whose report
    // cannot be kept ends as failed, and its verdict line says so.
    if (zolkArgs.pReportFileName != nullptr && !reportRefused) {
        status = report.Write(zolkArgs.pReportFileName, status);
    }
    if (g_verdictPending) {
        PrintVerdict(status);
    }
    return EndRun(status, zolkArgs, serial, form);
}

void ResetProcessState()
{
    ZOLKLogger::GetInstance()->Reset();
    ConsoleReset();
    ProgressBar::GetInstance()->Reset();
    RunRecord::Get().Clear();
    EventStream::Get().Reset();
    ClearStopRequest();
    SetFileInProgress(nullptr, nullptr);
    SetSecondStopGraceSeconds(2);
    SetSleepFunction(nullptr);
    SetAtomicFileProbe(nullptr);
    ResetSerialOsCalls();
    ZolkProtocol::SetSilenceLimitMs(kDefaultSilenceLimitMs);
    ZolkProtocol::SetTimeoutScale(1);
    g_verdictPending = false;
    g_firmwareUp = false;
    RunReport::ForgetEnding();
}
