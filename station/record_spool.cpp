/*
 * Keeps the outcomes that a record could not take in a SQLite file of their own, each row tagged
 * with that record's id, until they are delivered and removed. Open creates the tables when they
 * are missing. Add writes an entry and its steps in one transaction, and Read returns every entry,
 * oldest first, with its steps. Remove deletes a delivered entry. SetAside copies an entry and its
 * steps into the conflict tables and removes it from the waiting ones, all in one transaction.
 * Count alone checks whether the file is open.
 */
#include "record_spool.h"

#include <chrono>

namespace {

// spool_units and spool_steps hold the waiting entries, keyed by unit id. The two conflict tables
// also carry why and set_aside_ms and have no key, so the same unit can be set aside more than
// once. IF NOT EXISTS lets Open run on a spool that already exists.
const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS spool_units (
    unit_id INTEGER PRIMARY KEY,
    record_id TEXT NOT NULL,
    outcome TEXT NOT NULL,
    message TEXT,
    chip_number TEXT,
    chip_flags TEXT,
    report_path TEXT,
    ended_ms INTEGER NOT NULL,
    queued_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS spool_steps (
    unit_id INTEGER NOT NULL REFERENCES spool_units (unit_id) ON DELETE CASCADE,
    step_index INTEGER NOT NULL,
    name TEXT NOT NULL,
    result TEXT NOT NULL,
    bytes INTEGER NOT NULL,
    seconds REAL NOT NULL,
    message TEXT,
    PRIMARY KEY (unit_id, step_index)
);
CREATE TABLE IF NOT EXISTS spool_conflicts (
    unit_id INTEGER NOT NULL,
    record_id TEXT NOT NULL,
    outcome TEXT NOT NULL,
    message TEXT,
    chip_number TEXT,
    chip_flags TEXT,
    report_path TEXT,
    ended_ms INTEGER NOT NULL,
    queued_ms INTEGER NOT NULL,
    why TEXT NOT NULL,
    set_aside_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS spool_conflict_steps (
    unit_id INTEGER NOT NULL,
    step_index INTEGER NOT NULL,
    name TEXT NOT NULL,
    result TEXT NOT NULL,
    bytes INTEGER NOT NULL,
    seconds REAL NOT NULL,
    message TEXT
);
)sql";

// Wall-clock milliseconds since the Unix epoch. They stamp queued_ms, which orders Read, and
// set_aside_ms.
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool RecordSpool::Open(const std::string& path, std::string* pError)
{
    // Exec runs only when the file opened, so a failed open creates nothing.
    return m_db.Open(path, pError) && m_db.Exec(kSchema, pError);
}

bool RecordSpool::Add(const std::string& recordId, int64_t unitId, const UnitResult& r, std::string* pError)
{
    SqliteStatement unit;
    SqliteStatement step;
    // IMMEDIATE takes the write lock at once, so the unit row and its steps go in together or not
    // at all.
    if (!m_db.Exec("BEGIN IMMEDIATE", pError) ||
        !m_db.Prepare("INSERT INTO spool_units (unit_id, record_id, outcome, message, chip_number, chip_flags,"
                      " report_path, ended_ms, queued_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"
                      " ON CONFLICT DO NOTHING",
                      &unit, pError) ||
        !m_db.Prepare("INSERT INTO spool_steps (unit_id, step_index, name, result, bytes, seconds, message)"
                      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT DO NOTHING",
                      &step, pError)) {
        m_db.RollbackIfOpen();
        return false;
    }
    unit.BindInt(1, unitId);
    unit.BindText(2, recordId);
    unit.BindText(3, UnitOutcomeName(r.outcome));
    unit.BindTextOrNull(4, r.message);
    unit.BindTextOrNull(5, r.chipNumber);
    unit.BindTextOrNull(6, r.chipFlags);
    unit.BindTextOrNull(7, r.reportPath);
    unit.BindInt(8, r.endedAtMs);
    // queued_ms is the time of this Add, while ended_ms keeps the time the outcome was reached.
    unit.BindInt(9, NowMs());
    if (!unit.Run(pError)) {
        m_db.RollbackIfOpen();
        return false;
    }
    // ON CONFLICT DO NOTHING leaves 0 changes when unit_id is already in the spool. The steps are
    // then not written again, and the first entry's steps stay.
    if (m_db.Changes() == 1) {
        for (const UnitStep& s : r.steps) {
            step.BindInt(1, unitId);
            step.BindInt(2, s.index);
            step.BindText(3, s.name);
            step.BindText(4, s.result);
            step.BindInt(5, static_cast<int64_t>(s.bytes));
            step.BindDouble(6, s.seconds);
            step.BindTextOrNull(7, s.message);
            if (!step.Run(pError)) {
                m_db.RollbackIfOpen();
                return false;
            }
            // Reset lets the one prepared statement run again for the next step. Every parameter
            // is bound anew on each pass.
            step.Reset();
        }
    } else {
        // The unit is in the spool already: the same record's (a result
        // kept twice changes nothing), or another record's unit of the
        // same number, which this one must not be mistaken for.
        SqliteStatement known;
        bool row = false;
        if (!m_db.Prepare("SELECT record_id FROM spool_units WHERE unit_id = ?1", &known, pError)) {
            m_db.RollbackIfOpen();
            return false;
        }
        known.BindInt(1, unitId);
        // The same record's unit falls through to the commit, which changes nothing. A Step error
        // keeps its own message, and another record's unit replaces it with the message below.
        if (!known.Step(&row, pError) || (row && known.ColumnText(0) != recordId)) {
            if (row) {
                *pError = "it holds unit " + std::to_string(unitId) + " of another record";
            }
            // Finalized before the rollback, so no statement stays open on the file.
            known = SqliteStatement();
            m_db.RollbackIfOpen();
            return false;
        }
    }
    // Both statements are finalized before COMMIT, so none is left open on the file.
    unit = SqliteStatement();
    step = SqliteStatement();
    if (!m_db.Exec("COMMIT", pError)) {
        m_db.RollbackIfOpen();
        return false;
    }
    return true;
}

bool RecordSpool::Read(std::vector<SpoolEntry>* pEntries, std::string* pError)
{
    pEntries->clear();
    SqliteStatement units;
    // queued_ms, then unit_id, gives two entries queued in the same millisecond a fixed order.
    if (!m_db.Prepare("SELECT unit_id, outcome, message, chip_number, chip_flags, report_path, ended_ms,"
                      " record_id FROM spool_units ORDER BY queued_ms, unit_id",
                      &units, pError)) {
        return false;
    }
    bool row = false;
    bool stepped = false;
    // A false stepped is a read error. A false row is the normal end of the rows.
    while ((stepped = units.Step(&row, pError)) && row) {
        SpoolEntry e;
        e.unitId = units.ColumnInt(0);
        const std::string outcome = units.ColumnText(1);
        // Maps the stored name back to an outcome. A name that matches none leaves result.outcome
        // at its UnitResult default.
        for (UnitOutcome o :
             {UnitOutcome::Passed, UnitOutcome::Failed, UnitOutcome::Stopped, UnitOutcome::Interrupted}) {
            if (outcome == UnitOutcomeName(o)) {
                e.result.outcome = o;
            }
        }
        e.result.message = units.ColumnText(2);
        e.result.chipNumber = units.ColumnText(3);
        e.result.chipFlags = units.ColumnText(4);
        e.result.reportPath = units.ColumnText(5);
        e.result.endedAtMs = units.ColumnInt(6);
        e.recordId = units.ColumnText(7);
        pEntries->push_back(e);
    }
    if (!stepped) {
        return false;
    }
    // The units statement is finalized before the step queries run.
    units = SqliteStatement();
    for (SpoolEntry& e : *pEntries) {
        SqliteStatement steps;
        if (!m_db.Prepare("SELECT step_index, name, result, bytes, seconds, message FROM spool_steps"
                          " WHERE unit_id = ?1 ORDER BY step_index",
                          &steps, pError)) {
            return false;
        }
        steps.BindInt(1, e.unitId);
        while ((stepped = steps.Step(&row, pError)) && row) {
            // bytes goes back to uint64_t, mirroring the int64_t cast in Add.
            e.result.steps.push_back({static_cast<int>(steps.ColumnInt(0)), steps.ColumnText(1), steps.ColumnText(2),
                                      static_cast<uint64_t>(steps.ColumnInt(3)), steps.ColumnDouble(4),
                                      steps.ColumnText(5)});
        }
        // Puts the unit id in front of the error that Step left.
        if (!stepped) {
            *pError = "cannot read the steps of unit " + std::to_string(e.unitId) + ": " + *pError;
            return false;
        }
    }
    return true;
}

bool RecordSpool::Remove(int64_t unitId, std::string* pError)
{
    SqliteStatement remove;
    if (!m_db.Prepare("DELETE FROM spool_units WHERE unit_id = ?1", &remove, pError)) {
        return false;
    }
    remove.BindInt(1, unitId);
    // Only the spool_units row is named here.
    return remove.Run(pError);
}

bool RecordSpool::SetAside(int64_t unitId, const std::string& why, std::string* pError)
{
    SqliteStatement unit;
    SqliteStatement steps;
    // ?2 (why) and ?3 (now) are appended after the copied columns, in the column order of
    // spool_conflicts.
    if (!m_db.Exec("BEGIN IMMEDIATE", pError) ||
        !m_db.Prepare("INSERT INTO spool_conflicts SELECT unit_id, record_id, outcome, message, chip_number,"
                      " chip_flags, report_path, ended_ms, queued_ms, ?2, ?3 FROM spool_units WHERE unit_id = ?1",
                      &unit, pError) ||
        !m_db.Prepare("INSERT INTO spool_conflict_steps SELECT unit_id, step_index, name, result, bytes, seconds,"
                      " message FROM spool_steps WHERE unit_id = ?1",
                      &steps, pError)) {
        m_db.RollbackIfOpen();
        return false;
    }
    unit.BindInt(1, unitId);
    unit.BindText(2, why);
    unit.BindInt(3, NowMs());
    steps.BindInt(1, unitId);
    // An id not in the spool copies nothing, and the transaction still goes on to the commit.
    if (!unit.Run(pError) || !steps.Run(pError)) {
        m_db.RollbackIfOpen();
        return false;
    }
    unit = SqliteStatement();
    steps = SqliteStatement();
    // Remove runs inside this transaction, so the copy and the delete commit together or are both
    // rolled back.
    if (!Remove(unitId, pError) || !m_db.Exec("COMMIT", pError)) {
        m_db.RollbackIfOpen();
        return false;
    }
    return true;
}

uint64_t RecordSpool::Count(const std::string& recordId)
{
    SqliteStatement count;
    std::string error;
    bool row = false;
    // 0 is returned for an unopened spool and on any error too, so a 0 does not prove that the
    // spool is empty.
    if (!m_db.IsOpen() || !m_db.Prepare("SELECT COUNT(*) FROM spool_units WHERE record_id = ?1", &count, &error)) {
        return 0;
    }
    count.BindText(1, recordId);
    if (!count.Step(&row, &error) || !row) {
        return 0;
    }
    return static_cast<uint64_t>(count.ColumnInt(0));
}
