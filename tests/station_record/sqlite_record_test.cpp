// A SQLite record that cannot be used says where and why.
#include "station/record.h"

#include "common/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

TEST(SqliteRecord, AFileThatCannotBeARecordIsRefusedWithTheReason)
{
    TempDir dir("zolk_record_open");
    ASSERT_TRUE(dir.Made());
    std::ofstream(dir / "notes.txt") << "not a database, only some text that fills more than a header's bytes\n"
                                     << std::string(200, 'x');
    struct Case {
        const char* name;
        std::string path;
        const char* expected;
    };
    const Case cases[] = {
        {"missing folder", (dir / "missing" / "record.db").string(),
         "/missing/record.db: cannot open the file: unable to open database file"},
        {"another kind of file", (dir / "notes.txt").string(), "/notes.txt: cannot use the file: file is not a database"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(MakeSqliteRecord(c.path)->Open(&error)) << c.name;
        EXPECT_EQ(error.rfind("record " + dir.String(), 0), 0u) << error;
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.name << ": " << error;
    }
}

}  // namespace
