// A station killed with SIGKILL at any moment of its work on the record: the
// file stays sound, every number it was given is in it, none is given again
// and the boards it left open are marked when it starts again.
#include "record_backend.h"

#include "common/temp_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>

namespace {

UnitStart Board(int slot)
{
    UnitStart start;
    start.station = "st1";
    start.host = "host-a";
    start.slot = slot;
    start.port = "/dev/ttyUSB0";
    start.jobFile = "/jobs/main.toml";
    start.imageCrcs = "[]";
    start.counter = "sn";
    start.counterStart = 100;
    return start;
}

// The child: two slots in turn, each starting a board and finishing the
// other slot's, so one or two units are open at any moment. Every number
// the record gave goes to the parent as soon as StartUnit returns.
[[noreturn]] void RunStation(const std::string& path, int report)
{
    auto record = MakeSqliteRecord(path);
    std::string error;
    if (!record->Open(&error))
        _exit(2);
    int64_t previous = 0;
    for (int slot = 1;; slot = 3 - slot) {
        int64_t id = 0;
        uint64_t serial = 0;
        if (!record->StartUnit(Board(slot), &id, &serial, &error))
            _exit(3);
        if (write(report, &serial, sizeof serial) != sizeof serial)
            _exit(4);
        if (previous != 0) {
            UnitResult result;
            result.outcome = UnitOutcome::Passed;
            result.steps = {{1, "write", "ok", 4096, 0.1, ""}, {2, "verify", "ok", 4096, 0.1, ""}};
            if (!record->FinishUnit(previous, result, &error))
                _exit(5);
        }
        previous = id;
    }
}

TEST(SqliteRecordCrash, KilledInTheMiddleOfItsWorkLosesNothingAndReusesNoNumber)
{
    TempDir dir("zolk_record_crash");
    ASSERT_TRUE(dir.Made());
    const std::string path = (dir / "record.db").string();
    std::mt19937 rng(std::random_device{}());
    std::set<uint64_t> given;

    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            RunStation(path, fds[1]);
        }
        close(fds[1]);
        // Kill it after a random number of boards, while it works on the next.
        size_t boards = 20 + rng() % 60;
        uint64_t serial = 0;
        for (size_t i = 0; i < boards && read(fds[0], &serial, sizeof serial) == sizeof serial; ++i) {
            EXPECT_TRUE(given.insert(serial).second) << "serial " << serial << " given twice";
        }
        usleep(rng() % 3000);
        kill(child, SIGKILL);
        while (read(fds[0], &serial, sizeof serial) == sizeof serial)
            EXPECT_TRUE(given.insert(serial).second) << "serial " << serial << " given twice";
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the station ended by itself with status " << status;

        // The restart: the file is sound, the open boards are marked.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        sqlite3_stmt* check = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
        sqlite3_finalize(check);

        auto record = MakeSqliteRecord(path);
        std::string error;
        ASSERT_TRUE(record->Open(&error)) << error;
        uint64_t marked = 0;
        ASSERT_TRUE(record->MarkInterrupted("st1", "host-a", &marked, &error)) << error;
        EXPECT_GE(marked, 1u);
        EXPECT_LE(marked, 2u);

        // Every number handed out is in the record once, every unit has an
        // outcome, and the finished ones have both their steps.
        std::set<uint64_t> recorded;
        sqlite3_stmt* units = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db,
                                     "SELECT serial, outcome, (SELECT COUNT(*) FROM steps WHERE attempt_id = id)"
                                     " FROM unit_attempts",
                                     -1, &units, nullptr),
                  SQLITE_OK);
        while (sqlite3_step(units) == SQLITE_ROW) {
            uint64_t s = static_cast<uint64_t>(sqlite3_column_int64(units, 0));
            EXPECT_TRUE(recorded.insert(s).second) << "serial " << s << " recorded twice";
            std::string outcome = reinterpret_cast<const char*>(sqlite3_column_text(units, 1));
            EXPECT_EQ(sqlite3_column_int(units, 2), outcome == "passed" ? 2 : 0) << "serial " << s << " " << outcome;
        }
        sqlite3_finalize(units);
        sqlite3_close(db);
        for (uint64_t s : given)
            EXPECT_EQ(recorded.count(s), 1u) << "serial " << s << " was given but is not in the record";

        // The next number is past every number ever taken.
        int64_t id = 0;
        uint64_t next = 0;
        ASSERT_TRUE(record->StartUnit(Board(1), &id, &next, &error)) << error;
        EXPECT_GT(next, *recorded.rbegin());
        given.insert(next);
        UnitResult result;
        result.outcome = UnitOutcome::Failed;
        ASSERT_TRUE(record->FinishUnit(id, result, &error)) << error;
    }
}

}  // namespace
