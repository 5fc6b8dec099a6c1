// The station's table: every line fits the terminal (using up to 120
// columns), the columns hold what the slots say, the totals give the yield,
// and what does not fit a short window says how much more there is.
#include <gtest/gtest.h>

#include <regex>

#include "screen.h"

namespace {

// Removes ANSI escape sequences (ESC, "[", digits, semicolons or "?", then a letter), so widths
// count only printed characters: "\x1b[1;31mFAIL   \x1b[0m" becomes "FAIL   ".
std::string Visible(const std::string& line)
{
    return std::regex_replace(line, std::regex("\x1b\\[[0-9;?]*[A-Za-z]"), "");
}

// Three slots covering the hard cases: a running slot with progress and speed, a failed slot with
// a long by-id port, an over-long serial and an over-long note, and an idle slot with a two-digit
// number and no progress.
ScreenModel Model()
{
    ScreenModel m;
    m.station = "line-1";
    m.job = "job.toml";
    m.footer = "Ctrl-C: stop every slot at its safe point and end";
    SlotView a;
    a.number = 1;
    a.port = "/dev/ttyUSB0";
    a.state = "running";
    a.step = "write";
    a.percent = 45;
    // 90214 bytes per second divided by 1024 is about 88.1, shown as "88.1K/s".
    a.bytesPerSecond = 90214;
    a.serial = "QX-001001";
    a.last = "PASS";
    a.passed = 12;
    a.failed = 1;
    SlotView b;
    b.number = 2;
    b.port = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0";
    b.state = "FAIL";
    b.step = "remove board";
    b.serial = "QX-001002-EXTRA-LONG";
    b.last = "FAIL";
    // Totals over all slots: passed 12, failed 1 + 3 = 4, so the yield is 12 / 16 = 75.0%.
    b.failed = 3;
    // The note is 22 + 120 characters, longer than any width tried, so it has to be cut.
    b.note = std::string("Failed write chunk 3: ") + std::string(120, 'x');
    SlotView c;
    c.number = 10;
    c.port = "/dev/ttyUSB9";
    c.state = "idle";
    c.step = "no adapter";
    m.slots = {a, b, c};
    return m;
}

TEST(Screen, EveryLineFitsTheTerminal)
{
    // Each visible line must be shorter than min(width, 120): even a 200-column terminal gets
    // lines under 120, and colour must not change the visible length.
    for (const int width : {200, 80, 60}) {
        for (const bool color : {false, true}) {
            for (const std::string& line : RenderScreen(Model(), width, color)) {
                EXPECT_LT(Visible(line).size(), static_cast<size_t>(std::min(width, 120))) << width << ": " << line;
            }
        }
    }
}

TEST(Screen, RowsTotalsAndNotes)
{
    const std::vector<std::string> lines = RenderScreen(Model(), 80, false);
    ASSERT_GE(lines.size(), 8u);
    // The first line holds the station, the job file and the totals worked out from the slots'
    // counts.
    EXPECT_EQ(lines[0], "zolk_station line-1  job.toml                  passed 12  failed 4  yield 75.0%");
    EXPECT_EQ(lines[2], "SLT PORT         STATE   STEP         PROG SPEED    SERIAL     LAST PASS FAIL");
    // A percent of 45 shows as "45%", and the speed is formatted as in the Speeds case.
    EXPECT_EQ(lines[3], "  1 ttyUSB0      running write         45% 88.1K/s  QX-001001  PASS   12    1");
    // An adapter by its vendor and serial number; a long serial number
    // keeps its head and its tail.
    EXPECT_EQ(lines[4], "  2 FTDI_A1B2C3  FAIL    remove board               QX-~A-LONG FAIL    0    3");
    // The slot number is right-aligned in three columns; a slot with no progress, speed, serial or
    // verdict leaves those columns blank but still shows 0 and 0.
    EXPECT_EQ(lines[5], " 10 ttyUSB9      idle    no adapter                                    0    0");
    // Notes come below the table, each led by its slot number, and the 142-character note is cut
    // to fit.
    EXPECT_EQ(lines[7].substr(0, 27), "  2 Failed write chunk 3: x");
    EXPECT_EQ(lines.back(), "Ctrl-C: stop every slot at its safe point and end");
}

TEST(Screen, PortsByTheNamesPeopleKnow)
{
    // Plain paths keep their last part and "COM7" is kept as it is. By-id names keep the first and
    // last words of the adapter name, so "FTDI_FT232R_USB_UART_A1B2C3" gives "FTDI_A1B2C3"; an
    // interface other than 00 is added as ":02"; a one-word name such as "Prolific" stays whole.
    const std::pair<const char*, const char*> cases[] = {
        {"/dev/ttyUSB0", "ttyUSB0"},
        {"COM7", "COM7"},
        {"/tmp/op/slot1", "slot1"},
        {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0", "FTDI_A1B2C3"},
        {"/dev/serial/by-id/usb-FTDI_FT4232H_Quad_FT9Z8Y-if02-port0", "FTDI_FT9Z8Y:02"},
        {"/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0", "1a86_Serial"},
        {"/dev/serial/by-id/usb-Prolific-if00-port0", "Prolific"},
    };
    for (const auto& [port, label] : cases) {
        EXPECT_EQ(PortLabel(port), label) << port;
    }
}

// 60 columns lose the speed and the last verdict, 80 hold the table, 120
// widen the port, the step and the serial number.
TEST(Screen, ColumnsFollowTheWidth)
{
    // The 16-character step fits only the widest layout and becomes "unit verify" below it. The
    // 18-character serial fits at 120; at 80 it keeps 3 characters of its head and 6 of its tail
    // around "~", giving "LIN~001234".
    ScreenModel m = Model();
    m.slots[0].step = "unit data verify";
    m.slots[1].serial = "LINE1-QX-000001234";
    const struct {
        int width;
        const char* head;
        const char* row;
    } cases[] = {
        {60, "SLT PORT     STATE   STEP         PROG SERIAL     PASS FAIL",
         "  1 ttyUSB0  running unit verify   45% QX-001001    12    1"},
        {80, "SLT PORT         STATE   STEP         PROG SPEED    SERIAL     LAST PASS FAIL",
         "  1 ttyUSB0      running unit verify   45% 88.1K/s  QX-001001  PASS   12    1"},
        {120,
         "SLT PORT                     STATE   STEP                     PROG SPEED    SERIAL               LAST PASS "
         "FAIL",
         "  1 ttyUSB0                  running unit data verify          45% 88.1K/s  QX-001001            PASS   12 "
         "   1"},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> lines = RenderScreen(m, c.width, false);
        // A narrow window puts the totals under the title.
        const size_t head = c.width < 80 ? 3 : 2;
        ASSERT_GT(lines.size(), head + 2);
        EXPECT_EQ(lines[head], c.head) << c.width;
        EXPECT_EQ(lines[head + 1], c.row) << c.width;
    }
    // Row 4 is slot 2 at these widths, because the column heads are on row 2 when the window is 80
    // or wider.
    EXPECT_NE(RenderScreen(m, 120, false)[4].find(" LINE1-QX-000001234 "), std::string::npos)
        << RenderScreen(m, 120, false)[4];
    EXPECT_NE(RenderScreen(m, 80, false)[4].find(" LIN~001234 "), std::string::npos) << RenderScreen(m, 80, false)[4];
}

// A window too short for every slot and note: the top and the footer stay,
// and a line says how many slots or notes are not shown.
TEST(Screen, ShortWindowSaysWhatIsLeftOut)
{
    // Sixteen slots with every fourth one failed and carrying a note, which gives 4 notes to fit
    // or to count as left out.
    ScreenModel m;
    m.station = "line-1";
    m.job = "job.toml";
    m.footer = "Ctrl-C: stop every slot at its safe point and end";
    for (int i = 1; i <= 16; ++i) {
        SlotView v;
        v.number = i;
        v.port = "/dev/ttyUSB" + std::to_string(i - 1);
        v.state = i % 4 == 0 ? "FAIL" : "waiting";
        v.note = i % 4 == 0 ? "No reply to the chunk at byte 129024" : "";
        m.slots.push_back(v);
    }
    // Height 0 sets no limit, so everything shows. Height 25 fits all slots and one note; from 22
    // down, slots are cut as well, and the marks give the exact counts left out.
    const struct {
        int height;
        size_t slots;
        const char* slotMark;  // empty: none
        size_t notes;
        const char* noteMark;
    } cases[] = {
        {0, 16, "", 4, ""},
        {30, 16, "", 4, ""},
        {25, 16, "", 1, "    + 3 more note(s)"},
        {24, 16, "", 0, "    + 4 more note(s)"},
        {22, 13, "    + 3 more slot(s): a taller window shows them", 0, "    + 4 more note(s)"},
        {12, 3, "    + 13 more slot(s): a taller window shows them", 0, "    + 4 more note(s)"},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> lines = RenderScreen(m, 80, false, c.height);
        SCOPED_TRACE(c.height);
        if (c.height > 0) {
            // With a height given, the screen uses at most height - 1 lines.
            EXPECT_LE(lines.size(), static_cast<size_t>(c.height - 1));
        }
        size_t slots = 0;
        size_t notes = 0;
        std::string slotMark;
        std::string noteMark;
        for (const std::string& line : lines) {
            // Counts slot rows as lines starting with spaces, a number and a ttyUSB port label, so
            // notes and marks are not counted.
            slots += std::regex_search(line, std::regex("^ +[0-9]+ ttyUSB")) ? 1 : 0;
            notes += line.find("No reply") != std::string::npos ? 1 : 0;
            if (line.find("more slot") != std::string::npos) {
                slotMark = line;
            }
            if (line.find("more note") != std::string::npos) {
                noteMark = line;
            }
        }
        EXPECT_EQ(slots, c.slots);
        EXPECT_EQ(slotMark, c.slotMark);
        EXPECT_EQ(notes, c.notes);
        EXPECT_EQ(noteMark, c.noteMark);
        // The footer stays the last line at every height.
        EXPECT_EQ(lines.back(), m.footer);
    }
}

// With no slots, the model's empty text takes the fourth line, indented four spaces like notes and
// marks.
TEST(Screen, NoSlotYetSaysWhy)
{
    ScreenModel m;
    m.station = "line-1";
    m.job = "job.toml";
    m.empty = "no USB serial adapter yet: each one plugged in becomes a slot";
    const std::vector<std::string> lines = RenderScreen(m, 80, false);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[3], "    no USB serial adapter yet: each one plugged in becomes a slot");
}

TEST(Screen, StatesAreColouredOnATerminal)
{
    // On a terminal the FAIL state is padded to the seven-column STATE width inside bold red, so
    // the reset comes after the padding.
    const std::vector<std::string> lines = RenderScreen(Model(), 80, true);
    EXPECT_NE(lines[4].find("\x1b[1;31mFAIL   \x1b[0m"), std::string::npos) << lines[4];
    // Each frame starts at the home position, erases to the end of each line before CR LF, and
    // erases below the last line, so a shorter frame leaves none of the old one.
    EXPECT_EQ(RedrawText({"a", "b"}), "\x1b[Ha\x1b[K\r\nb\x1b[K\r\n\x1b[J");
}

// Below 1024 the speed is whole bytes; kilobytes get one decimal (92160 / 1024 = 90.0); megabytes
// get two (1.5 * 1024 * 1024 gives "1.50M/s").
TEST(Screen, Speeds)
{
    EXPECT_EQ(SpeedText(512), "512B/s");
    EXPECT_EQ(SpeedText(90214), "88.1K/s");
    EXPECT_EQ(SpeedText(92160 * 1.0), "90.0K/s");
    EXPECT_EQ(SpeedText(1.5 * 1024 * 1024), "1.50M/s");
}

}  // namespace
