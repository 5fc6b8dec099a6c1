// The Windows form has no libpq: the web view reads SQLite records only.
#include "web_db.h"

std::unique_ptr<SqlConn> OpenPostgresConn(const std::string& /*conninfo*/, bool /*readOnly*/, std::string* pError)
{
    *pError = "this zolk_station (Windows) reads SQLite records only, not a postgresql:// connection string";
    return nullptr;
}
