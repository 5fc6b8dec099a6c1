#include "sqlite_db.h"

#include <sqlite3.h>

#include <chrono>
#include <thread>
#include <utility>

namespace {

constexpr int kWalRetryMs = 20;

}  // namespace

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr)), m_stmt(std::exchange(other.m_stmt, nullptr))
{
}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept
{
    if (this != &other) {
        sqlite3_finalize(m_stmt);
        m_db = std::exchange(other.m_db, nullptr);
        m_stmt = std::exchange(other.m_stmt, nullptr);
    }
    return *this;
}

SqliteStatement::~SqliteStatement()
{
    sqlite3_finalize(m_stmt);
}

void SqliteStatement::BindInt(int index, int64_t value)
{
    sqlite3_bind_int64(m_stmt, index, value);
}

void SqliteStatement::BindDouble(int index, double value)
{
    sqlite3_bind_double(m_stmt, index, value);
}

void SqliteStatement::BindText(int index, const std::string& value)
{
    sqlite3_bind_text(m_stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

void SqliteStatement::BindTextOrNull(int index, const std::string& value)
{
    if (value.empty())
        sqlite3_bind_null(m_stmt, index);
    else
        BindText(index, value);
}

void SqliteStatement::BindNull(int index)
{
    sqlite3_bind_null(m_stmt, index);
}

bool SqliteStatement::Step(bool* pRow, std::string* pError)
{
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) {
        *pRow = true;
        return true;
    }
    if (rc == SQLITE_DONE) {
        *pRow = false;
        return true;
    }
    *pError = sqlite3_errmsg(m_db);
    return false;
}

bool SqliteStatement::Run(std::string* pError)
{
    bool row = false;
    return Step(&row, pError);
}

void SqliteStatement::Reset()
{
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

int64_t SqliteStatement::ColumnInt(int column) const
{
    return sqlite3_column_int64(m_stmt, column);
}

double SqliteStatement::ColumnDouble(int column) const
{
    return sqlite3_column_double(m_stmt, column);
}

std::string SqliteStatement::ColumnText(int column) const
{
    const unsigned char* text = sqlite3_column_text(m_stmt, column);
    if (text == nullptr)
        return std::string();
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(m_stmt, column)));
}

bool SqliteStatement::ColumnIsNull(int column) const
{
    return sqlite3_column_type(m_stmt, column) == SQLITE_NULL;
}

// The busy wait: another process holds the write lock. Waited in short
// steps up to the busy timeout, and given up at once after Abort.
int SqliteDb::OnBusy(void* self, int count)
{
    constexpr int kStepMs = 10;
    if (static_cast<SqliteDb*>(self)->m_aborted || count * kStepMs >= kSqliteBusyTimeoutMs) {
        return 0;
    }
    sqlite3_sleep(kStepMs);
    return 1;
}

SqliteDb::~SqliteDb()
{
    // Statements are finalized by their owners first; close_v2 waits for
    // any that are left.
    sqlite3_close_v2(m_db);
}

bool SqliteDb::Open(const std::string& path, std::string* pError)
{
    m_path = path;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        *pError = std::string("cannot open the file: ") + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        return false;
    }
    m_db = db;
    sqlite3_busy_handler(m_db, &SqliteDb::OnBusy, this);
    sqlite3_extended_result_codes(m_db, 1);

    // WAL: a reader (a summary) never blocks the station, and a commit is
    // one append to the log; FULL: the log is synced at every commit, so a
    // committed serial number survives a power loss.
    // Turning a new file into WAL takes it for a moment alone, and SQLite
    // answers "locked" at once, without its busy wait, while another process
    // opens the same new file: that is tried again within the same bound.
    SqliteStatement mode;
    bool row = false;
    for (int waitedMs = 0;; waitedMs += kWalRetryMs) {
        mode = SqliteStatement();
        if (Prepare("PRAGMA journal_mode=WAL", &mode, pError) && mode.Step(&row, pError)) {
            break;
        }
        if ((sqlite3_errcode(m_db) & 0xff) != SQLITE_BUSY || waitedMs >= kSqliteBusyTimeoutMs) {
            *pError = "cannot use the file: " + *pError;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kWalRetryMs));
    }
    if (!row || mode.ColumnText(0) != "wal") {
        *pError = "cannot use the file: its write-ahead log cannot be made here (journal mode " +
                  (row ? mode.ColumnText(0) : std::string("unknown")) + ")";
        return false;
    }
    return Exec("PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON", pError);
}

bool SqliteDb::Exec(const std::string& sql, std::string* pError)
{
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        *pError = message != nullptr ? message : sqlite3_errmsg(m_db);
        sqlite3_free(message);
        return false;
    }
    return true;
}

bool SqliteDb::Prepare(const std::string& sql, SqliteStatement* pStatement, std::string* pError)
{
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        *pError = sqlite3_errmsg(m_db);
        return false;
    }
    *pStatement = SqliteStatement(m_db, stmt);
    return true;
}

int64_t SqliteDb::Changes() const
{
    return sqlite3_changes64(m_db);
}

void SqliteDb::RollbackIfOpen()
{
    if (m_db != nullptr && sqlite3_get_autocommit(m_db) == 0)
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}
