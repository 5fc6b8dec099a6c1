// The summary as people read it: the exact text of a small record.
#include "record_backend.h"
#include "station/summary.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

namespace {

// Collects PrintSummary's output in a string through open_memstream. A failed print is recorded as
// a non-fatal test failure with its error, and the text printed so far is still returned.
std::string Print(Record& record, const std::string& station)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    std::string error;
    EXPECT_TRUE(PrintSummary(record, station, out, &error)) << error;
    // text and size are only filled in by the flush that fclose does, so they must not be read
    // before this call.
    std::fclose(out);
    std::string result(text, size);
    // The stream allocates the buffer, and the caller frees it once it has been copied.
    std::free(text);
    return result;
}

TEST(Summary, PrintsSlotsJobsAndTotalsWithTheirYield)
{
    auto backend = MakeSqliteBackend();
    std::string error;
    ASSERT_TRUE(backend->Ready(&error)) << error;
    auto record = backend->Make();
    ASSERT_TRUE(record->Open(&error)) << error;
    // An empty station name asks for all stations. A record with no finished board prints only the
    // title and this note.
    EXPECT_EQ(Print(*record, ""), "Summary of all stations\nNo board has an outcome in the record yet.\n");

    // Two days, at noon: the same dates in any time zone the test runs in.
    constexpr int64_t kMonday = 1772452800000;
    // 86400000 ms is one day, so the Tuesday rows fall on the next calendar day.
    constexpr int64_t kTuesday = kMonday + 86400000;
    // Each row stands for count boards with the same fields. A row with no outcome leaves its
    // boards started but never finished.
    struct Unit {
        const char* station;
        int slot;
        const char* job;
        std::optional<UnitOutcome> outcome;  // none: the board still runs
        int count;
        int64_t startedMs;
        const char* message;
    };
    // Worked totals: st1 slot 1 has 2 passed and 1 failed, so its yield is 2/3 = 66.7 %. Slot 2
    // has 1 passed, 2+1 failed and 1 stopped, so its yield is 1/4 = 25.0 %. line-7's only board is
    // interrupted, so passed + failed is 0 and its yield shows "-". Ten boards start, nine finish
    // (3+4+2) with a yield of 3/7 = 42.9 %, and the one unfinished board is reported apart.
    const Unit units[] = {
        {"st1", 1, "/jobs/a.toml", UnitOutcome::Passed, 2, kMonday, ""},
        {"st1", 1, "/jobs/a.toml", UnitOutcome::Failed, 1, kMonday, "the board stopped answering"},
        {"st1", 2, "/jobs/b.toml", UnitOutcome::Failed, 2, kTuesday, "chunk refused"},
        {"st1", 2, "/jobs/b.toml", UnitOutcome::Failed, 1, kTuesday, "the board stopped answering"},
        {"st1", 2, "/jobs/b.toml", UnitOutcome::Passed, 1, kTuesday, ""},
        {"st1", 2, "/jobs/a.toml", UnitOutcome::Stopped, 1, kTuesday, ""},
        {"st1", 2, "/jobs/a.toml", std::nullopt, 1, kTuesday, ""},
        {"line-7", 1, "/jobs/a.toml", UnitOutcome::Interrupted, 1, kMonday, ""},
    };
    for (const Unit& u : units) {
        for (int i = 0; i < u.count; ++i) {
            UnitStart start;
            start.station = u.station;
            start.host = "host-a";
            start.slot = u.slot;
            start.jobFile = u.job;
            start.startedAtMs = u.startedMs;
            int64_t id = 0;
            uint64_t serial = 0;
            // StartUnit hands back the id that FinishUnit needs. The serial is not used here.
            ASSERT_TRUE(record->StartUnit(start, &id, &serial, &error)) << error;
            if (!u.outcome) {
                continue;
            }
            UnitResult result;
            result.outcome = *u.outcome;
            result.message = u.message;
            ASSERT_TRUE(record->FinishUnit(id, result, &error)) << error;
        }
    }
    // Each station is shown as host/station. Both failure causes add up to 2 boards: 2 for "chunk
    // refused" and 1+1 for the other.
    EXPECT_EQ(Print(*record, ""),
              "Summary of all stations\n"
              "\n"
              "Per slot\n"
              "station       slot   passed   failed    other    yield\n"
              "host-a/line-7    1        0        0        1        -\n"
              "host-a/st1       1        2        1        0   66.7 %\n"
              "host-a/st1       2        1        3        1   25.0 %\n"
              "\n"
              "Per job\n"
              "  passed   failed    other    yield  job\n"
              "       2        1        2   66.7 %  /jobs/a.toml\n"
              "       1        3        0   25.0 %  /jobs/b.toml\n"
              "\n"
              "Per day\n"
              "  passed   failed    other    yield  day\n"
              "       2        1        1   66.7 %  2026-03-02\n"
              "       1        3        1   25.0 %  2026-03-03\n"
              "\n"
              "Failures by cause\n"
              "  failed  cause\n"
              "       2  chunk refused\n"
              "       2  the board stopped answering\n"
              "\n"
              "Total\n"
              "  passed   failed    other    yield  boards\n"
              "       3        4        2   42.9 %  9\n"
              "\n"
              "1 board(s) have no outcome yet: running now, or left by a station that ended without one (marked "
              "interrupted at its next start); not counted above\n"
              "\n"
              "other: stopped by the operator or interrupted; yield: passed / (passed + failed)\n"
              "\n"
              "Units (a board with all its attempts)\n"
              "   units  first pass     final\n"
              "       7      42.9 %    42.9 %\n"
              "\n"
              "first pass: units that passed on their first attempt; final: units whose last attempt passed\n");
    // Asked for by its full host/station name, line-7 shows only its interrupted board, counted as
    // other. Its unit count is 0, so both unit rates show "-".
    EXPECT_EQ(Print(*record, "host-a/line-7"),
              "Summary of station host-a/line-7\n"
              "\n"
              "Per slot\n"
              "station       slot   passed   failed    other    yield\n"
              "host-a/line-7    1        0        0        1        -\n"
              "\n"
              "Per job\n"
              "  passed   failed    other    yield  job\n"
              "       0        0        1        -  /jobs/a.toml\n"
              "\n"
              "Per day\n"
              "  passed   failed    other    yield  day\n"
              "       0        0        1        -  2026-03-02\n"
              "\n"
              "Total\n"
              "  passed   failed    other    yield  boards\n"
              "       0        0        1        -  1\n"
              "\n"
              "other: stopped by the operator or interrupted; yield: passed / (passed + failed)\n"
              "\n"
              "Units (a board with all its attempts)\n"
              "   units  first pass     final\n"
              "       0           -         -\n"
              "\n"
              "first pass: units that passed on their first attempt; final: units whose last attempt passed\n");
}

// A station the record does not hold is named, with the ones it holds.
TEST(Summary, UnknownStationIsNamed)
{
    auto backend = MakeSqliteBackend();
    std::string error;
    ASSERT_TRUE(backend->Ready(&error)) << error;
    auto record = backend->Make();
    ASSERT_TRUE(record->Open(&error)) << error;
    // Only the return value and the error string are checked, so the printed text is thrown away.
    FILE* out = std::fopen("/dev/null", "w");
    EXPECT_FALSE(PrintSummary(*record, "nosuch", out, &error));
    // With an empty record, the error says that no board exists yet instead of listing stations.
    EXPECT_EQ(error, "no station nosuch in the record (it holds no board yet)");
    UnitStart start;
    start.station = "line-1";
    start.host = "host-a";
    int64_t id = 0;
    uint64_t serial = 0;
    // A board is started but never finished, yet it is enough for the station to appear in the
    // list of known stations.
    ASSERT_TRUE(record->StartUnit(start, &id, &serial, &error)) << error;
    EXPECT_FALSE(PrintSummary(*record, "nosuch", out, &error));
    // Known stations are listed as host/station.
    EXPECT_EQ(error, "no station nosuch in the record (its stations: host-a/line-1)");
    // A station whose only board still runs is known.
    EXPECT_TRUE(PrintSummary(*record, "line-1", out, &error)) << error;
    std::fclose(out);
}

}  // namespace
