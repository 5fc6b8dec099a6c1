/*
 * Runs the web view's SQL against the record, which is either a PostgreSQL URI or an SQLite file,
 * and OpenSqlConn picks the backend. The SQLite connection rewrites "$N" placeholders to "?N" and
 * binds every parameter as text or NULL. It returns each column as optional text, which
 * SqlRow::Int and SqlRow::Real convert on demand. InTransaction runs a list of statements under
 * one write lock and rolls back at the first failure.
 */
#include "web_db.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>

#include "record_common.h"
#include "sqlite_db.h"
#include "station_file.h"

long long SqlRow::Int(size_t column) const
{
    // A NULL column reads as 0. at() throws for a column past the row's end, and text that is not
    // a number gives 0 from strtoll.
    return values.at(column) ? std::strtoll(values[column]->c_str(), nullptr, 10) : 0;
}

double SqlRow::Real(size_t column) const
{
    return values.at(column) ? std::strtod(values[column]->c_str(), nullptr) : 0.0;
}

namespace {

// "$N" placeholders as SQLite's "?N" (both number their parameters from 1;
// the SQL of the web view has no "$" inside its literals).
std::string SqliteText(const std::string& sql)
{
    std::string out = sql;
    // "$1" becomes "?1"; a '$' that is not followed by a digit is left as it is.
    for (size_t i = 0; i + 1 < out.size(); ++i) {
        if (out[i] == '$' && out[i + 1] >= '0' && out[i + 1] <= '9')
            out[i] = '?';
    }
    return out;
}

class SqliteConn : public SqlConn {
public:
    // sqlite3_close_v2 accepts a null handle, so a connection that never opened is destroyed
    // without error.
    ~SqliteConn() override { sqlite3_close_v2(m_db); }

    bool Open(const std::string& path, bool readOnly, std::string* pError)
    {
        // A read-only connection never creates the file: a record that is
        // not there is an error, not a new empty record.
        const std::string uri = "file:" + UriPath(path) + (readOnly ? "?mode=ro" : "");
        // NOMUTEX leaves the connection without SQLite's own locking, so it must be used from one
        // thread at a time.
        const int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_URI |
                          SQLITE_OPEN_NOMUTEX;
        if (sqlite3_open_v2(uri.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
            *pError = "record " + path + ": " + (m_db != nullptr ? sqlite3_errmsg(m_db) : "cannot open");
            return false;
        }
        // Waits up to kSqliteBusyTimeoutMs for another connection's lock instead of failing at
        // once with SQLITE_BUSY.
        sqlite3_busy_timeout(m_db, kSqliteBusyTimeoutMs);
        m_path = path;
        return true;
    }

    bool Query(const std::string& sql, const SqlParams& params, std::vector<SqlRow>* pRows,
               std::string* pError) override
    {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(m_db, SqliteText(sql).c_str(), -1, &raw, nullptr) != SQLITE_OK)
            return Fail(pError);
        SqliteStatement statement(m_db, raw);
        // Parameters are numbered from 1, so params[0] binds ?1, and every value is bound as text.
        for (size_t i = 0; i < params.size(); ++i) {
            if (params[i])
                statement.BindText(static_cast<int>(i) + 1, *params[i]);
            else
                statement.BindNull(static_cast<int>(i) + 1);
        }
        // A null pRows runs the statement to its end and drops any rows, which is how the
        // transaction's statements are run.
        if (pRows != nullptr)
            pRows->clear();
        for (;;) {
            const int rc = sqlite3_step(raw);
            if (rc == SQLITE_DONE)
                return true;
            if (rc != SQLITE_ROW)
                return Fail(pError);
            if (pRows == nullptr)
                continue;
            SqlRow row;
            const int n = sqlite3_column_count(raw);
            for (int c = 0; c < n; ++c) {
                if (sqlite3_column_type(raw, c) == SQLITE_NULL) {
                    row.values.emplace_back(std::nullopt);
                } else {
                    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, c));
                    row.values.emplace_back(std::string(text, static_cast<size_t>(sqlite3_column_bytes(raw, c))));
                }
            }
            pRows->push_back(std::move(row));
        }
    }

    bool InTransaction(const std::vector<std::pair<std::string, SqlParams>>& statements,
                       std::string* pError) override
    {
        // IMMEDIATE takes the write lock at the start, so a conflicting writer waits at BEGIN
        // rather than failing partway through the list.
        if (!Query("BEGIN IMMEDIATE", {}, nullptr, pError))
            return false;
        for (const auto& [sql, params] : statements) {
            if (!Query(sql, params, nullptr, pError)) {
                std::string ignored;
                // The rollback's own error is dropped, so pError keeps the failing statement's
                // message.
                Query("ROLLBACK", {}, nullptr, &ignored);
                return false;
            }
        }
        return Query("COMMIT", {}, nullptr, pError);
    }

private:
    // Percent-encodes '?', '#' and '%', which the URI form would otherwise read as query, fragment
    // or escape; "a?b" becomes "a%3Fb".
    static std::string UriPath(const std::string& path)
    {
        std::string out;
        for (const char c : path) {
            if (c == '?' || c == '#' || c == '%') {
                char buf[4];
                snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
                out += buf;
            } else {
                out += c;
            }
        }
        return out;
    }

    bool Fail(std::string* pError) const
    {
        *pError = "record " + m_path + ": " + sqlite3_errmsg(m_db);
        return false;
    }

    sqlite3* m_db = nullptr;
    std::string m_path;
};

}  // namespace

std::unique_ptr<SqlConn> OpenSqlConn(const std::string& record, bool readOnly, std::string* pError)
{
    // A PostgreSQL URI goes to the other backend; anything else is treated as the path of an
    // SQLite file.
    if (IsPostgresUri(record))
        return OpenPostgresConn(record, readOnly, pError);
    auto conn = std::make_unique<SqliteConn>();
    if (!conn->Open(record, readOnly, pError))
        return nullptr;
    return conn;
}
