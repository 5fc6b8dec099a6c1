// What both kinds of record share: the names of the outcomes and the
// schema version this program knows.
#include "record.h"
#include "record_common.h"

const char* UnitOutcomeName(UnitOutcome outcome)
{
    switch (outcome) {
    case UnitOutcome::Passed:
        return "passed";
    case UnitOutcome::Failed:
        return "failed";
    case UnitOutcome::Stopped:
        return "stopped";
    case UnitOutcome::Interrupted:
        return "interrupted";
    }
    return "failed";
}

std::string NewerSchemaMessage(const std::string& where, int found)
{
    return where + " has schema version " + std::to_string(found) + ", newer than version " +
           std::to_string(kRecordSchemaVersion) +
           " that this zolk_station knows: use a newer zolk_station with this record";
}

const char* const kInterruptedMessage = "the station ended before the board's outcome was recorded";
