/*
 * Turns the record's summary rows into text tables on out, for one station or, when the name is
 * empty, for all of them. PrintSummary fetches rows through Record::Summary and folds each row's
 * passed, failed and other counts into Counts totals keyed by slot, job and day. It also tallies
 * failures by cause and prints the tables from those sorted maps. A second query, Record::Yields,
 * supplies the unit counts for the first-pass and final yields printed last. Boards still without
 * an outcome are only counted and reported in a note, never added to any table.
 */
#include "summary.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <vector>

namespace {

// Running sums of outcomes for one group. Add folds in one summary row, so each line of a table is
// the sum of every row that maps to it.
struct Counts {
    uint64_t passed = 0;
    uint64_t failed = 0;
    uint64_t other = 0;

    void Add(const SummaryRow& row)
    {
        passed += row.passed;
        failed += row.failed;
        other += row.other;
    }
};

// Percentage of passed among passed and failed; other outcomes are left out, so stopped or
// interrupted boards do not lower it. With 9 passed and 1 failed it gives "90.0 %"; with none
// tested it gives "-" rather than dividing by zero.
std::string Yield(const Counts& counts)
{
    uint64_t tested = counts.passed + counts.failed;
    if (tested == 0)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %%", 100.0 * static_cast<double>(counts.passed) / static_cast<double>(tested));
    return text;
}

// Writes the four columns without a line end, each 8 wide so they line up under the headers
// printed before the rows.
void PrintCounts(FILE* out, const Counts& counts)
{
    std::fprintf(out, "%8llu %8llu %8llu %8s", static_cast<unsigned long long>(counts.passed),
                 static_cast<unsigned long long>(counts.failed), static_cast<unsigned long long>(counts.other),
                 Yield(counts).c_str());
}

}  // namespace

bool PrintSummary(Record& record, const std::string& station, FILE* out, std::string* pError)
{
    std::vector<SummaryRow> rows;
    if (!record.Summary(station, &rows, pError))
        return false;
    // Only a named station that matches no row is an error. An empty name with no rows falls
    // through and prints that no board has an outcome.
    if (rows.empty() && !station.empty()) {
        // A name that is in no row: misspelt, or another record's station.
        std::vector<SummaryRow> all;
        if (!record.Summary("", &all, pError))
            return false;
        // The set drops duplicate names and sorts them, so the message lists each station once and
        // in order.
        std::set<std::string> known;
        for (const SummaryRow& row : all)
            known.insert(row.station);
        std::string list;
        for (const std::string& name : known)
            list += (list.empty() ? "" : ", ") + name;
        *pError = "no station " + station + " in the record" +
                  (list.empty() ? std::string(" (it holds no board yet)") : " (its stations: " + list + ")");
        return false;
    }

    std::map<std::pair<std::string, int>, Counts> perSlot;
    std::map<std::string, Counts> perJob;
    std::map<std::string, Counts> perDay;
    std::map<std::string, uint64_t> causes;
    Counts total;
    uint64_t running = 0;
    // Starts at 7, the length of the "station" header, and grows to the longest station name so
    // the slot table stays aligned.
    size_t stationWidth = 7;
    // Running boards are summed from every row before rows with no outcome are skipped, so those
    // rows add no empty line to any table.
    for (const SummaryRow& row : rows) {
        running += row.running;
        if (row.passed + row.failed + row.other == 0)
            continue;
        perSlot[{row.station, row.slot}].Add(row);
        perJob[row.job].Add(row);
        perDay[row.day].Add(row);
        total.Add(row);
        if (row.failed > 0)
            causes[row.cause.empty() ? "(no message)" : row.cause] += row.failed;
        stationWidth = std::max(stationWidth, row.station.size());
    }
    const int width = static_cast<int>(stationWidth);

    std::fprintf(out, "Summary of %s\n", station.empty() ? "all stations" : ("station " + station).c_str());
    const auto printRunning = [&] {
        if (running > 0) {
            std::fprintf(out,
                         "\n%llu board(s) have no outcome yet: running now, or left by a station that ended "
                         "without one (marked interrupted at its next start); not counted above\n",
                         static_cast<unsigned long long>(running));
        }
    };
    // All rows held only running boards, or there were none. The tables would be empty, so only
    // the note on running boards follows.
    if (total.passed + total.failed + total.other == 0) {
        std::fprintf(out, "No board has an outcome in the record yet.\n");
        printRunning();
        return true;
    }
    std::fprintf(out, "\nPer slot\n%-*s %4s   passed   failed    other    yield\n", width, "station", "slot");
    for (const auto& [key, counts] : perSlot) {
        std::fprintf(out, "%-*s %4d ", width, key.first.c_str(), key.second);
        PrintCounts(out, counts);
        std::fputc('\n', out);
    }
    std::fprintf(out, "\nPer job\n  passed   failed    other    yield  job\n");
    for (const auto& [job, counts] : perJob) {
        PrintCounts(out, counts);
        std::fprintf(out, "  %s\n", job.c_str());
    }
    std::fprintf(out, "\nPer day\n  passed   failed    other    yield  day\n");
    for (const auto& [day, counts] : perDay) {
        PrintCounts(out, counts);
        std::fprintf(out, "  %s\n", day.c_str());
    }
    if (!causes.empty()) {
        // What a line supervisor acts on first: the most frequent cause.
        std::vector<std::pair<std::string, uint64_t>> sorted(causes.begin(), causes.end());
        // Sorts by count, descending; stable_sort keeps the map's alphabetical order among causes
        // with equal counts.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        std::fprintf(out, "\nFailures by cause\n  failed  cause\n");
        for (const auto& [cause, count] : sorted)
            std::fprintf(out, "%8llu  %s\n", static_cast<unsigned long long>(count), cause.c_str());
    }
    std::fprintf(out, "\nTotal\n  passed   failed    other    yield  boards\n");
    PrintCounts(out, total);
    std::fprintf(out, "  %llu\n", static_cast<unsigned long long>(total.passed + total.failed + total.other));
    printRunning();
    std::fprintf(out, "\nother: stopped by the operator or interrupted; yield: passed / (passed + failed)\n");
    YieldCounts yields;
    // The tables are already written when this query runs, so a failure here returns false after
    // partial output.
    if (!record.Yields(station, &yields, pError))
        return false;
    // Unit yields use the unit count as denominator: 200 units with 180 first-pass gives "90.0 %",
    // and no units gives "-".
    const auto percent = [&yields](uint64_t passed) {
        char text[32];
        if (yields.units == 0)
            return std::string("-");
        std::snprintf(text, sizeof text, "%.1f %%",
                      100.0 * static_cast<double>(passed) / static_cast<double>(yields.units));
        return std::string(text);
    };
    std::fprintf(out, "\nUnits (a board with all its attempts)\n   units  first pass     final\n");
    std::fprintf(out, "%8llu %11s %9s\n", static_cast<unsigned long long>(yields.units),
                 percent(yields.firstPass).c_str(), percent(yields.finalPass).c_str());
    std::fprintf(out, "\nfirst pass: units that passed on their first attempt; final: units whose last attempt "
                      "passed\n");
    return true;
}
