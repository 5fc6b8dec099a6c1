// A SQLite record that cannot be used says where and why; processes that
// share one file never get the same number.
#include "station/record.h"

#include "common/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace {

// Each case opens a path that cannot hold a record; the error must begin with "record " and the
// temp folder, and contain the case's reason.
TEST(SqliteRecord, AFileThatCannotBeARecordIsRefusedWithTheReason)
{
    TempDir dir("zolk_record_open");
    ASSERT_TRUE(dir.Made());
    // More than 200 bytes of text, so the file is not empty and SQLite must read it and refuse it
    // as a database.
    std::ofstream(dir / "notes.txt") << "not a database, only some text that fills more than a header's bytes\n"
                                     << std::string(200, 'x');
    struct Case {
        const char* name;
        std::string path;
        const char* expected;
    };
    // Each expected text starts after the temp folder, whose name varies, and joins the record's
    // own words to SQLite's message.
    const Case cases[] = {
        {"missing folder", (dir / "missing" / "record.db").string(),
         "/missing/record.db: cannot open the file: unable to open database file"},
        {"another kind of file", (dir / "notes.txt").string(), "/notes.txt: cannot use the file: file is not a database"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(MakeSqliteRecord(c.path)->Open(&error)) << c.name;
        // rfind from position 0 is a prefix test: it only matches at the very start of the error.
        EXPECT_EQ(error.rfind("record " + dir.String(), 0), 0u) << error;
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.name << ": " << error;
    }
}

}  // namespace

namespace {

// Two stations on one computer pointed at the same file (and a summary
// reading beside them): four processes take numbers at once.
TEST(SqliteRecord, ProcessesSharingTheFileNeverGetTheSameNumber)
{
    TempDir dir("zolk_record_shared");
    ASSERT_TRUE(dir.Made());
    const std::string path = (dir / "record.db").string();
    // 4 processes of 40 boards make the 160 rows checked at the end.
    constexpr int kProcesses = 4;
    constexpr int kBoards = 40;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child leaves only through _exit: 2 if Open fails, 3 if any call fails, 0 after all
        // its boards.
        if (child == 0) {
            auto record = MakeSqliteRecord(path);
            std::string error;
            if (!record->Open(&error)) {
                std::fprintf(stderr, "%s\n", error.c_str());
                _exit(2);
            }
            for (int b = 0; b < kBoards; ++b) {
                UnitStart start;
                // Even processes are st1 and odd ones st2, and all use the counter "sn", so the
                // two stations draw from one sequence.
                start.station = p % 2 == 0 ? "st1" : "st2";
                start.host = "host-a";
                start.slot = p + 1;
                start.counter = "sn";
                int64_t id = 0;
                uint64_t serial = 0;
                UnitResult result;
                result.outcome = UnitOutcome::Passed;
                std::vector<SummaryRow> rows;
                if (!record->StartUnit(start, &id, &serial, &error) || !record->FinishUnit(id, result, &error) ||
                    !record->Summary("", &rows, &error)) {
                    std::fprintf(stderr, "%s\n", error.c_str());
                    _exit(3);
                }
            }
            _exit(0);
        }
        children.push_back(child);
    }
    // Every child ends before the file is read, so no process still writes to it.
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* query = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT COUNT(*) || ' ' || COUNT(DISTINCT serial) || ' ' || MIN(serial) || ' ' ||"
                                 " MAX(serial) || ' ' || SUM(outcome = 'passed') FROM unit_attempts",
                                 -1, &query, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
    // 160 rows, 160 distinct serials running from 1 to 160 with no gap, and all 160 passed.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(query, 0)), "160 160 1 160 160");
    sqlite3_finalize(query);
    sqlite3_close(db);
}

}  // namespace
