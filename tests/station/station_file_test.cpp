// The station file: a complete one read into its values, and each kind of
// mistake refused with the file, the line and what is wrong.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "common/case_name.h"
#include "common/temp_dir.h"
#include "station_file.h"

namespace {

// The temporary stream is closed at the end of the statement, so the whole text is on disk before
// any reader opens the file.
void Write(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream(path) << text;
}

class StationFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // ASSERT in SetUp ends the test before it reads files from a folder that could not be
        // made.
        ASSERT_TRUE(m_dir.Made());
        // Every station file here names job.toml, and a missing job file is refused on its own
        // line, so each test gets a real one with a single write step.
        Write(m_dir / "job.toml", "[[step]]\nwrite = \"app.bin\"\nbank = 0\n");
    }
    std::string File(const std::string& text)
    {
        // Each call overwrites the same line.toml, so a test can read several station files in
        // turn; the returned path is the prefix of every expected error.
        Write(m_dir / "line.toml", text);
        return (m_dir / "line.toml").string();
    }
    TempDir m_dir{"zolk_station_file"};
};

TEST_F(StationFileTest, ReadsEveryKey)
{
    StationConfig c;
    std::string error;
    // The second argument is the folder where the zolk_qex beside zolk_station is looked for; this
    // file has no zolk_qex key, so that folder decides c.zolkQex.
    ASSERT_TRUE(ReadStationFile(File(R"(name = "line-1"
job = "job.toml"
record = "db/line.sqlite"
[[slot]]
port = "/dev/ttyUSB0"
[[slot]]
port = "auto"
[reset]
line = "rts"
ms = 50
[unit-data]
storage = "snor"
address = "0x1F000"
fields = [
  { value = "serial", counter = "board", start = 1000, format = "QX-%06u", size = 16 },
  { value = "chip", bytes = 4 },
  { value = "date" },
]
)"),
                                std::filesystem::path(ZOLK_QEX_PATH).parent_path().string(), &c, &error))
        << error;
    EXPECT_EQ(c.name, "line-1");
    // Relative job and record paths are resolved against the station file's folder, not the
    // working directory.
    EXPECT_EQ(c.jobFile, (m_dir / "job.toml").string());
    EXPECT_EQ(c.record, (m_dir / "db/line.sqlite").string());
    // The file has no reports key, yet reportsDir comes out as a reports folder beside the station
    // file.
    EXPECT_EQ(c.reportsDir, (m_dir / "reports").string());
    EXPECT_EQ(c.zolkQex, ZOLK_QEX_PATH);  // the one beside zolk_station
    ASSERT_EQ(c.slots.size(), 2u);
    EXPECT_EQ(c.slots[1].port, "auto");
    EXPECT_EQ(c.resetLine, ResetLine::Rts);
    EXPECT_EQ(c.resetMs, 50u);
    ASSERT_TRUE(c.unitData.present);
    // The address is given as hex text and read as a number; "12k" is refused in the table below.
    EXPECT_EQ(c.unitData.address, 0x1F000u);
    EXPECT_EQ(c.unitData.counter, "board");
    EXPECT_EQ(c.unitData.counterStart, 1000u);
    ASSERT_EQ(c.unitData.fields.size(), 3u);
    EXPECT_EQ(c.unitData.fields[0].size, 16u);
    EXPECT_EQ(c.unitData.fields[1].bytes, 4u);
    // A date field without a format gets "%Y-%m-%d".
    EXPECT_EQ(c.unitData.fields[2].format, "%Y-%m-%d");
}

TEST_F(StationFileTest, DefaultsBesideTheStationFile)
{
    StationConfig c;
    std::string error;
    ASSERT_TRUE(ReadStationFile(File("name = \"a\"\njob = \"job.toml\"\nzolk_qex = \"/bin/true\"\n"
                                     "[[slot]]\nport = \"/dev/pts/3\"\n"),
                                "", &c,
                                &error))
        << error;
    // The record defaults to line.sqlite beside the station file, although the station's name is
    // "a".
    EXPECT_EQ(c.record, (m_dir / "line.sqlite").string());
    EXPECT_FALSE(c.unitData.present);
    EXPECT_EQ(c.resetLine, ResetLine::None);
    // The same config is read into again; a postgresql: record is kept exactly as written, not
    // joined to the folder.
    ASSERT_TRUE(ReadStationFile(File("name = \"a\"\njob = \"job.toml\"\nzolk_qex = \"/bin/true\"\n"
                                     "record = \"postgresql://db/line\"\n"
                                     "[[slot]]\nport = \"/dev/pts/3\"\n"),
                                "", &c, &error));
    EXPECT_EQ(c.record, "postgresql://db/line");
}

struct BadFile {
    const char* name;
    const char* text;  // after name and job
    // Errors without a line number begin with a space, so NoSlot expects "PATH: the station file
    // needs…".
    const char* error;  // after "PATH:"
};

// Inheriting StationFileTest gives every case the same SetUp, so job.toml exists.
class StationFileRefused : public StationFileTest, public ::testing::WithParamInterface<BadFile> {};

TEST_P(StationFileRefused, NamesTheLineAndTheFault)
{
    StationConfig c;
    std::string error;
    const std::string path =
        File(std::string("name = \"a\"\njob = \"job.toml\"\nzolk_qex = \"/bin/true\"\n") + GetParam().text);
    EXPECT_FALSE(ReadStationFile(path, "", &c, &error));
    EXPECT_EQ(error, path + ":" + GetParam().error);
}

const BadFile kBadFiles[] = {
    {"NoSlot", "", " the station file needs at least one [[slot]] with a port"},
    {"MisspeltKey", "[[slot]]\nport = \"auto\"\n[reset]\nlines = \"dtr\"\n", "7: unknown key 'lines' in [reset]"},
    {"RelativePort", "[[slot]]\nport = \"ttyUSB0\"\n",
     "5: port must be a device path (/dev/ttyUSB0, /dev/serial/by-id/...), usb-serial: and the adapter's USB serial "
     "number, or \"auto\", not \"ttyUSB0\""},
    {"AdapterWithoutSerial", "[[slot]]\nport = \"usb-serial:\"\n",
     "5: port must be a device path (/dev/ttyUSB0, /dev/serial/by-id/...), usb-serial: and the adapter's USB serial "
     "number, or \"auto\", not \"usb-serial:\""},
    {"AdapterSerialWithATab", "[[slot]]\nport = \"usb-serial:A1\\tB2\"\n",
     "5: port must be a device path (/dev/ttyUSB0, /dev/serial/by-id/...), usb-serial: and the adapter's USB serial "
     "number, or \"auto\", not \"usb-serial:A1\tB2\""},
    {"SameAdapterTwice", "[[slot]]\nport = \"usb-serial:A1B2C3\"\n[[slot]]\nport = \"usb-serial:A1B2C3\"\n",
     "7: the port usb-serial:A1B2C3 is named by two slots"},
    {"SamePortTwice", "[[slot]]\nport = \"/dev/ttyUSB0\"\n[[slot]]\nport = \"/dev/ttyUSB0\"\n",
     "7: the port /dev/ttyUSB0 is named by two slots"},
    {"ResetLine", "[[slot]]\nport = \"auto\"\n[reset]\nline = \"cts\"\n", "7: line must be \"dtr\" or \"rts\", not \"cts\""},
    {"ResetTooLong", "[[slot]]\nport = \"auto\"\n[reset]\nline = \"dtr\"\nms = 60000\n", "8: ms must be from 0 to 10000"},
    {"UnitStorage", "[[slot]]\nport = \"auto\"\n[unit-data]\nstorage = \"ram\"\naddress = 0\nfields = []\n",
     "7: storage must be \"eflash\" or \"snor\""},
    {"UnitNoFields", "[[slot]]\nport = \"auto\"\n[unit-data]\nstorage = \"snor\"\naddress = 0\n",
     "6: [unit-data] needs fields: a list of { value = \"serial\" | \"chip\" | \"date\", ... }"},
    {"UnitAddressText", "[[slot]]\nport = \"auto\"\n[unit-data]\nstorage = \"snor\"\naddress = \"12k\"\nfields = []\n",
     "8: address must be a number from 0 to 4294967295, not '12k'"},
    {"SerialWithoutCounter",
     "[[slot]]\nport = \"auto\"\n[unit-data]\nstorage = \"snor\"\naddress = 0\nfields = [{ value = \"serial\" }]\n",
     " the serial field needs counter"},
    {"BadSerialFormat",
     "[[slot]]\nport = \"auto\"\n[unit-data]\nstorage = \"snor\"\naddress = 0\n"
     "fields = [{ value = \"serial\", counter = \"c\", format = \"%s\" }]\n",
     "9: the serial format \"%s\" may hold one %u, %d, %x or %X (with a 0 or - flag and a width below 100) and %% for "
     "a percent sign"},
    {"NumberAndText",
     "[[slot]]\nport = \"auto\"\n[unit-data]\nstorage = \"snor\"\naddress = 0\n"
     "fields = [{ value = \"date\", bytes = 4, format = \"%Y\" }]\n",
     "9: a field is a number (bytes) or a text (format, size), not both"},
    {"TwoSerials",
     "[[slot]]\nport = \"auto\"\n[unit-data]\nstorage = \"snor\"\naddress = 0\n"
     "fields = [{ value = \"serial\", counter = \"c\" }, { value = \"serial\", counter = \"c\", bytes = 4 }]\n",
     "9: the unit data can hold one serial field"},
    // Fields that cannot hold the first serial number, or any date: every
    // board would fail after its job, each with a number used up.
    {"SerialTextNeverFits",
     "[[slot]]\nport = \"auto\"\n[unit-data]\nstorage = \"snor\"\naddress = 0\n"
     "fields = [\n{ value = \"serial\", counter = \"c\", start = 1000, format = \"QX-%05u\", size = 4 }]\n",
     "10: this unit-data field can never be written: the serial number \"QX-01000\" is longer than its 4 bytes"},
    {"SerialNumberNeverFits",
     "[[slot]]\nport = \"auto\"\n[unit-data]\nstorage = \"snor\"\naddress = 0\n"
     "fields = [{ value = \"chip\" },\n{ value = \"serial\", counter = \"c\", start = 70000, bytes = 2 }]\n",
     "10: this unit-data field can never be written: the serial number 70000 does not fit in 2 bytes"},
    {"NotToml", "[[slot]\n", "4: Error while parsing table header: expected ']', saw '\\n'"},
    // A lone continuation byte, and a Latin-1 text saved by an editor that
    // does not write UTF-8.
    {"LoneContinuationByte", "[[slot]]\nport = \"auto\"\n# \x80\n", "6: not UTF-8 text"},
    {"Latin1", "[[slot]]\nport = \"/dev/ttyUSB0\" # Pr\xfc" "fplatz\n", "5: not UTF-8 text"},
    // A letter where only a space or a comment may follow.
    {"LetterAfterAValue", "[[slot]]\nport = \"auto\" \xc3\xa9\n",
     "5: Error while parsing key-value pair: expected a comment or whitespace, saw '\xc3\xa9'"},
};

// Each kBadFiles entry becomes its own run of NamesTheLineAndTheFault.
INSTANTIATE_TEST_SUITE_P(Table, StationFileRefused, ::testing::ValuesIn(kBadFiles), CaseName());

TEST_F(StationFileTest, MissingFilesAreRefused)
{
    StationConfig c;
    std::string error;
    std::string path = File("name = \"a\"\njob = \"nojob.toml\"\n[[slot]]\nport = \"auto\"\n");
    EXPECT_FALSE(ReadStationFile(path, "", &c, &error));
    EXPECT_EQ(error, path + ":2: cannot read the job file " + (m_dir / "nojob.toml").string() +
                         ": No such file or directory");
    path = File("name = \"a\"\njob = \"job.toml\"\nzolk_qex = \"zolk_qex_not_there\"\n[[slot]]\nport = \"auto\"\n");
    EXPECT_FALSE(ReadStationFile(path, "", &c, &error));
    EXPECT_EQ(error, path + ":3: cannot find zolk_qex_not_there beside zolk_station or in PATH");
    // A zolk file is resolved against the station file's folder before it is read.
    path = File("name = \"a\"\njob = \"job.toml\"\nzolk = \"zolk.rom\"\n[[slot]]\nport = \"auto\"\n");
    EXPECT_FALSE(ReadStationFile(path, "", &c, &error));
    EXPECT_EQ(error, path + ":3: cannot read " + (m_dir / "zolk.rom").string() + ": No such file or directory");
}

TEST_F(StationFileTest, DateThatNeverFitsIsRefused)
{
    StationConfig c;
    std::string error;
    const std::string path = File("name = \"a\"\njob = \"job.toml\"\nzolk_qex = \"/bin/true\"\n[[slot]]\n"
                                  "port = \"auto\"\n[unit-data]\nstorage = \"snor\"\naddress = 0\n"
                                  "fields = [{ value = \"date\", format = \"%Y-%m-%d\", size = 8 }]\n");
    EXPECT_FALSE(ReadStationFile(path, "", &c, &error));
    // Only the text before the first quote is compared, because the quoted date depends on the day
    // the test runs.
    EXPECT_EQ(error.substr(0, error.find('"')), path + ":9: this unit-data field can never be written: the date ");
    EXPECT_NE(error.find("is longer than its 8 bytes"), std::string::npos) << error;
}

// A record path that cannot be a record: the station file's line and the
// system's reason, before anything starts.
TEST_F(StationFileTest, RecordThatCannotBeWrittenIsRefused)
{
    std::filesystem::create_directories(m_dir / "locked");
    // The folder is left readable and searchable but not writable, so making a record inside it
    // must fail.
    std::filesystem::permissions(m_dir / "locked", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // Root passes write checks regardless of mode bits; access shows whether the lock really holds
    // here.
    const bool permissionsHold = access((m_dir / "locked").c_str(), W_OK) != 0;  // not for root
    struct {
        const char* record;
        std::string error;
    } const cases[] = {
        {"reports", "the record " + (m_dir / "reports").string() + " is a folder: name a file in it"},
        {"locked/line.sqlite",
         "cannot make the record " + (m_dir / "locked/line.sqlite").string() + ": " + (m_dir / "locked").string() +
             ": Permission denied"},
    };
    // The reports folder is made before the loop, so record = "reports" names an existing folder,
    // not a file.
    std::filesystem::create_directories(m_dir / "reports");
    for (const auto& c : cases) {
        // The locked case is skipped when the lock does not hold, as under root; the folder case
        // still runs.
        if (std::string(c.record).rfind("locked", 0) == 0 && !permissionsHold) {
            continue;
        }
        StationConfig config;
        std::string error;
        const std::string path = File(std::string("name = \"a\"\njob = \"job.toml\"\nzolk_qex = \"/bin/true\"\nrecord = \"") +
                                      c.record + "\"\n[[slot]]\nport = \"auto\"\n");
        EXPECT_FALSE(ReadStationFile(path, "", &config, &error));
        EXPECT_EQ(error, path + ":4: " + c.error);
    }
    // Owner write access is given back, undoing the lock made above.
    std::filesystem::permissions(m_dir / "locked", std::filesystem::perms::owner_all);
}

// One device under two names: a link and its target, two links.
TEST_F(StationFileTest, SamePortUnderTwoNamesIsRefused)
{
    // An ordinary empty file is the target: two port names are compared by the path their links
    // lead to.
    Write(m_dir / "ttyS9", "");
    std::filesystem::create_symlink(m_dir / "ttyS9", m_dir / "by-name");
    // The link target is relative, so other-name leads to by-name and on to ttyS9, a chain of two
    // links.
    std::filesystem::create_symlink("by-name", m_dir / "other-name");
    const std::string target = (m_dir / "ttyS9").string();
    for (const auto& [first, second] : {std::pair{target, (m_dir / "by-name").string()},
                                        std::pair{(m_dir / "by-name").string(), (m_dir / "other-name").string()}}) {
        StationConfig c;
        std::string error;
        const std::string path = File("name = \"a\"\njob = \"job.toml\"\nzolk_qex = \"/bin/true\"\n[[slot]]\n"
                                      "port = \"" + first + "\"\n[[slot]]\nport = \"" + second + "\"\n");
        EXPECT_FALSE(ReadStationFile(path, "", &c, &error));
        EXPECT_EQ(error, path + ":7: the port " + second + " is " + target + ", as " + first + " of another slot");
    }
}

TEST_F(StationFileTest, JobImageFilesAreTheWrittenAndVerifiedOnes)
{
    // Only steps that write or verify an image count: the low-format step has no file, and the
    // read step's dump.bin is output, not an image.
    Write(m_dir / "job2.toml", "[[step]]\nlow-format = true\n[[step]]\nwrite = \"a.hex\"\nstorage = \"eflash\"\n"
                               "verify = true\n[[step]]\nverify = \"/abs/b.bin\"\nstorage = \"snor\"\n"
                               "[[step]]\nread = \"dump.bin\"\nbank = 0\n");
    // The expected list shows the order of the steps; a.hex is joined to the job file's folder
    // while the absolute /abs/b.bin is kept as written, and the write step's verify = true adds no
    // second entry.
    EXPECT_EQ(JobImageFiles((m_dir / "job2.toml").string()),
              (std::vector<std::string>{(m_dir / "a.hex").string(), "/abs/b.bin"}));
}

}  // namespace
