// The production record on a PostgreSQL server that several stations share.
//
// Serial numbers come from the server: the counter's row is updated (and so
// locked) in the transaction that adds the unit, and the number is handed out
// only after that transaction committed, so no two stations ever get the same
// number. A result that cannot be written while the server or the network is
// away goes into a local SQLite spool (synced) and is sent later; sending is
// idempotent (the outcome is set only where it is still empty, steps that are
// already there are skipped), and a spool entry is removed only after the
// server committed it, so a result arrives once whatever dies in between.
#include "record.h"
#include "record_common.h"
#include "socket_wait.h"
#include "record_spool.h"

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace {

const char* const kMigrations[] = {
    // 1: the record's identity, stations, counters, units and their steps
    // (the same tables and columns as the SQLite record).
    R"sql(
CREATE TABLE meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
INSERT INTO meta (key, value) VALUES ('record_id', md5(random()::text || clock_timestamp()::text));
CREATE TABLE stations (
    host TEXT NOT NULL,
    name TEXT NOT NULL,
    PRIMARY KEY (host, name)
);
CREATE TABLE counters (
    name TEXT PRIMARY KEY,
    next BIGINT NOT NULL
);
CREATE TABLE units (
    id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    serial BIGINT,
    counter TEXT REFERENCES counters (name),
    station_host TEXT NOT NULL,
    station_name TEXT NOT NULL,
    slot INTEGER NOT NULL,
    port TEXT NOT NULL,
    adapter_serial TEXT,
    job_file TEXT NOT NULL,
    image_crcs TEXT NOT NULL,
    chip_number TEXT,
    chip_flags TEXT,
    started_ms BIGINT NOT NULL,
    ended_ms BIGINT,
    outcome TEXT CHECK (outcome IN ('passed', 'failed', 'stopped', 'interrupted')),
    message TEXT,
    report_path TEXT,
    FOREIGN KEY (station_host, station_name) REFERENCES stations (host, name),
    UNIQUE (counter, serial)
);
CREATE INDEX units_open ON units (station_host, station_name) WHERE outcome IS NULL;
CREATE TABLE steps (
    unit_id BIGINT NOT NULL REFERENCES units (id),
    step_index INTEGER NOT NULL,
    name TEXT NOT NULL,
    result TEXT NOT NULL,
    bytes BIGINT NOT NULL,
    seconds DOUBLE PRECISION NOT NULL,
    message TEXT,
    PRIMARY KEY (unit_id, step_index)
);
)sql",
    // 2: the live slots (the same table as the SQLite record's).
    R"sql(
CREATE TABLE IF NOT EXISTS station_live (
    host TEXT NOT NULL,
    name TEXT NOT NULL,
    slot INTEGER NOT NULL,
    port TEXT NOT NULL,
    state TEXT NOT NULL,
    step TEXT,
    serial TEXT,
    last TEXT,
    passed BIGINT NOT NULL,
    failed BIGINT NOT NULL,
    note TEXT,
    job_file TEXT,
    seen_ms BIGINT NOT NULL,
    PRIMARY KEY (host, name, slot)
);
)sql",
};
static_assert(sizeof(kMigrations) / sizeof(kMigrations[0]) == kRecordSchemaVersion);

// Held for the migration's transaction, so stations starting at once on a
// new server do not both create the tables.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(2055965035)";

// Bounds on every wait for the server. On the server: a statement that
// runs or waits for a lock longer is cancelled there (a long maintenance
// transaction holding a table). On TCP: a silent peer (keepalive probes,
// unacknowledged data). Values given in the connection string win.
const char* const kConnectKeywords[] = {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                                        "keepalives_count", "tcp_user_timeout", "application_name", "options",
                                        "dbname", nullptr};
const char* const kConnectDefaults[] = {"10", "1", "10", "5", "3", "20000", "zolk_station",
                                        "-c statement_timeout=5000 -c lock_timeout=2000"};
// And on this side, whatever the server or the socket do (a server whose
// processes are stopped answers nothing, and a Unix socket has no
// keepalive): a connection attempt (connect_timeout, 10 s unless the
// connection string says otherwise) and each statement (8 s) are given up,
// the connection closed. A result not confirmed then is sent again.
constexpr std::chrono::milliseconds kStatementBound{8000};
// How often a wait looks whether the station gave up (Abort).
constexpr int kAbortCheckMs = 50;

constexpr std::chrono::seconds kSlowConnect{1};
constexpr std::chrono::seconds kQuietAfterSlowConnect{15};

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct ResultDeleter {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// The text with every byte that is not part of valid UTF-8 replaced by
// U+FFFD: the server refuses such text, and a message or a port name from a
// board must not cost the board's result.
std::string ValidUtf8(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
        unsigned char c = byte(i);
        size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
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

// Text parameters of one statement; nullopt is NULL.
class Params {
public:
    Params& Text(const std::string& value)
    {
        values_.emplace_back(ValidUtf8(value));
        return *this;
    }
    Params& TextOrNull(const std::string& value)
    {
        if (value.empty())
            values_.emplace_back(std::nullopt);
        else
            values_.emplace_back(ValidUtf8(value));
        return *this;
    }
    Params& Int(int64_t value) { return Text(std::to_string(value)); }
    Params& Double(double value)
    {
        char text[64];
        std::snprintf(text, sizeof text, "%.17g", value);
        return Text(text);
    }
    Params& Null()
    {
        values_.emplace_back(std::nullopt);
        return *this;
    }
    std::vector<const char*> Pointers() const
    {
        std::vector<const char*> pointers;
        for (const auto& value : values_)
            pointers.push_back(value ? value->c_str() : nullptr);
        return pointers;
    }
    int Count() const { return static_cast<int>(values_.size()); }

private:
    std::vector<std::optional<std::string>> values_;
};

// Why a statement failed, and whether trying again later may succeed (the
// server or the network was away, or the server asked to retry).
struct Failure {
    std::string text;
    bool transient = false;
};

class PostgresRecord : public Record {
public:
    PostgresRecord(std::string conninfo, std::string spoolPath)
        : conninfo_(std::move(conninfo)), spoolPath_(std::move(spoolPath))
    {
        PQconninfoOption* options = PQconninfoParse(conninfo_.c_str(), nullptr);
        for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
            if (std::string(o->keyword) == "password" && o->val != nullptr)
                password_ = o->val;
        }
        PQconninfoFree(options);
        shown_ = Scrub(ShownConninfo(conninfo_));
    }

    ~PostgresRecord() override { PQfinish(conn_); }

    void Abort() override { abort_ = true; }

    bool Open(std::string* pError) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string error;
        if (!spoolPath_.empty() && !spool_.Open(spoolPath_, &error)) {
            *pError = "spool " + spoolPath_ + ": " + error;
            return false;
        }
        Failure failure;
        if (!Connect(&failure) || !Migrate(&failure))
            return Fail(failure, pError);
        pending_ = PendingLocked();
        return true;
    }

    bool MarkInterrupted(const std::string& station, const std::string& host, uint64_t* pCount,
                         std::string* pError) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A board whose result waits in the spool is not interrupted: its
        // result goes first, and nothing is marked while it cannot.
        bool serverAway = false;
        if (!FlushLocked(pError, &serverAway))
            return false;
        Failure failure;
        Result result;
        if (!ExecOnce("UPDATE units SET outcome = 'interrupted', message = $1"
                      " WHERE station_host = $2 AND station_name = $3 AND outcome IS NULL",
                      Params().Text(kInterruptedMessage).Text(host).Text(station), PGRES_COMMAND_OK, &result,
                      &failure))
            return Fail(failure, pError, "cannot mark the open units: ");
        *pCount = std::stoull(PQcmdTuples(result.get()));
        return true;
    }

    bool StartUnit(const UnitStart& start, int64_t* pUnitId, uint64_t* pSerial, std::string* pError) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Failure failure;
        int64_t id = 0;
        uint64_t serial = 0;
        bool committed = false;
        auto body = [&](Failure* pFailure) {
            Result result;
            if (!Exec("INSERT INTO stations (host, name) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                      Params().Text(start.host).Text(start.station), PGRES_COMMAND_OK, &result, pFailure))
                return false;
            bool numbered = !start.counter.empty();
            if (numbered) {
                if (!Exec("INSERT INTO counters (name, next) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                          Params().Text(start.counter).Int(static_cast<int64_t>(start.counterStart)),
                          PGRES_COMMAND_OK, &result, pFailure) ||
                    !Exec("UPDATE counters SET next = next + 1 WHERE name = $1 RETURNING next - 1",
                          Params().Text(start.counter), PGRES_TUPLES_OK, &result, pFailure))
                    return false;
                serial = std::stoull(PQgetvalue(result.get(), 0, 0));
            }
            Params unit;
            if (numbered)
                unit.Int(static_cast<int64_t>(serial)).Text(start.counter);
            else
                unit.Null().Null();
            unit.Text(start.host)
                .Text(start.station)
                .Int(start.slot)
                .Text(start.port)
                .TextOrNull(start.adapterSerial)
                .Text(start.jobFile)
                .Text(start.imageCrcs)
                .Int(start.startedAtMs);
            if (!Exec("INSERT INTO units (serial, counter, station_host, station_name, slot, port,"
                      " adapter_serial, job_file, image_crcs, started_ms)"
                      " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) RETURNING id",
                      unit, PGRES_TUPLES_OK, &result, pFailure))
                return false;
            id = std::stoll(PQgetvalue(result.get(), 0, 0));
            return true;
        };
        if (!Transaction(body, &committed, &failure)) {
            std::string what = "no serial number taken for slot " + std::to_string(start.slot) + ": ";
            if (committed)
                what = "the server did not confirm the unit of slot " + std::to_string(start.slot) +
                       " (a number it may have taken stays unused): ";
            return Fail(failure, pError, what);
        }
        *pUnitId = id;
        *pSerial = serial;
        return true;
    }

    bool FinishUnit(int64_t unitId, const UnitResult& result, std::string* pError) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Older results first, while the server is there; when it is not,
        // this one goes straight to the spool (no second wait for it).
        std::string ignored;
        bool serverAway = false;
        FlushLocked(&ignored, &serverAway);
        if (!serverAway) {
            Failure failure;
            bool alreadyFinished = false;
            std::string recorded;
            if (Deliver(unitId, result, &alreadyFinished, &recorded, &failure)) {
                if (alreadyFinished && recorded != UnitOutcomeName(result.outcome)) {
                    *pError = "record " + shown_ + ": cannot record the outcome of unit " + std::to_string(unitId) +
                              ": it is already recorded as " + recorded;
                    return false;
                }
                return true;
            }
            if (!failure.transient)
                return Fail(failure, pError, "cannot record the outcome of unit " + std::to_string(unitId) + ": ");
        }
        std::string error;
        bool kept = Spool(unitId, result, &error);
        pending_ = PendingLocked();
        if (!kept) {
            *pError = (spoolPath_.empty() ? "record " + shown_ : "spool " + spoolPath_) +
                      ": cannot keep the outcome of unit " + std::to_string(unitId) + ": " + error;
            return false;
        }
        return true;
    }

    bool Summary(const std::string& station, std::vector<SummaryRow>* pRows, std::string* pError) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Failure failure;
        Result result;
        if (!ExecOnce("SELECT station_host || '/' || station_name, job_file, slot,"
                      " SUM(CASE WHEN outcome = 'passed' THEN 1 ELSE 0 END),"
                      " SUM(CASE WHEN outcome = 'failed' THEN 1 ELSE 0 END),"
                      " SUM(CASE WHEN outcome IN ('stopped', 'interrupted') THEN 1 ELSE 0 END),"
                      " SUM(CASE WHEN outcome IS NULL THEN 1 ELSE 0 END),"
                      " to_char(to_timestamp(started_ms / 1000.0), 'YYYY-MM-DD'),"
                      " CASE WHEN outcome = 'failed' THEN COALESCE(message, '') ELSE '' END"
                      " FROM units"
                      " WHERE ($1 = '' OR station_name = $1 OR station_host || '/' || station_name = $1)"
                      " GROUP BY 1, 2, 3, 8, 9 ORDER BY 1, 3, 2",
                      Params().Text(station), PGRES_TUPLES_OK, &result, &failure))
            return Fail(failure, pError, "cannot read the summary: ");
        pRows->clear();
        for (int row = 0; row < PQntuples(result.get()); ++row) {
            SummaryRow r;
            r.station = PQgetvalue(result.get(), row, 0);
            r.job = PQgetvalue(result.get(), row, 1);
            r.slot = std::stoi(PQgetvalue(result.get(), row, 2));
            r.passed = std::stoull(PQgetvalue(result.get(), row, 3));
            r.failed = std::stoull(PQgetvalue(result.get(), row, 4));
            r.other = std::stoull(PQgetvalue(result.get(), row, 5));
            r.running = std::stoull(PQgetvalue(result.get(), row, 6));
            r.day = PQgetvalue(result.get(), row, 7);
            r.cause = PQgetvalue(result.get(), row, 8);
            pRows->push_back(r);
        }
        return true;
    }

    bool HasUnitsOf(const std::string& station, const std::string& host, bool* pHas, std::string* pError) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Failure failure;
        Result result;
        if (!ExecOnce("SELECT EXISTS (SELECT 1 FROM units WHERE station_host = $1 AND station_name = $2)",
                      Params().Text(host).Text(station), PGRES_TUPLES_OK, &result, &failure))
            return Fail(failure, pError, "cannot look for the station's boards: ");
        *pHas = std::string(PQgetvalue(result.get(), 0, 0)) == "t";
        return true;
    }

    bool Flush(std::string* pError) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bool serverAway = false;
        return FlushLocked(pError, &serverAway);
    }

    // Without the lock: a screen may ask while a call waits for the server.
    uint64_t Pending() override { return pending_.load(); }

    std::vector<std::string> TakeNotices() override
    {
        std::lock_guard<std::mutex> lock(noticeMutex_);
        std::vector<std::string> notices;
        notices.swap(notices_);
        return notices;
    }

private:
    // Results of this record in the spool.
    uint64_t PendingLocked() { return spool_.Count(recordId_); }

    // "record <connection string without its password>: <what><why>", with
    // the password scrubbed from the server's own text as well.
    bool Fail(const Failure& failure, std::string* pError, const std::string& what = "") const
    {
        *pError = Scrub("record " + shown_ + ": " + what + failure.text);
        return false;
    }

    std::string Scrub(std::string text) const
    {
        if (password_.empty())
            return text;
        for (size_t at = text.find(password_); at != std::string::npos; at = text.find(password_, at))
            text.replace(at, password_.size(), "*****");
        return text;
    }

    std::string ServerText() const
    {
        std::string text = conn_ != nullptr ? PQerrorMessage(conn_) : "no connection";
        for (const char* level : {"ERROR:  ", "FATAL:  "}) {
            if (text.rfind(level, 0) == 0)
                text.erase(0, std::string(level).size());
        }
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        // One line: libpq's text runs over several, indented with tabs.
        std::string line;
        for (char c : text) {
            bool blank = c == '\n' || c == '\t' || c == ' ';
            if (!blank)
                line += c;
            else if (!line.empty() && line.back() != ' ')
                line += ' ';
        }
        return line;
    }

    // The connection's connect_timeout (libpq keeps it only for its
    // blocking connect): at least 2 s, as libpq takes it.
    std::chrono::milliseconds ConnectBound() const
    {
        int seconds = 10;
        PQconninfoOption* options = PQconninfo(conn_);
        for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
            if (std::string(o->keyword) == "connect_timeout" && o->val != nullptr && *o->val != '\0')
                seconds = std::atoi(o->val);
        }
        PQconninfoFree(options);
        return std::chrono::seconds(seconds <= 0 ? 10 : std::max(seconds, 2));
    }

    bool Connect(Failure* pFailure)
    {
        if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK)
            return true;
        PQfinish(conn_);
        conn_ = nullptr;
        // A server that cannot be reached at all (a network that drops the
        // packets) costs the whole connect bound on every try: after such a
        // slow failure the next tries fail at once for a while, so the
        // record's thread does not spend every request on it (outcomes go
        // to the spool at once). A quick refusal (the server down, its host
        // up) is tried again every time.
        const auto now = std::chrono::steady_clock::now();
        if (now < quietUntil_) {
            pFailure->text = "the server does not answer (no new try for " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(quietUntil_ - now).count() + 1) +
                             " s): " + lastConnectFailure_;
            pFailure->transient = true;
            return false;
        }
        const char* values[sizeof kConnectKeywords / sizeof kConnectKeywords[0]];
        size_t n = 0;
        for (const char* value : kConnectDefaults)
            values[n++] = value;
        values[n++] = conninfo_.c_str();
        values[n] = nullptr;
        conn_ = PQconnectStartParams(kConnectKeywords, values, 1);
        std::string late;
        if (conn_ != nullptr && PQstatus(conn_) != CONNECTION_BAD) {
            const std::chrono::milliseconds bound = ConnectBound();
            const auto deadline = now + bound;
            PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
            while (polling != PGRES_POLLING_OK && polling != PGRES_POLLING_FAILED) {
                if (!WaitReady(polling == PGRES_POLLING_WRITING, deadline, bound, &late))
                    break;
                polling = PQconnectPoll(conn_);
            }
        }
        if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
            lastConnectFailure_ = late.empty() ? ServerText() : late;
            pFailure->text = "the server does not answer: " + lastConnectFailure_;
            pFailure->transient = true;
            PQfinish(conn_);
            conn_ = nullptr;
            if (std::chrono::steady_clock::now() - now > kSlowConnect)
                quietUntil_ = std::chrono::steady_clock::now() + kQuietAfterSlowConnect;
            return false;
        }
        return true;
    }

    // Waits until the connection's socket is ready, in short steps so that
    // an Abort is seen at once. False with *pWhy at the deadline or on Abort.
    bool WaitReady(bool forWrite, std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds bound,
                   std::string* pWhy)
    {
        for (;;) {
            if (abort_) {
                *pWhy = "the station stopped waiting for the server";
                return false;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                *pWhy = "no answer from the server within " + std::to_string(bound.count() / 1000) + " s";
                return false;
            }
            if (WaitSocket(PQsocket(conn_), forWrite,
                           static_cast<int>(std::min<int64_t>(left.count(), kAbortCheckMs))))
                return true;
        }
    }

    // Sends a statement (or several, without parameters: params null) and
    // reads its results, within kStatementBound: the last result, as
    // PQexecParams gives it. False with *pWhy when the wait was given up;
    // the connection is closed then (its state is unknown).
    bool Send(const char* sql, const Params* params, Result* pResult, std::string* pWhy)
    {
        pResult->reset();
        if (abort_) {
            *pWhy = "the station stopped waiting for the server";
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + kStatementBound;
        std::vector<const char*> values;
        if (params != nullptr)
            values = params->Pointers();
        const int sent = params != nullptr ? PQsendQueryParams(conn_, sql, params->Count(), nullptr, values.data(),
                                                               nullptr, nullptr, 0)
                                           : PQsendQuery(conn_, sql);
        if (sent != 1)
            return true;  // no result: the caller reads the connection's error
        bool ok = true;
        for (int flushed; ok && (flushed = PQflush(conn_)) != 0;)
            ok = flushed > 0 && WaitReady(true, deadline, kStatementBound, pWhy);
        while (ok) {
            while (ok && PQisBusy(conn_) == 1) {
                ok = WaitReady(false, deadline, kStatementBound, pWhy);
                if (ok && PQconsumeInput(conn_) != 1)
                    return true;  // the connection broke: its error says why
            }
            if (!ok)
                break;
            PGresult* next = PQgetResult(conn_);
            if (next == nullptr)
                return true;
            pResult->reset(next);
        }
        if (pWhy->empty())
            *pWhy = ServerText();
        PQfinish(conn_);
        conn_ = nullptr;
        return false;
    }

    bool Exec(const char* sql, const Params& params, ExecStatusType expected, Result* pResult, Failure* pFailure)
    {
        std::string late;
        if (!Send(sql, &params, pResult, &late)) {
            pFailure->text = late;
            pFailure->transient = true;
            return false;
        }
        if (*pResult && PQresultStatus(pResult->get()) == expected)
            return true;
        const char* state = *pResult ? PQresultErrorField(pResult->get(), PG_DIAG_SQLSTATE) : nullptr;
        std::string code = state != nullptr ? state : "";
        // The server's own sentence, without the statement's text after it.
        const char* primary = *pResult ? PQresultErrorField(pResult->get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
        pFailure->text = primary != nullptr ? primary : ServerText();
        // Lost connection, server shutting down or starting, out of
        // resources, serialization failure or deadlock, a read-only server
        // (a standby during a fail-over), a statement cancelled at its
        // time-out or its lock time-out: all may pass.
        pFailure->transient = PQstatus(conn_) != CONNECTION_OK || code.rfind("08", 0) == 0 ||
                              code.rfind("57P", 0) == 0 || code.rfind("53", 0) == 0 || code.rfind("40", 0) == 0 ||
                              code == "25006" || code == "57014" || code == "55P03";
        if (PQstatus(conn_) != CONNECTION_OK) {
            PQfinish(conn_);
            conn_ = nullptr;
        }
        return false;
    }

    // One statement on its own (its own transaction), for those that may run
    // twice (a read, the marking of open units): a connection that the
    // server closed since the last call (it restarted) is made again and the
    // statement sent once more.
    bool ExecOnce(const char* sql, const Params& params, ExecStatusType expected, Result* pResult,
                  Failure* pFailure)
    {
        if (!Connect(pFailure))
            return false;
        if (Exec(sql, params, expected, pResult, pFailure))
            return true;
        return conn_ == nullptr && Connect(pFailure) && Exec(sql, params, expected, pResult, pFailure);
    }

    // Several statements in one string, without parameters (a migration).
    bool ExecScript(const char* sql, Failure* pFailure)
    {
        Result result;
        std::string late;
        if (!Send(sql, nullptr, &result, &late)) {
            pFailure->text = late;
            pFailure->transient = true;
            return false;
        }
        if (result && PQresultStatus(result.get()) == PGRES_COMMAND_OK)
            return true;
        pFailure->text = ServerText();
        pFailure->transient = PQstatus(conn_) != CONNECTION_OK;
        return false;
    }

    bool ExecSimple(const char* sql, Failure* pFailure)
    {
        Result result;
        return Exec(sql, Params(), PGRES_COMMAND_OK, &result, pFailure);
    }

    // BEGIN, the body, COMMIT. A connection found broken at BEGIN (the
    // server restarted since the last call) is made again once: nothing was
    // sent yet. *pCommitSent: COMMIT was sent, so a failure leaves the
    // outcome unknown.
    template <typename Body>
    bool Transaction(Body body, bool* pCommitSent, Failure* pFailure)
    {
        *pCommitSent = false;
        if (!Connect(pFailure))
            return false;
        if (!ExecSimple("BEGIN", pFailure)) {
            if (!pFailure->transient || !Connect(pFailure) || !ExecSimple("BEGIN", pFailure))
                return false;
        }
        if (!body(pFailure)) {
            if (conn_ != nullptr) {
                Failure ignored;
                ExecSimple("ROLLBACK", &ignored);
            }
            return false;
        }
        *pCommitSent = true;
        return ExecSimple("COMMIT", pFailure);
    }

    bool Migrate(Failure* pFailure)
    {
        bool commitSent = false;
        auto body = [&](Failure* pF) {
            Result result;
            if (!Exec(kMigrationLock, Params(), PGRES_TUPLES_OK, &result, pF))
                return false;
            // Looked up first: a station's role may lack the right to create
            // tables once they are there.
            if (!Exec("SELECT to_regclass('schema_version') IS NOT NULL", Params(), PGRES_TUPLES_OK, &result, pF))
                return false;
            if (std::string(PQgetvalue(result.get(), 0, 0)) != "t" &&
                !ExecSimple("CREATE TABLE schema_version (version INTEGER PRIMARY KEY, applied_ms BIGINT NOT NULL)",
                            pF))
                return false;
            if (!Exec("SELECT COALESCE(MAX(version), 0) FROM schema_version", Params(), PGRES_TUPLES_OK, &result,
                      pF))
                return false;
            int version = std::stoi(PQgetvalue(result.get(), 0, 0));
            if (version > kRecordSchemaVersion) {
                pF->text = NewerSchemaMessage("the record", version);
                pF->transient = false;
                return false;
            }
            for (int next = version + 1; next <= kRecordSchemaVersion; ++next) {
                Result none;
                if (!ExecScript(kMigrations[next - 1], pF) ||
                    !Exec("INSERT INTO schema_version (version, applied_ms) VALUES ($1, $2)",
                          Params().Int(next).Int(NowMs()), PGRES_COMMAND_OK, &none, pF))
                    return false;
            }
            if (!Exec("SELECT value FROM meta WHERE key = 'record_id'", Params(), PGRES_TUPLES_OK, &result, pF))
                return false;
            recordId_ = PQntuples(result.get()) == 1 ? PQgetvalue(result.get(), 0, 0) : "";
            return true;
        };
        return Transaction(body, &commitSent, pFailure);
    }

    // Writes one result in one transaction. *pAlreadyFinished: the unit had
    // an outcome already (*pRecorded), and nothing was changed.
    bool Deliver(int64_t unitId, const UnitResult& r, bool* pAlreadyFinished, std::string* pRecorded,
                 Failure* pFailure)
    {
        *pAlreadyFinished = false;
        bool commitSent = false;
        auto body = [&](Failure* pF) {
            Result result;
            if (!Exec("UPDATE units SET outcome = $1, message = $2, chip_number = $3, chip_flags = $4,"
                      " report_path = $5, ended_ms = $6 WHERE id = $7 AND outcome IS NULL",
                      Params()
                          .Text(UnitOutcomeName(r.outcome))
                          .TextOrNull(r.message)
                          .TextOrNull(r.chipNumber)
                          .TextOrNull(r.chipFlags)
                          .TextOrNull(r.reportPath)
                          .Int(r.endedAtMs)
                          .Int(unitId),
                      PGRES_COMMAND_OK, &result, pF))
                return false;
            if (std::string(PQcmdTuples(result.get())) == "0") {
                if (!Exec("SELECT outcome FROM units WHERE id = $1", Params().Int(unitId), PGRES_TUPLES_OK, &result,
                          pF))
                    return false;
                if (PQntuples(result.get()) == 0) {
                    pF->text = "the record has no such unit";
                    pF->transient = false;
                    return false;
                }
                *pAlreadyFinished = true;
                *pRecorded = PQgetvalue(result.get(), 0, 0);
                return true;
            }
            if (r.steps.empty())
                return true;
            std::string sql = "INSERT INTO steps (unit_id, step_index, name, result, bytes, seconds, message) VALUES ";
            Params steps;
            int n = 0;
            for (const UnitStep& s : r.steps) {
                sql += n == 0 ? "(" : ", (";
                for (int c = 0; c < 7; ++c)
                    sql += (c == 0 ? "$" : ", $") + std::to_string(n * 7 + c + 1);
                sql += ")";
                steps.Int(unitId)
                    .Int(s.index)
                    .Text(s.name)
                    .Text(s.result)
                    .Int(static_cast<int64_t>(s.bytes))
                    .Double(s.seconds)
                    .TextOrNull(s.message);
                ++n;
            }
            sql += " ON CONFLICT DO NOTHING";
            return Exec(sql.c_str(), steps, PGRES_COMMAND_OK, &result, pF);
        };
        if (Transaction(body, &commitSent, pFailure))
            return true;
        // A COMMIT whose answer was lost may have gone through: sending the
        // result again later is harmless, so it counts as not delivered.
        if (commitSent)
            pFailure->transient = true;
        return false;
    }

    bool Spool(int64_t unitId, const UnitResult& r, std::string* pError)
    {
        if (!spool_.IsOpen()) {
            *pError = "this record has no spool (it was opened to read only)";
            return false;
        }
        return spool_.Add(recordId_, unitId, r, pError);
    }

    // Sends every spooled result of this record, oldest first, each removed
    // from the spool only after the server committed it. *pServerAway: the
    // server or the network failed, so another try now would wait in vain.
    bool FlushLocked(std::string* pError, bool* pServerAway)
    {
        bool flushed = SendSpool(pError, pServerAway);
        pending_ = PendingLocked();
        return flushed;
    }

    bool SendSpool(std::string* pError, bool* pServerAway)
    {
        if (!spool_.IsOpen())
            return true;
        std::string error;
        std::vector<SpoolEntry> entries;
        // A spool that cannot be read whole sends nothing: a result must not
        // reach the server with part of its steps.
        if (!spool_.Read(&entries, &error)) {
            *pError = "spool " + spoolPath_ + ": " + error + "; its results stay there";
            return false;
        }
        size_t foreign = 0;
        size_t left = entries.size();
        for (const SpoolEntry& e : entries) {
            if (e.recordId != recordId_) {
                ++foreign;
                continue;
            }
            Failure failure;
            bool alreadyFinished = false;
            std::string recorded;
            if (!Connect(&failure) || !Deliver(e.unitId, e.result, &alreadyFinished, &recorded, &failure)) {
                *pServerAway = failure.transient;
                Fail(failure, pError, std::to_string(left - foreign) + " results wait in the spool " + spoolPath_ + ": ");
                return false;
            }
            if (alreadyFinished && recorded != UnitOutcomeName(e.result.outcome)) {
                // The record holds another outcome for this board: neither is
                // dropped; the spooled one waits aside for a person.
                const std::string why = "already recorded as " + recorded;
                if (!spool_.SetAside(e.unitId, why, &error)) {
                    *pError = "spool " + spoolPath_ + ": " + error;
                    return false;
                }
                Notice(Scrub("record " + shown_ + ": the spooled outcome " + UnitOutcomeName(e.result.outcome) +
                             " of unit " + std::to_string(e.unitId) + " conflicts with the record (" + why +
                             "): kept aside in " + spoolPath_ + " (table spool_conflicts) for a person to decide"));
            } else if (!spool_.Remove(e.unitId, &error)) {
                // Delivered (or delivered before, when the spool entry
                // outlived a crash after the server's commit): the entry goes.
                *pError = "spool " + spoolPath_ + ": " + error;
                return false;
            }
            --left;
        }
        if (foreign > 0) {
            *pError = "spool " + spoolPath_ + ": " + std::to_string(foreign) +
                      " results belong to another record than " + shown_ + " and stay in the spool";
            return false;
        }
        return true;
    }

    void Notice(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(noticeMutex_);
        notices_.push_back(text);
    }

    std::mutex mutex_;
    std::string conninfo_;
    std::string shown_;
    std::string password_;
    std::string spoolPath_;
    std::string recordId_;
    PGconn* conn_ = nullptr;
    std::chrono::steady_clock::time_point quietUntil_;
    std::string lastConnectFailure_;
    RecordSpool spool_;
    std::mutex noticeMutex_;
    std::vector<std::string> notices_;
    std::atomic<uint64_t> pending_{0};
    std::atomic<bool> abort_{false};
};

}  // namespace


std::unique_ptr<Record> MakePostgresRecord(const std::string& conninfo, const std::string& spoolPath)
{
    return std::make_unique<PostgresRecord>(conninfo, spoolPath);
}
