// A PostgreSQL server of the test's own: initdb and pg_ctl of the installed
// server package in a fresh temporary directory, run as an unprivileged user
// when the test runs as root (the server refuses root), listening only on a
// Unix socket inside that directory. A watchdog process stops it and removes
// the directory when the test process ends, however it ends.
//
//   PgServer server;
//   if (!server.Start(&why)) GTEST_SKIP() or FAIL() ...
//   auto record = MakePostgresRecord(server.Conninfo(), spool);
#pragma once

#include <string>

class PgServer {
public:
    // durable: fsync on, as a production server runs (for benchmarks); the
    // tests leave it off, as they never stop the machine under the server.
    explicit PgServer(bool durable = false);
    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    // The directory holding initdb and pg_ctl, or empty with the reason when
    // the server package is not installed.
    static std::string FindBinDir(std::string* pWhy);

    // First call: makes the cluster (a superuser "station" with a password,
    // taken by libpq from a pgpass file that PGPASSFILE names) and the
    // database "record", then starts the server. Later calls start it again.
    bool Start(std::string* pError);
    // Stops the server (fast: open connections are cut, as a server going
    // down for maintenance does).
    bool Stop(std::string* pError);

    // postgresql://station@/record?host=<socket directory>
    std::string Conninfo() const;
    // The same without a user and a database, for the given ones.
    std::string Conninfo(const std::string& user, const std::string& database) const;
    const std::string& Dir() const { return m_dir; }
    // One value of a query on the database "record", as text; the server's
    // error between < and > when the query gives not exactly one row.
    std::string Value(const std::string& sql) const;
    static const char* Password() { return "pw-7e3f-secret"; }

private:
    bool Run(const std::string& command, bool asServerUser, std::string* pError);

    bool m_durable;
    std::string m_bin;
    std::string m_dir;
    bool m_initialised = false;
    int m_watchdog = -1;      // write end of the pipe the watchdog waits on
    int m_watchdogPid = -1;
};
