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

const char* const kYieldQuery =
    "WITH decided AS ("
    " SELECT unit_id, outcome, ROW_NUMBER() OVER (PARTITION BY unit_id ORDER BY attempt) AS first_rank,"
    " ROW_NUMBER() OVER (PARTITION BY unit_id ORDER BY attempt DESC) AS last_rank"
    " FROM attempts WHERE outcome IN ('passed', 'failed') AND unit_id IN ("
    "  SELECT unit_id FROM attempts WHERE $1 = '' OR station_name = $1 OR station_host || '/' || station_name = $1))"
    " SELECT COUNT(DISTINCT unit_id),"
    " COALESCE(SUM(CASE WHEN first_rank = 1 AND outcome = 'passed' THEN 1 ELSE 0 END), 0),"
    " COALESCE(SUM(CASE WHEN last_rank = 1 AND outcome = 'passed' THEN 1 ELSE 0 END), 0)"
    " FROM decided";
