// A thin owner of a SQLite connection and its statements, for the record and
// the PostgreSQL record's local spool: every failure comes back as text with
// SQLite's own reason.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

class SqliteStatement {
public:
    SqliteStatement() = default;
    SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement& operator=(SqliteStatement&& other) noexcept;
    ~SqliteStatement();

    // Parameters count from 1. Text that is empty binds NULL with BindTextOrNull.
    void BindInt(int index, int64_t value);
    void BindDouble(int index, double value);
    void BindText(int index, const std::string& value);
    void BindTextOrNull(int index, const std::string& value);
    void BindNull(int index);
    // SQLITE_ROW: *pRow true; SQLITE_DONE: *pRow false; else false with the reason.
    bool Step(bool* pRow, std::string* pError);
    // Runs a statement that returns no rows.
    bool Run(std::string* pError);
    // Makes the statement ready to run again with new parameters.
    void Reset();
    int64_t ColumnInt(int column) const;
    double ColumnDouble(int column) const;
    std::string ColumnText(int column) const;  // NULL reads as ""
    bool ColumnIsNull(int column) const;

private:
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_stmt = nullptr;
};

class SqliteDb {
public:
    SqliteDb() = default;
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;
    ~SqliteDb();

    // Opens (creating) the file in WAL mode with synchronous FULL, foreign
    // keys on and a busy timeout, so that another process holding the write
    // lock for a moment makes this one wait rather than fail.
    bool Open(const std::string& path, std::string* pError);
    bool Exec(const std::string& sql, std::string* pError);
    bool Prepare(const std::string& sql, SqliteStatement* pStatement, std::string* pError);
    int64_t Changes() const;
    // Rolls back an open transaction, if any (after a failure inside one).
    void RollbackIfOpen();
    const std::string& Path() const { return m_path; }
    bool IsOpen() const { return m_db != nullptr; }
    // May be called from another thread: a wait for another process's write
    // lock, now or later, gives up at once (the call fails as busy).
    void Abort() { m_aborted = true; }

private:
    static int OnBusy(void* self, int count);

    sqlite3* m_db = nullptr;
    std::string m_path;
    std::atomic<bool> m_aborted{false};
};

// Busy timeout of every record connection: a summary or a second process
// holds the write lock only for one transaction.
constexpr int kSqliteBusyTimeoutMs = 10000;
