// The web view's PostgreSQL connection (libpq).
#include <libpq-fe.h>

#include "record_common.h"
#include "text/utf8.h"
#include "web_db.h"

namespace {

// A SqlConn over libpq that opens its session lazily and opens it again after a break; each call
// runs synchronously on the calling thread.
class PgConn : public SqlConn {
public:
    // m_shown is the conninfo as error messages name it, worked out once here.
    PgConn(std::string conninfo, bool readOnly) : m_conninfo(std::move(conninfo)), m_readOnly(readOnly)
    {
        m_shown = ShownConninfo(m_conninfo);
    }
    // Closes whatever session is open; m_conn may be null when the server was never reached.
    ~PgConn() override { PQfinish(m_conn); }

    // Returns at once while the current session is good; otherwise it drops that session and dials
    // again with bounded waits. Query and InTransaction call it first, so a broken session is
    // replaced on the next call.
    bool Connect(std::string* pError)
    {
        if (m_conn != nullptr && PQstatus(m_conn) == CONNECTION_OK)
            return true;
        PQfinish(m_conn);
        // Every wait bounded: the connect, a statement, a silent peer.
        const std::string options =
            std::string("-c statement_timeout=5000") + (m_readOnly ? " -c default_transaction_read_only=on" : "");
        // With expand_dbname set to 1, the conninfo string stands in the dbname slot. Because it
        // is listed last, its own settings override the defaults listed before it.
        const char* keywords[] = {"connect_timeout", "keepalives", "keepalives_idle", "tcp_user_timeout",
                                  "application_name", "options", "dbname", nullptr};
        // The values are a five-second connect, keepalive probes after 10 s idle, and a 10,000 ms
        // TCP_USER_TIMEOUT for data the peer never acknowledges.
        const char* values[] = {"5", "1", "10", "10000", "zolk_station web", options.c_str(), m_conninfo.c_str(),
                                nullptr};
        m_conn = PQconnectdbParams(keywords, values, 1);
        if (m_conn == nullptr || PQstatus(m_conn) != CONNECTION_OK) {
            *pError = "record " + m_shown + ": the server does not answer: " + ServerText();
            PQfinish(m_conn);
            m_conn = nullptr;
            return false;
        }
        // Read-only is applied as a session default here as well as through the startup options.
        if (m_readOnly) {
            PGresult* r = PQexec(m_conn, "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY");
            const bool ok = r != nullptr && PQresultStatus(r) == PGRES_COMMAND_OK;
            PQclear(r);
            if (!ok) {
                *pError = "record " + m_shown + ": " + ServerText();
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
            if (m_conn != nullptr && PQstatus(m_conn) == CONNECTION_OK)
                return false;
        }
        return false;
    }

    bool InTransaction(const std::vector<std::pair<std::string, SqlParams>>& statements,
                       std::string* pError) override
    {
        // There is no retry here: a transaction broken midway is not run again.
        if (!Connect(pError) || !Run("BEGIN", {}, nullptr, pError))
            return false;
        for (const auto& [sql, params] : statements) {
            // ROLLBACK's own error goes to a throwaway string, so pError keeps the failing
            // statement's message.
            if (!Run(sql, params, nullptr, pError)) {
                std::string ignored;
                if (m_conn != nullptr)
                    Run("ROLLBACK", {}, nullptr, &ignored);
                return false;
            }
        }
        return Run("COMMIT", {}, nullptr, pError);
    }

private:
    // Sends one statement with text parameters and, when pRows is given, copies every result row
    // into it.
    bool Run(const std::string& sql, const SqlParams& params, std::vector<SqlRow>* pRows, std::string* pError)
    {
        // The server refuses text that is not UTF-8.
        std::vector<std::optional<std::string>> texts;
        for (const auto& p : params)
            texts.push_back(p ? std::optional<std::string>(ValidUtf8(*p)) : std::nullopt);
        std::vector<const char*> pointers;
        for (const auto& t : texts)
            pointers.push_back(t ? t->c_str() : nullptr);
        // No parameter types are passed, so the server infers them from the statement; result
        // format 0 asks for text.
        PGresult* r = PQexecParams(m_conn, sql.c_str(), static_cast<int>(pointers.size()), nullptr, pointers.data(),
                                   nullptr, nullptr, 0);
        const ExecStatusType status = r != nullptr ? PQresultStatus(r) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            PQclear(r);
            *pError = "record " + m_shown + ": " + ServerText();
            return false;
        }
        if (pRows != nullptr) {
            // pRows is cleared only on success, so a failed statement leaves the caller's earlier
            // rows in place.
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

    // Returns libpq's last error as one line: trailing newlines and spaces are trimmed and inner
    // newlines become spaces. For example, "ERROR: x\nDETAIL: y\n" becomes "ERROR: x DETAIL: y".
    std::string ServerText() const
    {
        // A null connection here comes from a failed PQconnectdbParams, which returns null only
        // when memory runs out.
        std::string text = m_conn != nullptr ? PQerrorMessage(m_conn) : "out of memory";
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        for (char& c : text) {
            if (c == '\n')
                c = ' ';
        }
        return text;
    }

    std::string m_conninfo;
    std::string m_shown;
    bool m_readOnly;
    PGconn* m_conn = nullptr;
};

}  // namespace

// Always returns a connection and never sets pError; an unreachable server shows up as an error on
// the first Query instead.
std::unique_ptr<SqlConn> OpenPostgresConn(const std::string& conninfo, bool readOnly, std::string* pError)
{
    (void)pError;
    auto conn = std::make_unique<PgConn>(conninfo, readOnly);
    // A server that is away now may answer later: the connection is made
    // again on the first call that needs it.
    std::string ignored;
    conn->Connect(&ignored);
    return conn;
}
