// The PostgreSQL record (and the web view's PostgreSQL reader) of a
// zolk_station built without libpq: the Windows form, and a Linux build with
// -DZOLK_STATION_POSTGRES=OFF (as the static build of the real-driver stage
// is: Debian has no static libpq with its Kerberos and LDAP libraries). A
// postgresql:// record is refused when it is opened, with the reason; the
// SQLite record is the same as in every other build.
#include "record.h"
#include "station_form.h"
#include "web_db.h"

namespace {

class NoPostgresRecord : public Record {
public:
    bool Open(std::string* pError) override { return Refuse(pError); }
    bool MarkInterrupted(const std::string&, const std::string&, uint64_t*, std::string* pError) override
    {
        return Refuse(pError);
    }
    bool StartUnit(const UnitStart&, UnitTaken*, std::string* pError) override { return Refuse(pError); }
    bool FinishUnit(int64_t, const UnitResult&, std::string* pError) override { return Refuse(pError); }
    bool CommandRan(int64_t, const std::string&, int, const std::string&, std::string* pError) override
    {
        return Refuse(pError);
    }
    bool Yields(const std::string&, YieldCounts*, std::string* pError) override { return Refuse(pError); }
    bool Summary(const std::string&, std::vector<SummaryRow>*, std::string* pError) override
    {
        return Refuse(pError);
    }
    bool HasUnitsOf(const std::string&, const std::string&, bool*, std::string* pError) override
    {
        return Refuse(pError);
    }

private:
    static bool Refuse(std::string* pError)
    {
        *pError = kNoPostgresRecord;
        return false;
    }
};

}  // namespace

std::unique_ptr<Record> MakePostgresRecord(const std::string& conninfo, const std::string& spoolPath)
{
    (void)conninfo;
    (void)spoolPath;
    return std::make_unique<NoPostgresRecord>();
}

std::unique_ptr<SqlConn> OpenPostgresConn(const std::string& /*conninfo*/, bool /*readOnly*/, std::string* pError)
{
    *pError = kNoPostgresReader;
    return nullptr;
}
