// What every kind of record must do, run against each: serial numbers,
// the outcome of a unit written once, the units a restart marks, the
// refusal of a newer schema and the counts of the summary.
#include "record_backend.h"
#include "record_common.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include <optional>

namespace {

struct Backend {
    const char* name;
    std::unique_ptr<RecordBackend> (*make)();
};

void PrintTo(const Backend& backend, std::ostream* out)
{
    *out << backend.name;
}

UnitStart Start(const std::string& station, const std::string& host, int slot, const std::string& counter = "sn",
                uint64_t counterStart = 1)
{
    UnitStart start;
    start.station = station;
    start.host = host;
    start.slot = slot;
    start.port = "/dev/ttyUSB" + std::to_string(slot - 1);
    start.jobFile = "/jobs/main.toml";
    start.imageCrcs = R"([{"file": "app.bin", "crc": "0x1234ABCD"}])";
    start.counter = counter;
    start.counterStart = counterStart;
    start.startedAtMs = 1765600000000;
    return start;
}

UnitResult Result(UnitOutcome outcome, const std::string& message = "")
{
    UnitResult result;
    result.outcome = outcome;
    result.message = outcome == UnitOutcome::Passed ? "" : message;
    result.chipNumber = "0x30230";
    result.chipFlags = "expand-flash,ecc";
    result.reportPath = "/reports/unit.json";
    result.endedAtMs = 1765600060000;
    result.steps = {{1, "boot load", "ok", 131072, 11.5, ""},
                    {2, "write", outcome == UnitOutcome::Passed ? "ok" : "failed", 2097152, 23.25,
                     outcome == UnitOutcome::Passed ? "" : message}};
    return result;
}

class RecordTest : public testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        m_backend = GetParam().make();
        std::string why;
        if (!m_backend->Ready(&why))
            GTEST_SKIP() << why;
        m_record = m_backend->Make();
        ASSERT_TRUE(m_record->Open(&m_error)) << m_error;
    }

    int64_t StartOk(const UnitStart& start, uint64_t* pSerial = nullptr)
    {
        int64_t id = 0;
        uint64_t serial = 0;
        EXPECT_TRUE(m_record->StartUnit(start, &id, &serial, &m_error)) << m_error;
        if (pSerial != nullptr)
            *pSerial = serial;
        return id;
    }

    std::unique_ptr<RecordBackend> m_backend;
    std::unique_ptr<Record> m_record;
    std::string m_error;
};

// Numbers rise by one per counter from the counter's first number, whatever
// station or outcome took the one before; a unit without a counter takes
// none; a second record object on the same record goes on where the first
// stopped.
TEST_P(RecordTest, SerialNumbersRisePerCounterAndAreNeverGivenTwice)
{
    struct Take {
        const char* station;
        const char* counter;
        uint64_t counterStart;
        bool reopenFirst;
        std::optional<UnitOutcome> outcome;
        uint64_t expected;
    };
    const Take takes[] = {
        {"st1", "sn", 1000, false, UnitOutcome::Passed, 1000},
        {"st1", "sn", 5, false, UnitOutcome::Failed, 1001},  // the first number of a known counter is ignored
        {"st2", "sn", 1, false, std::nullopt, 1002},         // one counter across stations
        {"st1", "mac", 1, false, UnitOutcome::Passed, 1},    // another counter, its own numbers
        {"st1", "", 1, false, UnitOutcome::Passed, 0},       // no counter: no number
        {"st1", "sn", 1, true, UnitOutcome::Stopped, 1003},  // a failed, an open and a stopped unit leave gaps
        {"st2", "mac", 1, true, std::nullopt, 2},
    };
    for (const Take& take : takes) {
        SCOPED_TRACE(std::string(take.station) + " " + take.counter);
        if (take.reopenFirst) {
            m_record = m_backend->Make();
            ASSERT_TRUE(m_record->Open(&m_error)) << m_error;
        }
        uint64_t serial = 0;
        int64_t id = StartOk(Start(take.station, "host-a", 1, take.counter, take.counterStart), &serial);
        EXPECT_EQ(serial, take.expected);
        if (take.outcome) {
            EXPECT_TRUE(m_record->FinishUnit(id, Result(*take.outcome, "stopped here"), &m_error)) << m_error;
        }
    }
    EXPECT_EQ(m_backend->Query("SELECT counter, serial FROM unit_attempts ORDER BY id"),
              (SqlRows{{"sn", "1000"}, {"sn", "1001"}, {"sn", "1002"}, {"mac", "1"}, {"NULL", "NULL"},
                       {"sn", "1003"}, {"mac", "2"}}));
    EXPECT_EQ(m_backend->Query("SELECT name, next FROM counters ORDER BY name"),
              (SqlRows{{"mac", "3"}, {"sn", "1004"}}));
    EXPECT_EQ(m_backend->Query("SELECT host, name FROM stations ORDER BY name"),
              (SqlRows{{"host-a", "st1"}, {"host-a", "st2"}}));
}

// A result is written once: a second delivery of the same outcome changes
// nothing and succeeds (it is a resend), another outcome for a finished unit
// is refused and changes nothing either.
TEST_P(RecordTest, AUnitIsFinishedOnce)
{
    struct Case {
        const char* name;
        bool interruptedFirst;                   // the station restarted before any result came
        std::optional<UnitOutcome> first;
        std::optional<UnitOutcome> second;
        bool secondAccepted;
        const char* stored;                      // outcome, message, steps
    };
    const Case cases[] = {
        {"passed", false, UnitOutcome::Passed, std::nullopt, true, "passed|NULL|2"},
        {"failed", false, UnitOutcome::Failed, std::nullopt, true, "failed|write refused|2"},
        {"the same result twice", false, UnitOutcome::Failed, UnitOutcome::Failed, true, "failed|write refused|2"},
        {"another result later", false, UnitOutcome::Failed, UnitOutcome::Passed, false, "failed|write refused|2"},
        {"a result after the restart", true, std::nullopt, UnitOutcome::Passed, false,
         "interrupted|the station ended before the board's outcome was recorded|0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t id = StartOk(Start("st1", "host-a", 1));
        if (c.interruptedFirst) {
            uint64_t count = 0;
            ASSERT_TRUE(m_record->MarkInterrupted("st1", "host-a", &count, &m_error)) << m_error;
            EXPECT_EQ(count, 1u);
        }
        if (c.first) {
            ASSERT_TRUE(m_record->FinishUnit(id, Result(*c.first, "write refused"), &m_error)) << m_error;
        }
        if (c.second) {
            UnitResult again = Result(*c.second, "another message");
            again.steps.push_back({3, "dump", "ok", 1, 0.5, ""});
            EXPECT_EQ(m_record->FinishUnit(id, again, &m_error), c.secondAccepted) << m_error;
            if (!c.secondAccepted) {
                EXPECT_NE(m_error.find("already recorded as"), std::string::npos) << m_error;
            }
        }
        std::string unit = std::to_string(id);
        EXPECT_EQ(m_backend->Value("SELECT outcome || '|' || COALESCE(message, 'NULL') || '|' ||"
                                  " (SELECT COUNT(*) FROM steps WHERE attempt_id = " + unit +
                                  ") FROM unit_attempts WHERE id = " + unit),
                  c.stored);
    }
    EXPECT_FALSE(m_record->FinishUnit(999999, Result(UnitOutcome::Passed), &m_error));
    EXPECT_NE(m_error.find("no such unit"), std::string::npos) << m_error;
    EXPECT_EQ(m_backend->Value("SELECT step_index || ' ' || name || ' ' || result || ' ' || bytes || ' ' || seconds"
                              " FROM steps ORDER BY attempt_id, step_index LIMIT 1"),
              "1 boot load ok 131072 11.5");
}

// Only the open units of the station that restarts (its host and name) are
// marked; a second restart finds none.
TEST_P(RecordTest, ARestartMarksOnlyItsOwnOpenUnits)
{
    int64_t open1 = StartOk(Start("st1", "host-a", 1));
    int64_t open2 = StartOk(Start("st1", "host-a", 2));
    int64_t done = StartOk(Start("st1", "host-a", 3));
    ASSERT_TRUE(m_record->FinishUnit(done, Result(UnitOutcome::Passed), &m_error)) << m_error;
    StartOk(Start("st1", "host-b", 1));  // same name, another computer
    StartOk(Start("st2", "host-a", 1));  // another station on this computer

    uint64_t count = 0;
    ASSERT_TRUE(m_record->MarkInterrupted("st1", "host-a", &count, &m_error)) << m_error;
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(m_backend->Query("SELECT id, station_host, station_name, COALESCE(outcome, 'open') FROM unit_attempts ORDER BY id"),
              (SqlRows{{std::to_string(open1), "host-a", "st1", "interrupted"},
                       {std::to_string(open2), "host-a", "st1", "interrupted"},
                       {std::to_string(done), "host-a", "st1", "passed"},
                       {std::to_string(done + 1), "host-b", "st1", "open"},
                       {std::to_string(done + 2), "host-a", "st2", "open"}}));
    ASSERT_TRUE(m_record->MarkInterrupted("st1", "host-a", &count, &m_error)) << m_error;
    EXPECT_EQ(count, 0u);
}

// A record written by a newer program is refused on open, with the versions
// named, and left as it is; the current version opens again and again.
TEST_P(RecordTest, ARecordOfANewerSchemaIsRefused)
{
    StartOk(Start("st1", "host-a", 1));
    auto again = m_backend->Make();
    ASSERT_TRUE(again->Open(&m_error)) << m_error;
    const std::string known = std::to_string(kRecordSchemaVersion);
    const std::string next = std::to_string(kRecordSchemaVersion + 1);
    EXPECT_EQ(m_backend->Value("SELECT COUNT(*) || ' ' || MAX(version) FROM schema_version"), known + " " + known);

    m_backend->Exec("INSERT INTO schema_version (version, applied_ms) VALUES (" + next + ", 0)");
    auto newer = m_backend->Make();
    EXPECT_FALSE(newer->Open(&m_error));
    EXPECT_NE(m_error.find("has schema version " + next + ", newer than version " + known +
                          " that this zolk_station knows"),
              std::string::npos)
        << m_error;
    EXPECT_EQ(m_backend->Value("SELECT COUNT(*) FROM unit_attempts"), "1");
}

// Counts per station, job, slot, day and failure message of the units, for
// every station or for one given by name or by host/name; a board without
// an outcome is counted as running only.
TEST_P(RecordTest, SummaryCountsPerStationJobAndSlot)
{
    struct Unit {
        const char* station;
        const char* host;
        int slot;
        const char* job;
        std::optional<UnitOutcome> outcome;
        const char* message = "";
    };
    const Unit units[] = {
        {"st1", "host-a", 1, "/jobs/a.toml", UnitOutcome::Passed},
        {"st1", "host-a", 1, "/jobs/a.toml", UnitOutcome::Passed},
        {"st1", "host-a", 1, "/jobs/a.toml", UnitOutcome::Failed},
        {"st1", "host-a", 2, "/jobs/a.toml", UnitOutcome::Interrupted},
        {"st1", "host-a", 2, "/jobs/a.toml", UnitOutcome::Stopped},
        {"st1", "host-a", 2, "/jobs/b.toml", UnitOutcome::Passed},
        {"st1", "host-a", 2, "/jobs/b.toml", std::nullopt},  // still running
        {"st2", "host-b", 1, "/jobs/a.toml", UnitOutcome::Failed, "chunk refused"},
        {"st2", "host-b", 1, "/jobs/a.toml", UnitOutcome::Failed, "chunk refused"},
        {"st2", "host-b", 1, "/jobs/a.toml", UnitOutcome::Failed, "no answer"},
    };
    for (const Unit& u : units) {
        UnitStart start = Start(u.station, u.host, u.slot);
        start.jobFile = u.job;
        start.startedAtMs = 1765627200000;  // noon: the same day in any time zone
        int64_t id = StartOk(start);
        if (u.outcome) {
            ASSERT_TRUE(m_record->FinishUnit(id, Result(*u.outcome, u.message), &m_error)) << m_error;
        }
    }
    auto text = [](std::vector<SummaryRow> rows) {
        std::sort(rows.begin(), rows.end(), [](const SummaryRow& a, const SummaryRow& b) {
            return std::tie(a.station, a.slot, a.job, a.cause) < std::tie(b.station, b.slot, b.job, b.cause);
        });
        std::string out;
        for (const SummaryRow& r : rows)
            out += r.station + " " + r.job + " " + std::to_string(r.slot) + " " + r.day + ": " +
                   std::to_string(r.passed) + " " + std::to_string(r.failed) + " " + std::to_string(r.other) + " " +
                   std::to_string(r.running) + (r.cause.empty() ? "" : " " + r.cause) + "\n";
        return out;
    };
    const std::string st1 = "host-a/st1 /jobs/a.toml 1 2025-12-13: 2 1 0 0\n"
                            "host-a/st1 /jobs/a.toml 2 2025-12-13: 0 0 2 0\n"
                            "host-a/st1 /jobs/b.toml 2 2025-12-13: 1 0 0 1\n";
    const std::string st2 = "host-b/st2 /jobs/a.toml 1 2025-12-13: 0 2 0 0 chunk refused\n"
                            "host-b/st2 /jobs/a.toml 1 2025-12-13: 0 1 0 0 no answer\n";
    const std::pair<const char*, std::string> filters[] = {
        {"", st1 + st2}, {"st1", st1}, {"host-b/st2", st2}, {"host-a/st2", ""}, {"nobody", ""}};
    for (const auto& [filter, expected] : filters) {
        std::vector<SummaryRow> rows;
        ASSERT_TRUE(m_record->Summary(filter, &rows, &m_error)) << m_error;
        EXPECT_EQ(text(rows), expected) << "station filter '" << filter << "'";
    }
}

// Who a board is comes from what its unit-data area held: an erased (or
// unread) area is a new board with the next number; a number this record
// gave (same counter) is that unit again, with its next attempt; anything
// else is refused, or takes a new number under unknown = "new", and the
// bytes it held stay in the attempt.
TEST_P(RecordTest, ABoardIsNumberedFromWhatItsAreaHolds)
{
    struct Board {
        const char* what;
        const char* counter;
        bool stored;
        bool erased;
        bool decoded;
        uint64_t holds;
        bool unknownTakesNew;
        UnitKind kind;
        uint64_t serial;
        int attempt;
    };
    const Board boards[] = {
        {"erased", "sn", true, true, false, 0, false, UnitKind::New, 1, 1},
        {"not read", "sn", false, true, false, 0, false, UnitKind::New, 2, 1},
        {"holds 1", "sn", true, false, true, 1, false, UnitKind::Returning, 1, 2},
        {"holds 1 again", "sn", true, false, true, 1, false, UnitKind::Returning, 1, 3},
        {"holds 2", "sn", true, false, true, 2, false, UnitKind::Returning, 2, 2},
        {"holds 9999", "sn", true, false, true, 9999, false, UnitKind::Unknown, 0, 1},
        {"holds 9999, unknown new", "sn", true, false, true, 9999, true, UnitKind::New, 3, 1},
        {"holds text", "sn", true, false, false, 0, false, UnitKind::Unknown, 0, 1},
        {"holds 2 of another counter", "mac", true, false, true, 2, false, UnitKind::Unknown, 0, 1},
        {"holds 3 (given under unknown new)", "sn", true, false, true, 3, false, UnitKind::Returning, 3, 2},
    };
    for (const Board& b : boards) {
        SCOPED_TRACE(b.what);
        UnitStart start = Start("st1", "host-a", 1, b.counter);
        start.stored = b.stored;
        start.storedErased = b.erased;
        start.storedDecoded = b.decoded;
        start.storedSerial = b.holds;
        start.storedHex = b.erased ? "ffffffff" : "51582d30";
        start.unknownTakesNew = b.unknownTakesNew;
        UnitTaken taken;
        ASSERT_TRUE(m_record->StartUnit(start, &taken, &m_error)) << m_error;
        EXPECT_EQ(taken.kind, b.kind);
        EXPECT_EQ(taken.serial, b.serial);
        EXPECT_EQ(taken.attempt, b.attempt);
        EXPECT_EQ(m_backend->Value("SELECT COALESCE(CAST(serial AS TEXT), '-') || ' ' || attempt || ' ' ||"
                                  " COALESCE(stored_data, '-') FROM unit_attempts WHERE id = " +
                                  std::to_string(taken.attemptId)),
                  (b.kind == UnitKind::Unknown ? std::string("-") : std::to_string(b.serial)) + " " +
                      std::to_string(b.attempt) + " " + (b.erased ? "-" : "51582d30"));
    }
    // One unit per number, one for each refused board; a number only for
    // the new boards.
    EXPECT_EQ(m_backend->Value("SELECT COUNT(*) || ' ' || COUNT(serial) || ' ' || COUNT(DISTINCT serial) FROM units"),
              "6 3 3");
    EXPECT_EQ(m_backend->Value("SELECT next FROM counters WHERE name = 'sn'"), "4");
}

// First-pass yield: units whose first decided attempt (passed or failed)
// passed; final yield: units whose last one did. Stopped and interrupted
// attempts are not the board's doing and count for neither.
TEST_P(RecordTest, YieldsCountUnitsOverTheirAttempts)
{
    struct Attempt {
        const char* station;
        uint64_t holds;  // 0: a new board
        UnitOutcome outcome;
    };
    // Units 1 (fails, comes back, passes), 2 (passes), 3 (stopped, then
    // fails twice), 4 (passes, comes back and fails).
    const Attempt attempts[] = {
        {"st1", 0, UnitOutcome::Failed},      {"st1", 0, UnitOutcome::Passed},  {"st1", 0, UnitOutcome::Stopped},
        {"st1", 0, UnitOutcome::Passed},      {"st2", 1, UnitOutcome::Passed},  {"st1", 3, UnitOutcome::Failed},
        {"st2", 3, UnitOutcome::Failed},      {"st2", 4, UnitOutcome::Failed},
    };
    for (const Attempt& a : attempts) {
        UnitStart start = Start(a.station, "host-a", 1);
        start.stored = true;
        start.storedErased = a.holds == 0;
        start.storedDecoded = a.holds != 0;
        start.storedSerial = a.holds;
        UnitTaken taken;
        ASSERT_TRUE(m_record->StartUnit(start, &taken, &m_error)) << m_error;
        ASSERT_TRUE(m_record->FinishUnit(taken.attemptId, Result(a.outcome, "no"), &m_error)) << m_error;
    }
    const std::pair<const char*, std::string> filters[] = {{"", "4 2 2"}, {"st2", "3 1 1"}, {"nobody", "0 0 0"}};
    for (const auto& [filter, expected] : filters) {
        YieldCounts yields;
        ASSERT_TRUE(m_record->Yields(filter, &yields, &m_error)) << m_error;
        EXPECT_EQ(std::to_string(yields.units) + " " + std::to_string(yields.firstPass) + " " +
                      std::to_string(yields.finalPass),
                  expected)
            << "station filter '" << filter << "'";
    }
}

// A board command's exit status and first output line go into the
// attempt's row, one pair for on_pass/on_fail and one for on_done.
TEST_P(RecordTest, CommandsOfAnAttemptAreKept)
{
    int64_t id = StartOk(Start("st1", "host-a", 1));
    ASSERT_TRUE(m_record->FinishUnit(id, Result(UnitOutcome::Passed), &m_error)) << m_error;
    ASSERT_TRUE(m_record->CommandRan(id, "result", 0, "request id 17 is queued", &m_error)) << m_error;
    ASSERT_TRUE(m_record->CommandRan(id, "done", 137, "ended at its limit of 30 s", &m_error)) << m_error;
    EXPECT_EQ(m_backend->Query("SELECT result_command_status, result_command_output, done_command_status,"
                              " done_command_output FROM attempts"),
              (SqlRows{{"0", "request id 17 is queued", "137", "ended at its limit of 30 s"}}));
}

// A record of version 1, made with the version-1 tables and rows as that
// station wrote them, opened by this station: upgraded in place, every
// board a unit with one attempt of the same id, every row kept; numbering
// goes on, and a board that comes back is found. A migration that fails
// leaves the record as it was.
class RecordMigrationTest : public testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        m_backend = GetParam().make();
        std::string why;
        if (!m_backend->Ready(&why))
            GTEST_SKIP() << why;
        m_postgres = std::string(GetParam().name) == "Postgres";
        m_backend->Exec(std::string("CREATE TABLE schema_version (version INTEGER PRIMARY KEY, applied_ms ") +
                       (m_postgres ? "BIGINT" : "INTEGER") + " NOT NULL)");
        m_backend->Exec("INSERT INTO schema_version (version, applied_ms) VALUES (1, 1765000000000)");
        m_backend->Exec(m_postgres ? PostgresMigrationSql(1) : SqliteMigrationSql(1));
        m_backend->Exec(
            "INSERT INTO stations (host, name) VALUES ('host-a', 'st1'), ('host-b', 'st2');"
            "INSERT INTO counters (name, next) VALUES ('sn', 1003);"
            "INSERT INTO units (serial, counter, station_host, station_name, slot, port, adapter_serial, job_file,"
            " image_crcs, chip_number, chip_flags, started_ms, ended_ms, outcome, message, report_path) VALUES"
            " (1000, 'sn', 'host-a', 'st1', 1, '/dev/ttyUSB0', 'A1', '/jobs/a.toml', '[]', '0x30230', 'ecc',"
            "  100, 200, 'passed', NULL, '/r/1.json'),"
            " (1001, 'sn', 'host-b', 'st2', 2, '/dev/ttyUSB1', NULL, '/jobs/a.toml', '[]', '0x30230', NULL,"
            "  300, 400, 'failed', 'write refused', '/r/2.json'),"
            " (NULL, NULL, 'host-a', 'st1', 3, '/dev/ttyUSB2', NULL, '/jobs/b.toml', '[]', NULL, NULL,"
            "  500, 600, 'passed', NULL, NULL),"
            " (1002, 'sn', 'host-a', 'st1', 1, '/dev/ttyUSB0', NULL, '/jobs/a.toml', '[]', NULL, NULL,"
            "  700, NULL, NULL, NULL, NULL);"
            "INSERT INTO steps (unit_id, step_index, name, result, bytes, seconds, message) VALUES"
            " (1, 1, 'boot load', 'ok', 131072, 11.5, NULL), (1, 2, 'write', 'ok', 4096, 0.5, NULL),"
            " (2, 1, 'boot load', 'ok', 131072, 11.5, NULL), (2, 2, 'write', 'failed', 0, 0.25, 'write refused')");
    }

    std::unique_ptr<RecordBackend> m_backend;
    bool m_postgres = false;
    std::string m_error;
};

const char* const kAttemptColumns =
    "SELECT id, unit_id, attempt, serial, counter, station_host, station_name, slot, port, adapter_serial, job_file,"
    " chip_number, chip_flags, started_ms, ended_ms, outcome, message, report_path FROM unit_attempts ORDER BY id";

TEST_P(RecordMigrationTest, AVersionOneRecordIsUpgradedWithEveryRow)
{
    auto record = m_backend->Make();
    ASSERT_TRUE(record->Open(&m_error)) << m_error;
    EXPECT_EQ(m_backend->Value("SELECT MAX(version) FROM schema_version"), std::to_string(kRecordSchemaVersion));
    EXPECT_EQ(m_backend->Query(kAttemptColumns),
              (SqlRows{{"1", "1", "1", "1000", "sn", "host-a", "st1", "1", "/dev/ttyUSB0", "A1", "/jobs/a.toml",
                        "0x30230", "ecc", "100", "200", "passed", "NULL", "/r/1.json"},
                       {"2", "2", "1", "1001", "sn", "host-b", "st2", "2", "/dev/ttyUSB1", "NULL", "/jobs/a.toml",
                        "0x30230", "NULL", "300", "400", "failed", "write refused", "/r/2.json"},
                       {"3", "3", "1", "NULL", "NULL", "host-a", "st1", "3", "/dev/ttyUSB2", "NULL", "/jobs/b.toml",
                        "NULL", "NULL", "500", "600", "passed", "NULL", "NULL"},
                       {"4", "4", "1", "1002", "sn", "host-a", "st1", "1", "/dev/ttyUSB0", "NULL", "/jobs/a.toml",
                        "NULL", "NULL", "700", "NULL", "NULL", "NULL", "NULL"}}));
    EXPECT_EQ(m_backend->Query("SELECT attempt_id, step_index, name, result, bytes, message FROM steps"
                              " ORDER BY attempt_id, step_index"),
              (SqlRows{{"1", "1", "boot load", "ok", "131072", "NULL"},
                       {"1", "2", "write", "ok", "4096", "NULL"},
                       {"2", "1", "boot load", "ok", "131072", "NULL"},
                       {"2", "2", "write", "failed", "0", "write refused"}}));

    // The open attempt of before is marked; the next board takes the next
    // number and a new id; board 1001 comes back as its unit's attempt 2.
    uint64_t marked = 0;
    ASSERT_TRUE(record->MarkInterrupted("st1", "host-a", &marked, &m_error)) << m_error;
    EXPECT_EQ(marked, 1u);
    UnitStart start;
    start.station = "st1";
    start.host = "host-a";
    start.slot = 1;
    start.port = "/dev/ttyUSB0";
    start.jobFile = "/jobs/a.toml";
    start.imageCrcs = "[]";
    start.counter = "sn";
    start.stored = true;
    UnitTaken fresh;
    ASSERT_TRUE(record->StartUnit(start, &fresh, &m_error)) << m_error;
    EXPECT_EQ(fresh.serial, 1003u);
    EXPECT_EQ(fresh.attemptId, 5);
    start.storedErased = false;
    start.storedDecoded = true;
    start.storedSerial = 1001;
    UnitTaken back;
    ASSERT_TRUE(record->StartUnit(start, &back, &m_error)) << m_error;
    EXPECT_EQ(back.kind, UnitKind::Returning);
    EXPECT_EQ(back.attempt, 2);
    EXPECT_EQ(m_backend->Value("SELECT unit_id FROM attempts WHERE id = " + std::to_string(back.attemptId)), "2");
    ASSERT_TRUE(record->FinishUnit(back.attemptId, Result(UnitOutcome::Passed), &m_error)) << m_error;

    // Opened again: nothing more to do.
    auto again = m_backend->Make();
    ASSERT_TRUE(again->Open(&m_error)) << m_error;
    EXPECT_EQ(m_backend->Value("SELECT COUNT(*) FROM schema_version"), std::to_string(kRecordSchemaVersion));
}

TEST_P(RecordMigrationTest, AFailedMigrationLeavesTheRecordAsItWas)
{
    // A table in the way of the migration's last statement: it fails after
    // every table was made, copied and dropped.
    m_backend->Exec("CREATE TABLE unit_attempts (x INTEGER)");
    auto record = m_backend->Make();
    EXPECT_FALSE(record->Open(&m_error));
    EXPECT_EQ(m_backend->Value("SELECT MAX(version) FROM schema_version"), "1");
    EXPECT_EQ(m_backend->Value("SELECT COUNT(*) || ' ' || COUNT(serial) FROM units"), "4 3");
    EXPECT_EQ(m_backend->Value("SELECT COUNT(*) FROM steps"), "4");
}

const Backend kBackends[] = {
    {"Sqlite", MakeSqliteBackend},
    {"Postgres", MakePostgresBackend},
};

INSTANTIATE_TEST_SUITE_P(Backends, RecordTest, testing::ValuesIn(kBackends),
                         [](const testing::TestParamInfo<Backend>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Backends, RecordMigrationTest, testing::ValuesIn(kBackends),
                         [](const testing::TestParamInfo<Backend>& info) { return std::string(info.param.name); });

}  // namespace
