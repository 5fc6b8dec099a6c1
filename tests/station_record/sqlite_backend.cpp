#include "record_backend.h"

#include "common/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>

namespace {

class SqliteBackend : public RecordBackend {
public:
    SqliteBackend() : dir_("zolk_record") {}
    ~SqliteBackend() override { sqlite3_close_v2(db_); }

    bool Ready(std::string* pWhy) override
    {
        if (!dir_.Made()) {
            *pWhy = "no temporary directory";
            return false;
        }
        path_ = (dir_ / "record.db").string();
        return true;
    }

    std::unique_ptr<Record> Make() override { return MakeSqliteRecord(path_); }

    SqlRows Query(const std::string& sql) override
    {
        Connect();
        SqlRows rows;
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
        while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                const unsigned char* text = sqlite3_column_text(stmt, c);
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
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
            << (message != nullptr ? message : "");
        sqlite3_free(message);
    }

    std::string Location() override { return path_; }

    void SetAway(bool away) override
    {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        const std::string moved = path_ + ".away";
        ASSERT_EQ(std::rename(away ? path_.c_str() : moved.c_str(), away ? moved.c_str() : path_.c_str()), 0);
    }

private:
    void Connect()
    {
        if (db_ == nullptr) {
            ASSERT_EQ(sqlite3_open(path_.c_str(), &db_), SQLITE_OK);
            sqlite3_busy_timeout(db_, 10000);
        }
    }

    TempDir dir_;
    std::string path_;
    sqlite3* db_ = nullptr;
};

}  // namespace

std::unique_ptr<RecordBackend> MakeSqliteBackend()
{
    return std::make_unique<SqliteBackend>();
}
