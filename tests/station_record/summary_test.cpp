// The summary as people read it: the exact text of a small record.
#include "record_backend.h"
#include "station/summary.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

std::string Print(Record& record, const std::string& station)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    std::string error;
    EXPECT_TRUE(PrintSummary(record, station, out, &error)) << error;
    std::fclose(out);
    std::string result(text, size);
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
    EXPECT_EQ(Print(*record, ""), "Summary of all stations\nNo board has an outcome in the record yet.\n");

    struct Unit {
        const char* station;
        int slot;
        const char* job;
        UnitOutcome outcome;
        int count;
    };
    const Unit units[] = {
        {"st1", 1, "/jobs/a.toml", UnitOutcome::Passed, 2}, {"st1", 1, "/jobs/a.toml", UnitOutcome::Failed, 1},
        {"st1", 2, "/jobs/b.toml", UnitOutcome::Passed, 1}, {"st1", 2, "/jobs/a.toml", UnitOutcome::Stopped, 1},
        {"line-7", 1, "/jobs/a.toml", UnitOutcome::Interrupted, 1},
    };
    for (const Unit& u : units) {
        for (int i = 0; i < u.count; ++i) {
            UnitStart start;
            start.station = u.station;
            start.host = "host-a";
            start.slot = u.slot;
            start.jobFile = u.job;
            int64_t id = 0;
            uint64_t serial = 0;
            ASSERT_TRUE(record->StartUnit(start, &id, &serial, &error)) << error;
            UnitResult result;
            result.outcome = u.outcome;
            ASSERT_TRUE(record->FinishUnit(id, result, &error)) << error;
        }
    }
    EXPECT_EQ(Print(*record, ""),
              "Summary of all stations\n"
              "\n"
              "Per slot\n"
              "station       slot   passed   failed    other    yield\n"
              "host-a/line-7    1        0        0        1        -\n"
              "host-a/st1       1        2        1        0   66.7 %\n"
              "host-a/st1       2        1        0        1  100.0 %\n"
              "\n"
              "Per job\n"
              "  passed   failed    other    yield  job\n"
              "       2        1        2   66.7 %  /jobs/a.toml\n"
              "       1        0        0  100.0 %  /jobs/b.toml\n"
              "\n"
              "Total\n"
              "  passed   failed    other    yield  boards\n"
              "       3        1        2   75.0 %  6\n"
              "\n"
              "other: stopped by the operator or interrupted; yield: passed / (passed + failed)\n"
              "\n"
              "Units (a board with all its attempts)\n"
              "   units  first pass     final\n"
              "       4      75.0 %    75.0 %\n"
              "\n"
              "first pass: units that passed on their first attempt; final: units whose last attempt passed\n");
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

}  // namespace
