// The two engines' schemas are written out separately (SQL dialects differ);
// what the stations, the web view and the record guide's queries rely on is that
// both have the same tables and views with the same columns in the same
// order, of the same kind. Both records are made by their own migrations and
// read back from each engine's catalogue.
#include "record_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// What a declared type holds, in both dialects' words; views in SQLite carry
// no declared type for computed columns, so views are compared by name only.
std::string KindOf(std::string type)
{
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    if (type.find("int") != std::string::npos) {
        return "integer";
    }
    if (type.find("char") != std::string::npos || type.find("text") != std::string::npos) {
        return "text";
    }
    if (type.find("real") != std::string::npos || type.find("double") != std::string::npos ||
        type.find("float") != std::string::npos || type.find("numeric") != std::string::npos) {
        return "real";
    }
    if (type.find("blob") != std::string::npos || type.find("bytea") != std::string::npos) {
        return "bytes";
    }
    return type.empty() ? "-" : type;
}

// table or view -> its columns in order ("name kind"; views: "name").
using Schema = std::map<std::string, std::vector<std::string>>;

Schema Collect(const SqlRows& rows)
{
    Schema schema;
    for (const auto& row : rows) {
        const bool view = row[1] == "view" || row[1] == "VIEW";
        schema[row[0] + (view ? " (view)" : "")].push_back(view ? row[2] : row[2] + " " + KindOf(row[3]));
    }
    return schema;
}

std::string Show(const Schema& schema)
{
    std::ostringstream out;
    for (const auto& [table, columns] : schema) {
        out << table << ":";
        for (const std::string& column : columns) {
            out << " " << column << ",";
        }
        out << "\n";
    }
    return out.str();
}

TEST(RecordSchemaPostgres, BothEnginesHaveTheSameTablesViewsAndColumns)
{
    auto sqlite = MakeSqliteBackend();
    auto postgres = MakePostgresBackend();
    std::string why;
    ASSERT_TRUE(sqlite->Ready(&why)) << why;
    if (!postgres->Ready(&why)) {
        GTEST_SKIP() << why;
    }
    std::string error;
    auto sqliteRecord = sqlite->Make();
    ASSERT_TRUE(sqliteRecord->Open(&error)) << error;
    auto postgresRecord = postgres->Make();
    ASSERT_TRUE(postgresRecord->Open(&error)) << error;

    const Schema fromSqlite = Collect(sqlite->Query(
        "SELECT m.name, m.type, c.name, c.type FROM sqlite_master m, pragma_table_info(m.name) c "
        "WHERE m.type IN ('table', 'view') AND m.name NOT LIKE 'sqlite_%' ORDER BY m.name, c.cid"));
    const Schema fromPostgres = Collect(postgres->Query(
        "SELECT c.table_name, t.table_type, c.column_name, c.data_type FROM information_schema.columns c "
        "JOIN information_schema.tables t USING (table_schema, table_name) "
        "WHERE c.table_schema = current_schema() ORDER BY c.table_name, c.ordinal_position"));
    ASSERT_FALSE(fromSqlite.empty());
    EXPECT_EQ(Show(fromSqlite), Show(fromPostgres));
}

}  // namespace
