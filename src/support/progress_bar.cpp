#include "support/progress_bar.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include "support/clock.h"
#include "support/console.h"
#include "support/event_stream.h"
#include "support/logger.h"

namespace {
constexpr int kBarColumns = 30;
constexpr const char* kBars = "||||||||||||||||||||||||||||||";
// A narrow terminal shortens the bar down to this many columns before the
// speed is left out.
constexpr int kMinBarColumns = 10;
// "%3d%% [" and "]" around the bar.
constexpr int kPictureFrame = 7;
// The first moments of a transfer say nothing of the line's speed: one
// chunk over no measurable time, or the buffers of the system and of a
// USB adapter taking in the first kilobytes of a boot image at once (the
// line of a boot ROM at 57600 baud carries 5.76 KB/s, the buffers take some
// 18 KB at once). The speed is measured from the first count at or after
// this age, over at least as long again; a last picture without such a
// span shows the whole transfer's.
constexpr int32_t kSpeedSettleMs = 500;
// A terminal gets at most about 20 pictures a second: the boot protocol
// counts every 4 bytes, which would otherwise redraw thousands of times.
constexpr int32_t kRedrawIntervalMs = 50;

ProgressBar::ClockFunction g_clock = MilliClock;

// Milliseconds from earlier to later; taken modulo 2^32, so a clock that
// wrapped still gives the span.
int32_t Since(int32_t later, int32_t earlier)
{
    return static_cast<int32_t>(static_cast<uint32_t>(later) - static_cast<uint32_t>(earlier));
}
}  // namespace

ProgressBar* ProgressBar::GetInstance()
{
    static ProgressBar* instance = new ProgressBar();
    return instance;
}

ProgressBar::ProgressBar() : startClock(g_clock()) {}

void ProgressBar::Reset()
{
    g_clock = MilliClock;
    *this = ProgressBar();
}

void ProgressBar::SetClockFunction(ClockFunction clock)
{
    g_clock = clock != nullptr ? clock : MilliClock;
}

void ProgressBar::Start(uint64_t total)
{
    ullCurrent = 0;
    ullTotal = total;
    startClock = g_clock();
    lastStep = -1;
    bDrawnInTransfer = false;
    bPicturePending = false;
    bSettled = false;
}

// The message pattern redraws an active bar with Plus(0) after every message,
// also after the messages printed here; bInsideMessage keeps that nested call
// from reporting (and recursing) again.
bool ProgressBar::Plus(uint64_t count)
{
    ullCurrent += count;
    if (ullCurrent > ullTotal) {
        if (!bInsideMessage) {
            bInsideMessage = true;
            LOG_HERE(LOG_ERROR, "ullCurrent(%llu) is greater than ullTotal(%llu)\n",
                     static_cast<unsigned long long>(ullCurrent), static_cast<unsigned long long>(ullTotal));
            bInsideMessage = false;
        }
        return false;
    }
    const int32_t now = g_clock();
    if (!bSettled && count != 0 && Since(now, startClock) >= kSpeedSettleMs) {
        bSettled = true;
        settleClock = now;
        settleCurrent = ullCurrent;
    }
    // Plus(0) redraws after a message, which took the bar's line: always.
    Draw(GetPercent(ullCurrent, ullTotal), count == 0);
    // The redraw after a message moves nothing: no event line for it.
    EventStream& events = EventStream::Get();
    if (count != 0 && events.Active()) {
        const int32_t elapsed =
            static_cast<int32_t>(static_cast<uint32_t>(g_clock()) - static_cast<uint32_t>(startClock));
        const double speed = elapsed > 0 ? static_cast<double>(ullCurrent) * 1000.0 / elapsed : 0.0;
        events.Progress(ullCurrent, ullTotal, speed);
    }
    return true;
}

uint64_t ProgressBar::GetPercent(uint64_t current, uint64_t total)
{
    if (total == 0) {
        if (!bInsideMessage) {
            bInsideMessage = true;
            LOG_HERE(LOG_ERROR, "ullTotal(%llu) is invalid value\n",
                     static_cast<unsigned long long>(total));
            bInsideMessage = false;
        }
        return 0;
    }
    return (current * 100u) / total;
}

int ProgressBar::FormatPicture(char* out, size_t outSize, uint64_t percent, uint64_t current, uint64_t total,
                               bool showSpeed, double speed, int columns)
{
    if (outSize == 0) {
        return 0;
    }
    if (percent > 100) {
        percent = 100;
    }

    // Screen width of the parts beside the bar.
    const int countsWidth = std::snprintf(nullptr, 0, " %lld/%lld", static_cast<long long>(current),
                                          static_cast<long long>(total));
    const int speedWidth = std::snprintf(nullptr, 0, " %.1lf KB/s", speed);
    // The last column stays free: a character there makes some consoles move
    // the cursor to the next line.
    const int limit = columns > 0 ? columns - 1 : INT_MAX;
    const auto room = [&](bool withSpeed) {
        return limit - kPictureFrame - countsWidth - (withSpeed ? speedWidth : 0);
    };
    int barColumns = std::min(kBarColumns, room(showSpeed));
    if (showSpeed && barColumns < kMinBarColumns) {
        showSpeed = false;
        barColumns = std::min(kBarColumns, room(false));
    }
    barColumns = std::max(barColumns, 0);

    const int bars = static_cast<int>(percent * static_cast<uint64_t>(barColumns) / 100);
    int length = 0;
    if (!showSpeed) {
        length = std::snprintf(out, outSize, "\r%3d%% [%.*s%*s] %lld/%lld", static_cast<int>(percent), bars, kBars,
                               barColumns - bars, "", static_cast<long long>(current),
                               static_cast<long long>(total));
    } else {
        length = std::snprintf(out, outSize, "\r%3d%% [%.*s%*s] %lld/%lld %.1lf KB/s", static_cast<int>(percent),
                               bars, kBars, barColumns - bars, "", static_cast<long long>(current),
                               static_cast<long long>(total), speed);
    }
    if (length < 0) {
        out[0] = '\0';
        return 0;
    }
    // Narrower than the counts: cut the picture at the screen's edge.
    length = std::min({length, limit == INT_MAX ? length : limit + 1, static_cast<int>(outSize) - 1});
    out[length] = '\0';
    return length;
}

bool ProgressBar::SpeedNow(int32_t now, bool complete, double* speed) const
{
    if (bSettled && Since(now, settleClock) >= kSpeedSettleMs) {
        *speed = static_cast<double>(ullCurrent - settleCurrent) / Since(now, settleClock);
        return true;
    }
    if (!complete) {
        return false;
    }
    const int32_t elapsed = Since(now, startClock);
    *speed = static_cast<double>(ullCurrent) / (elapsed <= 0 ? 1.0 : static_cast<double>(elapsed));
    return true;
}

void ProgressBar::Draw(uint64_t percent, bool force)
{
    bLineDrawn = true;
    bRedraw = true;
    const int32_t now = g_clock();
    const bool complete = ullTotal != 0 && ullCurrent == ullTotal;
    // Off a terminal every picture stays in the output as a line of its own,
    // so only each new tenth is written: the boot protocol advances the bar
    // every 4 bytes.
    const bool terminal = ConsoleIsTerminal();
    if (!terminal) {
        const int step = static_cast<int>(percent / 10);
        if (step == lastStep) {
            return;
        }
        lastStep = step;
    } else if (!force && !complete && bDrawnInTransfer && Since(now, lastDrawClock) < kRedrawIntervalMs) {
        bPicturePending = true;
        return;
    }
    bDrawnInTransfer = true;
    bPicturePending = false;
    lastDrawClock = now;

    double speed = 0;
    const bool showSpeed = bShowSpeed && SpeedNow(now, complete, &speed);

    char line[160];
    const int length = FormatPicture(line, sizeof(line), percent, ullCurrent, ullTotal, showSpeed, speed,
                                     ConsoleColumns());
    // Off a terminal the picture is a line of its own: no carriage return.
    const int skip = !terminal && length > 0 && line[0] == '\r' ? 1 : 0;
    SetConsoleTextAttribute(47);
    std::fwrite(line + skip, 1, static_cast<size_t>(length - skip), stdout);
    SetConsoleTextAttribute(7);
    if (terminal) {
        // A shorter picture (a smaller speed figure, a narrower window) must
        // not leave the tail of the one before.
        ClearToLineEnd();
        bPictureOnLine = true;
    } else {
        std::fputs("\n", stdout);
    }
    std::fflush(stdout);
}

void ProgressBar::End()
{
    if (bRedraw && bPicturePending && bPictureOnLine) {
        // The counts a skipped picture had are the ones that stay on screen.
        Draw(GetPercent(ullCurrent, ullTotal), true);
    }
    bPicturePending = false;
    bRedraw = false;
    if (bPictureOnLine) {
        // The last picture stays on screen; what follows starts below it.
        std::fputs("\n", stdout);
        std::fflush(stdout);
        bPictureOnLine = false;
    }
}

void ProgressBar::ClearLine()
{
    bPictureOnLine = false;
    ClearConsoleLine();
    bLineDrawn = true;
}
