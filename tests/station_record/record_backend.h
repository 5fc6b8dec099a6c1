// The two kinds of record behind one face for the tests: make a record, and
// look at its tables with plain SQL beside it (a separate connection, so the
// tests see what was committed, not what a record object believes).
#pragma once

#include "station/record.h"

#include <memory>
#include <string>
#include <vector>

using SqlRows = std::vector<std::vector<std::string>>;

class RecordBackend {
public:
    virtual ~RecordBackend() = default;
    // False with the reason when this backend cannot run here (the test is
    // then skipped with that reason).
    virtual bool Ready(std::string* pWhy) = 0;
    // A new record object on the same record (a new connection).
    virtual std::unique_ptr<Record> Make() = 0;
    // Rows of a query, every value as text; NULL reads as "NULL".
    virtual SqlRows Query(const std::string& sql) = 0;
    // One value of a query that returns one.
    std::string Value(const std::string& sql)
    {
        SqlRows rows = Query(sql);
        return rows.empty() || rows[0].empty() ? std::string("<no row>") : rows[0][0];
    }
    virtual void Exec(const std::string& sql) = 0;
    // The record as a station file names it: a SQLite file's path or a
    // postgresql:// connection string.
    virtual std::string Location() = 0;
    // The record goes away (the SQLite file moved off, the server stopped)
    // or comes back.
    virtual void SetAway(bool away) = 0;
};

std::unique_ptr<RecordBackend> MakeSqliteBackend();
std::unique_ptr<RecordBackend> MakePostgresBackend();
