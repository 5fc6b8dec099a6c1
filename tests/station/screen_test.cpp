// The station's table: every line fits the terminal (80 columns at most),
// the columns hold what the slots say, and the totals give the yield.
#include <gtest/gtest.h>

#include <regex>

#include "screen.h"

namespace {

std::string Visible(const std::string& line)
{
    return std::regex_replace(line, std::regex("\x1b\\[[0-9;?]*[A-Za-z]"), "");
}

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
    b.failed = 3;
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
    for (const int width : {200, 80, 60}) {
        for (const bool color : {false, true}) {
            for (const std::string& line : RenderScreen(Model(), width, color)) {
                EXPECT_LT(Visible(line).size(), static_cast<size_t>(std::min(width, 80))) << width << ": " << line;
            }
        }
    }
}

TEST(Screen, RowsTotalsAndNotes)
{
    const std::vector<std::string> lines = RenderScreen(Model(), 80, false);
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[0], "zolk_station line-1  job.toml                  passed 12  failed 4  yield 75.0%");
    EXPECT_EQ(lines[2], "SLT PORT         STATE   STEP         PROG SPEED    SERIAL     LAST PASS FAIL");
    EXPECT_EQ(lines[3], "  1 ttyUSB0      running write         45% 88.1K/s  QX-001001  PASS   12    1");
    // Long names keep their ends, where adapters and serial numbers differ.
    EXPECT_EQ(lines[4], "  2 ~-if00-port0 FAIL    remove board               ~XTRA-LONG FAIL    0    3");
    EXPECT_EQ(lines[5], " 10 ttyUSB9      idle    no adapter                                    0    0");
    EXPECT_EQ(lines[7].substr(0, 27), "  2 Failed write chunk 3: x");
    EXPECT_EQ(lines.back(), "Ctrl-C: stop every slot at its safe point and end");
}

TEST(Screen, StatesAreColouredOnATerminal)
{
    const std::vector<std::string> lines = RenderScreen(Model(), 80, true);
    EXPECT_NE(lines[4].find("\x1b[1;31mFAIL   \x1b[0m"), std::string::npos) << lines[4];
    EXPECT_EQ(RedrawText({"a", "b"}), "\x1b[Ha\x1b[K\r\nb\x1b[K\r\n\x1b[J");
}

TEST(Screen, Speeds)
{
    EXPECT_EQ(SpeedText(512), "512B/s");
    EXPECT_EQ(SpeedText(90214), "88.1K/s");
    EXPECT_EQ(SpeedText(92160 * 1.0), "90.0K/s");
    EXPECT_EQ(SpeedText(1.5 * 1024 * 1024), "1.50M/s");
}

}  // namespace
