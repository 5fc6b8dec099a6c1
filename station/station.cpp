#include "station.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "command.h"
#include "event_line.h"
#include "live.h"
#include "ports.h"
#include "record_thread.h"
#include "screen.h"
#include "slot.h"
#include "station_os.h"
#include "unit_data.h"
#include "worker.h"

namespace fs = std::filesystem;

namespace {

int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t WallMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string ClockText()
{
    return LocalTimeText("%H:%M:%S", time(nullptr));
}

std::string StampText()
{
    const int64_t ms = WallMs();
    const std::string text = LocalTimeText("%Y%m%d-%H%M%S", static_cast<time_t>(ms / 1000));
    char full[48];
    snprintf(full, sizeof full, "%s-%03d", text.c_str(), static_cast<int>(ms % 1000));
    return full;
}

// The CRC of each image that goes onto a board: the job's, then the boot
// images (marked "boot": "hsm" or "zolk"); computed again only when a file
// changed.
class ImageCrcs {
public:
    explicit ImageCrcs(const StationConfig& config)
    {
        for (const std::string& file : JobImageFiles(config.jobFile)) {
            m_files.emplace_back(file, "");
        }
        if (!config.hsmFile.empty()) {
            m_files.emplace_back(config.hsmFile, "hsm");
        }
        if (!config.zolkFile.empty()) {
            m_files.emplace_back(config.zolkFile, "zolk");
        }
    }

    std::string Json()
    {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& [file, boot] : m_files) {
            nlohmann::ordered_json entry = {{"file", file}, {"crc", nullptr}};
            std::error_code sizeError;
            std::error_code timeError;
            const uintmax_t size = fs::file_size(file, sizeError);
            const fs::file_time_type mtime = fs::last_write_time(file, timeError);
            if (!sizeError && !timeError) {
                Entry& e = m_cache[file];
                if (!e.valid || e.size != size || e.mtime != mtime) {
                    e.valid = FileCrc32(file, &e.crc);
                    e.size = size;
                    e.mtime = mtime;
                }
                if (e.valid) {
                    char buf[16];
                    snprintf(buf, sizeof buf, "0x%08X", e.crc);
                    entry["crc"] = buf;
                }
            }
            if (!boot.empty()) {
                entry["boot"] = boot;
            }
            list.push_back(std::move(entry));
        }
        // A file name that is not UTF-8 is kept readable, not refused.
        return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

private:
    struct Entry {
        bool valid = false;
        uint32_t crc = 0;
        uintmax_t size = 0;
        fs::file_time_type mtime{};
    };
    std::vector<std::pair<std::string, std::string>> m_files;  // file, boot image name or empty
    std::map<std::string, Entry> m_cache;
};

// What a station of "auto" slots says before any adapter is there.
const char kNoAdapterYet[] = "no USB serial adapter yet: each one plugged in becomes a slot";

struct SlotRun {
    std::unique_ptr<Slot> slot;
    std::unique_ptr<Worker> worker;
    RunKind kind = RunKind::None;
    std::string stem;            // reports/slotN-TIME: the board's files
    std::string reportPath;
    bool boardSeen = false;      // this slot's current job run saw a board
    bool autoPort = false;
    LinePulse pulse;
    int64_t pulseEndMs = 0;
    // The device the slot's runs open: its port's path, or for a slot named
    // by its adapter the device the adapter has now (empty while it is out).
    std::string device;
    std::string adapterSerial;
    bool pulseFailed = false;    // said once: a port without modem lines
    // A request of this slot is with the record (posted at postedMs): the
    // slot asks for nothing more until its reply came.
    bool startPosted = false;
    bool finishPosted = false;
    int64_t postedMs = 0;
    bool slowShown = false;      // "record slow" said for this request
    StoredSerial stored;         // what the board's unit-data area held, as posted with its start
    bool startNumbered = false;  // the start posted asked for a serial number
};

// The commands of one board's result (on_pass or on_fail, then on_done),
// run one after the other, each bounded by the station file's limit.
struct CommandChain {
    struct Step {
        std::string name;   // "on_pass", "on_fail", "on_done"
        std::string which;  // the record's column pair: "result" or "done"
        std::vector<std::string> argv;
    };
    size_t slotIndex = 0;
    int slot = 0;
    int64_t attemptId = -1;
    std::vector<Step> steps;
    size_t next = 0;
    std::vector<std::string> env;
    std::unique_ptr<BoardCommand> running;
    std::string runningName;
    std::string runningWhich;
    int64_t deadlineMs = 0;
    bool killed = false;
};

// A request the record has not answered for this long shows as "record
// slow" on its slot.
constexpr int64_t kRecordSlowMs = 1000;
// After a stop: how long (from the stop, while the runs end) the record may
// still take the outcomes and numbers it was asked for, and then how long
// its thread has to put what is left into the spool and end. Together well
// inside the second a stop is answered in.
constexpr int64_t kStopRecordMs = 250;
constexpr int kStopRecordThreadMs = 300;

class StationLoop {
public:
    StationLoop(const StationConfig& config, Record& record, const StationOptions& options)
        : m_config(config), m_record(record), m_options(options), m_crcs(config),
          m_host(StationHostName()), m_liveWriter(config.record)
    {
        for (const SlotPort& p : config.slots) {
            if (p.port == "auto") {
                m_auto = true;
            } else {
                AddSlot(p.port, false);
            }
        }
    }

    int Run();

private:
    void AddSlot(const std::string& port, bool autoPort)
    {
        auto run = std::make_unique<SlotRun>();
        run->slot = std::make_unique<Slot>(static_cast<int>(m_slots.size()) + 1, port, m_config.unitData.present,
                                           m_config.unitData.readSize > 0);
        run->autoPort = autoPort;
        m_slots.push_back(std::move(run));
    }
    // The slot's port is there now: for a slot named by its adapter, that
    // adapter is on the device the slot last had.
    bool DeviceThere(const SlotRun& s) const
    {
        const std::string serial = UsbSerialOfPort(s.slot->Port());
        if (serial.empty()) {
            return PortPresent(s.slot->Port());
        }
        return !s.device.empty() && PortPresent(s.device) && AdapterSerial(s.device) == serial;
    }

    void Rescan(int64_t now);
    void StartRuns(int64_t now);
    void StartRun(SlotRun& s, RunKind kind, int64_t now);
    void RecordWork(int64_t now);
    void RecordReplies(int64_t now);
    void ApplyReply(const RecordReply& reply, int64_t now);
    void StartCommands(size_t slotIndex, const UnitResult& result);
    void StartNextCommand(CommandChain& chain, int64_t now);
    void SuperviseCommands(int64_t now);
    // What the record has to tell a person (a spooled outcome set aside):
    // a line each, and the last one under the screen's title.
    void ShowNotices()
    {
        for (const std::string& notice : m_record.TakeNotices()) {
            Print(notice);
            m_banner = notice;
            m_dirty = true;
        }
    }
    void FlushRecord(int64_t now);
    void ReadWorkers(int64_t now);
    void HandleSignals(int64_t now);
    void BeginStop(int64_t now);
    void Show(int64_t now, bool force);
    void Publish(int64_t now, bool stopped);
    void Print(const std::string& line);
    void RemoveQuiet(const std::string& path)
    {
        std::error_code ec;
        fs::remove(path, ec);
    }

    const StationConfig& m_config;
    Record& m_record;
    std::unique_ptr<RecordThread> m_recordThread;
    std::string m_flushError;
    StationOptions m_options;
    ImageCrcs m_crcs;
    std::string m_host;
    bool m_auto = false;
    std::vector<std::unique_ptr<SlotRun>> m_slots;
    std::vector<std::unique_ptr<CommandChain>> m_chains;
    std::vector<std::unique_ptr<PortLock>> m_autoLocks;
    std::set<std::string> m_refusedAuto;  // adapters of other stations, said once
    int m_stopRequests = 0;
    int64_t m_stopAtMs = 0;
    int64_t m_lastScanMs = -1000000;
    int64_t m_lastFlushMs = 0;
    uint64_t m_pendingShown = 0;
    // A serial number could not be taken (a record server away): no slot
    // starts a new board until the one that waits for its number has it.
    bool m_recordAway = false;
    // The record file was deleted or replaced: no board is taken any more.
    bool m_recordLost = false;
    int64_t m_lastDrawMs = -1000000;
    bool m_dirty = true;
    bool m_drawing = false;  // the table is on the terminal
    std::string m_banner;
    // What the web view and the record's live-slots table see of the slots.
    LiveBoard m_live;
    LiveWriter m_liveWriter;
    std::string m_publishedKey;
    int64_t m_lastPublishMs = -1000000;
};

std::string ViewSerial(const StationConfig& config, uint64_t serial)
{
    for (const UnitField& f : config.unitData.fields) {
        if (f.value == UnitValue::Serial && f.bytes == 0) {
            return FormatSerial(f.format.empty() ? "%u" : f.format, serial);
        }
    }
    return std::to_string(serial);
}

void StationLoop::Print(const std::string& line)
{
    if (line.empty()) {
        return;
    }
    if (m_drawing) {
        // The table is on the screen: a line would scroll it away. The
        // station's own notes go under its title instead.
        if (line.rfind("slot ", 0) == 0) {
            m_banner = line;
            m_dirty = true;
        }
        return;
    }
    size_t start = 0;
    while (start <= line.size()) {
        const size_t nl = line.find('\n', start);
        const std::string one = line.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        fprintf(m_options.out, "%s %s\n", ClockText().c_str(), one.c_str());
        if (nl == std::string::npos) {
            break;
        }
        start = nl + 1;
    }
    fflush(m_options.out);
}

void StationLoop::Rescan(int64_t now)
{
    // A record file deleted or replaced under the station: its numbers would
    // be given again by whatever record comes next. No board is taken any
    // more; outcomes of the boards that run wait in the spool.
    const std::string gone = m_record.Gone();
    if (!gone.empty() && !m_recordLost) {
        m_recordLost = true;
        Print("the record " + m_config.record + " was " + gone +
              " while the station ran: no slot takes a new board. Stop the station and put the record file back "
              "(a new one would give its serial numbers again)");
        m_banner = "record " + gone + ": no slot takes a new board; stop the station and put the record back";
        m_dirty = true;
    }
    // The USB ports are listed only when a slot needs them.
    bool byAdapter = m_auto;
    std::vector<SlotPortState> states;
    for (const auto& s : m_slots) {
        SlotPortState state{s->slot->Port(), ""};
        byAdapter = byAdapter || !UsbSerialOfPort(state.name).empty();
        if (UsbSerialOfPort(state.name).empty() && PortPresent(state.name)) {
            // The device the name leads to, to tell the adapters that path
            // slots have from the new ones: a path's links are followed; a
            // Windows device name (COM3) is already the device.
            const std::string device = PortDevice(state.name);
            std::error_code ec;
            const fs::path real = device.rfind('/', 0) == 0 ? fs::canonical(device, ec) : fs::path(device);
            state.device = ec ? device : real.string();
        }
        states.push_back(state);
    }
    const PortScan scan = MatchPorts(states, byAdapter ? ListUsbPorts() : std::vector<UsbPort>(),
                                     m_auto && m_stopRequests == 0);
    for (size_t i = 0; i < m_slots.size(); ++i) {
        SlotRun& s = *m_slots[i];
        s.device = scan.devices[i];
        const bool present = !s.device.empty();
        if (present) {
            // The adapter behind a path can be another one after a re-plug.
            const std::string serial = UsbSerialOfPort(s.slot->Port());
            s.adapterSerial = serial.empty() ? AdapterSerial(s.device) : serial;
        }
        s.slot->PortPresent(present, now);
    }
    for (const std::string& name : scan.added) {
        // An adapter another station runs is not this station's.
        auto portLock = std::make_unique<PortLock>();
        std::string error;
        if (!portLock->Take(name, m_config.path, &error)) {
            if (m_refusedAuto.insert(name).second) {
                Print("not a slot: " + error);
            }
            continue;
        }
        m_refusedAuto.erase(name);
        m_autoLocks.push_back(std::move(portLock));
        AddSlot(name, true);
        Print("slot " + std::to_string(m_slots.size()) + ": a new adapter " + name);
        m_dirty = true;
    }
    if (!scan.added.empty()) {
        // The new slots' devices and serial numbers.
        Rescan(now);
    }
}

std::vector<std::string> Base(const StationConfig& config, const std::string& port)
{
    return {config.zolkQex, "--port", port};
}

}  // namespace

std::vector<std::string> JobRunArgs(const StationConfig& config, const std::string& port, const std::string& reportPath)
{
    std::vector<std::string> args = Base(config, port);
    // The fresh board is held until the record gave it its serial number;
    // with a serial field it is first read, for the number a returning
    // board holds.
    args.insert(args.end(), {"--wait-board", "--hold", "fd:4", "--job", config.jobFile});
    if (config.unitData.readSize > 0) {
        char window[64];
        snprintf(window, sizeof window, "%s:0x%llX:%u", config.unitData.storage.c_str(),
                 static_cast<unsigned long long>(config.unitData.address), config.unitData.readSize);
        args.insert(args.end(), {"--hold-read", window});
    }
    if (!config.zolkFile.empty()) {
        args.insert(args.end(), {"--zolk", config.zolkFile});
    }
    if (!config.hsmFile.empty()) {
        args.insert(args.end(), {"--hsm", config.hsmFile});
    }
    args.insert(args.end(), {"--events", "fd:3", "--report", reportPath});
    if (!config.unitData.present) {
        args.push_back("--wait-removal");
    }
    return args;
}

std::vector<std::string> UnitDataRunArgs(const StationConfig& config, const std::string& port,
                                         const std::string& dataPath, const std::string& reportPath)
{
    std::vector<std::string> args = Base(config, port);
    args.insert(args.end(), {"-w", dataPath, "--storage", config.unitData.storage});
    if (dataPath.size() > 4 && dataPath.compare(dataPath.size() - 4, 4, ".bin") == 0) {
        // A raw file at a sector-aligned address: --addr counts 512-byte
        // sectors. Said to be raw: unit data is often all text (a serial
        // number), which zolk_qex would otherwise not take for raw bytes.
        args.insert(args.end(), {"--format", "bin", "--addr", std::to_string(config.unitData.address / 512)});
    }
    args.insert(args.end(), {"--verify", "--events", "fd:3", "--report", reportPath, "--wait-removal"});
    return args;
}

std::vector<std::string> RemovalRunArgs(const StationConfig& config, const std::string& port)
{
    std::vector<std::string> args = Base(config, port);
    args.insert(args.end(), {"--wait-removal", "--events", "fd:3"});
    return args;
}

namespace {

void StationLoop::StartRun(SlotRun& s, RunKind kind, int64_t now)
{
    Slot& slot = *s.slot;
    std::vector<std::string> args;
    std::string error;
    std::string report;
    if (kind == RunKind::Job) {
        s.stem = (fs::path(m_config.reportsDir) / ("slot" + std::to_string(slot.Number()) + "-" + StampText())).string();
        report = s.stem + ".json";
        args = JobRunArgs(m_config, PortDevice(s.device), report);
        s.boardSeen = false;
    } else if (kind == RunKind::UnitData) {
        UnitValues values;
        values.serial = slot.Serial();
        values.chipNumber = slot.ChipNumber();
        values.when = time(nullptr);
        std::vector<uint8_t> bytes;
        if (!BuildUnitData(m_config.unitData, values, &bytes, &error)) {
            // Nothing to write: the board fails with the reason, and waits
            // for its removal like any failed board.
            WorkerEvent verdict;
            verdict.kind = EventKind::Verdict;
            verdict.result = "failed";
            verdict.exitStatus = 1;
            verdict.text = "unit data: " + error;
            slot.RunStarted(kind, "", now);
            slot.Event(verdict, now);
            slot.RunEnded(WorkerEnd{1, 0}, now);
            return;
        }
        const bool aligned = m_config.unitData.address % 512 == 0;
        const std::string data = s.stem + (aligned ? ".unit.bin" : ".unit.hex");
        std::ofstream out(data, std::ios::binary | std::ios::trunc);
        if (aligned) {
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        } else {
            out << IntelHex(static_cast<uint32_t>(m_config.unitData.address), bytes);
        }
        out.close();
        if (!out) {
            slot.RunNotStarted(kind, "cannot write " + data, now);
            return;
        }
        report = s.stem + ".unit.json";
        args = UnitDataRunArgs(m_config, PortDevice(s.device), data, report);
    } else {
        args = RemovalRunArgs(m_config, PortDevice(s.device));
    }
    auto worker = std::make_unique<Worker>();
    if (!worker->Start(args, s.stem.empty() ? "" : s.stem + ".log", &error)) {
        if (kind == RunKind::Job) {
            RemoveQuiet(s.stem + ".log");
        }
        slot.RunNotStarted(kind, error, now);
        m_dirty = true;
        return;
    }
    s.worker = std::move(worker);
    s.kind = kind;
    s.reportPath = report;
    slot.RunStarted(kind, report, now);
    m_dirty = true;
}

void StationLoop::StartRuns(int64_t now)
{
    for (auto& sp : m_slots) {
        SlotRun& s = *sp;
        if (s.pulse.Active()) {
            if (now < s.pulseEndMs) {
                continue;
            }
            std::string error;
            if (!s.pulse.End(&error)) {
                Print("slot " + std::to_string(s.slot->Number()) + ": " + error);
            }
            StartRun(s, RunKind::Job, now);
            continue;
        }
        const RunKind kind = s.slot->WantedRun(now);
        if (kind == RunKind::None || (kind == RunKind::Job && (m_recordAway || m_recordLost))) {
            continue;
        }
        if (kind == RunKind::Job && m_config.resetLine != ResetLine::None) {
            std::string error;
            if (s.pulse.Begin(s.device, m_config.resetLine, &error)) {
                s.pulseEndMs = now + m_config.resetMs;
                continue;
            }
            // A port without modem lines (a pseudo-terminal) still runs.
            if (!s.pulseFailed) {
                Print("slot " + std::to_string(s.slot->Number()) + ": " + error + "; the slot runs without the pulse");
                s.pulseFailed = true;
            }
        }
        StartRun(s, kind, now);
    }
}

// Posts what the slots ask of the record; its replies come back through
// RecordReplies. After a stop no board is given a number any more.
void StationLoop::RecordWork(int64_t now)
{
    for (size_t i = 0; i < m_slots.size(); ++i) {
        SlotRun& s = *m_slots[i];
        Slot& slot = *s.slot;
        if (s.startPosted || s.finishPosted) {
            continue;
        }
        if (slot.WantsUnitStart(now) && m_stopRequests == 0 && !m_recordLost) {
            UnitStart start;
            start.station = m_config.name;
            start.host = m_host;
            start.slot = slot.Number();
            start.port = s.device;
            start.adapterSerial = s.adapterSerial;
            start.jobFile = m_config.jobFile;
            start.imageCrcs = m_crcs.Json();
            start.counter = m_config.unitData.counter;
            start.counterStart = m_config.unitData.counterStart;
            start.startedAtMs = WallMs();
            s.stored = StoredSerial();
            if (m_config.unitData.readSize > 0) {
                if (slot.StoredSeen()) {
                    s.stored = DecodeStoredSerial(m_config.unitData, slot.Stored());
                    start.stored = true;
                    start.storedErased = s.stored.erased;
                    start.storedDecoded = s.stored.decoded;
                    start.storedSerial = s.stored.serial;
                    start.storedHex = slot.StoredHex();
                    start.unknownTakesNew = m_config.unitData.unknownTakesNew;
                } else {
                    // The run ended before the read: nothing is known of
                    // the board, and it takes no number.
                    start.counter.clear();
                }
            }
            s.startNumbered = !start.counter.empty();
            m_recordThread->Start(i, start);
            s.startPosted = true;
        } else if (slot.WantsUnitFinish(now)) {
            UnitResult result = slot.Result();
            result.endedAtMs = WallMs();
            m_recordThread->Finish(i, slot.UnitId(), result);
            s.finishPosted = true;
        } else {
            continue;
        }
        s.postedMs = now;
        s.slowShown = false;
    }
}

void StationLoop::ApplyReply(const RecordReply& reply, int64_t now)
{
    if (reply.kind == RecordReply::Kind::Flush) {
        m_flushError = reply.ok ? "" : reply.error;
        return;
    }
    if (reply.kind == RecordReply::Kind::Command) {
        if (!reply.ok) {
            Print("slot " + std::to_string(m_slots[reply.slot]->slot->Number()) + ": " + reply.error);
        }
        return;
    }
    SlotRun& s = *m_slots[reply.slot];
    Slot& slot = *s.slot;
    // After a stop the record gives up its waits: what it did not take is
    // said once in the closing lines.
    const bool givenUp = !reply.ok && m_stopRequests > 0;
    if (s.slowShown && !givenUp) {
        slot.Say("the record answered after " + std::to_string((now - s.postedMs + 500) / 1000) + " s");
    }
    s.slowShown = false;
    m_dirty = true;
    if (reply.kind == RecordReply::Kind::Start) {
        s.startPosted = false;
        if (reply.ok && reply.unitKind == UnitKind::Unknown) {
            // Its area holds a number this record never gave: the board
            // fails, and its run ends without the go (nothing written).
            slot.UnitRefused(reply.unitId,
                             "unit data holds " + s.stored.shown +
                                 (s.stored.decoded ? ", which this record never gave"
                                                   : ", which is no serial number of this record"),
                             now);
            if (s.worker && s.kind == RunKind::Job) {
                s.worker->Refuse();
            }
        } else if (reply.ok) {
            slot.UnitStarted(reply.unitId, reply.serial, s.startNumbered ? ViewSerial(m_config, reply.serial) : "",
                             reply.attempt);
            if (s.worker && s.kind == RunKind::Job) {
                s.worker->Release();
            }
            if (m_recordAway) {
                m_recordAway = false;
                m_banner.clear();
                Print("the record answers again: the slots take new boards");
            }
        } else {
            slot.UnitStartFailed(reply.error, now);
            if (!m_recordAway && !givenUp) {
                m_recordAway = true;
                Print("the record cannot give serial numbers (" + reply.error +
                      "): no slot starts a new board until it answers");
                m_banner = "record away: no new board starts until it answers";
            }
        }
        return;
    }
    s.finishPosted = false;
    if (reply.ok) {
        slot.UnitFinished();
        StartCommands(reply.slot, slot.Result());
    } else {
        slot.UnitFinishFailed(reply.error, now);
    }
}

void StationLoop::StartCommands(size_t slotIndex, const UnitResult& result)
{
    const BoardCommands& commands = m_config.commands;
    if (result.outcome != UnitOutcome::Passed && result.outcome != UnitOutcome::Failed) {
        return;
    }
    const bool passed = result.outcome == UnitOutcome::Passed;
    const std::vector<std::string>& onResult = passed ? commands.onPass : commands.onFail;
    if (onResult.empty() && commands.onDone.empty()) {
        return;
    }
    const Slot& slot = *m_slots[slotIndex]->slot;
    const std::vector<std::pair<std::string, std::string>> values = {
        {"serial", slot.View().serial},
        {"slot", std::to_string(slot.Number())},
        {"port", slot.Port()},
        {"outcome", UnitOutcomeName(result.outcome)},
        {"report", result.reportPath},
        {"attempt", std::to_string(slot.Attempt())},
    };
    auto chain = std::make_unique<CommandChain>();
    if (!onResult.empty()) {
        chain->steps.push_back({passed ? "on_pass" : "on_fail", "result", FillPlaceholders(onResult, values)});
    }
    if (!commands.onDone.empty()) {
        chain->steps.push_back({"on_done", "done", FillPlaceholders(commands.onDone, values)});
    }
    chain->slotIndex = slotIndex;
    chain->slot = slot.Number();
    chain->attemptId = slot.UnitId();
    for (const auto& [name, value] : values) {
        std::string upper = "ZOLK_";
        for (const char c : name) {
            upper += static_cast<char>(toupper(static_cast<unsigned char>(c)));
        }
        chain->env.push_back(upper + "=" + value);
    }
    chain->env.push_back("ZOLK_CAUSE=" + result.message);
    chain->env.push_back("ZOLK_STATION=" + m_config.name);
    StartNextCommand(*chain, SteadyMs());
    if (chain->running) {
        m_chains.push_back(std::move(chain));
    }
}

// Starts the chain's next command that can be started; one that cannot is
// kept in the record as status -1 with why.
void StationLoop::StartNextCommand(CommandChain& chain, int64_t now)
{
    chain.running.reset();
    while (chain.next < chain.steps.size()) {
        const CommandChain::Step& step = chain.steps[chain.next++];
        auto command = std::make_unique<BoardCommand>();
        std::string error;
        if (command->Start(step.argv, chain.env, &error)) {
            chain.running = std::move(command);
            chain.runningName = step.name;
            chain.runningWhich = step.which;
            chain.deadlineMs = now + static_cast<int64_t>(m_config.commands.limitSeconds) * 1000;
            chain.killed = false;
            return;
        }
        Print("slot " + std::to_string(chain.slot) + ": " + step.name + " cannot start: " + error);
        m_recordThread->Command(chain.slotIndex, chain.attemptId, step.which, -1, error);
    }
}

// A command that ended goes into the record and the next one starts; one
// past its limit is ended with its process group: it never holds the
// station or the slot.
void StationLoop::SuperviseCommands(int64_t now)
{
    for (auto it = m_chains.begin(); it != m_chains.end();) {
        CommandChain& chain = **it;
        if (chain.running) {
            chain.running->ReadOutput();
            if (chain.running->Reap()) {
                const int status = chain.running->Status();
                std::string output = chain.running->FirstLine();
                if (chain.killed) {
                    output = (m_stopRequests > 0 && now < chain.deadlineMs
                                  ? std::string("ended as the station stopped")
                                  : "ended at its limit of " + std::to_string(m_config.commands.limitSeconds) + " s") +
                             (output.empty() ? "" : ": " + output);
                }
                Print("slot " + std::to_string(chain.slot) + ": " + chain.runningName + " exit status " +
                      std::to_string(status) + (output.empty() ? "" : ": " + output));
                m_recordThread->Command(chain.slotIndex, chain.attemptId, chain.runningWhich, status, output);
                StartNextCommand(chain, now);
            } else if (now >= chain.deadlineMs && !chain.killed) {
                chain.running->Kill();
                chain.killed = true;
            }
        }
        if (!chain.running) {
            it = m_chains.erase(it);
        } else {
            ++it;
        }
    }
}

// Takes the record's replies, and says which slots wait for it too long.
void StationLoop::RecordReplies(int64_t now)
{
    for (const RecordReply& reply : m_recordThread->Take()) {
        ApplyReply(reply, now);
    }
    ShowNotices();
    for (auto& sp : m_slots) {
        SlotRun& s = *sp;
        if ((s.startPosted || s.finishPosted) && !s.slowShown && now - s.postedMs >= kRecordSlowMs) {
            s.slowShown = true;
            s.slot->Say(s.startPosted ? "record slow: the board waits for its serial number"
                                      : "record slow: the outcome waits for the record");
            m_dirty = true;
        }
    }
}

// Results a record server could not take wait in its spool: they are sent
// again every 5 s, and the screen says how many wait.
void StationLoop::FlushRecord(int64_t now)
{
    if (now - m_lastFlushMs < 5000) {
        return;
    }
    m_lastFlushMs = now;
    if (m_record.Pending() > 0) {
        m_recordThread->Flush();
    }
    const std::string& error = m_flushError;
    const uint64_t pending = m_record.Pending();
    if (pending != m_pendingShown) {
        m_pendingShown = pending;
        const std::string what = IsPostgresUri(m_config.record) ? "the record server" : "the record file";
        m_banner = pending == 0 ? "" : std::to_string(pending) + " result(s) wait in the spool for " + what +
                                           (error.empty() ? "" : ": " + error);
        Print(m_banner.empty() ? what + " took every waiting result" : m_banner);
        m_dirty = true;
    }
}

void StationLoop::ReadWorkers(int64_t now)
{
    for (auto& sp : m_slots) {
        SlotRun& s = *sp;
        if (!s.worker) {
            continue;
        }
        std::vector<std::string> lines;
        s.worker->ReadLines(&lines);
        for (const std::string& line : lines) {
            WorkerEvent event;
            std::string error;
            if (!ParseEventLine(line, &event, &error)) {
                continue;
            }
            if (event.kind == EventKind::Board && event.state == "fresh") {
                s.boardSeen = true;
            }
            // A run that failed because its adapter was pulled out: the slot
            // learns it now, not at the next scan, so that the board's
            // outcome names the cause.
            if (event.kind == EventKind::Verdict && (event.result != "complete" || event.exitStatus != 0) &&
                !DeviceThere(s)) {
                s.slot->PortPresent(false, now);
            }
            s.slot->Event(event, now);
            m_dirty = true;
            // The serial number is asked for at once, in this turn of the loop.
            RecordWork(now);
        }
        s.worker->Reap();
        if (!s.worker->Ended()) {
            continue;
        }
        const WorkerEnd end{s.worker->Signal() != 0 ? -1 : s.worker->ExitCode(), s.worker->Signal()};
        s.worker.reset();
        if (s.kind == RunKind::Job && !s.boardSeen) {
            // A wait that ended without a board leaves nothing worth keeping:
            // the slot shows why it ended.
            RemoveQuiet(s.stem + ".log");
            RemoveQuiet(s.stem + ".json");
        }
        s.kind = RunKind::None;
        s.slot->RunEnded(end, now);
        m_dirty = true;
    }
}

void StationLoop::BeginStop(int64_t now)
{
    ++m_stopRequests;
    if (m_stopRequests == 1) {
        m_stopAtMs = now;
        Print("stopping: every running slot stops at its safe point");
        for (auto& s : m_slots) {
            s->slot->Stop(now);
        }
    }
    // zolk_qex stops at its safe point on the first SIGINT and ends at once
    // on the second; a third request ends what is left by force.
    for (auto& s : m_slots) {
        if (s->worker) {
            s->worker->Stop(m_stopRequests >= 3);
        }
        if (s->pulse.Active()) {
            std::string unused;
            s->pulse.End(&unused);
        }
    }
    m_dirty = true;
}

void StationLoop::HandleSignals(int64_t now)
{
    const StationNews news = TakeStationNews();
    for (int i = 0; i < news.stops; ++i) {
        BeginStop(now);
    }
    m_dirty = m_dirty || news.resized;
}

void StationLoop::Show(int64_t now, bool force)
{
    if (!m_options.screen) {
        for (auto& s : m_slots) {
            Print(s->slot->TakeLogLine());
        }
        return;
    }
    for (auto& s : m_slots) {
        s->slot->TakeLogLine();
    }
    if (!force && (!m_dirty || now - m_lastDrawMs < 100)) {
        return;
    }
    ScreenModel model;
    model.station = m_config.name;
    model.job = fs::path(m_config.jobFile).filename().string();
    model.banner = m_banner;
    for (auto& s : m_slots) {
        SlotView view = s->slot->View();
        if (s->slowShown && s->startPosted) {
            view.step = "record slow";
        } else if (s->slowShown && view.note.empty()) {
            view.note = "record slow: the outcome waits for the record";
        }
        model.slots.push_back(view);
    }
    if (m_stopRequests == 0) {
        model.footer = "Ctrl-C: stop every slot at its safe point and end";
    } else if (force) {
        model.footer = "stopped";
    } else {
        int running = 0;
        for (auto& s : m_slots) {
            running += s->worker ? 1 : 0;
        }
        model.footer = "stopping: " + std::to_string(running) + " slot(s) finishing at their safe point" +
                       (m_stopRequests == 1 ? " (Ctrl-C again: at once)" : "");
    }
    int width = 80;
    int rows = 0;
    if (!TerminalSize(m_options.out, &width, &rows)) {
        width = 80;
        rows = 0;
    }
    if (m_slots.empty()) {
        model.empty = kNoAdapterYet;
    }
    // A screen taller than the terminal would scroll and break every later
    // redraw: what does not fit is left out, and says so.
    DrawScreen(m_options.out, RenderScreen(model, width, true, rows));
    m_lastDrawMs = now;
    m_dirty = false;
}

// A snapshot of the slots for the web view (at most 4 a second, or at once
// when a slot's state changed) and for the live-slots table (its writer
// decides what to write).
void StationLoop::Publish(int64_t now, bool stopped)
{
    auto snapshot = std::make_shared<StationSnapshot>();
    snapshot->name = m_config.name;
    snapshot->host = m_host;
    snapshot->job = m_config.jobFile;
    snapshot->banner = m_banner;
    snapshot->stopped = stopped;
    for (auto& s : m_slots) {
        snapshot->slots.push_back(s->slot->View());
    }
    const std::string key = SlotStatesKey(*snapshot);
    if (key == m_publishedKey && now - m_lastPublishMs < 250 && !stopped) {
        return;
    }
    snapshot->wallMs = WallMs();
    m_publishedKey = key;
    m_lastPublishMs = now;
    std::shared_ptr<const StationSnapshot> shared = std::move(snapshot);
    m_live.Publish(shared);
    m_liveWriter.Offer(shared);
}

int StationLoop::Run()
{
    std::string error;
    if (!InstallStationStops(&error)) {
        fprintf(stderr, "zolk_station: %s\n", error.c_str());
        return 1;
    }

    uint64_t interrupted = 0;
    if (!m_record.MarkInterrupted(m_config.name, m_host, &interrupted, &error)) {
        fprintf(stderr, "zolk_station: %s\n", error.c_str());
        return 1;
    }
    if (interrupted > 0) {
        m_banner = std::to_string(interrupted) + " board(s) of an earlier run marked interrupted in the record";
    }
    for (const std::string& notice : m_record.TakeNotices()) {
        Print(notice);
    }
    Publish(SteadyMs(), false);
    m_liveWriter.Start();
    WebServer web;
    if (m_options.serve) {
        if (!web.Start(m_options.web, &m_live, &error)) {
            fprintf(stderr, "zolk_station: %s\n", error.c_str());
            RemoveStationStops();
            return 1;
        }
        Print("web view on " + web.Url());
    }
    m_recordThread = std::make_unique<RecordThread>(m_record, [] { WakeStation(); });
    Print("zolk_station " + m_config.name + ": job " + m_config.jobFile + ", record " +
          (IsPostgresUri(m_config.record) ? std::string("on the PostgreSQL server") : m_config.record));
    if (!m_options.screen) {
        Print(m_banner);
        if (m_slots.empty()) {
            Print(kNoAdapterYet);
        }
    } else {
        BeginScreen(m_options.out);
        m_drawing = true;
    }

    for (;;) {
        const int64_t now = SteadyMs();
        if (now - m_lastScanMs >= 1000) {
            Rescan(now);
            m_lastScanMs = now;
        }
        if (m_stopRequests == 0) {
            StartRuns(now);
        }
        RecordWork(now);
        SuperviseCommands(now);
        FlushRecord(now);
        Show(now, false);
        bool done = m_stopRequests > 0 && m_recordThread->Idle() && m_chains.empty();
        bool runsEnded = true;
        for (auto& s : m_slots) {
            done = done && s->slot->Done() && !s->worker;
            runsEnded = runsEnded && !s->worker;
        }
        // A stop does not wait for the commands of the last boards: once the
        // runs ended, those still running are ended (and recorded so).
        if (m_stopRequests > 0 && runsEnded) {
            for (auto& chain : m_chains) {
                if (!chain->killed) {
                    chain->running->Kill();
                    chain->killed = true;
                }
            }
        }
        // After a stop the record has a short while to answer what it was
        // asked; what it has not answered once the runs ended is given up
        // (an outcome goes to the spool, a board without its number stays
        // without one).
        if (done || (m_stopRequests > 0 && runsEnded && now - m_stopAtMs >= kStopRecordMs)) {
            break;
        }

        std::vector<Worker*> runs;
        for (auto& s : m_slots) {
            if (s->worker) {
                runs.push_back(s->worker.get());
            }
        }
        // 200 ms: slot timers (retries, the reset pulse) and the port scan
        // need no finer step; a due redraw comes sooner.
        int timeout = 200;
        if (m_options.screen && m_dirty) {
            timeout = static_cast<int>(std::max<int64_t>(0, 100 - (now - m_lastDrawMs)));
        }
        for (auto& s : m_slots) {
            if (s->pulse.Active()) {
                timeout = static_cast<int>(std::min<int64_t>(timeout, std::max<int64_t>(0, s->pulseEndMs - now)));
            }
        }
        // A command's end wakes the wait (SIGCHLD); its deadline is kept
        // here. Its output is read at every turn.
        for (auto& chain : m_chains) {
            if (!chain->killed) {
                timeout = static_cast<int>(std::min<int64_t>(timeout, std::max<int64_t>(0, chain->deadlineMs - now)));
            }
        }
        if (m_stopRequests > 0) {
            timeout = static_cast<int>(std::min<int64_t>(timeout, std::max<int64_t>(0, m_stopAtMs + kStopRecordMs - now)));
        }
        if (!WaitForStationWork(runs, timeout, &error)) {
            fprintf(stderr, "zolk_station: %s\n", error.c_str());
            break;
        }
        const int64_t after = SteadyMs();
        HandleSignals(after);
        ReadWorkers(after);
        RecordReplies(after);
        Publish(after, false);
    }
    const bool recordEnded = m_recordThread->Stop(kStopRecordThreadMs);
    RecordReplies(SteadyMs());
    const int64_t now = SteadyMs();
    if (m_options.screen) {
        m_dirty = true;
        Show(now, true);
        EndScreen(m_options.out);
        m_drawing = false;
    } else {
        Show(now, false);
    }
    for (auto& s : m_slots) {
        // A board that never got its number has no row that a later start
        // could mark: the operator must know it is not in the record.
        if (s->slot->WantsUnitStart(INT64_MAX)) {
            Print("slot " + std::to_string(s->slot->Number()) +
                  ": the record gave this board no serial number; it is not in the record");
        } else if (s->slot->WantsUnitFinish(INT64_MAX)) {
            Print("slot " + std::to_string(s->slot->Number()) +
                  ": the record did not take this board's outcome; it is marked interrupted at the next start");
        }
    }
    uint64_t passed = 0;
    uint64_t failed = 0;
    uint64_t stopped = 0;
    for (auto& s : m_slots) {
        passed += s->slot->View().passed;
        failed += s->slot->View().failed;
        stopped += s->slot->View().stopped;
    }
    Print("stopped: " + std::to_string(passed) + " passed, " + std::to_string(failed) + " failed, " +
          std::to_string(stopped) + " stopped while running");
    Publish(now, true);
    if (!recordEnded) {
        // The record's thread is inside a call that does not give up (a
        // record file on a disk that does not answer): the station ends
        // without it. Destroying the record under it would be worse.
        Print("the record did not end its work within " + std::to_string(kStopRecordThreadMs) +
              " ms: the station ends without waiting for it");
        fflush(nullptr);
        std::_Exit(0);
    }
    m_recordThread.reset();
    RemoveStationStops();
    return 0;
}

}  // namespace

int RunStation(const StationConfig& config, Record& record, const StationOptions& options)
{
    std::error_code ec;
    fs::create_directories(config.reportsDir, ec);
    if (ec) {
        fprintf(stderr, "zolk_station: cannot make the reports folder %s: %s\n", config.reportsDir.c_str(),
                ec.message().c_str());
        return 1;
    }
    // One station per station file: a second one would mark the boards the
    // first is running as interrupted, and both would fight for the ports.
    std::string error;
    if (!LockStationFile(config.path, &error)) {
        fprintf(stderr, "zolk_station: %s\n", error.c_str());
        return 1;
    }
    // Every fixed port, under whatever name another station gives it.
    std::vector<std::unique_ptr<PortLock>> portLocks;
    for (const SlotPort& p : config.slots) {
        if (p.port == "auto") {
            continue;
        }
        auto portLock = std::make_unique<PortLock>();
        if (!portLock->Take(p.port, config.path, &error)) {
            fprintf(stderr, "zolk_station: %s\n", error.c_str());
            UnlockStationFile();
            return 1;
        }
        portLocks.push_back(std::move(portLock));
    }
    StationLoop loop(config, record, options);
    const int status = loop.Run();
    UnlockStationFile();
    return status;
}
