/*
 * Runs the record tests against a SQLite file kept in its own temporary directory. Ready must come
 * first, since it sets the path that every record object from Make and the backend's own lazily
 * opened connection then share; Query and Exec use that one connection to read what was committed.
 * SetAway closes it and renames the file, and the next Query or Exec reopens it.
 */
#include "record_backend.h"

#include "common/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>

namespace {

class SqliteBackend : public RecordBackend {
public:
    SqliteBackend() : m_dir("zolk_record") {}
    ~SqliteBackend() override { sqlite3_close_v2(m_db); }

    bool Ready(std::string* pWhy) override
    {
        if (!m_dir.Made()) {
            *pWhy = "no temporary directory";
            return false;
        }
        m_path = (m_dir / "record.db").string();
        return true;
    }

    std::unique_ptr<Record> Make() override { return MakeSqliteRecord(m_path); }

    SqlRows Query(const std::string& sql) override
    {
        Connect();
        SqlRows rows;
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(m_db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(m_db);
        // A failed prepare leaves stmt null, so the loop is skipped and no rows come back, which
        // Value reports as "<no row>".
        while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                const unsigned char* text = sqlite3_column_text(stmt, c);
                // SQLite gives a null pointer for SQL NULL; numbers come back as their text, such
                // as "11.5".
                row.push_back(text == nullptr ? "NULL" : reinterpret_cast<const char*>(text));
            }
            rows.push_back(row);
        }
        sqlite3_finalize(stmt);
        return rows;
    }

    void Exec(const std::string& sql) override
    {
        Connect();
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
            << (message != nullptr ? message : "");
        sqlite3_free(message);
    }

    std::string Location() override { return m_path; }

    void SetAway(bool away) override
    {
        // Closed before the rename so that the file is not held open while it is moved.
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        const std::string moved = m_path + ".away";
        // Going away renames record.db to record.db.away, and coming back reverses it; a failed
        // rename fails the test.
        ASSERT_EQ(std::rename(away ? m_path.c_str() : moved.c_str(), away ? moved.c_str() : m_path.c_str()), 0);
    }

private:
    void Connect()
    {
        if (m_db == nullptr) {
            ASSERT_EQ(sqlite3_open(m_path.c_str(), &m_db), SQLITE_OK);
            // Waits up to 10 s while a record object holds a lock, instead of failing at once with
            // SQLITE_BUSY.
            sqlite3_busy_timeout(m_db, 10000);
        }
    }

    TempDir m_dir;
    std::string m_path;
    sqlite3* m_db = nullptr;
};

}  // namespace

std::unique_ptr<RecordBackend> MakeSqliteBackend()
{
    return std::make_unique<SqliteBackend>();
}
