/*
 * Adapts a PostgreSQL server owned by the test to the RecordBackend interface. Ready skips when
 * the server package is absent, and fails the test when the package is present but the server will
 * not start. Make gives each new record the server's connection string and a spool file of its
 * own. Query and Exec share one libpq connection, opened lazily; SetAway drops it before stopping
 * or restarting the server.
 */
#include "pg_server.h"
#include "record_backend.h"

#include "common/temp_dir.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

namespace {

class PostgresBackend : public RecordBackend {
public:
    PostgresBackend() : m_spoolDir("zolk_spool") {}
    ~PostgresBackend() override { PQfinish(m_conn); }

    bool Ready(std::string* pWhy) override
    {
        if (PgServer::FindBinDir(pWhy).empty())
            return false;
        std::string error;
        if (!m_server.Start(&error)) {
            ADD_FAILURE() << "the PostgreSQL server did not start: " << error;
            *pWhy = "no server";
            return false;
        }
        return true;
    }

    std::unique_ptr<Record> Make() override
    {
        // The counter numbers the spool files spool1.db, spool2.db and so on, so records made one
        // after another never share a spool.
        return MakePostgresRecord(m_server.Conninfo(), (m_spoolDir / ("spool" + std::to_string(++m_made) + ".db")).string());
    }

    SqlRows Query(const std::string& sql) override
    {
        Connect();
        SqlRows rows;
        PGresult* result = PQexec(m_conn, sql.c_str());
        EXPECT_EQ(PQresultStatus(result), PGRES_TUPLES_OK) << PQerrorMessage(m_conn);
        for (int r = 0; r < PQntuples(result); ++r) {
            std::vector<std::string> row;
            for (int c = 0; c < PQnfields(result); ++c)
                row.push_back(PQgetisnull(result, r, c) ? "NULL" : PQgetvalue(result, r, c));
            rows.push_back(row);
        }
        PQclear(result);
        return rows;
    }

    void Exec(const std::string& sql) override
    {
        Connect();
        PGresult* result = PQexec(m_conn, sql.c_str());
        EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(m_conn);
        PQclear(result);
    }

    std::string Location() override { return m_server.Conninfo(); }

    void SetAway(bool away) override
    {
        // Dropping the connection first makes the next Query or Exec open a new one, rather than
        // use the one the stop cut.
        PQfinish(m_conn);
        m_conn = nullptr;
        std::string error;
        ASSERT_TRUE(away ? m_server.Stop(&error) : m_server.Start(&error)) << error;
    }

private:
    void Connect()
    {
        // The connection is reopened when there is none yet or when the old one broke, as after
        // the server restarts.
        if (m_conn == nullptr || PQstatus(m_conn) != CONNECTION_OK) {
            PQfinish(m_conn);
            m_conn = PQconnectdb(m_server.Conninfo().c_str());
            ASSERT_EQ(PQstatus(m_conn), CONNECTION_OK) << PQerrorMessage(m_conn);
        }
    }

    PgServer m_server;
    TempDir m_spoolDir;
    PGconn* m_conn = nullptr;
    int m_made = 0;
};

}  // namespace

std::unique_ptr<RecordBackend> MakePostgresBackend()
{
    return std::make_unique<PostgresBackend>();
}
