// The Windows station keeps SQLite records only: libpq is not built for the
// Windows form. A postgresql:// record is refused at once, before any board
// is run, with a message that says so.
#include "record.h"

namespace {

class NoPostgresRecord final : public Record {
public:
    bool Open(std::string* pError) override
    {
        *pError = "this zolk_station (Windows) keeps SQLite records only: give a SQLite file as the record, "
                  "not a postgresql:// connection string";
        return false;
    }
    bool MarkInterrupted(const std::string&, const std::string&, uint64_t*, std::string* pError) override
    {
        return Open(pError);
    }
    bool StartUnit(const UnitStart&, UnitTaken*, std::string* pError) override { return Open(pError); }
    bool CommandRan(int64_t, const std::string&, int, const std::string&, std::string* pError) override
    {
        return Open(pError);
    }
    bool Yields(const std::string&, YieldCounts*, std::string* pError) override { return Open(pError); }
    bool FinishUnit(int64_t, const UnitResult&, std::string* pError) override { return Open(pError); }
    bool Summary(const std::string&, std::vector<SummaryRow>*, std::string* pError) override { return Open(pError); }
    bool HasUnitsOf(const std::string&, const std::string&, bool*, std::string* pError) override
    {
        return Open(pError);
    }
};

}  // namespace

std::unique_ptr<Record> MakePostgresRecord(const std::string& /*conninfo*/, const std::string& /*spoolPath*/)
{
    return std::make_unique<NoPostgresRecord>();
}
