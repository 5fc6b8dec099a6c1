#include "web_db.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>

#include "record_common.h"
#include "sqlite_db.h"
#include "station_file.h"

long long SqlRow::Int(size_t column) const
{
    return values.at(column) ? std::strtoll(values[column]->c_str(), nullptr, 10) : 0;
}

double SqlRow::Real(size_t column) const
{
    return values.at(column) ? std::strtod(values[column]->c_str(), nullptr) : 0.0;
}

std::string ValidUtf8Text(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
        const unsigned char c = byte(i);
        const size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool valid = length > 0 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k)
            valid = (byte(i + k) & 0xC0) == 0x80;
        if (valid && length > 1) {
            // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
            uint32_t code = c & (0x7F >> length);
            for (size_t k = 1; k < length; ++k)
                code = (code << 6) | (byte(i + k) & 0x3F);
            const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
            valid = code >= least[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
        }
        if (valid) {
            out.append(text, i, length);
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

namespace {

// "$N" placeholders as SQLite's "?N" (both number their parameters from 1;
// the SQL of the web view has no "$" inside its literals).
std::string SqliteText(const std::string& sql)
{
    std::string out = sql;
    for (size_t i = 0; i + 1 < out.size(); ++i) {
        if (out[i] == '$' && out[i + 1] >= '0' && out[i + 1] <= '9')
            out[i] = '?';
    }
    return out;
}

class SqliteConn : public SqlConn {
public:
    ~SqliteConn() override { sqlite3_close_v2(db_); }

    bool Open(const std::string& path, bool readOnly, std::string* pError)
    {
        // A read-only connection never creates the file: a record that is
        // not there is an error, not a new empty record.
        const std::string uri = "file:" + UriPath(path) + (readOnly ? "?mode=ro" : "");
        const int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_URI |
                          SQLITE_OPEN_NOMUTEX;
        if (sqlite3_open_v2(uri.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            *pError = "record " + path + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open");
            return false;
        }
        sqlite3_busy_timeout(db_, kSqliteBusyTimeoutMs);
        path_ = path;
        return true;
    }

    bool Query(const std::string& sql, const SqlParams& params, std::vector<SqlRow>* pRows,
               std::string* pError) override
    {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db_, SqliteText(sql).c_str(), -1, &raw, nullptr) != SQLITE_OK)
            return Fail(pError);
        SqliteStatement statement(db_, raw);
        for (size_t i = 0; i < params.size(); ++i) {
            if (params[i])
                statement.BindText(static_cast<int>(i) + 1, *params[i]);
            else
                statement.BindNull(static_cast<int>(i) + 1);
        }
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
        if (!Query("BEGIN IMMEDIATE", {}, nullptr, pError))
            return false;
        for (const auto& [sql, params] : statements) {
            if (!Query(sql, params, nullptr, pError)) {
                std::string ignored;
                Query("ROLLBACK", {}, nullptr, &ignored);
                return false;
            }
        }
        return Query("COMMIT", {}, nullptr, pError);
    }

private:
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
        *pError = "record " + path_ + ": " + sqlite3_errmsg(db_);
        return false;
    }

    sqlite3* db_ = nullptr;
    std::string path_;
};

class PgConn : public SqlConn {
public:
    PgConn(std::string conninfo, bool readOnly) : conninfo_(std::move(conninfo)), readOnly_(readOnly)
    {
        shown_ = ShownConninfo(conninfo_);
    }
    ~PgConn() override { PQfinish(conn_); }

    bool Connect(std::string* pError)
    {
        if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK)
            return true;
        PQfinish(conn_);
        // Every wait bounded: the connect, a statement, a silent peer.
        const std::string options =
            std::string("-c statement_timeout=5000") + (readOnly_ ? " -c default_transaction_read_only=on" : "");
        const char* keywords[] = {"connect_timeout", "keepalives", "keepalives_idle", "tcp_user_timeout",
                                  "application_name", "options", "dbname", nullptr};
        const char* values[] = {"5", "1", "10", "10000", "zolk_station web", options.c_str(), conninfo_.c_str(),
                                nullptr};
        conn_ = PQconnectdbParams(keywords, values, 1);
        if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
            *pError = "record " + shown_ + ": the server does not answer: " + ServerText();
            PQfinish(conn_);
            conn_ = nullptr;
            return false;
        }
        if (readOnly_) {
            PGresult* r = PQexec(conn_, "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY");
            const bool ok = r != nullptr && PQresultStatus(r) == PGRES_COMMAND_OK;
            PQclear(r);
            if (!ok) {
                *pError = "record " + shown_ + ": " + ServerText();
                return false;
            }
        }
        return true;
    }

    bool Query(const std::string& sql, const SqlParams& params, std::vector<SqlRow>* pRows,
               std::string* pError) override
    {
        // A connection the server closed since the last call is made again
        // once: a read may run twice.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!Connect(pError))
                return false;
            if (Run(sql, params, pRows, pError))
                return true;
            if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK)
                return false;
        }
        return false;
    }

    bool InTransaction(const std::vector<std::pair<std::string, SqlParams>>& statements,
                       std::string* pError) override
    {
        if (!Connect(pError) || !Run("BEGIN", {}, nullptr, pError))
            return false;
        for (const auto& [sql, params] : statements) {
            if (!Run(sql, params, nullptr, pError)) {
                std::string ignored;
                if (conn_ != nullptr)
                    Run("ROLLBACK", {}, nullptr, &ignored);
                return false;
            }
        }
        return Run("COMMIT", {}, nullptr, pError);
    }

private:
    bool Run(const std::string& sql, const SqlParams& params, std::vector<SqlRow>* pRows, std::string* pError)
    {
        // The server refuses text that is not UTF-8.
        std::vector<std::optional<std::string>> texts;
        for (const auto& p : params)
            texts.push_back(p ? std::optional<std::string>(ValidUtf8Text(*p)) : std::nullopt);
        std::vector<const char*> pointers;
        for (const auto& t : texts)
            pointers.push_back(t ? t->c_str() : nullptr);
        PGresult* r = PQexecParams(conn_, sql.c_str(), static_cast<int>(pointers.size()), nullptr, pointers.data(),
                                   nullptr, nullptr, 0);
        const ExecStatusType status = r != nullptr ? PQresultStatus(r) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            PQclear(r);
            *pError = "record " + shown_ + ": " + ServerText();
            return false;
        }
        if (pRows != nullptr) {
            pRows->clear();
            for (int i = 0; i < PQntuples(r); ++i) {
                SqlRow row;
                for (int c = 0; c < PQnfields(r); ++c) {
                    if (PQgetisnull(r, i, c))
                        row.values.emplace_back(std::nullopt);
                    else
                        row.values.emplace_back(std::string(PQgetvalue(r, i, c),
                                                            static_cast<size_t>(PQgetlength(r, i, c))));
                }
                pRows->push_back(std::move(row));
            }
        }
        PQclear(r);
        return true;
    }

    std::string ServerText() const
    {
        std::string text = conn_ != nullptr ? PQerrorMessage(conn_) : "out of memory";
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        for (char& c : text) {
            if (c == '\n')
                c = ' ';
        }
        return text;
    }

    std::string conninfo_;
    std::string shown_;
    bool readOnly_;
    PGconn* conn_ = nullptr;
};

}  // namespace

std::unique_ptr<SqlConn> OpenSqlConn(const std::string& record, bool readOnly, std::string* pError)
{
    if (IsPostgresUri(record)) {
        auto conn = std::make_unique<PgConn>(record, readOnly);
        // A server that is away now may answer later: the connection is
        // made on the first call that needs it.
        std::string ignored;
        conn->Connect(&ignored);
        return conn;
    }
    auto conn = std::make_unique<SqliteConn>();
    if (!conn->Open(record, readOnly, pError))
        return nullptr;
    return conn;
}
