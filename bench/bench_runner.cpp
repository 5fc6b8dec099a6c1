// Benchmarks of zolk_qex against the simulated board: line efficiency of the
// data phases (from the board's packet trace), host throughput without line
// pacing, processor use while the board is silent, peak memory, and eight
// boards at once.
//
//   bench_runner --zolk PATH --zolk-chip PATH --sim PATH [--repeat N] [--out FILE] [--build TEXT]
//                [--commit TEXT] [--load TEXT] [--notes FILE] [--extra FILE] [--station PATH]
//
// Every figure is a ratio or a rate measured inside one run; each is the
// median of --repeat runs. --out is written only when every run passed and
// every figure the notes quote ({name} in the notes file) was measured; a
// failed run leaves the file as it was.
//
// One file for the driver: main runs the six groups in order over one run
// directory, and each group's figures feed rows of the one table (the
// eight-board rows are held against the single-board ones). The child
// processes are in bench_process.h, the reading of the board's trace in
// bench_trace.h.
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_process.h"
#include "bench_trace.h"
#include "common/image_builder.h"
#include "common/pattern.h"
#include "common/sim_process.h"
#include "protocol/codes.h"
#include "sim_wire.h"

namespace {

// Command-line settings. zolk, zolkChip and sim are required, and main exits with 2 when any of
// them is empty.
struct Options {
    std::string zolk;
    std::string zolkChip;
    std::string sim;
    std::string out;
    std::string build = "Release";
    std::string dir = "/tmp";
    int repeat = 3;
    // Size of the line-efficiency transfer; its sector count, size / 512, gives the -s argument
    // and the dump length.
    size_t lineSize = 2 * 1024 * 1024;
    std::string station;  // zolk_station; empty: the station group is left out
    std::string only;   // run one group: line, host, idle, memory, latency, boards (with line), image, job, station
    std::string notes;  // the findings: text with {name} where a figure of this run goes
    std::string extra;  // rows of other benchmark programs: "row\tname\tvalue\ttarget\tyes|no\thow", "how\ttext",
                        // "fig\tname\tvalue" (a figure the notes may quote)
    std::string commit;  // what was measured: the commit of the tree
    std::string load;    // the machine's load when the benchmarks started (uptime)
};


// Returns -1 for an empty list, so a figure whose group did not run or failed at once shows as -1.
// An even count takes the mean of the two middle values.
double Median(std::vector<double> v)
{
    if (v.empty()) {
        return -1;
    }
    std::sort(v.begin(), v.end());
    return v.size() % 2 != 0 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A row without a goal has the target kReported: it says what was measured,
// and is neither met nor missed.
constexpr const char* kReported = "(reported)";

// pass counts only when HasGoal is true; a reported row is neither met nor missed.
struct Row {
    std::string name;
    std::string value;
    std::string target;
    bool pass;
    std::string how;
    bool HasGoal() const { return target != kReported; }
    const char* Met() const { return !HasGoal() ? "reported" : pass ? "yes" : "**no**"; }
};

// text with every {name} replaced by the figure of that name; the names that
// have no figure go into *missing.
std::string FillFigures(const std::string& text, const std::map<std::string, std::string>& figures,
                        std::vector<std::string>* missing)
{
    std::string out;
    size_t at = 0;
    // The scan goes from one '{' to the next after the last '}'. A '{' with no '}' after it ends
    // the scan, and the rest of the text is copied as it stands. For example, "a {x} b" with x = 1
    // gives "a 1 b".
    for (size_t open = text.find('{'); open != std::string::npos; open = text.find('{', at)) {
        const size_t close = text.find('}', open);
        if (close == std::string::npos) {
            break;
        }
        out.append(text, at, open - at);
        const std::string name = text.substr(open + 1, close - open - 1);
        const auto figure = figures.find(name);
        if (figure == figures.end()) {
            missing->push_back(name);
            // An unknown name is left in the text as it stands, and the caller refuses to write
            // --out because of it.
            out += "{" + name + "}";
        } else {
            out += figure->second;
        }
        at = close + 1;
    }
    out.append(text, at, std::string::npos);
    return out;
}

std::string LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    // All three values stay 0 when /proc/loadavg cannot be read, giving "0.00, 0.00, 0.00".
    double one = 0, five = 0, fifteen = 0;
    in >> one >> five >> fifteen;
    char text[64];
    std::snprintf(text, sizeof(text), "%.2f, %.2f, %.2f", one, five, fifteen);
    return text;
}

std::string Fmt(const char* fmt, double v)
{
    char text[64];
    std::snprintf(text, sizeof(text), fmt, v);
    return text;
}

// The spread of the boards' efficiencies (KEY_range) and the worst of them
// against one board alone (KEY_worst_x_one), for the findings' text.
void AddRangeFigures(std::map<std::string, std::string>* figs, const std::string& key,
                     const std::vector<double>& each, double single)
{
    // each must not be empty. For example, a worst of 0.960 against a single-board 0.970 gives a
    // worst_x_one of 0.990.
    const double worst = *std::min_element(each.begin(), each.end());
    const double best = *std::max_element(each.begin(), each.end());
    (*figs)[key + "_range"] = Fmt("%.3f", worst) + " to " + Fmt("%.3f", best);
    (*figs)[key + "_worst_x_one"] = Fmt("%.3f", worst / single);
}

std::string Quote(const std::vector<std::string>& args)
{
    std::string s;
    for (const auto& a : args) {
        // Joins the words with single spaces and adds no shell quoting.
        s += (s.empty() ? "" : " ") + a;
    }
    return s;
}

std::string ReadFirstLine(const char* path, const char* key)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // Keeps only lines that start with key. For "model name\t: X", the text after ": " is "X".
        // With no such line the result is "?".
        if (line.rfind(key, 0) == 0) {
            const size_t colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    // Arguments are read in pairs, so a key with no value after it is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const std::string v = argv[i + 1];
        if (k == "--zolk") o.zolk = v;
        else if (k == "--zolk-chip") o.zolkChip = v;
        else if (k == "--sim") o.sim = v;
        else if (k == "--repeat") o.repeat = std::max(1, std::atoi(v.c_str()));
        else if (k == "--out") o.out = v;
        else if (k == "--build") o.build = v;
        else if (k == "--dir") o.dir = v;
        else if (k == "--only") o.only = v;
        else if (k == "--notes") o.notes = v;
        else if (k == "--station") o.station = v;
        else if (k == "--extra") o.extra = v;
        else if (k == "--commit") o.commit = v;
        else if (k == "--load") o.load = v;
        else if (k == "--line-size") o.lineSize = static_cast<size_t>(std::strtoull(v.c_str(), nullptr, 0));
    }
    if (o.zolk.empty() || o.zolkChip.empty() || o.sim.empty()) {
        std::fprintf(stderr, "usage: bench_runner --zolk PATH --zolk-chip PATH --sim PATH [--repeat N] [--out FILE]\n");
        return 2;
    }
    std::string dirTemplate = o.dir + "/zolk_bench_XXXXXX";
    if (mkdtemp(dirTemplate.data()) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    const std::string dir = dirTemplate;
    const std::string data = dir + "/data.bin";
    const std::string dump = dir + "/dump.bin";
    const std::string hsm = dir + "/hsm.bin";
    const std::string zolkImage = dir + "/zolk.bin";
    const std::string trace = dir + "/trace.jsonl";
    const std::string log = dir + "/zolk_qex.log";
    // Different seeds make the data, HSM and ZOLK files differ from each other.
    WriteFile(data, o.lineSize, 1);
    WriteFile(hsm, 0x12000, 2);
    WriteFile(zolkImage, 0x10000, 3);
    // For example, the default 2 MiB gives 4096 sectors of 512 bytes.
    const std::string sectors = std::to_string(o.lineSize / 512);
    bool allOk = true;
    // Each failed run is reported with the log path and makes allOk false, which keeps --out from
    // being written and the run directory from being removed.
    const auto check = [&](const RunStats& s, const char* what) {
        if (s.exitCode != 0) {
            std::fprintf(stderr, "%s: zolk_qex ended with %d, see %s\n", what, s.exitCode, log.c_str());
            allOk = false;
            return false;
        }
        return true;
    };

    // 1. Line efficiency at 921600 (per-chip form) and the boot transfer at 115200.
    std::vector<double> effWrite, effDump, effHsm, effZolk, pausesFw, pausesBoot;
    const std::vector<std::string> lineSimArgs = {"--form", "per-chip", "--line-rate", "--firmware-running",
                                                  "--trace", trace};
    const std::vector<std::string> lineToolArgs = {"-w", data, "--storage", "eflash", "-a", "0",
                                                   "-s", sectors, "-r", dump};
    const std::vector<std::string> bootSimArgs = {"--form", "per-chip", "--line-rate", "--trace", trace};
    const std::vector<std::string> bootToolArgs = {"--hsm", hsm, "--zolk", zolkImage};
    const auto wanted = [&](const char* group) { return o.only.empty() || o.only == group; };
    // The eight-board figures are held against the single-board ones.
    const bool lineWanted = wanted("line") || o.only == "boards" || o.only == "station";
    for (int r = 0; lineWanted && r < o.repeat; ++r) {
        std::fprintf(stderr, "line efficiency, run %d of %d\n", r + 1, o.repeat);
        RunStats run;
        {
            SimProcess sim(o.sim, lineSimArgs);
            std::vector<std::string> args = {"--port", sim.PtyPath()};
            args.insert(args.end(), lineToolArgs.begin(), lineToolArgs.end());
            run = RunTool(o.zolkChip, args, log);
            if (!check(run, "line efficiency")) {
                // The break ends the repeat loop, not just this block, so a failed run stops the
                // whole group.
                break;
            }
        }
        const LineEfficiency e = MeasureLine(ReadTrace(trace), o.lineSize, 921600.0);
        effWrite.push_back(e.writeShare);
        effDump.push_back(e.dumpShare);
        // The whole run minus the two data phases (and chunk 0 of each at
        // line speed).
        const double firstChunkMs =
            static_cast<double>(kSimChunkSize + 2 * kFwPacketSize) / (921600.0 / 10.0) * 1000.0;
        pausesFw.push_back(run.wallMs - e.write.Ms() - e.dump.Ms() - 2 * firstChunkMs);

        std::fprintf(stderr, "boot transfer, run %d of %d\n", r + 1, o.repeat);
        {
            SimProcess sim(o.sim, bootSimArgs);
            const std::vector<std::string> args = {"--port", sim.PtyPath(), "--hsm", hsm, "--zolk", zolkImage};
            run = RunTool(o.zolkChip, args, log);
            if (!check(run, "boot transfer")) {
                break;
            }
        }
        const auto b = ReadTrace(trace);
        const double bootLine = 115200.0 / 10.0;
        const double hsmMs = BootImageMs(b, RECEIVE_HSM_CMD, 0x10000);
        const double zolkMs = BootImageMs(b, RECEIVE_ZOLK_CMD, 0x10000);
        // 65536 bytes at 11520 bytes per second take 5.69 s. A measured 6.0 s therefore gives
        // 65536 / (6.0 × 11520) = 0.948.
        effHsm.push_back(0x10000 / (hsmMs / 1000.0 * bootLine));
        effZolk.push_back(0x10000 / (zolkMs / 1000.0 * bootLine));
        pausesBoot.push_back(run.wallMs - hsmMs - zolkMs);
    }

    // 2. Host throughput without pacing: the time of a 16 MiB transfer less
    // that of a 64 KiB one (the fixed pauses cancel out), and the host's own
    // processor time per byte (what it could feed a faster peer).
    std::vector<double> mbWrite, mbDump, cpuWrite, cpuDump;
    const size_t bigSize = 16 * 1024 * 1024;
    const size_t smallSize = 64 * 1024;
    const std::string big = dir + "/big.bin";
    const std::string small = dir + "/small.bin";
    if (wanted("host")) {
        WriteFile(big, bigSize, 4);
        WriteFile(small, smallSize, 5);
    }
    // The same board serves all four runs, so the dumps read what the writes put into its 32 MiB
    // eflash.
    for (int r = 0; wanted("host") && r < o.repeat; ++r) {
        std::fprintf(stderr, "host throughput, run %d of %d\n", r + 1, o.repeat);
        SimProcess sim(o.sim, {"--firmware-running", "--eflash-size", "32M"});
        RunStats st[4];
        const std::string port = sim.PtyPath();
        st[0] = RunTool(o.zolk, {"--port", port, "-w", big, "--storage", "eflash", "-a", "0"}, log);
        st[1] = RunTool(o.zolk, {"--port", port, "-w", small, "--storage", "eflash", "-a", "0"}, log);
        st[2] = RunTool(o.zolk, {"--port", port, "-r", dump, "--storage", "eflash", "-a", "0", "-s",
                                 std::to_string(bigSize / 512)}, log);
        st[3] = RunTool(o.zolk, {"--port", port, "-r", dump, "--storage", "eflash", "-a", "0", "-s",
                                 std::to_string(smallSize / 512)}, log);
        if (!check(st[0], "host write") || !check(st[1], "host write") || !check(st[2], "host dump") ||
            !check(st[3], "host dump")) {
            break;
        }
        // 16 MiB less 64 KiB is 16.71168 MB. If the big write takes 0.5 s more than the small one,
        // the rate is 33.4 MB/s.
        const double extra = static_cast<double>(bigSize - smallSize) / 1e6;
        mbWrite.push_back(extra / ((st[0].wallMs - st[1].wallMs) / 1000.0));
        mbDump.push_back(extra / ((st[2].wallMs - st[3].wallMs) / 1000.0));
        // A CPU difference is raised to at least 1 ms, so a zero or negative difference cannot
        // give a division by zero or a negative rate.
        cpuWrite.push_back(extra / std::max(1e-3, st[0].cpuSeconds - st[1].cpuSeconds));
        cpuDump.push_back(extra / std::max(1e-3, st[2].cpuSeconds - st[3].cpuSeconds));
    }

    // 3. Idle cost during a 5 s low format.
    std::vector<double> idle;
    double idleWall = 0;
    for (int r = 0; wanted("idle") && r < o.repeat; ++r) {
        std::fprintf(stderr, "idle cost, run %d of %d\n", r + 1, o.repeat);
        SimProcess sim(o.sim, {"--firmware-running", "--format-ms", "5000"});
        const RunStats s = RunTool(o.zolk, {"--port", sim.PtyPath(), "--low-format"}, log);
        if (!check(s, "idle cost")) {
            break;
        }
        // For example, 0.03 s of CPU over a 5.2 s run is 0.58 %. idleWall keeps the wall time of
        // the last run for the row text.
        idle.push_back(s.cpuSeconds / (s.wallMs / 1000.0));
        idleWall = s.wallMs / 1000.0;
    }

    // 4. Peak memory against the transfer size.
    const std::vector<size_t> sizes = {64 * 1024, 2 * 1024 * 1024, 16 * 1024 * 1024};
    std::vector<double> rss;
    for (size_t size : sizes) {
        if (!wanted("memory")) {
            // Pushing -1 for each size keeps rss the same length as sizes; the peak-RSS rows index
            // both by the same i.
            rss.push_back(-1);
            continue;
        }
        std::fprintf(stderr, "peak memory, %zu bytes\n", size);
        const std::string file = dir + "/rss.bin";
        // The size doubles as the seed, and each size overwrites the same rss.bin.
        WriteFile(file, size, size);
        std::vector<double> runs;
        for (int r = 0; r < o.repeat; ++r) {
            SimProcess sim(o.sim, {"--firmware-running", "--eflash-size", "32M"});
            const RunStats s = RunTool(o.zolk, {"--port", sim.PtyPath(), "-w", file, "--storage", "eflash", "-a", "0",
                                                "-s", std::to_string(size / 512), "-r", dump},
                                       log);
            if (!check(s, "peak memory")) {
                break;
            }
            // ru_maxrss is in kilobytes on Linux, which is why the rows label it KiB.
            runs.push_back(static_cast<double>(s.maxRssKiB));
        }
        rss.push_back(Median(runs));
    }

    // 5. What a USB-serial adapter's latency timer costs: every chunk is
    // stop-and-wait, so each reply held back adds its delay to every chunk.
    const std::vector<int> latencies = {16, 1};
    const size_t latencySize = 512 * 1024;
    const std::string latencyData = dir + "/latency.bin";
    // Index li follows latencies: 0 holds the 16 ms runs, 1 the 1 ms runs.
    std::vector<double> latWrite[2], latDump[2];
    if (wanted("latency")) {
        WriteFile(latencyData, latencySize, 6);
    }
    for (size_t li = 0; wanted("latency") && li < latencies.size(); ++li) {
        for (int r = 0; r < o.repeat; ++r) {
            std::fprintf(stderr, "reply latency %d ms, run %d of %d\n", latencies[li], r + 1, o.repeat);
            {
                SimProcess sim(o.sim, {"--form", "per-chip", "--line-rate", "--firmware-running", "--reply-latency",
                            std::to_string(latencies[li]), "--trace", trace});
                const RunStats run = RunTool(o.zolkChip,
                                             {"--port", sim.PtyPath(), "-w", latencyData, "--storage", "eflash", "-a", "0",
                                              "-s", std::to_string(latencySize / 512), "-r", dump},
                                             log);
                if (!check(run, "reply latency")) {
                    // A failed run ends the repeat loop of this latency only; the next latency is
                    // still measured.
                    break;
                }
            }
            const LineEfficiency e = MeasureLine(ReadTrace(trace), latencySize, 921600.0);
            latWrite[li].push_back(e.writeShare);
            latDump[li].push_back(e.dumpShare);
        }
    }

    // 6. Many boards at once: eight runs of the per-chip form side by side,
    // each against its own paced board, as a production line runs them on
    // one host. Each run's line efficiency comes from its own board's trace
    // and is held against the single-board figure of group 1; the processor
    // time is that of all sixteen processes over the batch's wall time.
    constexpr int kBoards = 8;
    std::vector<double> boardWrite[kBoards], boardDump[kBoards], toolsCpu, simsCpu;
    for (int r = 0; wanted("boards") && r < o.repeat; ++r) {
        std::fprintf(stderr, "%d boards at once, run %d of %d\n", kBoards, r + 1, o.repeat);
        std::vector<std::unique_ptr<SimProcess>> sims;
        std::vector<ToolRun> runs;
        const auto traceOf = [&](int b) { return dir + "/trace" + std::to_string(b) + ".jsonl"; };
        const auto logOf = [&](int b) { return dir + "/zolk_qex_board" + std::to_string(b) + ".log"; };
        for (int b = 0; b < kBoards; ++b) {
            sims.push_back(std::make_unique<SimProcess>(
                o.sim, std::vector<std::string>{"--form", "per-chip", "--line-rate", "--firmware-running", "--trace",
                                            traceOf(b)}));
        }
        // All eight boards are started before the clock starts, so the batch's wall time covers
        // only the runs: from the first start to the last one reaped.
        const double start = NowMs();
        for (int b = 0; b < kBoards; ++b) {
            runs.push_back(StartTool(o.zolkChip,
                                     {"--port", sims[b]->PtyPath(), "-w", data, "--storage", "eflash", "-a", "0", "-s",
                                      sectors, "-r", dir + "/dump" + std::to_string(b) + ".bin"},
                                     logOf(b)));
        }
        RunStats st[kBoards];
        bool ok = true;
        double cpu = 0;
        for (int b = 0; b < kBoards; ++b) {
            // The runs are reaped in order. A slow board 0 only delays the reaping of the others,
            // not their runs.
            st[b] = FinishTool(runs[b]);
            cpu += st[b].cpuSeconds;
            if (st[b].exitCode != 0) {
                std::fprintf(stderr, "board %d: zolk_qex ended with %d, see %s\n", b, st[b].exitCode,
                             logOf(b).c_str());
                ok = false;
            }
        }
        const double wall = NowMs() - start;
        double simCpu = 0;
        for (auto& sim : sims) {
            // The boards are stopped after the wall time is taken, and their CPU time is summed
            // from then on. If any run failed, all boards are still stopped before the break.
            sim->Stop();
            simCpu += sim->CpuSeconds();
        }
        if (!ok) {
            allOk = false;
            break;
        }
        // The ratio is over one processor and can pass 100 %: 24 s of CPU over a 20 s batch is 120
        // %.
        toolsCpu.push_back(cpu / (wall / 1000.0));
        simsCpu.push_back(simCpu / (wall / 1000.0));
        for (int b = 0; b < kBoards; ++b) {
            const LineEfficiency e = MeasureLine(ReadTrace(traceOf(b)), o.lineSize, 921600.0);
            boardWrite[b].push_back(e.writeShare);
            boardDump[b].push_back(e.dumpShare);
        }
    }

    // 7. An image with addresses: 256 KiB of data in 8 pieces of 32 KiB,
    // one every 512 KiB of a 4 MiB eflash (a chip the bank table does not
    // know, so the storage size comes from the board alone). Each piece is
    // its own write: the time should be the line time of the data bytes plus
    // the fixed pauses of each piece, whatever the span.
    constexpr size_t kImagePieces = 8;
    constexpr size_t kImagePieceSize = 32 * 1024;
    constexpr uint64_t kImageSpan = 4 * 1024 * 1024;
    constexpr double kGeneralBaud = 460800.0;
    // Per piece: 200 ms after the command packet and 500 ms before the data;
    // 500 ms after each final answer but the last one's.
    constexpr double kPiecePausesMs = 700.0;
    constexpr double kBetweenPiecesMs = 500.0;
    // 262144 bytes at 46080 bytes per second take 5.69 s. Dividing by the simulator's line ceiling
    // gives the fastest time the protocol allows.
    const double imageDataMs = static_cast<double>(kImagePieces * kImagePieceSize) / (kGeneralBaud / 10.0) /
                               kSimLineCeiling * 1000.0;
    // The pauses come to 8 × 700 + 7 × 500 = 9100 ms on top of the data time.
    const double imageIdealMs =
        imageDataMs + kImagePieces * kPiecePausesMs + (kImagePieces - 1) * kBetweenPiecesMs;
    // The same rate applied to the whole 4 MiB, used only as a comparison in the row: 4194304 /
    // 46080 = 91.0 s before the ceiling.
    const double spanMs = static_cast<double>(kImageSpan) / (kGeneralBaud / 10.0) / kSimLineCeiling * 1000.0;
    const std::string hexImage = dir + "/image.hex";
    std::vector<double> imageMs, imageRatio;
    size_t imagePiecesSeen = 0;
    if (wanted("image")) {
        std::vector<ImageBlock> blocks(kImagePieces);
        for (size_t i = 0; i < kImagePieces; ++i) {
            // Pieces start every 512 KiB, at 0, 0x80000, and so on up to 0x380000. Each piece has
            // its own seed, 7 + i.
            blocks[i].address = i * (kImageSpan / kImagePieces);
            blocks[i].bytes = Pattern(kImagePieceSize, 7 + i);
        }
        WriteText(hexImage, BuildIntelHex(blocks));
    }
    for (int r = 0; wanted("image") && r < o.repeat; ++r) {
        std::fprintf(stderr, "image with addresses, run %d of %d\n", r + 1, o.repeat);
        {
            SimProcess sim(o.sim, {"--line-rate", "--firmware-running", "--chip", "0x12345", "--eflash-size", "4M",
                            "--trace", trace});
            const RunStats run =
                RunTool(o.zolk, {"--port", sim.PtyPath(), "-w", hexImage, "--storage", "eflash"}, log);
            if (!check(run, "image with addresses")) {
                break;
            }
        }
        const PieceWrites w = MeasurePieceWrites(ReadTrace(trace));
        // Kept from the last run, so the row can require that all eight write commands were seen.
        imagePiecesSeen = w.pieces;
        imageMs.push_back(w.ms);
        imageRatio.push_back(w.ms / imageIdealMs);
    }

    // 8. A job of three writes against the same writes in three runs, on a
    // board fresh from reset (per-chip form, paced line): the job pings,
    // boots and queries once; each run pings and queries again.
    const size_t jobFileSize = 64 * 1024;
    const std::string jobPath = dir + "/three.toml";
    std::vector<double> jobMs, runsMs;
    size_t jobCounts[3] = {0, 0, 0};   // boot loads, query pairs, pings
    size_t runsCounts[3] = {0, 0, 0};
    const auto countRun = [](const std::vector<TraceLine>& t, size_t* counts) {
        counts[0] = CountReceived(t, RECEIVE_HSM_CMD);
        // A query pair counts only when both the storage query and the chip query arrived, so the
        // smaller of the two counts is taken.
        counts[1] = std::min(CountReceived(t, STORAGE_INFO_CMD), CountReceived(t, CHIP_INFO_CMD));
        counts[2] = CountReceived(t, FW_PING);
    };
    if (wanted("job")) {
        for (int f = 0; f < 3; ++f) {
            WriteFile(dir + "/part" + std::to_string(f) + ".bin", jobFileSize, 20 + f);
        }
        std::ofstream job(jobPath, std::ios::trunc);
        // part1 goes to eflash at 2048, part2 to snor. The three single runs below use the same
        // files, addresses and storages, so the two ways do the same writes.
        job << "[[step]]\nwrite = \"part0.bin\"\nstorage = \"eflash\"\n\n"
               "[[step]]\nwrite = \"part1.bin\"\nstorage = \"eflash\"\naddr = 2048\n\n"
               "[[step]]\nwrite = \"part2.bin\"\nstorage = \"snor\"\n";
    }
    const std::vector<std::string> freshBoard = {"--form", "per-chip", "--line-rate", "--trace", trace};
    for (int r = 0; wanted("job") && r < o.repeat; ++r) {
        std::fprintf(stderr, "job of three writes, run %d of %d\n", r + 1, o.repeat);
        {
            SimProcess sim(o.sim, freshBoard);
            const RunStats run = RunTool(
                o.zolkChip, {"--port", sim.PtyPath(), "--hsm", hsm, "--zolk", zolkImage, "--job", jobPath}, log);
            if (!check(run, "job of three writes")) {
                break;
            }
            jobMs.push_back(run.wallMs);
        }
        // The trace is read here, after the job's board is gone and before the next board writes
        // to the same trace path.
        countRun(ReadTrace(trace), jobCounts);
        std::fprintf(stderr, "three runs of one write, run %d of %d\n", r + 1, o.repeat);
        {
            // One board serves all three runs, so the first run boots it and the next two find the
            // firmware already running.
            SimProcess sim(o.sim, freshBoard);
            const std::string port = sim.PtyPath();
            const std::vector<std::vector<std::string>> runs = {
                {"--port", port, "--hsm", hsm, "--zolk", zolkImage, "-w", dir + "/part0.bin", "--storage", "eflash"},
                {"--port", port, "-w", dir + "/part1.bin", "--storage", "eflash", "-a", "2048"},
                {"--port", port, "-w", dir + "/part2.bin", "--storage", "snor"},
            };
            double total = 0;
            bool ok = true;
            for (const auto& args : runs) {
                const RunStats run = RunTool(o.zolkChip, args, log);
                ok = ok && check(run, "three runs of one write");
                // The sum of the three wall times is compared with the job's single run.
                total += run.wallMs;
            }
            if (!ok) {
                break;
            }
            runsMs.push_back(total);
        }
        countRun(ReadTrace(trace), runsCounts);
    }

    // 9. The station: zolk_station with eight slots against eight paced
    // boards, each board put in through its control FIFO while the station
    // waits for it, as an operator does. Each slot's write and dump
    // efficiency comes from its board's trace, held against one board run
    // alone (group 1); the station's own processor time (not its runs') is
    // read from /proc over the time the boards run; the time from a board
    // put in to its boot load is taken on the board's own trace clock.
    std::vector<double> slotWrite[kBoards], slotDump[kBoards], stationCpu, toHandshake, toBootLoad;
    const bool stationWanted = wanted("station") && !o.station.empty();
    for (int r = 0; stationWanted && r < o.repeat; ++r) {
        std::fprintf(stderr, "station with %d slots, run %d of %d\n", kBoards, r + 1, o.repeat);
        const std::string sdir = dir + "/station" + std::to_string(r);
        // Each round gets its own folder, so traces, control FIFOs and logs of earlier rounds stay
        // apart.
        mkdir(sdir.c_str(), 0755);
        const auto traceOf = [&](int b) { return sdir + "/trace" + std::to_string(b) + ".jsonl"; };
        const auto linkOf = [&](int b) { return sdir + "/slot" + std::to_string(b); };
        const auto controlOf = [&](int b) { return sdir + "/slot" + std::to_string(b) + ".control"; };
        {
            // The streams close at the end of this block, so both files are complete on disk
            // before the station is started.
            std::ofstream job(sdir + "/job.toml");
            job << "[[step]]\nwrite = \"" << data << "\"\nstorage = \"eflash\"\naddr = 0\n\n[[step]]\nread = \""
                << sdir << "/dump.bin\"\nstorage = \"eflash\"\naddr = 0\nsize = " << sectors << "\n";
            std::ofstream st(sdir + "/station.toml");
            st << "name = \"bench\"\njob = \"job.toml\"\nzolk = \"" << zolkImage << "\"\nhsm = \"" << hsm
               << "\"\nzolk_qex = \"" << o.zolkChip << "\"\n";
            for (int b = 0; b < kBoards; ++b) {
                // Each slot's port is the link path its board is given with --link below.
                st << "[[slot]]\nport = \"" << linkOf(b) << "\"\n";
            }
        }
        std::vector<std::unique_ptr<SimProcess>> sims;
        for (int b = 0; b < kBoards; ++b) {
            sims.push_back(std::make_unique<SimProcess>(
                o.sim, std::vector<std::string>{"--form", "per-chip", "--line-rate", "--trace", traceOf(b), "--link",
                                                linkOf(b), "--control", controlOf(b), "--no-board"}));
        }
        const auto control = [&](int b, const char* line) {
            // Opening the FIFO for writing blocks until the board process has it open for reading,
            // and the stream is closed at once, so each call sends exactly one line.
            std::ofstream(controlOf(b)) << line << "\n";
        };
        const std::string log = sdir + "/station.log";
        ToolRun station = StartTool(o.station, {"--plain", sdir + "/station.toml"}, log);
        // Reads the whole log again on every call and counts the lines that contain the text.
        const auto count = [&](const std::string& what) {
            std::ifstream in(log);
            std::string line;
            int n = 0;
            while (std::getline(in, line)) {
                n += line.find(what) != std::string::npos ? 1 : 0;
            }
            return n;
        };
        // Polls every 50 ms until n lines match or the time runs out, then checks once more so a
        // match in the last pause still counts.
        const auto waitFor = [&](const std::string& what, int n, double timeoutMs) {
            const double end = NowMs() + timeoutMs;
            while (count(what) < n && NowMs() < end) {
                usleep(50000);
            }
            return count(what) >= n;
        };
        // Waits until all eight slots are ready before reading the CPU time, so the station's
        // start-up is not counted.
        bool ok = waitFor("waiting for a board", kBoards, 30000);
        const double cpuBefore = ProcessCpuSeconds(station.pid);
        const double start = NowMs();
        for (int b = 0; ok && b < kBoards; ++b) {
            control(b, "insert");
        }
        ok = ok && waitFor("PASS", kBoards, 600000);
        const double wall = NowMs() - start;
        // The CPU time is read while the station still runs, before the boards are taken out.
        const double cpu = ProcessCpuSeconds(station.pid) - cpuBefore;
        for (int b = 0; b < kBoards; ++b) {
            control(b, "remove");
        }
        waitFor("the board is out", kBoards, 30000);
        // The boards are taken out and the log is waited on first, then SIGINT ends the station
        // and FinishTool reaps it. A non-zero exit fails the round.
        kill(station.pid, SIGINT);
        const RunStats end = FinishTool(station);
        for (auto& sim : sims) {
            sim->Stop();
        }
        if (!ok || end.exitCode != 0) {
            std::fprintf(stderr, "station: not every slot passed (exit %d), see %s\n", end.exitCode, log.c_str());
            allOk = false;
            break;
        }
        // For example, 0.05 s of station CPU over a 20 s round is 0.25 %.
        stationCpu.push_back(cpu / (wall / 1000.0));
        for (int b = 0; b < kBoards; ++b) {
            const std::vector<TraceLine> t = ReadTrace(traceOf(b));
            const LineEfficiency e = MeasureLine(t, o.lineSize, 921600.0);
            slotWrite[b].push_back(e.writeShare);
            slotDump[b].push_back(e.dumpShare);
            const BoardInTimes in = BoardPutIn(t);
            // A negative time means the trace did not show that event, and it is left out of the
            // median.
            if (in.handshakeMs >= 0) {
                toHandshake.push_back(in.handshakeMs);
            }
            if (in.bootLoadMs >= 0) {
                toBootLoad.push_back(in.bootLoadMs);
            }
        }
    }

    const double mEffWrite = Median(effWrite), mEffDump = Median(effDump);
    const double mHsm = Median(effHsm), mZolk = Median(effZolk);
    const double mMbWrite = Median(mbWrite), mMbDump = Median(mbDump), mIdle = Median(idle);
    const double rssMax = rss.empty() ? -1 : *std::max_element(rss.begin(), rss.end());
    const double rssMin = rss.empty() ? -1 : *std::min_element(rss.begin(), rss.end());
    const std::string sz = std::to_string(o.lineSize / (1024 * 1024)) + " MiB";

    // The figures the notes may quote, by name: all of this run.
    std::map<std::string, std::string> figs;
    if (lineWanted && !effWrite.empty()) {
        figs["write_eff"] = Fmt("%.4f", mEffWrite);
        figs["dump_eff"] = Fmt("%.4f", mEffDump);
        figs["write_x_ceiling"] = Fmt("%.3f", mEffWrite / kSimLineCeiling);
        figs["dump_x_ceiling"] = Fmt("%.3f", mEffDump / kSimLineCeiling);
        figs["hsm_eff"] = Fmt("%.4f", mHsm);
        figs["zolk_eff"] = Fmt("%.4f", mZolk);
        figs["pauses_fw"] = Fmt("%.2f s", Median(pausesFw) / 1000.0);
        figs["pauses_boot"] = Fmt("%.2f s", Median(pausesBoot) / 1000.0);
    }
    if (!mbWrite.empty()) {
        figs["host_write_mbs"] = Fmt("%.1f MB/s", mMbWrite);
        figs["host_dump_mbs"] = Fmt("%.1f MB/s", mMbDump);
        figs["cpu_write_mbs"] = Fmt("%.0f MB/s", Median(cpuWrite));
        figs["cpu_dump_mbs"] = Fmt("%.0f MB/s", Median(cpuDump));
        // Processor time per 2048-byte chunk: 2048 bytes at that rate.
        figs["cpu_write_us_chunk"] = Fmt("%.0f µs", 2048.0 / Median(cpuWrite));
        figs["cpu_dump_us_chunk"] = Fmt("%.0f µs", 2048.0 / Median(cpuDump));
        // The chunk's CPU time over its line time: 2096 bytes at 92160 bytes per second take 22.74
        // ms, so 5 µs of CPU is 0.022 %.
        figs["cpu_write_share"] = Fmt("%.2f %%", 2048.0 / Median(cpuWrite) / 1e6 / (2096.0 / 92160.0) * 100);
    }
    if (!idle.empty()) {
        figs["idle_pct"] = Fmt("%.2f %%", mIdle * 100);
    }
    if (!rss.empty() && rssMax >= 0) {
        figs["rss_min"] = Fmt("%.0f KiB", rssMin);
        figs["rss_max"] = Fmt("%.0f KiB", rssMax);
    }
    for (size_t li = 0; li < latencies.size(); ++li) {
        if (latWrite[li].empty()) {
            continue;
        }
        const std::string key = "lat" + std::to_string(latencies[li]);
        figs[key + "_write"] = Fmt("%.3f", Median(latWrite[li]));
        figs[key + "_dump"] = Fmt("%.3f", Median(latDump[li]));
        figs[key + "_write_x_ceiling"] = Fmt("%.2f", Median(latWrite[li]) / kSimLineCeiling);
        figs[key + "_dump_x_ceiling"] = Fmt("%.2f", Median(latDump[li]) / kSimLineCeiling);
    }

    std::string boardsEach;  // write / dump efficiency of each of the eight boards
    // The rows of groups 1 to 3 are always listed, so a group left out by --only shows the -1 of
    // an empty median.
    std::vector<Row> rows = {
        {"write efficiency (921600 baud)", Fmt("%.4f", mEffWrite) + " = " + Fmt("%.3f", mEffWrite / kSimLineCeiling) + " x ceiling",
         ">= 0.95 x 0.977", mEffWrite / kSimLineCeiling >= 0.95, "per-chip zolk_qex, " + sz + " write, --line-rate"},
        {"dump efficiency (921600 baud)", Fmt("%.4f", mEffDump) + " = " + Fmt("%.3f", mEffDump / kSimLineCeiling) + " x ceiling",
         ">= 0.95 x 0.977", mEffDump / kSimLineCeiling >= 0.95, "per-chip zolk_qex, " + sz + " dump, --line-rate"},
        {"boot HSM image (115200 baud)", Fmt("%.4f", mHsm) + " of the line", ">= 0.95", mHsm >= 0.95,
         "64 KiB in 4-byte writes, --line-rate"},
        {"boot ZOLK image (115200 baud)", Fmt("%.4f", mZolk) + " of the line", ">= 0.95", mZolk >= 0.95,
         "64 KiB in 4-byte writes, --line-rate"},
        {"fixed pauses, write+dump run", Fmt("%.2f s", Median(pausesFw) / 1000.0), kReported, true,
         "whole run minus the two data phases; the code's pauses: 5 x 200 ms + 4 x 500 ms = 3.0 s"},
        {"fixed pauses, boot load run", Fmt("%.2f s", Median(pausesBoot) / 1000.0), kReported, true,
         "whole run minus the two image transfers"},
        {"host write throughput (no pacing)", Fmt("%.1f MB/s", mMbWrite), ">= 20 MB/s", mMbWrite >= 20,
         "16 MiB less 64 KiB write, wall time, against qex_sim"},
        {"host dump throughput (no pacing)", Fmt("%.1f MB/s", mMbDump), ">= 20 MB/s", mMbDump >= 20,
         "16 MiB less 64 KiB dump, wall time, against qex_sim"},
        {"host write, own CPU per byte", Fmt("%.0f MB/s", Median(cpuWrite)), kReported, true,
         "the same bytes over zolk_qex's user+sys time"},
        {"host dump, own CPU per byte", Fmt("%.0f MB/s", Median(cpuDump)), kReported, true,
         "the same bytes over zolk_qex's user+sys time"},
        {"idle CPU during a 5 s low format", Fmt("%.2f %%", mIdle * 100), "< 1 %", mIdle < 0.01,
         "user+sys / wall of the whole run (" + Fmt("%.1f s", idleWall) + ")"},
    };
    // The latency rows are always listed and are only reported: they show what the timer costs and
    // set no goal.
    for (size_t li = 0; li < latencies.size(); ++li) {
        const std::string ms = std::to_string(latencies[li]) + " ms";
        const double mw = Median(latWrite[li]);
        const double md = Median(latDump[li]);
        rows.push_back({"write efficiency, " + ms + " reply latency", Fmt("%.4f", mw) + " = " + Fmt("%.3f", mw / kSimLineCeiling) +
                            " x ceiling", kReported, true,
                        "per-chip zolk_qex, 512 KiB write, --line-rate --reply-latency " + std::to_string(latencies[li])});
        rows.push_back({"dump efficiency, " + ms + " reply latency", Fmt("%.4f", md) + " = " + Fmt("%.3f", md / kSimLineCeiling) +
                            " x ceiling", kReported, true,
                        "per-chip zolk_qex, 512 KiB dump, --line-rate --reply-latency " + std::to_string(latencies[li])});
    }
    if (wanted("boards")) {
        std::vector<double> writes, dumps;
        for (int b = 0; b < kBoards; ++b) {
            writes.push_back(Median(boardWrite[b]));
            dumps.push_back(Median(boardDump[b]));
        }
        const auto row = [&](const char* what, const std::vector<double>& each, double single) {
            const double worst = *std::min_element(each.begin(), each.end());
            const double best = *std::max_element(each.begin(), each.end());
            rows.push_back({std::string(what) + ", 8 boards at once",
                            Fmt("%.4f", worst) + " to " + Fmt("%.4f", best) + ", worst " +
                                Fmt("%.3f", worst / single) + " x one board",
                            ">= 0.98 x one board", worst / single >= 0.98,
                            "8 per-chip zolk_qex against 8 qex_sim --line-rate, " + sz + " each"});
        };
        row("write efficiency", writes, mEffWrite);
        row("dump efficiency", dumps, mEffDump);
        AddRangeFigures(&figs, "boards_write", writes, mEffWrite);
        AddRangeFigures(&figs, "boards_dump", dumps, mEffDump);
        figs["boards_tool_cpu"] = Fmt("%.1f %%", Median(toolsCpu) * 100);
        figs["boards_sim_cpu"] = Fmt("%.1f %%", Median(simsCpu) * 100);
        rows.push_back({"processor use, 8 boards at once",
                        "zolk_qex " + Fmt("%.1f %%", Median(toolsCpu) * 100) + ", qex_sim " +
                            Fmt("%.1f %%", Median(simsCpu) * 100) + " of one processor",
                        kReported, true, "user+sys of the 8 runs and of the 8 boards over the wall time"});
        std::string each;
        for (int b = 0; b < kBoards; ++b) {
            each += (b == 0 ? "" : ", ") + std::to_string(b) + ": " + Fmt("%.4f", writes[b]) + " / " +
                    Fmt("%.4f", dumps[b]);
        }
        boardsEach = each;
    }
    if (wanted("image")) {
        const double m = Median(imageMs);
        const double ratio = Median(imageRatio);
        // What the pieces' data phases took of the line once the pauses are
        // taken off: the part of the time the line's pacing sets.
        const double pausesMs = kImagePieces * kPiecePausesMs + (kImagePieces - 1) * kBetweenPiecesMs;
        // imageDataMs times the ceiling is the data time at the full line rate. For example, 5689
        // ms against 6000 ms of measured time after the pauses gives 0.948.
        const double dataShare = imageDataMs * kSimLineCeiling / (m - pausesMs);
        figs["image_s"] = Fmt("%.2f s", m / 1000.0);
        figs["image_ratio"] = Fmt("%.3f", ratio);
        figs["image_ideal_s"] = Fmt("%.2f s", imageIdealMs / 1000.0);
        figs["image_data_share"] = Fmt("%.3f", dataShare);
        figs["image_span_s"] = Fmt("%.1f s", spanMs / 1000.0);
        rows.push_back({"image write, 256 KiB in 8 pieces over 4 MiB",
                        Fmt("%.2f s", m / 1000.0) + " = " + Fmt("%.3f", ratio) + " x data + pauses (" +
                            Fmt("%.2f s", imageIdealMs / 1000.0) + "), data at " + Fmt("%.3f", dataShare) +
                            " of the line; the span alone " + Fmt("%.1f s", spanMs / 1000.0),
                        "<= 1.05 x data + pauses", ratio <= 1.05 && imagePiecesSeen == kImagePieces,
                        "general zolk_qex -w image.hex --storage eflash, qex_sim --line-rate (460800 baud), " +
                            std::to_string(imagePiecesSeen) + " WRITE_CMD"});
    }
    if (wanted("job")) {
        const double job = Median(jobMs);
        const double runs = Median(runsMs);
        figs["job_s"] = Fmt("%.2f s", job / 1000.0);
        figs["job_runs_s"] = Fmt("%.2f s", runs / 1000.0);
        figs["job_saved_s"] = Fmt("%.2f s", (runs - job) / 1000.0);
        rows.push_back({"job of three writes vs three runs",
                        "job " + Fmt("%.2f s", job / 1000.0) + ", runs " + Fmt("%.2f s", runs / 1000.0) + " (" +
                            Fmt("%.2f s", (runs - job) / 1000.0) + " less); boot loads " +
                            std::to_string(jobCounts[0]) + " / " + std::to_string(runsCounts[0]) + ", queries " +
                            std::to_string(jobCounts[1]) + " / " + std::to_string(runsCounts[1]) + ", pings " +
                            std::to_string(jobCounts[2]) + " / " + std::to_string(runsCounts[2]),
                        "boot load and queries once", jobCounts[0] == 1 && jobCounts[1] == 1 && job < runs,
                        "per-chip zolk_qex, board from reset, 3 x 64 KiB raw into eflash, eflash, snor"});
    }
    if (stationWanted) {
        std::vector<double> writes, dumps;
        for (int b = 0; b < kBoards; ++b) {
            writes.push_back(Median(slotWrite[b]));
            dumps.push_back(Median(slotDump[b]));
        }
        const auto row = [&](const char* what, const std::vector<double>& each, double single) {
            const double worst = *std::min_element(each.begin(), each.end());
            const double best = *std::max_element(each.begin(), each.end());
            rows.push_back({std::string(what) + ", station of 8 slots",
                            Fmt("%.4f", worst) + " to " + Fmt("%.4f", best) + ", worst " +
                                Fmt("%.3f", worst / single) + " x one run",
                            ">= 0.98 x one run", worst / single >= 0.98,
                            "zolk_station, 8 slots, 8 qex_sim --line-rate, job: " + sz + " write and dump"});
        };
        row("write efficiency", writes, mEffWrite);
        row("dump efficiency", dumps, mEffDump);
        const double cpu = Median(stationCpu);
        AddRangeFigures(&figs, "station_write", writes, mEffWrite);
        AddRangeFigures(&figs, "station_dump", dumps, mEffDump);
        figs["station_cpu"] = Fmt("%.2f %%", cpu * 100);
        rows.push_back({"zolk_station's own processor time", Fmt("%.2f %%", cpu * 100) + " of one processor", "< 1 %",
                        cpu < 0.01, "user+sys of the station process (/proc) while its 8 slots run"});
        // The worst time from insert to boot load must be under 500 ms. With no value it is -1,
        // which fails the check.
        const double worstIn = toBootLoad.empty() ? -1 : *std::max_element(toBootLoad.begin(), toBootLoad.end());
        figs["station_boot_load_s"] = Fmt("%.2f s", Median(toBootLoad) / 1000.0);
        figs["station_boot_load_worst_s"] = Fmt("%.2f s", worstIn / 1000.0);
        rows.push_back({"board put in to its boot load", Fmt("%.2f s", Median(toBootLoad) / 1000.0) + " median, " +
                            Fmt("%.2f s", worstIn / 1000.0) + " worst; handshake " +
                            Fmt("%.2f s", Median(toHandshake) / 1000.0),
                        "< 0.5 s", worstIn >= 0 && worstIn < 500,
                        "board's trace: the insert to its first HSM announcement (and to the first start packet it answers)"});
    }
    for (size_t i = 0; i < sizes.size(); ++i) {
        rows.push_back({"peak RSS, " + std::to_string(sizes[i] / 1024) + " KiB write+dump",
                        Fmt("%.0f KiB", rss[i]), "< 8192 KiB, flat", rss[i] < 8192 && rssMax - rssMin < 1024,
                        "ru_maxrss of the child"});
    }

    std::vector<std::string> extraHow;
    if (!o.extra.empty()) {
        std::ifstream extra(o.extra);
        std::string line;
        while (std::getline(extra, line)) {
            std::vector<std::string> f;
            for (size_t at = 0;;) {
                const size_t tab = line.find('\t', at);
                // Splits the line at every tab; a line without tabs is one field, and empty fields
                // are kept.
                f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
                if (tab == std::string::npos) {
                    break;
                }
                at = tab + 1;
            }
            // Only lines with the exact field count for their kind are taken. Others are skipped
            // without a message.
            if (f.size() == 6 && f[0] == "row") {
                rows.push_back({f[1], f[2], f[3], f[4] == "yes", f[5]});
            } else if (f.size() == 2 && f[0] == "how") {
                extraHow.push_back(f[1]);
            } else if (f.size() == 3 && f[0] == "fig") {
                // A fig line adds a figure or replaces one of this run's under the same name.
                // Because extra is read before the notes are filled, the notes can quote these
                // figures.
                figs[f[1]] = f[2];
            }
        }
    }

    std::printf("%-36s %-34s %-18s %s\n", "figure", "value", "target", "met");
    for (const Row& r : rows) {
        std::printf("%-36s %-34s %-18s %s\n", r.name.c_str(), r.value.c_str(), r.HasGoal() ? r.target.c_str() : "-",
                    !r.HasGoal() ? "reported" : r.pass ? "yes" : "NO");
    }
    // The findings, with this run's figures; a name without a figure keeps
    // the file from being written.
    std::string notes;
    if (!o.notes.empty()) {
        std::ifstream in(o.notes);
        if (!in) {
            std::fprintf(stderr, "cannot read the notes %s\n", o.notes.c_str());
            // The text is still filled from the empty stream, but the missing notes alone keep
            // --out from being written.
            allOk = false;
        }
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> missing;
        notes = FillFigures(text, figs, &missing);
        for (const std::string& name : missing) {
            std::fprintf(stderr, "the notes quote {%s}, which this run did not measure\n", name.c_str());
            allOk = false;
        }
    }

    if (!o.out.empty() && !allOk) {
        std::fprintf(stderr, "%s is left as it was\n", o.out.c_str());
    }
    if (!o.out.empty() && allOk) {
        utsname u{};
        uname(&u);
        const std::time_t now = std::time(nullptr);
        char date[64];
        std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
        // The report goes to a side file and is renamed over --out only once it is complete, so a
        // failed write leaves the old file as it was.
        const std::string part = o.out + ".partial";
        std::ofstream md(part, std::ios::trunc);
        md << "# Benchmarks\n\n";
        md << "Produced by `bench/run_benchmarks.sh` on " << date << ", every row and every figure below from this "
              "one run.\n\n";
        md << "- Commit: " << (o.commit.empty() ? "?" : o.commit) << ".\n";
        md << "- Load (uptime: 1, 5, 15 minutes): " << (o.load.empty() ? "?" : o.load) << " at the start, "
           << LoadAverage() << " at the end.\n";
        md << "- Machine: " << ReadFirstLine("/proc/cpuinfo", "model name") << ", " << sysconf(_SC_NPROCESSORS_ONLN)
           << " processors, " << u.sysname << " " << u.release << " " << u.machine << ".\n";
        md << "- Build: " << o.build << " (zolk_qex, the per-chip form 30230 and qex_sim).\n";
        md << "- Each figure is the median of " << o.repeat
           << " runs, each figure a ratio or a rate inside one run. The machine is shared with other engineers "
              "compiling at the same time, so single runs are noisy; the pacing of the simulated line runs on "
              "the same processors and any delay of it counts against the tool.\n\n";
        md << "| figure | value | target | met | how |\n|---|---|---|---|---|\n";
        for (const Row& r : rows) {
            md << "| " << r.name << " | " << r.value << " | " << (r.HasGoal() ? r.target : "-") << " | " << r.Met()
               << " | " << r.how << " |\n";
        }
        md << "\n## How each figure is taken\n\n";
        md << "- Line efficiency: `qex_sim " << Quote({"--form", "per-chip", "--line-rate", "--firmware-running",
                                                       "--trace", "trace.jsonl"})
           << "` and `zolk_qex_chip30230 --port PTY -w data.bin --storage eflash -a 0 -s " << sectors
           << " -r dump.bin`. From the board's trace: the data phase runs from the first chunk reply (the board's "
              "CHUNK_ACK of write chunk 0, the host's CHUNK_ACK of dump chunk 0) to the board's final ACK, and "
              "carries all chunks but the first; efficiency = payload / (time x baud / 10). Chunk 0 is left out "
              "because it waits behind the host's fixed 500 ms pause before the data phase, which is reported with "
              "the pauses. The protocol's ceiling is 2048 / (2048 + 48) = 0.977.\n";
        md << "- Boot transfer: `qex_sim --form per-chip --line-rate --trace trace.jsonl` and "
              "`zolk_qex_chip30230 --port PTY --hsm hsm.bin --zolk zolk.bin` (a 64 KiB ZOLK image). The image time "
              "runs from the board's receipt of the announcement, less the host's fixed 200 ms + 500 ms pauses, to "
              "the board's receipt of the last image byte.\n";
        md << "- Fixed pauses: the whole traced run minus the data phases (and chunk 0 of each at line speed); it "
              "also holds the command packets' own line time and the start-up of the run.\n";
        md << "- Host throughput: `qex_sim --firmware-running --eflash-size 32M` and `zolk_qex --port PTY -w FILE "
              "--storage eflash -a 0` (dump: `-r dump.bin --storage eflash -a 0 -s N`) for 16 MiB and for 64 KiB; "
              "MB/s = the extra bytes over the extra wall time, so the fixed pauses cancel out. This rate includes "
              "the simulated board's own turn-around on every chunk; the own-CPU figure is the same bytes over the "
              "extra user + system time of zolk_qex alone.\n";
        md << "- Idle cost: `qex_sim --firmware-running --format-ms 5000` and `zolk_qex --port PTY --low-format`; "
              "the child's user + system time (wait4) over its wall time, whole run.\n";
        md << "- Peak memory: `qex_sim --firmware-running --eflash-size 32M` and `zolk_qex --port PTY -w FILE "
              "--storage eflash -a 0 -s N -r dump.bin` for 64 KiB, 2 MiB and 16 MiB; ru_maxrss of the child.\n";
        md << "- Reply latency: as the line efficiency, with `--reply-latency 16` (the latency timer most USB-serial "
              "adapters default to) and `--reply-latency 1` (the lowest setting), a 512 KiB write and dump; the "
              "board holds every reply back by that much before it goes on the line.\n";
        md << "- Eight boards at once: eight `qex_sim --form per-chip --line-rate --firmware-running --trace "
              "traceN.jsonl` and eight `zolk_qex_chip30230 --port PTY -w data.bin --storage eflash -a 0 -s "
           << sectors
           << " -r dumpN.bin` started together; each run's efficiency is taken from its own board's trace as "
              "above and held against the single-board figure; processor use is the user + system time of the "
              "eight runs (and of the eight simulated boards, whose pacing runs on the same two processors) over "
              "the wall time of the batch.";
        if (!boardsEach.empty()) {
            md << " Write / dump efficiency of each board: " << boardsEach << ".";
        }
        md << "\n";
        md << "- Image with addresses: `qex_sim --line-rate --firmware-running --chip 0x12345 --eflash-size 4M "
              "--trace trace.jsonl` and `zolk_qex --port PTY -w image.hex --storage eflash`, an Intel HEX file of 8 "
              "pieces of 32 KiB, one every 512 KiB (a chip without a bank table row, so that a 4 MiB eflash is "
              "allowed). From the board's trace: the first WRITE_CMD to the final answer of the last piece, held "
              "against the line time of the data bytes at the protocol's ceiling plus the host's fixed pauses of "
              "each piece (200 ms after the command, 500 ms before the data, 500 ms after each piece but the "
              "last); \"the span alone\" is what a raw write of the whole 4 MiB would take on the line.\n";
        md << "- Job of three writes: a board fresh from reset (`qex_sim --form per-chip --line-rate`), one run of "
              "`zolk_qex_chip30230 --port PTY --hsm hsm.bin --zolk zolk.bin --job three.toml` (three raw 64 KiB "
              "writes: eflash at 0, eflash at sector 2048, snor at 0) against three runs of one write each on "
              "another fresh board (the first boots it, the next two find the firmware running, as on a real "
              "board); wall time of the run against the sum of the three, and the boot loads, storage and chip "
              "query pairs and pings the board received.\n";
        md << "- Station: `zolk_station --plain station.toml` with eight slots, each against its own "
              "`qex_sim --form per-chip --line-rate --trace traceN.jsonl --link LINK --control FIFO --no-board`, a job of a "
              "write and a dump of the single-board rows' size; each board is put in through its control FIFO "
              "while the station waits for it, as an operator does. Each slot's efficiency comes from its board's "
              "trace and is held against one board run alone; zolk_station's own processor time (not its runs') "
              "is read from /proc while the boards run; the time from a board put in to its boot load is taken on "
              "the board's trace clock.\n";
        for (const std::string& how : extraHow) {
            md << "- " << how << "\n";
        }
        if (!notes.empty()) {
            md << "\n" << notes;
        }
        md.close();
        // Closing flushes the stream, so checking its state afterwards also catches failed writes.
        // A failed write or rename deletes the side file and fails the run.
        if (!md || std::rename(part.c_str(), o.out.c_str()) != 0) {
            std::fprintf(stderr, "cannot write %s\n", o.out.c_str());
            std::remove(part.c_str());
            allOk = false;
        }
    }
    // A failed run keeps the run directory with its logs, traces and files. Otherwise the
    // directory is removed, and a failed removal makes the exit code 1.
    if (!allOk) {
        std::fprintf(stderr, "some runs failed; logs in %s\n", dir.c_str());
        return 1;
    }
    std::string rm = "rm -rf '" + dir + "'";
    return std::system(rm.c_str()) == 0 ? 0 : 1;
}

