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

std::string ShownConninfo(const std::string& conninfo)
{
    std::string shown = conninfo;
    size_t scheme = shown.find("://");
    if (scheme != std::string::npos) {
        // postgresql://user:password@host/db?password=...: drop the password
        // of the user part and any password parameter.
        size_t start = scheme + 3;
        size_t end = shown.find_first_of("/?", start);
        if (end == std::string::npos)
            end = shown.size();
        size_t at = shown.rfind('@', end);
        if (at != std::string::npos && at >= start) {
            size_t colon = shown.find(':', start);
            if (colon != std::string::npos && colon < at)
                shown.erase(colon, at - colon);
        }
        size_t query = shown.find('?');
        if (query != std::string::npos) {
            std::string kept;
            size_t pos = query + 1;
            while (pos <= shown.size()) {
                size_t amp = shown.find('&', pos);
                if (amp == std::string::npos)
                    amp = shown.size();
                std::string param = shown.substr(pos, amp - pos);
                if (param.rfind("password=", 0) != 0 && !param.empty())
                    kept += (kept.empty() ? "" : "&") + param;
                pos = amp + 1;
            }
            shown = shown.substr(0, query) + (kept.empty() ? "" : "?" + kept);
        }
        return shown;
    }
    // key=value form: drop password=value and password='quoted value'.
    std::string kept;
    size_t pos = 0;
    while (pos < shown.size()) {
        while (pos < shown.size() && shown[pos] == ' ')
            ++pos;
        if (pos >= shown.size())
            break;
        size_t end = pos;
        bool quoted = false;
        while (end < shown.size() && (quoted || shown[end] != ' ')) {
            if (shown[end] == '\\' && end + 1 < shown.size())
                ++end;
            else if (shown[end] == '\'')
                quoted = !quoted;
            ++end;
        }
        std::string pair = shown.substr(pos, end - pos);
        size_t eq = pair.find('=');
        std::string key = pair.substr(0, eq);
        while (!key.empty() && key.back() == ' ')
            key.pop_back();
        if (key != "password")
            kept += (kept.empty() ? "" : " ") + pair;
        pos = end;
    }
    return kept;
}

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
