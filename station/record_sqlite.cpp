// The production record in a SQLite file: the default of a single station.
//
// Every change of a unit's state is one transaction, and the ones that take
// a serial number begin IMMEDIATE (the write lock is taken before the counter
// is read), so two processes on the same file can never read the same next
// number. With WAL and synchronous FULL a committed transaction survives a
// SIGKILL or a power loss: a number once handed out stays taken.
//
// An outcome the file cannot take (its disk full, the file unwritable) goes
// into the spool beside the station file, as a PostgreSQL record's does, and
// is written from there once the file takes it again; at a start the spool
// is written before the open boards are marked interrupted.
#include "record.h"
#include "file_watch.h"
#include "record_common.h"
#include "record_spool.h"
#include "sqlite_db.h"

#include <atomic>
#include <chrono>
#include <mutex>

namespace {

// Migrations, one per schema version: entry N-1 takes a record from version
// N-1 to N. The PostgreSQL record keeps the same tables and columns.
const char* const kMigrations[] = {
    // 1: the record's identity, stations, counters, units and their steps.
    R"sql(
CREATE TABLE meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
INSERT INTO meta (key, value) VALUES ('record_id', lower(hex(randomblob(16))));
CREATE TABLE stations (
    host TEXT NOT NULL,
    name TEXT NOT NULL,
    PRIMARY KEY (host, name)
);
CREATE TABLE counters (
    name TEXT PRIMARY KEY,
    next INTEGER NOT NULL
);
CREATE TABLE units (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    serial INTEGER,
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
    started_ms INTEGER NOT NULL,
    ended_ms INTEGER,
    outcome TEXT CHECK (outcome IN ('passed', 'failed', 'stopped', 'interrupted')),
    message TEXT,
    report_path TEXT,
    FOREIGN KEY (station_host, station_name) REFERENCES stations (host, name),
    UNIQUE (counter, serial)
);
CREATE INDEX units_open ON units (station_host, station_name) WHERE outcome IS NULL;
CREATE TABLE steps (
    unit_id INTEGER NOT NULL REFERENCES units (id),
    step_index INTEGER NOT NULL,
    name TEXT NOT NULL,
    result TEXT NOT NULL,
    bytes INTEGER NOT NULL,
    seconds REAL NOT NULL,
    message TEXT,
    PRIMARY KEY (unit_id, step_index)
);
)sql",
    // 2: the live slots: each station's slots as it last wrote them (on
    // every change of a slot's state and on a heartbeat), for the web view.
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
    passed INTEGER NOT NULL,
    failed INTEGER NOT NULL,
    note TEXT,
    job_file TEXT,
    seen_ms INTEGER NOT NULL,
    PRIMARY KEY (host, name, slot)
);
)sql",
    // 3: a unit is one board (one serial number), its attempts are its times
    // on a station. Every unit of version 1 becomes a unit with one attempt
    // of the same id, so the steps (and a spool's results) keep their ids.
    R"sql(
CREATE TABLE units_v2 (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    serial INTEGER,
    counter TEXT REFERENCES counters (name),
    first_ms INTEGER NOT NULL,
    UNIQUE (counter, serial)
);
CREATE TABLE attempts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    unit_id INTEGER NOT NULL REFERENCES units_v2 (id),
    attempt INTEGER NOT NULL,
    station_host TEXT NOT NULL,
    station_name TEXT NOT NULL,
    slot INTEGER NOT NULL,
    port TEXT NOT NULL,
    adapter_serial TEXT,
    job_file TEXT NOT NULL,
    image_crcs TEXT NOT NULL,
    chip_number TEXT,
    chip_flags TEXT,
    started_ms INTEGER NOT NULL,
    ended_ms INTEGER,
    outcome TEXT CHECK (outcome IN ('passed', 'failed', 'stopped', 'interrupted')),
    message TEXT,
    report_path TEXT,
    stored_data TEXT,
    result_command_status INTEGER,
    result_command_output TEXT,
    done_command_status INTEGER,
    done_command_output TEXT,
    FOREIGN KEY (station_host, station_name) REFERENCES stations (host, name),
    UNIQUE (unit_id, attempt)
);
INSERT INTO units_v2 (id, serial, counter, first_ms) SELECT id, serial, counter, started_ms FROM units;
INSERT INTO attempts (id, unit_id, attempt, station_host, station_name, slot, port, adapter_serial, job_file,
                      image_crcs, chip_number, chip_flags, started_ms, ended_ms, outcome, message, report_path)
    SELECT id, id, 1, station_host, station_name, slot, port, adapter_serial, job_file, image_crcs, chip_number,
           chip_flags, started_ms, ended_ms, outcome, message, report_path FROM units;
CREATE TABLE steps_v2 (
    attempt_id INTEGER NOT NULL REFERENCES attempts (id),
    step_index INTEGER NOT NULL,
    name TEXT NOT NULL,
    result TEXT NOT NULL,
    bytes INTEGER NOT NULL,
    seconds REAL NOT NULL,
    message TEXT,
    PRIMARY KEY (attempt_id, step_index)
);
INSERT INTO steps_v2 SELECT unit_id, step_index, name, result, bytes, seconds, message FROM steps;
DROP TABLE steps;
DROP TABLE units;
ALTER TABLE units_v2 RENAME TO units;
ALTER TABLE steps_v2 RENAME TO steps;
CREATE INDEX attempts_open ON attempts (station_host, station_name) WHERE outcome IS NULL;
CREATE INDEX attempts_unit ON attempts (unit_id);
-- Every attempt with its unit's number: what one row of version 1 held.
CREATE VIEW unit_attempts AS
    SELECT a.*, u.serial, u.counter FROM attempts a JOIN units u ON u.id = a.unit_id;
)sql",
};
// The list must hold exactly kRecordSchemaVersion entries. A new version without its SQL does not
// compile.
static_assert(sizeof(kMigrations) / sizeof(kMigrations[0]) == kRecordSchemaVersion);

}  // namespace

std::string SqliteMigrationSql(int version)
{
    // A version outside 1..kRecordSchemaVersion gives an empty string. Version 3, for example,
    // gives kMigrations[2].
    return version >= 1 && version <= kRecordSchemaVersion ? kMigrations[version - 1] : "";
}

namespace {

// m_mutex serializes every call that touches the file or the spool. Pending, Gone, Abort and
// TakeNotices do not take it: m_pending is atomic, and the notices have a mutex of their own, so
// reading them never waits for a database call.
class SqliteRecord : public Record {
public:
    SqliteRecord(std::string path, std::string spoolPath) : m_path(std::move(path)), m_spoolPath(std::move(spoolPath))
    {
    }

    // The steps run in order: the file, its migrations, the record id, the watch on the file, then
    // the spool. The pending count needs both the record id and the spool, so it comes last.
    bool Open(std::string* pError) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string error;
        if (!m_db.Open(m_path, &error))
            return Fail(error, pError);
        // Migrate returns with its transaction still open when it fails, so it is rolled back
        // here.
        if (!Migrate(&error)) {
            m_db.RollbackIfOpen();
            return Fail(error, pError);
        }
        SqliteStatement id;
        bool row = false;
        if (!m_db.Prepare("SELECT value FROM meta WHERE key = 'record_id'", &id, &error) || !id.Step(&row, &error))
            return Fail(error, pError);
        // The record id is the one that tags every spool entry of this file.
        m_recordId = row ? id.ColumnText(0) : "";
        if (!m_watch.Open(m_path, &error))
            return Fail(error, pError);
        // An empty spool path means no spool. m_spool then stays closed: SendSpool has nothing to
        // send, Count gives 0, and FinishUnit fails instead of spooling.
        if (!m_spoolPath.empty() && !m_spool.Open(m_spoolPath, &error)) {
            *pError = "spool " + m_spoolPath + ": " + error;
            return false;
        }
        m_pending = m_spool.Count(m_recordId);
        return true;
    }

    bool MarkInterrupted(const std::string& station, const std::string& host, uint64_t* pCount,
                         std::string* pError) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A board whose outcome waits in the spool is not interrupted: its
        // outcome goes first, and nothing is marked while it cannot.
        if (!SendSpool(pError))
            return false;
        std::string error;
        SqliteStatement mark;
        // Only attempts of this host and station that still have no outcome are closed, the rows
        // that the attempts_open index covers.
        if (!m_db.Prepare("UPDATE attempts SET outcome = 'interrupted', message = ?1"
                         " WHERE station_host = ?2 AND station_name = ?3 AND outcome IS NULL",
                         &mark, &error))
            return Fail("cannot mark the open units: " + error, pError);
        mark.BindText(1, kInterruptedMessage);
        mark.BindText(2, host);
        mark.BindText(3, station);
        if (!mark.Run(&error))
            return Fail("cannot mark the open units: " + error, pError);
        *pCount = static_cast<uint64_t>(m_db.Changes());
        return true;
    }

    bool StartUnit(const UnitStart& start, UnitTaken* pTaken, std::string* pError) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string error;
        // Numbers from a file nobody will see again would be given twice.
        const std::string gone = Gone();
        // Gone gives an empty string while the file is still the one that was opened. Any other
        // text tells what became of it, and that text goes into the message.
        if (!gone.empty())
            return Fail("no serial number taken for slot " + std::to_string(start.slot) + ": the file was " + gone,
                        pError);
        // InsertUnit returns with its transaction open on any failure, hence the rollback.
        if (!InsertUnit(start, pTaken, &error)) {
            m_db.RollbackIfOpen();
            return Fail("cannot start a unit in slot " + std::to_string(start.slot) + ": " + error, pError);
        }
        return true;
    }

    bool FinishUnit(int64_t unitId, const UnitResult& result, std::string* pError) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Older outcomes first; when the file cannot take them, this one
        // joins them in the spool.
        std::string error;
        // Only WriteResult sets conflict, and only when writing again cannot help.
        bool conflict = false;
        const std::string gone = Gone();
        // In order: a file that is gone sends the outcome to the spool. Older outcomes are written
        // first, and this one is spooled behind them while they cannot be. Only when neither
        // applies is it written directly.
        if (!gone.empty())
            error = "the file was " + gone;  // the outcome waits in the spool for the file to be back
        else if (m_pending > 0 && !SendSpool(&error))
            error = "older outcomes wait in the spool: " + error;
        else if (WriteResult(unitId, result, &error, &conflict))
            return true;
        // Rolls back whatever SendSpool or WriteResult left open.
        m_db.RollbackIfOpen();
        const std::string what = "cannot record the outcome of unit " + std::to_string(unitId) + ": ";
        // A conflicting outcome is not spooled, because a later write would meet the same
        // conflict. Without an open spool, the outcome is only reported as the error.
        if (conflict || !m_spool.IsOpen())
            return Fail(what + error, pError);
        std::string spoolError;
        const bool kept = m_spool.Add(m_recordId, unitId, result, &spoolError);
        // Recounted whether the Add succeeded or not, so Pending follows the spool.
        m_pending = m_spool.Count(m_recordId);
        if (!kept) {
            *pError = "record " + m_path + ": " + what + error + "; spool " + m_spoolPath + ": cannot keep it: " +
                      spoolError;
            return false;
        }
        return true;
    }

    bool CommandRan(int64_t attemptId, const std::string& which, int status, const std::string& output,
                    std::string* pError) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string error;
        SqliteStatement update;
        // Any which other than "done" writes the result_command columns. The column name comes
        // from this fixed pair, never from the caller's text.
        const std::string column = which == "done" ? "done_command" : "result_command";
        if (!m_db.Prepare("UPDATE attempts SET " + column + "_status = ?1, " + column + "_output = ?2 WHERE id = ?3",
                         &update, &error))
            return Fail("cannot keep the command of attempt " + std::to_string(attemptId) + ": " + error, pError);
        update.BindInt(1, status);
        update.BindTextOrNull(2, output);
        // An attemptId that matches no row updates nothing, and Run's result alone decides the
        // return.
        update.BindInt(3, attemptId);
        if (!update.Run(&error))
            return Fail("cannot keep the command of attempt " + std::to_string(attemptId) + ": " + error, pError);
        return true;
    }

    bool Yields(const std::string& station, YieldCounts* pCounts, std::string* pError) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string error;
        SqliteStatement query;
        // The query takes the station as ?1 and yields one row: units, first-pass count and
        // final-pass count.
        if (!m_db.Prepare(kYieldQuery, &query, &error))
            return Fail("cannot read the yields: " + error, pError);
        query.BindText(1, station);
        bool row = false;
        if (!query.Step(&row, &error) || !row)
            return Fail("cannot read the yields: " + error, pError);
        pCounts->units = static_cast<uint64_t>(query.ColumnInt(0));
        pCounts->firstPass = static_cast<uint64_t>(query.ColumnInt(1));
        pCounts->finalPass = static_cast<uint64_t>(query.ColumnInt(2));
        return true;
    }

    bool Flush(std::string* pError) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::string gone = Gone();
        if (!gone.empty())
            return Fail(std::to_string(m_pending.load()) + " outcome(s) wait in the spool " + m_spoolPath +
                            ": the file was " + gone,
                        pError);
        // Sends the spool even when m_pending is 0, so entries that were not counted are tried
        // too.
        return SendSpool(pError);
    }

    std::string Gone() override { return m_watch.Change(); }

    // A stopping station gives up waiting for another process's write lock
    // on the record; the spool (a file of this station alone) still writes.
    void Abort() override { m_db.Abort(); }

    bool HasUnitsOf(const std::string& station, const std::string& host, bool* pHas, std::string* pError) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string error;
        SqliteStatement query;
        bool row = false;
        if (!m_db.Prepare("SELECT EXISTS (SELECT 1 FROM attempts WHERE station_host = ?1 AND station_name = ?2)", &query,
                         &error))
            return Fail(error, pError);
        query.BindText(1, host);
        query.BindText(2, station);
        if (!query.Step(&row, &error))
            return Fail(error, pError);
        *pHas = row && query.ColumnInt(0) != 0;
        return true;
    }

    uint64_t Pending() override { return m_pending.load(); }

    std::vector<std::string> TakeNotices() override
    {
        std::lock_guard<std::mutex> lock(m_noticeMutex);
        std::vector<std::string> notices;
        // The swap hands over the notices and leaves the list empty for the next ones.
        notices.swap(m_notices);
        return notices;
    }

    bool Summary(const std::string& station, std::vector<SummaryRow>* pRows, std::string* pError) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string error;
        SqliteStatement query;
        // Rows group by station, job, slot, local day and failure message, so each distinct
        // failure message of a day gets its own row. An empty ?1 takes every station. "bench"
        // takes the station named bench on any host, while "pc1/bench" takes only that host's.
        if (!m_db.Prepare("SELECT station_host || '/' || station_name, job_file, slot,"
                         " SUM(CASE WHEN outcome = 'passed' THEN 1 ELSE 0 END),"
                         " SUM(CASE WHEN outcome = 'failed' THEN 1 ELSE 0 END),"
                         " SUM(CASE WHEN outcome IN ('stopped', 'interrupted') THEN 1 ELSE 0 END),"
                         " SUM(CASE WHEN outcome IS NULL THEN 1 ELSE 0 END),"
                         " date(started_ms / 1000, 'unixepoch', 'localtime'),"
                         " CASE WHEN outcome = 'failed' THEN COALESCE(message, '') ELSE '' END"
                         " FROM attempts"
                         " WHERE (?1 = '' OR station_name = ?1 OR station_host || '/' || station_name = ?1)"
                         " GROUP BY 1, 2, 3, 8, 9 ORDER BY 1, 3, 2",
                         &query, &error))
            return Fail("cannot read the summary: " + error, pError);
        query.BindText(1, station);
        pRows->clear();
        bool row = false;
        // The loop ends at the last row or on an error. A non-empty error afterwards tells the two
        // apart.
        while (query.Step(&row, &error) && row) {
            SummaryRow r;
            r.station = query.ColumnText(0);
            r.job = query.ColumnText(1);
            r.slot = static_cast<int>(query.ColumnInt(2));
            r.passed = static_cast<uint64_t>(query.ColumnInt(3));
            r.failed = static_cast<uint64_t>(query.ColumnInt(4));
            r.other = static_cast<uint64_t>(query.ColumnInt(5));
            r.running = static_cast<uint64_t>(query.ColumnInt(6));
            r.day = query.ColumnText(7);
            r.cause = query.ColumnText(8);
            pRows->push_back(r);
        }
        if (!error.empty())
            return Fail("cannot read the summary: " + error, pError);
        return true;
    }

private:
    // Writes the spooled outcomes of this record into the file, oldest
    // first, each removed from the spool once its transaction committed.
    bool SendSpool(std::string* pError)
    {
        // Without a spool there is nothing to send, and that counts as success.
        if (!m_spool.IsOpen())
            return true;
        std::vector<SpoolEntry> entries;
        std::string error;
        // Read whole or not at all: an outcome is never written with part of
        // its steps.
        if (!m_spool.Read(&entries, &error)) {
            *pError = "spool " + m_spoolPath + ": " + error + "; its outcomes stay there";
            return false;
        }
        // left starts at this record's spool count and drops by one for each entry written or set
        // aside. At a stop it becomes m_pending.
        uint64_t left = m_spool.Count(m_recordId);
        for (const SpoolEntry& e : entries) {
            // Another record's entries are never written into this file. They are not counted in
            // left either.
            if (e.recordId != m_recordId)
                continue;
            bool conflict = false;
            if (WriteResult(e.unitId, e.result, &error, &conflict)) {
                // If the removal fails, the outcome is in the file and still in the spool. A later
                // send finds the same outcome already recorded, WriteResult returns true, and the
                // entry is then removed.
                if (!m_spool.Remove(e.unitId, &error)) {
                    *pError = "spool " + m_spoolPath + ": " + error;
                    m_pending = left;
                    return false;
                }
            } else if (conflict) {
                m_db.RollbackIfOpen();
                std::string spoolError;
                if (!m_spool.SetAside(e.unitId, error, &spoolError)) {
                    *pError = "spool " + m_spoolPath + ": " + spoolError;
                    m_pending = left;
                    return false;
                }
                Notice("record " + m_path + ": the spooled outcome " + UnitOutcomeName(e.result.outcome) +
                       " of unit " + std::to_string(e.unitId) + " conflicts with the record (" + error +
                       "): kept aside in " + m_spoolPath + " (table spool_conflicts) for a person to decide");
            } else {
                // Any other failure stops the send. This entry and the later ones stay in the
                // spool, in their order.
                m_db.RollbackIfOpen();
                m_pending = left;
                return Fail(std::to_string(left) + " outcome(s) wait in the spool " + m_spoolPath + ": " + error,
                            pError);
            }
            --left;
        }
        m_pending = left;
        return true;
    }

    void Notice(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_noticeMutex);
        m_notices.push_back(text);
    }

    // Always false, so a caller can return its result directly.
    bool Fail(const std::string& what, std::string* pError) const
    {
        *pError = "record " + m_path + ": " + what;
        return false;
    }

    bool Migrate(std::string* pError)
    {
        // IMMEDIATE: two stations opening a new file at once must not both
        // create the tables.
        if (!m_db.Exec("BEGIN IMMEDIATE", pError) ||
            !m_db.Exec("CREATE TABLE IF NOT EXISTS schema_version ("
                      " version INTEGER PRIMARY KEY, applied_ms INTEGER NOT NULL)",
                      pError))
            return false;
        SqliteStatement current;
        bool row = false;
        if (!m_db.Prepare("SELECT COALESCE(MAX(version), 0) FROM schema_version", &current, pError) ||
            !current.Step(&row, pError))
            return false;
        // COALESCE gives 0 for a new file, so every migration runs, starting from 1.
        int version = static_cast<int>(current.ColumnInt(0));
        // A statement still open on the file would keep a migration from
        // dropping a table.
        current = SqliteStatement();
        // A file made by a newer schema is refused, not opened.
        if (version > kRecordSchemaVersion) {
            *pError = NewerSchemaMessage("the record", version);
            return false;
        }
        // A file at version 1, for example, runs kMigrations[1] and kMigrations[2] and records
        // versions 2 and 3. Everything commits at once, so after a failure the rollback in Open
        // leaves the old version.
        for (int next = version + 1; next <= kRecordSchemaVersion; ++next) {
            SqliteStatement applied;
            if (!m_db.Exec(kMigrations[next - 1], pError) ||
                !m_db.Prepare("INSERT INTO schema_version (version, applied_ms) VALUES (?1, ?2)", &applied, pError))
                return false;
            applied.BindInt(1, next);
            applied.BindInt(2, NowMs());
            if (!applied.Run(pError))
                return false;
        }
        return m_db.Exec("COMMIT", pError);
    }

    bool InsertUnit(const UnitStart& start, UnitTaken* pTaken, std::string* pError)
    {
        // The write lock is taken before the counter is read.
        if (!m_db.Exec("BEGIN IMMEDIATE", pError))
            return false;
        SqliteStatement station;
        // The stations row must exist before the attempts row that refers to it.
        if (!m_db.Prepare("INSERT INTO stations (host, name) VALUES (?1, ?2) ON CONFLICT DO NOTHING", &station,
                         pError))
            return false;
        station.BindText(1, start.host);
        station.BindText(2, start.station);
        if (!station.Run(pError))
            return false;

        UnitTaken taken;
        int64_t unitId = -1;
        bool row = false;
        const bool numbered = !start.counter.empty();
        // A board comes back only when a counter is set and its stored data was read and decoded.
        // Its attempt number is the highest one plus 1, and a unit without attempts gives 1.
        if (numbered && start.stored && start.storedDecoded) {
            // A board that holds a number this record gave comes back.
            SqliteStatement known;
            if (!m_db.Prepare("SELECT u.id, COALESCE(MAX(a.attempt), 0) + 1 FROM units u"
                             " LEFT JOIN attempts a ON a.unit_id = u.id WHERE u.counter = ?1 AND u.serial = ?2"
                             " GROUP BY u.id",
                             &known, pError))
                return false;
            known.BindText(1, start.counter);
            known.BindInt(2, static_cast<int64_t>(start.storedSerial));
            if (!known.Step(&row, pError))
                return false;
            // No row means this record gave no such serial on this counter, so the board goes down
            // the new-unit path below.
            if (row) {
                unitId = known.ColumnInt(0);
                taken.attempt = static_cast<int>(known.ColumnInt(1));
                taken.serial = start.storedSerial;
                taken.kind = UnitKind::Returning;
            }
        }
        if (unitId < 0) {
            // A board holding stored data that was not erased and did not match is Unknown unless
            // unknownTakesNew is set. Unknown and unnumbered units get a NULL serial and counter.
            const bool unknown = numbered && start.stored && !start.storedErased;
            taken.kind = unknown && !start.unknownTakesNew ? UnitKind::Unknown : UnitKind::New;
            const bool takesNumber = numbered && taken.kind == UnitKind::New;
            if (takesNumber) {
                SqliteStatement create;
                SqliteStatement take;
                // The counter is created with counterStart only the first time. take returns the
                // value before the increment: with counterStart 1000, the first unit gets 1000 and
                // next becomes 1001.
                if (!m_db.Prepare("INSERT INTO counters (name, next) VALUES (?1, ?2) ON CONFLICT DO NOTHING", &create,
                                 pError) ||
                    !m_db.Prepare("UPDATE counters SET next = next + 1 WHERE name = ?1 RETURNING next - 1", &take,
                                 pError))
                    return false;
                create.BindText(1, start.counter);
                create.BindInt(2, static_cast<int64_t>(start.counterStart));
                take.BindText(1, start.counter);
                if (!create.Run(pError) || !take.Step(&row, pError))
                    return false;
                taken.serial = static_cast<uint64_t>(take.ColumnInt(0));
                if (!take.Step(&row, pError))  // runs the statement to its end
                    return false;
            }
            SqliteStatement unit;
            if (!m_db.Prepare("INSERT INTO units (serial, counter, first_ms) VALUES (?1, ?2, ?3) RETURNING id", &unit,
                             pError))
                return false;
            if (takesNumber) {
                unit.BindInt(1, static_cast<int64_t>(taken.serial));
                unit.BindText(2, start.counter);
            } else {
                unit.BindNull(1);
                unit.BindNull(2);
            }
            // A new unit's first_ms is the start of this attempt.
            unit.BindInt(3, start.startedAtMs);
            if (!unit.Step(&row, pError))
                return false;
            unitId = unit.ColumnInt(0);
            // The second Step runs the RETURNING statement to its end.
            if (!unit.Step(&row, pError))
                return false;
        }

        SqliteStatement attempt;
        if (!m_db.Prepare("INSERT INTO attempts (unit_id, attempt, station_host, station_name, slot, port,"
                         " adapter_serial, job_file, image_crcs, started_ms, stored_data)"
                         " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) RETURNING id",
                         &attempt, pError))
            return false;
        attempt.BindInt(1, unitId);
        attempt.BindInt(2, taken.attempt);
        attempt.BindText(3, start.host);
        attempt.BindText(4, start.station);
        attempt.BindInt(5, start.slot);
        attempt.BindText(6, start.port);
        attempt.BindTextOrNull(7, start.adapterSerial);
        attempt.BindText(8, start.jobFile);
        attempt.BindText(9, start.imageCrcs);
        attempt.BindInt(10, start.startedAtMs);
        // The stored hex is kept only for a board that held stored data that was not erased.
        attempt.BindTextOrNull(11, start.stored && !start.storedErased ? start.storedHex : "");
        if (!attempt.Step(&row, pError))
            return false;
        taken.attemptId = attempt.ColumnInt(0);
        // *pTaken is written only after the commit, so a caller never sees a number from a
        // rolled-back transaction.
        if (!attempt.Step(&row, pError) || !m_db.Exec("COMMIT", pError))
            return false;
        *pTaken = taken;
        return true;
    }

    // *pConflict: the file holds another outcome for the unit, or no such
    // unit (writing again cannot help).
    bool WriteResult(int64_t unitId, const UnitResult& result, std::string* pError, bool* pConflict)
    {
        *pConflict = false;
        // On failure the transaction is left open, and the callers roll it back.
        if (!m_db.Exec("BEGIN IMMEDIATE", pError))
            return false;
        SqliteStatement finish;
        // outcome IS NULL lets only an open attempt take an outcome, so the first outcome stays.
        if (!m_db.Prepare("UPDATE attempts SET outcome = ?1, message = ?2, chip_number = ?3, chip_flags = ?4,"
                         " report_path = ?5, ended_ms = ?6 WHERE id = ?7 AND outcome IS NULL",
                         &finish, pError))
            return false;
        finish.BindText(1, UnitOutcomeName(result.outcome));
        finish.BindTextOrNull(2, result.message);
        finish.BindTextOrNull(3, result.chipNumber);
        finish.BindTextOrNull(4, result.chipFlags);
        finish.BindTextOrNull(5, result.reportPath);
        finish.BindInt(6, result.endedAtMs);
        finish.BindInt(7, unitId);
        if (!finish.Run(pError))
            return false;

        // 0 changes means there is no such attempt or it already has an outcome.
        if (m_db.Changes() == 0) {
            // Already finished (or no such unit): the first outcome stays.
            SqliteStatement known;
            bool row = false;
            if (!m_db.Prepare("SELECT outcome FROM attempts WHERE id = ?1", &known, pError))
                return false;
            known.BindInt(1, unitId);
            if (!known.Step(&row, pError))
                return false;
            // A missing row is a conflict. The transaction stays open for the caller's rollback.
            if (!row) {
                *pError = "the record has no such unit";
                *pConflict = true;
                return false;
            }
            std::string recorded = known.ColumnText(0);
            // The statement is finalized before the COMMIT.
            known = SqliteStatement();
            if (!m_db.Exec("COMMIT", pError))
                return false;
            // The same outcome again, such as a spool entry sent a second time, counts as written
            // and adds no steps. A different outcome is a conflict.
            if (recorded != UnitOutcomeName(result.outcome)) {
                *pError = "it is already recorded as " + recorded;
                *pConflict = true;
                return false;
            }
            return true;
        }

        SqliteStatement step;
        // Steps are keyed by attempt id and index. ON CONFLICT DO NOTHING keeps the first step of
        // an index.
        if (!m_db.Prepare("INSERT INTO steps (attempt_id, step_index, name, result, bytes, seconds, message)"
                         " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT DO NOTHING",
                         &step, pError))
            return false;
        for (const UnitStep& s : result.steps) {
            step.BindInt(1, unitId);
            step.BindInt(2, s.index);
            step.BindText(3, s.name);
            step.BindText(4, s.result);
            step.BindInt(5, static_cast<int64_t>(s.bytes));
            step.BindDouble(6, s.seconds);
            step.BindTextOrNull(7, s.message);
            if (!step.Run(pError))
                return false;
            step.Reset();
        }
        return m_db.Exec("COMMIT", pError);
    }

    // Milliseconds since the Unix epoch, written as applied_ms of each migration.
    static int64_t NowMs()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    // Guards m_db, m_spool, m_watch and m_recordId in every call that takes it.
    std::mutex m_mutex;
    std::string m_path;
    std::string m_spoolPath;
    // Read from meta at Open. It tags this record's spool entries.
    std::string m_recordId;
    SqliteDb m_db;
    RecordSpool m_spool;
    FileWatch m_watch;
    // This record's spool entries as last counted, readable without m_mutex.
    std::atomic<uint64_t> m_pending{0};
    // Guards m_notices alone, so Notice and TakeNotices never wait on the file.
    std::mutex m_noticeMutex;
    std::vector<std::string> m_notices;
};

}  // namespace

std::unique_ptr<Record> MakeSqliteRecord(const std::string& path, const std::string& spoolPath)
{
    // Nothing is opened here: Open must be called first.
    return std::make_unique<SqliteRecord>(path, spoolPath);
}
