// zolk_station against real zolk_qex runs and simulated boards, with the
// test playing the operator: boards put in and taken out through each
// board's control FIFO, the station stopped with Ctrl-C or killed, the
// record read back from its SQLite file.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "common/file_data.h"
#include "common/json_check.h"
#include "common/pattern.h"
#include "station_fixture.h"

namespace station_e2e {
namespace {

// The unit data's place: not a multiple of 512, so it goes as an Intel HEX
// image at its byte address.
constexpr uint32_t kUnitAddress = 0x1010;

std::string SlotLine(int slot, const std::string& what)
{
    return "slot " + std::to_string(slot) + " \\([^)]*\\): " + what;
}

// What the station needs of zolk_qex and qex_sim, as their usage texts name
// it; empty when both have all of it.
std::string MissingFeatures()
{
    static const std::string missing = [] {
        std::string list;
        const std::string qex = RunProcess({ZOLK_QEX_PATH, "--help"}, "", 10000).out;
        for (const char* option : {"--events", "--wait-board", "--wait-removal", "--job"}) {
            if (qex.find(option) == std::string::npos) {
                list += std::string(" zolk_qex ") + option;
            }
        }
        if (RunProcess({QEX_SIM_PATH, "--help"}, "", 10000).out.find("--control") == std::string::npos) {
            list += " qex_sim --control";
        }
        return list;
    }();
    return missing;
}

class StationE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!MissingFeatures().empty()) {
            GTEST_SKIP() << "the station's runs need:" << MissingFeatures();
        }
        ASSERT_TRUE(m_dir.Made());
        WriteAll(m_dir / "hsm.bin", Pattern(0x12000, 1));
        WriteAll(m_dir / "zolk.rom", Pattern(48 * 1024, 2));
        m_app = Pattern(16 * 1024, 3);
        WriteAll(m_dir / "app.bin", m_app);
        std::ofstream(m_dir / "job.toml") << "[[step]]\nwrite = \"app.bin\"\nstorage = \"eflash\"\naddr = 0\n";
    }

    void TearDown() override
    {
        if (HasFailure() && m_dir.Made()) {
            m_dir.Keep();
            fprintf(stderr, "kept %s\n", m_dir.String().c_str());
        }
    }

    // Boards 1..n and a station file with one slot per board; more: lines
    // added to the station file's top (on_pass, ...), unitMore: to its
    // [unit-data] table (unknown = ...), fieldsMore: fields after the serial
    // number and the chip number.
    void MakeBoards(int n, const std::map<int, std::vector<std::string>>& faults = {}, bool unitData = true,
                    const std::string& more = "", const std::string& unitMore = "", const std::string& fieldsMore = "")
    {
        for (int i = 1; i <= n; ++i) {
            const auto it = faults.find(i);
            m_boards.push_back(std::make_unique<Board>(m_dir.Path(), "board" + std::to_string(i),
                                                       it == faults.end() ? std::vector<std::string>{} : it->second));
            ASSERT_TRUE(m_boards.back()->Started()) << m_boards.back()->Error();
        }
        WriteStation(unitData, more, unitMore, fieldsMore);
    }

    // The station file line.toml with a slot per board (as MakeBoards).
    void WriteStation(bool unitData, const std::string& more = "", const std::string& unitMore = "",
                      const std::string& fieldsMore = "")
    {
        std::ofstream f(m_dir / "line.toml", std::ios::trunc);
        f << "name = \"line-1\"\njob = \"job.toml\"\nzolk = \"zolk.rom\"\nhsm = \"hsm.bin\"\nzolk_qex = \""
          << ZOLK_QEX_PATH << "\"\n" << more;
        for (const auto& b : m_boards) {
            f << "[[slot]]\nport = \"" << b->Port() << "\"\n";
        }
        if (unitData) {
            f << "[unit-data]\nstorage = \"snor\"\naddress = " << kUnitAddress << "\n" << unitMore
              << "fields = [\n  { value = \"serial\", counter = \"board\", start = 1000, format = \"QX-%06u\", "
                 "size = 12 },\n  { value = \"chip\", bytes = 4 },\n" << fieldsMore << "]\n";
        }
    }

    std::unique_ptr<StationProcess> Start(bool terminal = false)
    {
        std::vector<std::string> args;
        if (!terminal) {
            args.push_back("--plain");
        }
        args.push_back("line.toml");
        return std::make_unique<StationProcess>(args, m_dir.Path(), terminal);
    }

    Board& B(int slot) { return *m_boards[static_cast<size_t>(slot - 1)]; }
    fs::path RecordPath() const { return m_dir / "line.sqlite"; }

    TempDir m_dir{"zolk_station_e2e"};
    std::vector<uint8_t> m_app;
    std::vector<std::unique_ptr<Board>> m_boards;
};

TEST_F(StationE2E, FourSlotsThreeBoardsEachInTurn)
{
    MakeBoards(4);
    auto station = Start();
    for (int s = 1; s <= 4; ++s) {
        ASSERT_TRUE(station->Saw(SlotLine(s, "waiting for a board"))) << station->Output();
    }
    for (int round = 1; round <= 3; ++round) {
        station->Mark();
        for (int s = 1; s <= 4; ++s) {
            ASSERT_TRUE(B(s).Control("insert"));
        }
        for (int s = 1; s <= 4; ++s) {
            ASSERT_TRUE(station->Saw(SlotLine(s, "PASS QX-"))) << "round " << round << "\n" << station->Output();
        }
        station->Mark();
        for (int s = 1; s <= 4; ++s) {
            ASSERT_TRUE(B(s).Control("remove"));
        }
        for (int s = 1; s <= 4; ++s) {
            ASSERT_TRUE(station->Saw(SlotLine(s, "waiting for a board"))) << station->Output();
            // The next board of the slot is another one.
            if (round < 3) {
                B(s).Erase();
            }
        }
    }
    station->Signal(SIGINT);
    ASSERT_EQ(station->Wait(), 0) << station->Output();
    EXPECT_NE(station->Output().find("stopped: 12 passed, 0 failed"), std::string::npos) << station->Output();

    RecordReader record(RecordPath());
    const std::vector<std::string> units =
        record.Rows("SELECT serial, slot, outcome, chip_number FROM unit_attempts ORDER BY started_ms, id");
    ASSERT_EQ(units.size(), 12u);
    std::map<std::string, int> perSlot;
    int64_t lastSerial = 0;
    for (const std::string& u : units) {
        const int64_t serial = std::stoll(u.substr(0, u.find('|')));
        EXPECT_GT(serial, lastSerial) << "serial numbers rise in the order the boards were taken: " << u;
        lastSerial = serial;
        EXPECT_NE(u.find("|passed|0x30230"), std::string::npos) << u;
        ++perSlot[u.substr(u.find('|') + 1, 1)];
    }
    EXPECT_EQ(perSlot, (std::map<std::string, int>{{"1", 3}, {"2", 3}, {"3", 3}, {"4", 3}}));
    EXPECT_EQ(record.Rows("SELECT MIN(serial), MAX(serial), COUNT(DISTINCT serial) FROM unit_attempts"),
              std::vector<std::string>{"1000|1011|12"});
    // Each board: one boot load, the job's write, the unit data written and
    // read back; every step ok.
    EXPECT_EQ(record.Rows("SELECT COUNT(*) FROM steps WHERE name = 'boot load' AND result = 'ok'"),
              std::vector<std::string>{"12"});
    EXPECT_EQ(record.Rows("SELECT COUNT(*) FROM steps WHERE result <> 'ok'"), std::vector<std::string>{"0"});
    EXPECT_EQ(record.Rows("SELECT COUNT(DISTINCT attempt_id) FROM steps WHERE name = 'unit data'"),
              std::vector<std::string>{"12"});

    // The last board of slot 1 holds the image and its own unit data.
    const std::vector<uint8_t> eflash = ReadAll(B(1).Storage() / "eflash.bin");
    ASSERT_GE(eflash.size(), m_app.size());
    EXPECT_TRUE(std::equal(m_app.begin(), m_app.end(), eflash.begin()));
    const std::vector<std::string> last =
        record.Rows("SELECT serial FROM unit_attempts WHERE slot = 1 ORDER BY id DESC LIMIT 1");
    ASSERT_EQ(last.size(), 1u);
    const std::vector<uint8_t> snor = ReadAll(B(1).Storage() / "snor.bin");
    ASSERT_GE(snor.size(), kUnitAddress + 16);
    char want[13] = {};
    snprintf(want, sizeof want, "QX-%06d", std::stoi(last[0]));
    EXPECT_EQ(std::string(snor.begin() + kUnitAddress, snor.begin() + kUnitAddress + 12), std::string(want, 12));
    EXPECT_EQ(std::vector<uint8_t>(snor.begin() + kUnitAddress + 12, snor.begin() + kUnitAddress + 16),
              (std::vector<uint8_t>{0x30, 0x02, 0x03, 0x00}));
}

TEST_F(StationE2E, FaultRunningFirmwareAndAVanishedAdapter)
{
    MakeBoards(3);
    auto station = Start();
    for (int s = 1; s <= 3; ++s) {
        ASSERT_TRUE(station->Saw(SlotLine(s, "waiting for a board"))) << station->Output();
    }
    // A second station on the same file is refused before it touches the
    // record or a port.
    auto second = Start();
    EXPECT_EQ(second->Wait(), 1);
    EXPECT_NE(second->Output().find("another zolk_station runs the station file"), std::string::npos)
        << second->Output();
    // A board that fails: FAIL with its message, and the slot goes on with
    // the next board.
    ASSERT_TRUE(B(1).Control("fault reject-chunk 0"));
    ASSERT_TRUE(B(1).Control("insert"));
    ASSERT_TRUE(station->WaitFor(SlotLine(1, "FAIL QX-001000: \\S.*"))) << station->Output();
    const size_t failAt = station->Output().rfind("FAIL QX-001000: ");
    const std::string cause = station->Output().substr(failAt + 16, station->Output().find('\n', failAt) - failAt - 16);
    // The cause, not the verdict.
    EXPECT_NE(cause, "Failed ZOLK");
    ASSERT_TRUE(B(1).Control("remove"));
    ASSERT_TRUE(station->WaitFor(SlotLine(1, "waiting for a board"))) << station->Output();
    ASSERT_TRUE(B(1).Control("fault clear"));
    ASSERT_TRUE(B(1).Control("insert"));
    ASSERT_TRUE(station->WaitFor(SlotLine(1, "PASS QX-001001"))) << station->Output();
    // A board whose firmware already runs is not taken.
    station->Mark();
    ASSERT_TRUE(B(2).Control("insert-running"));
    ASSERT_TRUE(station->Saw(SlotLine(2, "a board whose firmware runs is in: not taken"))) << station->Output();
    // An adapter that goes: that slot is idle.
    ASSERT_TRUE(B(3).Control("vanish"));
    ASSERT_TRUE(station->Saw(SlotLine(3, "the adapter is gone: slot idle"))) << station->Output();
    // The operator takes it out and, a moment later, puts in a fresh one: a
    // board that comes back at once is the same board reset.
    ASSERT_TRUE(B(2).Control("remove"));
    usleep(1500 * 1000);
    ASSERT_TRUE(B(2).Control("insert"));
    ASSERT_TRUE(station->Saw(SlotLine(2, "PASS QX-"))) << station->Output();
    station->Signal(SIGINT);
    ASSERT_EQ(station->Wait(), 0) << station->Output();
    EXPECT_EQ(station->Output().find(SlotLine(3, "a fresh board")), std::string::npos);

    RecordReader record(RecordPath());
    const std::vector<std::string> units = record.Rows("SELECT slot, outcome, COALESCE(message, '') <> '' FROM unit_attempts ORDER BY id");
    EXPECT_EQ(units, (std::vector<std::string>{"1|failed|1", "1|passed|0", "2|passed|0"})) << station->Output();
    // The failed board's number stays taken: the next boards have the next ones.
    EXPECT_EQ(record.Rows("SELECT serial FROM unit_attempts ORDER BY id"),
              (std::vector<std::string>{"1000", "1001", "1002"}));
    EXPECT_EQ(record.Rows("SELECT COUNT(*) FROM steps s JOIN unit_attempts u ON s.attempt_id = u.id "
                          "WHERE u.slot = 1 AND s.result = 'failed' AND s.message <> ''"),
              std::vector<std::string>{"1"});
    // The unit's message is its failed step's, on one line with the refused
    // packet's code, as the FAIL line said; the run that waited for the
    // failed board to go added no failure line.
    EXPECT_EQ(record.Rows("SELECT message FROM attempts WHERE outcome = 'failed'"), std::vector<std::string>{cause});
    const std::vector<std::string> stepMessage =
        record.Rows("SELECT s.message FROM attempts a JOIN steps s ON s.attempt_id = a.id "
                    "WHERE a.outcome = 'failed' AND s.result = 'failed'");
    ASSERT_EQ(stepMessage.size(), 1u);
    EXPECT_EQ(cause.substr(0, cause.find(';')), stepMessage[0].substr(0, stepMessage[0].find('\n')));
    EXPECT_NE(cause.find("INVALID_CMD"), std::string::npos) << cause;
    EXPECT_EQ(station->Output().find("boot load failed"), std::string::npos) << station->Output();
    // One line per event, each with its time.
    std::istringstream lines(station->Output());
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(std::regex_search(line, std::regex("^[0-9]{2}:[0-9]{2}:[0-9]{2} \\S"))) << line;
    }
    // The summary counts the failure under its cause.
    StationProcess summary({"--summary", RecordPath().string()}, m_dir.Path());
    EXPECT_EQ(summary.Wait(), 0) << summary.Output();
    EXPECT_NE(summary.Output().find("Failures by cause\n  failed  cause\n       1  " + cause + "\n"), std::string::npos)
        << summary.Output();
}

// The operator pulls the passed board and puts the next one in at once, or
// a moment later: each is a new board, flashed and numbered, never shown
// under the last one's PASS.
TEST_F(StationE2E, BoardSwappedAtOnceIsANewBoard)
{
    MakeBoards(1);
    auto station = Start();
    ASSERT_TRUE(station->Saw(SlotLine(1, "waiting for a board"))) << station->Output();
    ASSERT_TRUE(B(1).Control("insert"));
    ASSERT_TRUE(station->WaitFor(SlotLine(1, "PASS QX-001000"))) << station->Output();
    int serial = 1001;
    for (const int gapMs : {0, 300, 0}) {
        if (gapMs > 0) {
            ASSERT_TRUE(B(1).Control("remove"));
            usleep(gapMs * 1000);
        }
        B(1).Erase();  // the next board is another one
        ASSERT_TRUE(B(1).Control("insert"));  // takes the board in out first
        ASSERT_TRUE(station->WaitFor(SlotLine(1, "PASS QX-00" + std::to_string(serial)), 30000))
            << "gap " << gapMs << " ms\n" << station->Output();
        ++serial;
    }
    // One more, stopped while it runs: the closing line counts it.
    B(1).Erase();
    ASSERT_TRUE(B(1).Control("insert"));
    ASSERT_TRUE(station->WaitFor(SlotLine(1, "serial number QX-001004"))) << station->Output();
    station->Signal(SIGINT);
    ASSERT_EQ(station->Wait(), 0) << station->Output();
    EXPECT_NE(station->Output().find("stopped: 4 passed, 0 failed, 1 stopped while running"), std::string::npos)
        << station->Output();
    RecordReader record(RecordPath());
    EXPECT_EQ(record.Rows("SELECT serial, outcome FROM unit_attempts ORDER BY id"),
              (std::vector<std::string>{"1000|passed", "1001|passed", "1002|passed", "1003|passed", "1004|stopped"}));
}

// Mistakes of the station file or of the job that would only show after a
// board was flashed are refused at start, with the message that names them,
// before any port or record is touched.
TEST_F(StationE2E, MistakesRefusedAtStart)
{
    MakeBoards(1);
    std::filesystem::create_symlink(B(1).Port(), m_dir / "same-board");
    std::filesystem::create_directories(m_dir / "records");
    const std::string station = ReadText(m_dir / "line.toml");
    const struct {
        const char* name;
        std::string stationFile;
        std::string job;
        std::string message;
    } cases[] = {
        {"JobWithAWrongStorage", station, "[[step]]\nwrite = \"app.bin\"\nstorage = \"eflsh\"\naddr = 0\n",
         "cannot run: " + (m_dir / "job.toml").string() + ":3: "},
        {"UnitDataThatNeverFits",
         std::regex_replace(station, std::regex("size = 12"), "size = 4"), "",
         "this unit-data field can never be written: the serial number \"QX-001000\" is longer than its 4 bytes"},
        {"SamePortUnderTwoNames", station + "[[slot]]\nport = \"" + (m_dir / "same-board").string() + "\"\n", "",
         "the port " + (m_dir / "same-board").string() + " is "},
        {"RecordIsAFolder", "record = \"records\"\n" + station, "",
         "line.toml:1: the record " + (m_dir / "records").string() + " is a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(m_dir / "line.toml") << c.stationFile;
        if (!c.job.empty()) {
            std::ofstream(m_dir / "job.toml") << c.job;
        }
        auto refused = Start();
        EXPECT_EQ(refused->Wait(), 1) << refused->Output();
        EXPECT_NE(refused->Output().find(c.message), std::string::npos) << refused->Output();
        EXPECT_FALSE(fs::exists(RecordPath()));
        std::ofstream(m_dir / "job.toml") << "[[step]]\nwrite = \"app.bin\"\nstorage = \"eflash\"\naddr = 0\n";
    }
    // The same port in a second station file, while the first station runs.
    // A fixed port that is not there is said to be no port at all.
    std::ofstream(m_dir / "line.toml") << station << "[[slot]]\nport = \"" << (m_dir / "nosuch").string() << "\"\n";
    std::ofstream(m_dir / "other.toml")
        << std::regex_replace(station, std::regex("name = \"line-1\""), "name = \"line-2\"");
    auto first = Start();
    ASSERT_TRUE(first->Saw(SlotLine(1, "waiting for a board"))) << first->Output();
    ASSERT_TRUE(first->Saw(SlotLine(2, "no such port " + (m_dir / "nosuch").string() + ": slot idle")))
        << first->Output();
    StationProcess second({"--plain", "other.toml"}, m_dir.Path());
    EXPECT_EQ(second.Wait(), 1) << second.Output();
    EXPECT_NE(second.Output().find("is taken by another zolk_station (station file " + (m_dir / "line.toml").string()),
              std::string::npos)
        << second.Output();
    first->Signal(SIGINT);
    EXPECT_EQ(first->Wait(), 0) << first->Output();
}

TEST_F(StationE2E, KilledStationRestartsWithoutReusingANumber)
{
    MakeBoards(2);
    auto station = Start();
    ASSERT_TRUE(station->Saw(SlotLine(2, "waiting for a board"))) << station->Output();
    ASSERT_TRUE(B(1).Control("insert"));
    ASSERT_TRUE(station->WaitFor(SlotLine(1, "PASS QX-"))) << station->Output();
    ASSERT_TRUE(B(2).Control("insert"));
    // Killed in the middle of board 2's run, after its number was taken.
    ASSERT_TRUE(station->WaitFor(SlotLine(2, "serial number QX-"))) << station->Output();
    station->Signal(SIGKILL);
    EXPECT_EQ(station->Wait(), 128 + SIGKILL);
    {
        RecordReader record(RecordPath());
        EXPECT_EQ(record.Rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
        EXPECT_EQ(record.Rows("SELECT slot, serial, outcome FROM unit_attempts ORDER BY id"),
                  (std::vector<std::string>{"1|1000|passed", "2|1001|NULL"}));
    }
    // The runs of the killed station end by themselves and free the ports;
    // the operator takes the boards out.
    for (int s = 1; s <= 2; ++s) {
        ASSERT_TRUE(B(s).Control("remove"));
        B(s).Erase();  // and put in new ones
    }
    auto again = Start();
    ASSERT_TRUE(again->Saw("1 board\\(s\\) of an earlier run marked interrupted")) << again->Output();
    for (int s = 1; s <= 2; ++s) {
        ASSERT_TRUE(again->Saw(SlotLine(s, "waiting for a board"))) << again->Output();
    }
    for (int s = 1; s <= 2; ++s) {
        ASSERT_TRUE(B(s).Control("insert"));
    }
    for (int s = 1; s <= 2; ++s) {
        ASSERT_TRUE(again->Saw(SlotLine(s, "PASS QX-"))) << again->Output();
    }
    again->Signal(SIGINT);
    ASSERT_EQ(again->Wait(), 0) << again->Output();

    RecordReader record(RecordPath());
    EXPECT_EQ(record.Rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    const std::vector<std::string> units = record.Rows("SELECT slot, serial, outcome FROM unit_attempts ORDER BY id");
    ASSERT_EQ(units.size(), 4u);
    EXPECT_EQ(units[0], "1|1000|passed");
    EXPECT_EQ(units[1], "2|1001|interrupted");
    EXPECT_EQ(record.Rows("SELECT COUNT(DISTINCT serial), MIN(serial) FROM unit_attempts WHERE id > 2"),
              std::vector<std::string>{"2|1002"});
}

TEST_F(StationE2E, ScreenFitsEightyColumnsAndCtrlCStops)
{
    MakeBoards(2);
    auto station = Start(true);
    ASSERT_TRUE(station->Saw("SLT PORT")) << station->Output();
    ASSERT_TRUE(B(1).Control("insert"));
    ASSERT_TRUE(station->Saw("QX-001000  PASS +1 +0")) << station->Output();
    station->Type("\x03");  // Ctrl-C at the terminal
    ASSERT_EQ(station->Wait(), 0) << station->Output();

    // The last frame, as the terminal shows it.
    const std::string& out = station->Output();
    const size_t frame = out.rfind("\x1b[H");
    ASSERT_NE(frame, std::string::npos);
    const std::string text = std::regex_replace(out.substr(frame), std::regex("\x1b\\[[0-9;?]*[A-Za-z]"), "");
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    for (std::string& line : lines) {
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        EXPECT_LE(line.size(), 80u) << line;
    }
    ASSERT_GE(lines.size(), 5u) << text;
    EXPECT_NE(lines[0].find("passed 1  failed 0  yield 100.0%"), std::string::npos) << lines[0];
    EXPECT_TRUE(std::regex_search(lines[3], std::regex("^  1 \\S+ +(PASS|done) .* QX-001000  PASS    1    0$")))
        << lines[3];
    EXPECT_TRUE(std::regex_search(lines[4], std::regex("^  2 \\S+ +done .* 0    0$"))) << lines[4];
    EXPECT_NE(text.find("stopped"), std::string::npos);
}

// The unit data a board holds: its serial text, chip number and what follows.
std::vector<uint8_t> UnitDataOf(const Board& board, size_t size)
{
    const std::vector<uint8_t> snor = ReadAll(board.Storage() / "snor.bin");
    if (snor.size() < kUnitAddress + size) {
        return {};
    }
    return std::vector<uint8_t>(snor.begin() + kUnitAddress, snor.begin() + kUnitAddress + size);
}

bool ErasedAtStart(const Board& board, size_t size)
{
    const std::vector<uint8_t> eflash = ReadAll(board.Storage() / "eflash.bin");
    return eflash.size() >= size && std::all_of(eflash.begin(), eflash.begin() + static_cast<std::ptrdiff_t>(size),
                                                [](uint8_t b) { return b == 0xFF; });
}

// A board flashed, taken out (to be tested further down the line) and put
// back: the station reads its number before writing anything, gives it no
// new one, and writes the same number with a new date; the record has one
// unit with two attempts, and the summary counts the unit once.
TEST_F(StationE2E, ABoardThatComesBackKeepsItsNumber)
{
    MakeBoards(1, {}, true, "", "", "  { value = \"date\", bytes = 4 },\n");
    auto station = Start();
    ASSERT_TRUE(station->Saw(SlotLine(1, "waiting for a board"))) << station->Output();
    ASSERT_TRUE(B(1).Control("insert"));
    ASSERT_TRUE(station->WaitFor(SlotLine(1, "serial number QX-001000"))) << station->Output();
    ASSERT_TRUE(station->WaitFor(SlotLine(1, "PASS QX-001000"))) << station->Output();
    const std::vector<uint8_t> first = UnitDataOf(B(1), 20);
    ASSERT_EQ(first.size(), 20u);
    ASSERT_TRUE(B(1).Control("remove"));
    ASSERT_TRUE(station->WaitFor(SlotLine(1, "waiting for a board"))) << station->Output();
    usleep(1100 * 1000);  // the date of the next attempt is another second
    ASSERT_TRUE(B(1).Control("insert"));
    ASSERT_TRUE(station->WaitFor(SlotLine(1, "returning board QX-001000: attempt 2"))) << station->Output();
    ASSERT_TRUE(station->WaitFor(SlotLine(1, "PASS QX-001000"))) << station->Output();
    station->Signal(SIGINT);
    ASSERT_EQ(station->Wait(), 0) << station->Output();
    EXPECT_EQ(station->Output().find("serial number QX-001001"), std::string::npos) << station->Output();

    const std::vector<uint8_t> second = UnitDataOf(B(1), 20);
    ASSERT_EQ(second.size(), 20u);
    EXPECT_EQ(std::string(second.begin(), second.begin() + 12), std::string("QX-001000\0\0\0", 12));
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + 16, second.begin()));
    auto date = [](const std::vector<uint8_t>& d) {
        return static_cast<uint32_t>(d[16]) | static_cast<uint32_t>(d[17]) << 8 |
               static_cast<uint32_t>(d[18]) << 16 | static_cast<uint32_t>(d[19]) << 24;
    };
    EXPECT_GT(date(second), date(first));

    RecordReader record(RecordPath());
    EXPECT_EQ(record.Rows("SELECT id, serial FROM units"), std::vector<std::string>{"1|1000"});
    EXPECT_EQ(record.Rows("SELECT unit_id, attempt, outcome FROM attempts ORDER BY id"),
              (std::vector<std::string>{"1|1|passed", "1|2|passed"}));
    EXPECT_EQ(record.Rows("SELECT next FROM counters"), std::vector<std::string>{"1001"});
    // Each attempt has its own steps, the unit data written again included.
    EXPECT_EQ(record.Rows("SELECT attempt_id, COUNT(*) FROM steps WHERE name = 'unit data' GROUP BY 1"),
              (std::vector<std::string>{"1|1", "2|1"}));

    StationProcess summary({"--summary", RecordPath().string()}, m_dir.Path());
    ASSERT_EQ(summary.Wait(), 0) << summary.Output();
    EXPECT_NE(summary.Output().find("   units  first pass     final\n       1     100.0 %   100.0 %\n"),
              std::string::npos)
        << summary.Output();
}

// A board that holds a number this record never gave (numbered by another
// record): under the default it fails before anything is written to it,
// its bytes kept in the attempt; under unknown = "new" it takes a new number
// and its old bytes are kept.
TEST_F(StationE2E, ABoardNumberedElsewhereFailsOrTakesANewNumber)
{
    MakeBoards(1);
    const std::string elsewhere("QX-009999\0\0\0", 12);
    B(1).Put("snor.bin", kUnitAddress, std::vector<uint8_t>(elsewhere.begin(), elsewhere.end()));
    const std::string hex = "51582d303039393939000000";
    struct Case {
        const char* unknown;  // the [unit-data] setting; empty: the default
        const char* line;     // the station's line for the board
        const char* row;      // serial|outcome|message|stored_data of its attempt
    };
    const Case cases[] = {
        {"", "FAIL: unit data holds QX-009999, which this record never gave",
         "NULL|failed|unit data holds QX-009999, which this record never gave|"},
        {"unknown = \"new\"\n", "PASS QX-001000", "1000|passed|NULL|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unknown);
        WriteStation(true, "", c.unknown);
        auto station = Start();
        ASSERT_TRUE(station->Saw(SlotLine(1, "waiting for a board"))) << station->Output();
        ASSERT_TRUE(B(1).Control("insert"));
        ASSERT_TRUE(station->WaitFor(SlotLine(1, c.line))) << station->Output();
        if (std::string(c.line).rfind("FAIL", 0) == 0) {
            // Nothing was written to it: the job's image is not there and
            // the number it holds is still there.
            EXPECT_TRUE(ErasedAtStart(B(1), m_app.size()));
            const std::vector<uint8_t> held = UnitDataOf(B(1), 12);
            EXPECT_EQ(std::string(held.begin(), held.end()), elsewhere);
        } else {
            const std::vector<uint8_t> held = UnitDataOf(B(1), 12);
            EXPECT_EQ(std::string(held.begin(), held.end()), std::string("QX-001000\0\0\0", 12));
        }
        ASSERT_TRUE(B(1).Control("remove"));
        ASSERT_TRUE(station->WaitFor(SlotLine(1, "waiting for a board"))) << station->Output();
        station->Signal(SIGINT);
        ASSERT_EQ(station->Wait(), 0) << station->Output();
        RecordReader record(RecordPath());
        EXPECT_EQ(record.Rows("SELECT serial, outcome, message, stored_data FROM unit_attempts ORDER BY id DESC "
                              "LIMIT 1"),
                  std::vector<std::string>{c.row + hex});
    }
    // The refused board took no number.
    RecordReader record(RecordPath());
    EXPECT_EQ(record.Rows("SELECT next FROM counters"), std::vector<std::string>{"1001"});
}

// The station killed after a board's read and before its go (the record
// held by another program, so the number cannot be taken): no number was
// taken and nothing written to the board; the board put in again is
// numbered once, and no attempt is open or lost.
TEST_F(StationE2E, KilledBetweenTheReadAndTheGo)
{
    MakeBoards(1);
    auto station = Start();
    ASSERT_TRUE(station->Saw(SlotLine(1, "waiting for a board"))) << station->Output();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(RecordPath().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_TRUE(B(1).Control("insert"));
    // The run's log says when the board is read and held.
    bool held = false;
    for (const int64_t deadline = NowMs() + 60000; !held && NowMs() < deadline; usleep(100 * 1000)) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(m_dir / "reports", ec)) {
            held = held || (entry.path().extension() == ".log" &&
                            ReadText(entry.path()).find("held until its go") != std::string::npos);
        }
    }
    ASSERT_TRUE(held) << station->Output();
    station->Signal(SIGKILL);
    EXPECT_EQ(station->Wait(), 128 + SIGKILL);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    {
        RecordReader record(RecordPath());
        EXPECT_EQ(record.Rows("SELECT COUNT(*) FROM attempts"), std::vector<std::string>{"0"});
        EXPECT_EQ(record.Rows("SELECT COUNT(*) FROM counters"), std::vector<std::string>{"0"});
    }
    // The run ended without its go once the station was gone: nothing
    // reached the board's storage.
    ASSERT_TRUE(B(1).Control("remove"));
    EXPECT_TRUE(ErasedAtStart(B(1), m_app.size()));

    // The killed run's log is the only trace of that board; a station that
    // finds reports but no board in its record refuses to start, so the
    // operator clears them.
    fs::remove_all(m_dir / "reports");
    auto again = Start();
    ASSERT_TRUE(again->Saw(SlotLine(1, "waiting for a board"))) << again->Output();
    ASSERT_TRUE(B(1).Control("insert"));
    ASSERT_TRUE(again->WaitFor(SlotLine(1, "PASS QX-001000"))) << again->Output();
    again->Signal(SIGINT);
    ASSERT_EQ(again->Wait(), 0) << again->Output();
    RecordReader record(RecordPath());
    EXPECT_EQ(record.Rows("SELECT serial, attempt, outcome FROM unit_attempts"),
              std::vector<std::string>{"1000|1|passed"});
}

// Commands per board: on_pass and on_done get the board's values in their
// arguments and environment; an on_fail that hangs is ended at its limit
// while the slot goes on with the next board; exit status and first line go
// into the attempt's row.
TEST_F(StationE2E, BoardCommandsRunAfterTheResult)
{
    MakeBoards(1, {}, true,
               "on_pass = [\"/bin/sh\", \"-c\", \"env | grep ^ZOLK_ | sort > vars-{serial}-{attempt}.txt; echo "
               "printed {serial}\"]\n"
               "on_fail = [\"/bin/sh\", \"-c\", \"echo hanging; sleep 100\"]\n"
               "on_done = [\"/bin/sh\", \"-c\", \"echo $ZOLK_OUTCOME {slot} {outcome} >> done.txt\"]\n"
               "command_limit = 5\n");
    auto station = Start();
    ASSERT_TRUE(station->Saw(SlotLine(1, "waiting for a board"))) << station->Output();
    ASSERT_TRUE(B(1).Control("insert"));
    ASSERT_TRUE(station->WaitFor(SlotLine(1, "PASS QX-001000"))) << station->Output();
    ASSERT_TRUE(station->WaitFor("slot 1: on_pass exit status 0: printed QX-001000")) << station->Output();
    ASSERT_TRUE(station->WaitFor("slot 1: on_done exit status 0")) << station->Output();
    const std::string vars = ReadText(m_dir / "vars-QX-001000-1.txt");
    const std::string reports = (m_dir / "reports").string();
    EXPECT_TRUE(std::regex_search(vars, std::regex("^ZOLK_ATTEMPT=1\nZOLK_CAUSE=\nZOLK_OUTCOME=passed\nZOLK_PORT=" +
                                                   B(1).Port() + "\nZOLK_REPORT=" + reports +
                                                   "/slot1-[0-9-]+\\.json\nZOLK_SERIAL=QX-001000\nZOLK_SLOT=1\n"
                                                   "ZOLK_STATION=line-1\n$")))
        << vars;

    // A failed board: its on_fail hangs; the board goes out and the next
    // one is taken meanwhile.
    ASSERT_TRUE(B(1).Control("remove"));
    ASSERT_TRUE(station->WaitFor(SlotLine(1, "waiting for a board"))) << station->Output();
    B(1).Erase();
    ASSERT_TRUE(B(1).Control("fault reject-chunk 0"));
    ASSERT_TRUE(B(1).Control("insert"));
    ASSERT_TRUE(station->WaitFor(SlotLine(1, "FAIL QX-001001"))) << station->Output();
    const int64_t failedAt = NowMs();
    ASSERT_TRUE(B(1).Control("remove"));
    ASSERT_TRUE(station->Saw(SlotLine(1, "waiting for a board"))) << station->Output();
    ASSERT_TRUE(station->Saw("slot 1: on_fail exit status 137: ended at its limit of 5 s: hanging"))
        << station->Output();
    const int64_t endedAfter = NowMs() - failedAt;
    EXPECT_GE(endedAfter, 4500);
    EXPECT_LT(endedAfter, 20000);
    // The slot waited for the next board before the command was ended.
    const std::string& out = station->Output();
    const std::string afterFail = out.substr(out.find("FAIL QX-001001"));
    std::smatch waiting;
    ASSERT_TRUE(std::regex_search(afterFail, waiting, std::regex(SlotLine(1, "waiting for a board"))));
    EXPECT_LT(static_cast<size_t>(waiting.position(0)), afterFail.find("on_fail exit status")) << out;
    B(1).Erase();
    ASSERT_TRUE(B(1).Control("fault clear"));
    ASSERT_TRUE(B(1).Control("insert"));
    ASSERT_TRUE(station->WaitFor(SlotLine(1, "PASS QX-001002"))) << station->Output();
    ASSERT_TRUE(station->WaitFor("slot 1: on_done exit status 0")) << station->Output();
    station->Signal(SIGINT);
    ASSERT_EQ(station->Wait(), 0) << station->Output();

    EXPECT_EQ(ReadText(m_dir / "done.txt"), "passed 1 passed\nfailed 1 failed\npassed 1 passed\n");
    RecordReader record(RecordPath());
    EXPECT_EQ(record.Rows("SELECT serial, outcome, result_command_status, result_command_output,"
                          " done_command_status FROM unit_attempts ORDER BY id"),
              (std::vector<std::string>{"1000|passed|0|printed QX-001000|0",
                                        "1001|failed|137|ended at its limit of 5 s: hanging|0",
                                        "1002|passed|0|printed QX-001002|0"}));
}

// The runs the station starts, as any other program would read their event
// lines: each line valid against the schema zolk_qex ships.
TEST_F(StationE2E, EventLinesOfItsRunsMatchTheSchema)
{
    MakeBoards(1);
    const std::string events = (m_dir / "events.jsonl").string();
    // The go is in the pipe before the run starts: it reads, then goes on.
    int go[2] = {-1, -1};
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    StationProcess job(ZOLK_QEX_PATH,
                       {"--port", B(1).Port(), "--wait-board", "--hold", "fd:" + std::to_string(go[0]), "--hold-read",
                        "snor:" + std::to_string(kUnitAddress) + ":12", "--job", "job.toml", "--zolk", "zolk.rom",
                        "--hsm", "hsm.bin", "--events", events, "--wait-removal"},
                       m_dir.Path(), false);
    close(go[0]);
    ASSERT_TRUE(job.WaitFor("Waiting for")) << job.Output();
    ASSERT_TRUE(B(1).Control("insert"));
    ASSERT_TRUE(job.WaitFor("Complete ZOLK")) << job.Output();
    // A run that only waits for the board to go, as after a failed board.
    const std::string removal = (m_dir / "removal.jsonl").string();
    ASSERT_TRUE(B(1).Control("remove"));
    ASSERT_EQ(job.Wait(), 0) << job.Output();
    ASSERT_TRUE(B(1).Control("insert-running"));
    StationProcess wait(ZOLK_QEX_PATH, {"--port", B(1).Port(), "--wait-removal", "--events", removal}, m_dir.Path(),
                        false);
    ASSERT_TRUE(wait.WaitFor("taken out")) << wait.Output();
    ASSERT_TRUE(B(1).Control("remove"));
    EXPECT_EQ(wait.Wait(), 0) << wait.Output();

    for (const std::string& file : {events, removal}) {
        EXPECT_EQ(SchemaFaults(EventsSchema(), file, true), "") << file;
    }
    const std::string text = ReadText(events);
    for (const char* kind :
         {"\"board\"", "\"chip\"", "\"stored\"", "\"step\"", "\"progress\"", "\"verdict\"", "\"removal\""}) {
        EXPECT_NE(text.find("\"event\":" + std::string(kind)), std::string::npos) << kind;
    }
}

}  // namespace
}  // namespace station_e2e
