// A small database connection for the web view and the live-slots table: the
// same SQL on a SQLite file or a PostgreSQL server, parameters always bound
// ($1, $2, ... in the text), rows as text. The station's record keeps its
// own connection; this one lives on another thread (the web server's, the
// live table's writer) so nothing here ever waits on the station's loop.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct SqlRow {
    std::vector<std::optional<std::string>> values;  // nullopt: NULL
    std::string Text(size_t column) const { return values.at(column).value_or(""); }
    bool IsNull(size_t column) const { return !values.at(column).has_value(); }
    long long Int(size_t column) const;
    double Real(size_t column) const;
};

using SqlParams = std::vector<std::optional<std::string>>;

class SqlConn {
public:
    virtual ~SqlConn() = default;
    // A statement that may return rows; *pRows gets them (when not null).
    virtual bool Query(const std::string& sql, const SqlParams& params, std::vector<SqlRow>* pRows,
                       std::string* pError) = 0;
    // Several statements run as one transaction; false (rolled back) when one fails.
    virtual bool InTransaction(const std::vector<std::pair<std::string, SqlParams>>& statements,
                               std::string* pError) = 0;
};

// readOnly: SQLite opened with mode=ro; PostgreSQL sessions whose every
// transaction is read only. A PostgreSQL connection that broke is made again
// on the next call.
std::unique_ptr<SqlConn> OpenSqlConn(const std::string& record, bool readOnly, std::string* pError);
// The PostgreSQL form (web_db_pg_*.cpp: libpq where the station has it).
std::unique_ptr<SqlConn> OpenPostgresConn(const std::string& conninfo, bool readOnly, std::string* pError);

