#include "pg_server.h"
#include "record_backend.h"

#include "common/temp_dir.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

namespace {

class PostgresBackend : public RecordBackend {
public:
    PostgresBackend() : spoolDir_("zolk_spool") {}
    ~PostgresBackend() override { PQfinish(conn_); }

    bool Ready(std::string* pWhy) override
    {
        if (PgServer::FindBinDir(pWhy).empty())
            return false;
        std::string error;
        if (!server_.Start(&error)) {
            ADD_FAILURE() << "the PostgreSQL server did not start: " << error;
            *pWhy = "no server";
            return false;
        }
        return true;
    }

    std::unique_ptr<Record> Make() override
    {
        return MakePostgresRecord(server_.Conninfo(), (spoolDir_ / ("spool" + std::to_string(++made_) + ".db")).string());
    }

    SqlRows Query(const std::string& sql) override
    {
        Connect();
        SqlRows rows;
        PGresult* result = PQexec(conn_, sql.c_str());
        EXPECT_EQ(PQresultStatus(result), PGRES_TUPLES_OK) << PQerrorMessage(conn_);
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
        PGresult* result = PQexec(conn_, sql.c_str());
        EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(conn_);
        PQclear(result);
    }

    std::string Location() override { return server_.Conninfo(); }

    void SetAway(bool away) override
    {
        PQfinish(conn_);
        conn_ = nullptr;
        std::string error;
        ASSERT_TRUE(away ? server_.Stop(&error) : server_.Start(&error)) << error;
    }

private:
    void Connect()
    {
        if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
            PQfinish(conn_);
            conn_ = PQconnectdb(server_.Conninfo().c_str());
            ASSERT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
        }
    }

    PgServer server_;
    TempDir spoolDir_;
    PGconn* conn_ = nullptr;
    int made_ = 0;
};

}  // namespace

std::unique_ptr<RecordBackend> MakePostgresBackend()
{
    return std::make_unique<PostgresBackend>();
}
