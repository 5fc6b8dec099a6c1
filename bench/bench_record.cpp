// The production record's figures: serial numbers taken per second by many
// slots over two stations against a local PostgreSQL server (fsync on, as a
// production server runs), and the time a board costs in the record, SQLite
// against PostgreSQL. Prints them and writes them as extra rows for the
// benchmark report (bench_runner --extra FILE).
//
//   bench_record [--repeat N] [--extra FILE] [--dir DIR]
#include "pg_server.h"
#include "record.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// 16 slots each take 150 numbers, 2400 in all per round. One slot then runs 200 boards in a row
// for the time per board.
constexpr int kSlots = 16;
constexpr int kTakesPerSlot = 150;
constexpr int kBoardsInARow = 200;

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    // Returns -1 for no values. An even count takes the mean of the middle two: {3, 1, 4, 2} sorts
    // to 1 2 3 4, giving 2.5.
    return v.empty() ? -1 : v.size() % 2 != 0 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string Fmt(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

UnitStart Board(const std::string& station, int slot)
{
    UnitStart start;
    start.station = station;
    start.host = "bench-host";
    start.slot = slot;
    // Slot 1 gets /dev/ttyUSB0, slot 8 gets /dev/ttyUSB7.
    start.port = "/dev/ttyUSB" + std::to_string(slot - 1);
    start.adapterSerial = "A1B2C3";
    start.jobFile = "/jobs/main.toml";
    start.imageCrcs = R"([{"file": "hsm.bin", "crc": "0x1234ABCD"}, {"file": "app.bin", "crc": "0x89ABCDEF"}])";
    start.counter = "sn";
    start.startedAtMs = 1765600000000;
    return start;
}

// A board of a typical job: boot load, write, verify, unit data, dump.
UnitResult Passed()
{
    UnitResult result;
    result.outcome = UnitOutcome::Passed;
    result.chipNumber = "0x30230";
    result.chipFlags = "expand-flash,ecc";
    result.reportPath = "/reports/board.json";
    result.endedAtMs = 1765600060000;
    result.steps = {{1, "boot load", "ok", 131072, 11.5, ""},
                    {2, "write", "ok", 3145728, 35.1, ""},
                    {3, "verify", "ok", 3145728, 35.0, ""},
                    {4, "unit data", "ok", 64, 0.2, ""},
                    {5, "dump", "ok", 3145728, 35.2, ""}};
    return result;
}

// Numbers per second: every slot its own connection, taking numbers one
// after the other as fast as the server gives them.
double SerialsPerSecond(const PgServer& server, const std::string& dir, int round, std::string* pError)
{
    // Every record, and so every connection and spool file, is opened before the clock starts, so
    // setup time is not counted in the rate. The round number in the spool name keeps rounds from
    // sharing a spool.
    std::vector<std::unique_ptr<Record>> records;
    for (int s = 0; s < kSlots; ++s) {
        records.push_back(MakePostgresRecord(server.Conninfo(),
                                             dir + "/spool-" + std::to_string(round) + "-" + std::to_string(s) + ".db"));
        if (!records.back()->Open(pError))
            return -1;
    }
    // Once any slot fails, the other threads stop after their current take instead of finishing
    // all 150.
    std::atomic<bool> failed{false};
    std::vector<std::thread> slots;
    Clock::time_point start = Clock::now();
    for (int s = 0; s < kSlots; ++s) {
        // The lambda takes records by reference. That holds only because every thread is joined
        // before the function returns.
        slots.emplace_back([&, s] {
            std::string error;
            for (int t = 0; t < kTakesPerSlot && !failed; ++t) {
                int64_t id = 0;
                uint64_t serial = 0;
                // Even slots go to st1 and odd ones to st2, and s / 2 + 1 numbers the slots 1 to 8
                // on each station. So slots 0 and 1 are both slot 1, one on each station.
                if (!records[s]->StartUnit(Board(s % 2 == 0 ? "st1" : "st2", s / 2 + 1), &id, &serial, &error)) {
                    std::fprintf(stderr, "slot %d: %s\n", s, error.c_str());
                    failed = true;
                }
            }
        });
    }
    for (std::thread& t : slots)
        t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // For example, 2400 numbers in 4 s gives 600 per second. A failed slot makes the whole round
    // -1, which main takes as an error.
    return failed ? -1 : kSlots * kTakesPerSlot / seconds;
}

// Milliseconds one board costs in the record: its start and its end, one
// slot, boards one after the other.
double MsPerBoard(Record& record, std::string* pError)
{
    Clock::time_point start = Clock::now();
    for (int b = 0; b < kBoardsInARow; ++b) {
        int64_t id = 0;
        uint64_t serial = 0;
        // Each board costs one StartUnit and one FinishUnit with five steps; the first failure
        // ends the loop with -1.
        if (!record.StartUnit(Board("st1", 1), &id, &serial, pError) || !record.FinishUnit(id, Passed(), pError))
            return -1;
    }
    // The total time divided by the 200 boards: 300 ms in all gives 1.5 ms per board.
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kBoardsInARow;
}

}  // namespace

int main(int argc, char** argv)
{
    int repeat = 3;
    std::string extra;
    std::string base = "/tmp";
    // Options come in key and value pairs. An unknown key is skipped along with its value, and a
    // lone last argument is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--repeat")
            repeat = std::max(1, std::atoi(argv[i + 1]));
        else if (k == "--extra")
            extra = argv[i + 1];
        else if (k == "--dir")
            base = argv[i + 1];
    }
    std::string why;
    // Exits with 2 before making any directory when no server binaries are found; why holds the
    // reason.
    if (PgServer::FindBinDir(&why).empty()) {
        std::fprintf(stderr, "bench_record: %s\n", why.c_str());
        return 2;
    }
    std::string pattern = base + "/zolk_bench_record_XXXXXX";
    // mkdtemp replaces the XXXXXX in pattern in place, so pattern is the new directory's name
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    const std::string dir = pattern;
    PgServer server(true);
    std::string error;
    if (!server.Start(&error)) {
        std::fprintf(stderr, "bench_record: the server did not start: %s\n", error.c_str());
        return 1;
    }

    std::vector<double> rates, sqliteMs, pgMs;
    for (int r = 0; r < repeat; ++r) {
        rates.push_back(SerialsPerSecond(server, dir, r, &error));
        // Each round gets fresh SQLite and spool files, so no round finds rows left by an earlier
        // one.
        auto sqlite = MakeSqliteRecord(dir + "/record-" + std::to_string(r) + ".sqlite");
        auto pg = MakePostgresRecord(server.Conninfo(), dir + "/spool-row-" + std::to_string(r) + ".db");
        // A failed round returns at once and leaves the temporary directory in place.
        if (rates.back() < 0 || !sqlite->Open(&error) || !pg->Open(&error)) {
            std::fprintf(stderr, "bench_record: %s\n", error.c_str());
            return 1;
        }
        sqliteMs.push_back(MsPerBoard(*sqlite, &error));
        pgMs.push_back(MsPerBoard(*pg, &error));
        if (sqliteMs.back() < 0 || pgMs.back() < 0) {
            std::fprintf(stderr, "bench_record: %s\n", error.c_str());
            return 1;
        }
    }
    // Each figure is the median over the rounds, taken on its own, so the three medians can come
    // from different rounds.
    const double rate = Median(rates), msSqlite = Median(sqliteMs), msPg = Median(pgMs);

    struct Row {
        std::string name, value, target;
        bool met;
        std::string how;
    };
    // Only the first row has a goal. The other two carry the "(reported)" target and are printed
    // as "reported", whatever their met flag says.
    const Row rows[] = {
        {"record: serial numbers taken, 16 slots on 2 stations", Fmt("%.0f per second", rate), ">= 100 per second",
         rate >= 100, "PostgreSQL record on a local server (fsync on), one connection per slot"},
        {"record: time per board, SQLite", Fmt("%.2f ms", msSqlite), "(reported)", true,
         "start and end of a board with 5 steps, one slot, WAL, synchronous FULL"},
        {"record: time per board, PostgreSQL", Fmt("%.2f ms", msPg) + " (" + Fmt("%+.2f ms", msPg - msSqlite) +
                                                   " against SQLite)",
         "(reported)", true, "the same against the local server over its Unix socket"},
    };
    std::printf("%-52s %-36s %-18s %s\n", "figure", "value", "target", "met");
    for (const Row& r : rows)
        std::printf("%-52s %-36s %-18s %s\n", r.name.c_str(), r.value.c_str(), r.target.c_str(),
                    r.target == "(reported)" ? "reported" : r.met ? "yes" : "NO");
    // The lines are tab-separated in the form bench_runner reads with --extra. row lines have 6
    // fields, and bench_runner takes only "yes" as met. fig lines have 3 fields and how lines have
    // 2.
    if (!extra.empty()) {
        std::ofstream out(extra, std::ios::trunc);
        for (const Row& r : rows)
            out << "row\t" << r.name << "\t" << r.value << "\t" << r.target << "\t" << (r.met ? "yes" : "no") << "\t"
                << r.how << "\n";
        out << "fig\trecord_rate\t" << Fmt("%.0f per second", rate) << "\n";
        out << "fig\trecord_sqlite_ms\t" << Fmt("%.2f ms", msSqlite) << "\n";
        out << "fig\trecord_pg_ms\t" << Fmt("%.2f ms", msPg) << "\n";
        out << "how\tRecord: `bench_record` starts its own PostgreSQL server (the installed server package, a "
               "temporary cluster on a Unix socket, fsync on). Serial numbers: "
            << kSlots << " slots, each with its own connection, the even ones of station st1 and the odd ones of "
            << "st2, each takes " << kTakesPerSlot
            << " numbers (StartUnit, one committed transaction each) at once; the figure is all numbers over the "
               "wall time. Time per board: one slot runs "
            << kBoardsInARow
            << " boards one after the other (StartUnit, then FinishUnit with five steps) against a SQLite record "
               "in the bench folder and against the server; the figure is the wall time over the boards. A board "
               "of the station takes tens of seconds on the wire, so either cost is far below what a slot "
               "notices.\n";
    }
    // The directory is removed only on this path, and a failed removal makes the exit code 1.
    std::string rm = "rm -rf '" + dir + "'";
    return std::system(rm.c_str()) == 0 ? 0 : 1;
}
