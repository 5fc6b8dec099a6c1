// The record's counts as a table for people: per slot, per job, per day, the
// failures by cause (most frequent first) and in all,
// with the yield of each (passed over passed and failed; boards stopped by
// the operator or interrupted by a crash are counted apart and do not lower
// the yield).
#pragma once

#include "record.h"

#include <cstdio>
#include <string>

// station: empty for every station in the record, else a station's name or
// "host/name". False with *pError when the record cannot be read, or holds
// no station of that name.
bool PrintSummary(Record& record, const std::string& station, FILE* out, std::string* pError);
