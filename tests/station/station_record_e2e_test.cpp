// zolk_station's SQLite record when its file or its disk fails under it:
// a record file on a disk that fills up while boards run, and a record file
// deleted or replaced while the station runs or between two runs. Whole
// stations against simulated boards, the record read back with SQLite.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <fstream>

#include "common/file_data.h"
#include "common/pattern.h"
#include "station_fixture.h"

namespace station_e2e {
namespace {

std::string SlotLine(int slot, const std::string& what)
{
    return "slot " + std::to_string(slot) + " \\([^)]*\\): " + what;
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

class StationRecordE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.Made());
        // Small images: what happens to the record is what counts here.
        WriteAll(m_dir / "hsm.bin", Pattern(0x12000, 1));
        WriteAll(m_dir / "zolk.rom", Pattern(4 * 1024, 2));
        WriteAll(m_dir / "app.bin", Pattern(2 * 1024, 3));
        std::ofstream(m_dir / "job.toml") << "[[step]]\nwrite = \"app.bin\"\nstorage = \"eflash\"\naddr = 0\n";
        m_board = std::make_unique<Board>(m_dir.Path(), "board1");
        ASSERT_TRUE(m_board->Started()) << m_board->Error();
    }

    void TearDown() override
    {
        if (m_mounted) {
            umount2(m_disk.c_str(), MNT_DETACH);
        }
        if (HasFailure() && m_dir.Made()) {
            m_dir.Keep();
            fprintf(stderr, "kept %s\n", m_dir.String().c_str());
        }
    }

    // A station of one slot with unit data, its record at `record` (relative
    // to the station file's folder).
    void WriteStation(const std::string& record)
    {
        std::ofstream f(m_dir / "line.toml");
        f << "name = \"line-1\"\njob = \"job.toml\"\nzolk = \"zolk.rom\"\nhsm = \"hsm.bin\"\nzolk_qex = \""
          << ZOLK_QEX_PATH << "\"\nrecord = \"" << record << "\"\n[[slot]]\nport = \"" << m_board->Port()
          << "\"\n[unit-data]\nstorage = \"snor\"\naddress = 4096\nfields = [\n"
             "  { value = \"serial\", counter = \"board\", start = 1, format = \"QX-%05u\", size = 8 },\n]\n";
    }

    std::unique_ptr<StationProcess> Start(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"--plain"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("line.toml");
        return std::make_unique<StationProcess>(args, m_dir.Path());
    }

    // One board through the slot: in, PASS, out.
    void OneBoard(StationProcess& station, const std::string& serial)
    {
        ASSERT_TRUE(m_board->Control("insert"));
        ASSERT_TRUE(station.WaitFor(SlotLine(1, "PASS " + serial))) << station.Output();
        ASSERT_TRUE(m_board->Control("remove"));
        m_board->Erase();  // the next board is another one
        ASSERT_TRUE(station.WaitFor(SlotLine(1, "waiting for a board"))) << station.Output();
    }

    TempDir m_dir{"zolk_station_record_e2e"};
    std::unique_ptr<Board> m_board;
    fs::path m_disk;
    bool m_mounted = false;
};

// The record's disk fills up while a board runs: the board still shows
// PASS, its outcome waits in the spool beside the station file (said once),
// survives a stop and a start that the full disk refuses, and is written
// once, whole, when the disk has room again. Nothing is marked interrupted.
TEST_F(StationRecordE2E, AFullDiskKeepsTheOutcomeUntilTheRecordTakesIt)
{
    m_disk = m_dir / "disk";
    fs::create_directories(m_disk);
    if (mount("tmpfs", m_disk.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a small file system for the record here: " << strerror(errno);
    }
    m_mounted = true;
    WriteStation("disk/line.sqlite");
    auto station = Start();
    ASSERT_TRUE(station->Saw(SlotLine(1, "waiting for a board"))) << station->Output();
    OneBoard(*station, "QX-00001");
    if (HasFatalFailure()) {
        return;
    }

    ASSERT_TRUE(m_board->Control("insert"));
    ASSERT_TRUE(station->WaitFor(SlotLine(1, "serial number QX-00002"))) << station->Output();
    {
        // Whatever room is left goes to a filler.
        std::ofstream filler(m_disk / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
    }
    ASSERT_TRUE(station->WaitFor(SlotLine(1, "PASS QX-00002"))) << station->Output();
    ASSERT_TRUE(station->Saw("1 result\\(s\\) wait in the spool for the record file", 15000)) << station->Output();
    station->Signal(SIGINT);
    ASSERT_EQ(station->Wait(), 0) << station->Output();
    EXPECT_EQ(station->Output().find("did not take this board's outcome"), std::string::npos) << station->Output();
    ASSERT_TRUE(m_board->Control("remove"));
    m_board->Erase();  // the next board is another one

    // Started again with the disk still full: refused, with why; the
    // outcome stays in the spool.
    auto refused = Start();
    EXPECT_EQ(refused->Wait(), 1) << refused->Output();
    EXPECT_NE(refused->Output().find("1 outcome(s) wait in the spool " + (m_dir / "zolk_station.spool.sqlite").string()),
              std::string::npos)
        << refused->Output();

    fs::remove(m_disk / "filler");
    auto again = Start();
    ASSERT_TRUE(again->Saw(SlotLine(1, "waiting for a board"))) << again->Output();
    again->Signal(SIGINT);
    ASSERT_EQ(again->Wait(), 0) << again->Output();
    EXPECT_EQ(again->Output().find("interrupted"), std::string::npos) << again->Output();

    const std::string all = station->Output() + refused->Output() + again->Output();
    EXPECT_LE(Count(all, "cannot take the outcome yet"), 1u) << all;
    RecordReader record(m_disk / "line.sqlite");
    EXPECT_EQ(record.Rows("SELECT serial, outcome, (SELECT COUNT(*) FROM steps WHERE attempt_id = id) FROM unit_attempts"
                          " ORDER BY id"),
              (std::vector<std::string>{"1|passed|6", "2|passed|6"}));
    RecordReader spool(m_dir / "zolk_station.spool.sqlite");
    EXPECT_EQ(spool.Rows("SELECT COUNT(*) FROM spool_units"), std::vector<std::string>{"0"});
}

// Another process holds the record file's write lock (a long report query
// in a transaction): the board put in waits for its number as "record
// slow", has nothing written to it, and Ctrl-C ends the station within a second, the
// record's wait given up rather than left behind.
TEST_F(StationRecordE2E, AWriteLockHeldElsewhereHoldsNoStop)
{
    WriteStation("line.sqlite");
    auto station = Start();
    ASSERT_TRUE(station->Saw(SlotLine(1, "waiting for a board"))) << station->Output();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((m_dir / "line.sqlite").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    ASSERT_TRUE(m_board->Control("insert"));
    ASSERT_TRUE(station->Saw(SlotLine(1, "record slow: the board waits for its serial number"), 10000))
        << station->Output();
    // Read, but nothing written before a number.
    EXPECT_FALSE(station->Saw(SlotLine(1, "write started"), 0)) << station->Output();
    const int64_t stopAt = NowMs();
    station->Signal(SIGINT);
    const int status = station->Wait(10000);
    const int64_t stopMs = NowMs() - stopAt;
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(status, 0) << station->Output();
    EXPECT_LT(stopMs, 1000) << station->Output();
    fprintf(stderr, "Ctrl-C ended the station in %lld ms while another process held the record\n",
            static_cast<long long>(stopMs));
    EXPECT_TRUE(station->Saw("slot 1: the record gave this board no serial number", 0)) << station->Output();
    EXPECT_EQ(station->Output().find("the record did not end its work"), std::string::npos) << station->Output();
    ASSERT_TRUE(m_board->Control("remove"));
    RecordReader record(m_dir / "line.sqlite");
    EXPECT_EQ(record.Rows("SELECT COUNT(*) FROM units"), std::vector<std::string>{"0"});
}

// The record file deleted, or replaced by another file, while the station
// runs: the station says so within a scan, takes no new board (a board put
// in is neither numbered nor loaded) and ends normally on Ctrl-C. A start
// after the deletion does not begin a new numbering silently: the reports
// of the numbered boards are there, so it needs --new-record.
TEST_F(StationRecordE2E, ARecordFileGoneWhileRunningIsNoticed)
{
    struct Case {
        const char* name;
        bool replace;
        const char* said;
    };
    const Case cases[] = {
        {"deleted", false, "was deleted while the station ran: no slot takes a new board"},
        {"replaced", true, "was replaced by another file while the station ran: no slot takes a new board"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteStation(std::string(c.name) + ".sqlite");
        const fs::path recordPath = m_dir / (std::string(c.name) + ".sqlite");
        fs::remove_all(m_dir / "reports");
        auto station = Start();
        ASSERT_TRUE(station->Saw(SlotLine(1, "waiting for a board"))) << station->Output();
        OneBoard(*station, "QX-00001");
    if (HasFatalFailure()) {
        return;
    }
        station->Mark();
        if (c.replace) {
            fs::copy_file(recordPath, m_dir / "copy.sqlite", fs::copy_options::overwrite_existing);
            fs::rename(m_dir / "copy.sqlite", recordPath);
        } else {
            fs::remove(recordPath);
        }
        ASSERT_TRUE(station->Saw(c.said, 5000)) << station->Output();
        ASSERT_TRUE(m_board->Control("insert"));
        ASSERT_TRUE(station->Saw(SlotLine(1, "a fresh board is in"))) << station->Output();
        const int64_t until = NowMs() + 3000;
        while (NowMs() < until) {
            station->Pump(100);
        }
        EXPECT_FALSE(station->Saw(SlotLine(1, "serial number"), 0)) << station->Output();
        // Read, but nothing written before a number.
        EXPECT_FALSE(station->Saw(SlotLine(1, "write started"), 0)) << station->Output();
        station->Signal(SIGINT);
        ASSERT_EQ(station->Wait(), 0) << station->Output();
        EXPECT_TRUE(station->Saw("slot 1: the record gave this board no serial number", 0)) << station->Output();
        ASSERT_TRUE(m_board->Control("remove"));
        m_board->Erase();  // the next board is another one
        if (c.replace) {
            continue;
        }
        // Started again: refused, and no record made.
        auto refused = Start();
        EXPECT_EQ(refused->Wait(), 1) << refused->Output();
        // (The record's write-ahead log, left behind by the deletion, is
        // the first sign found; the reports would be the next.)
        EXPECT_NE(refused->Output().find("zolk_station: the record " + recordPath.string() +
                                         " holds no board of station line-1, but " + recordPath.string() +
                                         "-wal is there without its record: a new record would give serial numbers "
                                         "that boards already carry. Put the station's record back, or start with "
                                         "--new-record to begin a new one"),
                  std::string::npos)
            << refused->Output();
        EXPECT_FALSE(fs::exists(recordPath));
        // Every file of the record gone: the reports still tell.
        fs::remove(recordPath.string() + "-wal");
        fs::remove(recordPath.string() + "-shm");
        auto refusedAgain = Start();
        EXPECT_EQ(refusedAgain->Wait(), 1) << refusedAgain->Output();
        EXPECT_NE(refusedAgain->Output().find("holds no board of station line-1, but the reports folder " +
                                              (m_dir / "reports").string() + " holds reports of boards it ran"),
                  std::string::npos)
            << refusedAgain->Output();
        EXPECT_FALSE(fs::exists(recordPath));
        // Asked for: a new record, numbered from the start again.
        auto renewed = Start({"--new-record"});
        ASSERT_TRUE(renewed->Saw(SlotLine(1, "waiting for a board"))) << renewed->Output();
        OneBoard(*renewed, "QX-00001");
        renewed->Signal(SIGINT);
        ASSERT_EQ(renewed->Wait(), 0) << renewed->Output();
    }
}

}  // namespace
}  // namespace station_e2e
