// The local spool of outcomes that a record could not take (a server away,
// a full disk): a SQLite file of its own, synced at every write, beside the
// station file. Each entry is tagged with the record it belongs to, so that
// it is never delivered to another one. An entry that conflicts with what
// the record holds is kept aside for a person, never dropped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "record.h"
#include "sqlite_db.h"

struct SpoolEntry {
    int64_t unitId = 0;
    std::string recordId;
    UnitResult result;
};

class RecordSpool {
public:
    bool Open(const std::string& path, std::string* pError);
    bool IsOpen() const { return m_db.IsOpen(); }
    const std::string& Path() const { return m_db.Path(); }

    // Keeps the outcome of unit unitId of the record recordId (once: a second
    // Add of the same unit changes nothing).
    bool Add(const std::string& recordId, int64_t unitId, const UnitResult& result, std::string* pError);
    // Every entry, oldest first, each with all its steps. False when any
    // could not be read whole: nothing is delivered from a spool read in part.
    bool Read(std::vector<SpoolEntry>* pEntries, std::string* pError);
    // The entry was delivered.
    bool Remove(int64_t unitId, std::string* pError);
    // Moves the entry and its steps to spool_conflicts and
    // spool_conflict_steps, with why, for a person to look at.
    bool SetAside(int64_t unitId, const std::string& why, std::string* pError);
    // Entries of the record recordId.
    uint64_t Count(const std::string& recordId);

private:
    SqliteDb m_db;
};
