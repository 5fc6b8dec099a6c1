/*
 * Runs a throwaway PostgreSQL server for the record tests. The first Start finds the server
 * programs, makes a directory under /tmp, starts a watchdog shell and initialises a cluster with
 * scram-sha-256 password auth. Each Start then launches postgres on a Unix socket in that
 * directory only and makes the database record if it is missing. Conninfo, Stop and Value depend
 * on the m_bin and m_dir that the first Start fills, and a later Start restarts the same cluster
 * without running initdb again. When the tests run as root, the server programs run as nobody
 * through setpriv.
 */
#include "pg_server.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// True only when all three programs exist in dir and are executable; having one or two of them is
// not enough.
bool HasServer(const std::string& dir)
{
    return access((dir + "/initdb").c_str(), X_OK) == 0 && access((dir + "/pg_ctl").c_str(), X_OK) == 0 &&
           access((dir + "/postgres").c_str(), X_OK) == 0;
}

// Keeps at most the last 2000 bytes of the file so error messages stay short. A file that cannot
// be opened gives an empty string.
std::string Tail(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

}  // namespace

PgServer::PgServer(bool durable) : m_durable(durable) {}

PgServer::~PgServer()
{
    // Closing the only write end gives the watchdog's cat end-of-file. waitpid then blocks until
    // pg_ctl stop and rm -rf have finished, so the server is down and the directory gone when the
    // destructor returns.
    if (m_watchdog >= 0) {
        close(m_watchdog);  // the watchdog stops the server and removes the directory
        int status = 0;
        waitpid(m_watchdogPid, &status, 0);
    }
}

std::string PgServer::FindBinDir(std::string* pWhy)
{
    // A non-empty ZOLK_PG_BINDIR takes precedence. If it lacks the programs, the search fails at
    // once instead of falling back to /usr/lib/postgresql.
    if (const char* given = getenv("ZOLK_PG_BINDIR"); given != nullptr && *given != '\0') {
        if (HasServer(given))
            return given;
        *pWhy = std::string("ZOLK_PG_BINDIR=") + given + " holds no initdb, pg_ctl and postgres";
        return "";
    }
    // Debian keeps each major version's server programs apart; take the newest.
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
        if (HasServer((entry.path() / "bin").string()))
            found.push_back(entry.path() / "bin");
    }
    if (!found.empty()) {
        // The directory names are compared as numbers, so 9 sorts before 16 (as text, "16" would
        // come first), and back() is the highest version.
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
            return std::stoi(a.parent_path().filename().string()) < std::stoi(b.parent_path().filename().string());
        });
        return found.back().string();
    }
    *pWhy = "no PostgreSQL server programs (initdb, pg_ctl, postgres) under /usr/lib/postgresql/*/bin: "
            "install the postgresql package (tools/run_tests.sh does), or set ZOLK_PG_BINDIR";
    return "";
}

std::string PgServer::Conninfo() const
{
    return Conninfo("station", "record");
}

std::string PgServer::Conninfo(const std::string& user, const std::string& database) const
{
    return "postgresql://" + user + "@/" + database + "?host=" + m_dir;
}

bool PgServer::Run(const std::string& command, bool asServerUser, std::string* pError)
{
    std::string prefix;
    if (asServerUser && geteuid() == 0) {
        // The server refuses to run as root: the programs run as nobody.
        struct passwd* user = getpwnam("nobody");
        if (user == nullptr) {
            *pError = "the tests run as root and there is no user nobody to run the server as";
            return false;
        }
        prefix = "setpriv --reuid=" + std::to_string(user->pw_uid) + " --regid=" + std::to_string(user->pw_gid) +
                 " --clear-groups -- ";
    }
    // The command runs through the shell from inside m_dir, with all its output in command.log.
    // status is the raw value from std::system, not an exit code.
    std::string log = m_dir + "/command.log";
    std::string line = "cd " + m_dir + " && " + prefix + command + " >" + log + " 2>&1";
    int status = std::system(line.c_str());
    if (status != 0) {
        *pError = "'" + command + "' failed (status " + std::to_string(status) + "):\n" + Tail(log) +
                  "\nserver log:\n" + Tail(m_dir + "/server.log");
        return false;
    }
    return true;
}

bool PgServer::Start(std::string* pError)
{
    // Only the first successful Start does this setup. m_initialised is set only after initdb
    // succeeds, so a failed first Start repeats everything, including a new directory.
    if (!m_initialised) {
        m_bin = FindBinDir(pError);
        if (m_bin.empty())
            return false;
        // A short path under /tmp: the socket's path must fit in 107 bytes.
        char pattern[] = "/tmp/zolk_pg_XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            *pError = "cannot make a directory under /tmp";
            return false;
        }
        m_dir = pattern;

        // The watchdog: waits for the end of this process (the pipe's last
        // write end closes), then stops the server and removes everything.
        int fds[2];
        // O_CLOEXEC keeps both ends out of the programs started later, such as pg_ctl and the
        // server through std::system. Otherwise one of them could hold the write end open and the
        // watchdog would never see end-of-file. dup2 in the child clears the flag on descriptor 0.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            *pError = "pipe failed";
            return false;
        }
        std::string script = "cat >/dev/null; ";
        if (geteuid() == 0) {
            struct passwd* user = getpwnam("nobody");
            if (user != nullptr)
                script += "setpriv --reuid=" + std::to_string(user->pw_uid) + " --regid=" +
                          std::to_string(user->pw_gid) + " --clear-groups -- ";
        }
        script += m_bin + "/pg_ctl -D " + m_dir + "/data -m immediate -w stop >/dev/null 2>&1; rm -rf " + m_dir;
        pid_t pid = fork();
        if (pid < 0) {
            *pError = "fork failed";
            return false;
        }
        if (pid == 0) {
            // In its own session the watchdog is outside the test's process group, so a signal
            // sent to that group does not end it before it cleans up.
            setsid();
            dup2(fds[0], 0);
            execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // The parent keeps only the write end. Its close, or the end of this process, is the
        // watchdog's cue.
        close(fds[0]);
        m_watchdog = fds[1];
        m_watchdogPid = pid;

        // As root, initdb runs as nobody and must be able to write its data directory inside
        // m_dir.
        if (geteuid() == 0) {
            struct passwd* user = getpwnam("nobody");
            if (user == nullptr || chown(m_dir.c_str(), user->pw_uid, user->pw_gid) != 0) {
                *pError = "cannot give " + m_dir + " to the user nobody";
                return false;
            }
        }
        {
            // pwfile gives initdb the superuser password. pgpass lets every later libpq connection
            // as station find that password through PGPASSFILE, which this process and its
            // children inherit.
            std::ofstream(m_dir + "/pwfile") << Password() << "\n";
            std::ofstream(m_dir + "/pgpass") << "*:*:*:station:" << Password() << "\n";
        }
        chmod((m_dir + "/pwfile").c_str(), 0644);
        chmod((m_dir + "/pgpass").c_str(), 0600);  // libpq ignores a pgpass file others can read
        setenv("PGPASSFILE", (m_dir + "/pgpass").c_str(), 1);
        // -U station makes station the cluster's superuser. --no-sync skips flushing the new
        // cluster to disk.
        if (!Run(m_bin + "/initdb -D " + m_dir + "/data -U station --auth=scram-sha-256 --pwfile=" + m_dir +
                     "/pwfile --no-sync --no-instructions -E UTF8 --locale=C",
                 true, pError))
            return false;
        m_initialised = true;
    }
    // Only the socket in the directory; no TCP.
    if (!Run(m_bin + "/pg_ctl -D " + m_dir + "/data -l " + m_dir + "/server.log -w -t 60 -o \"-c listen_addresses='' -k " +
                 m_dir + " -c fsync=" + (m_durable ? "on" : "off") + " -c max_connections=60\" start",
             true, pError))
        return false;

    // The database of the record, made on the first start.
    PGconn* conn = PQconnectdb(Conninfo("station", "postgres").c_str());
    bool ok = PQstatus(conn) == CONNECTION_OK;
    if (ok) {
        PGresult* exists = PQexec(conn, "SELECT 1 FROM pg_database WHERE datname = 'record'");
        bool missing = PQresultStatus(exists) == PGRES_TUPLES_OK && PQntuples(exists) == 0;
        PQclear(exists);
        if (missing) {
            PGresult* made = PQexec(conn, "CREATE DATABASE record");
            ok = PQresultStatus(made) == PGRES_COMMAND_OK;
            PQclear(made);
        }
    }
    if (!ok)
        *pError = std::string("cannot make the database record: ") + PQerrorMessage(conn);
    PQfinish(conn);
    return ok;
}

bool PgServer::Stop(std::string* pError)
{
    // A fast stop that leaves the data directory in place, so a later Start brings the same
    // cluster back.
    return Run(m_bin + "/pg_ctl -D " + m_dir + "/data -m fast -w -t 60 stop", true, pError);
}

std::string PgServer::Value(const std::string& sql) const
{
    // Each call opens its own connection to record as station. Any result other than exactly one
    // row comes back as the error text in angle brackets, so a comparison in a test fails and
    // shows why.
    PGconn* conn = PQconnectdb(Conninfo().c_str());
    PGresult* result = PQexec(conn, sql.c_str());
    std::string value = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1
                            ? PQgetvalue(result, 0, 0)
                            : std::string("<") + PQerrorMessage(conn) + ">";
    PQclear(result);
    PQfinish(conn);
    return value;
}
