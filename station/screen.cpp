#include "screen.h"

#include <cstdio>

namespace {

// Text cut or padded to exactly width columns; too long a text keeps its
// tail behind a '~' when tail is set (ports and serial numbers differ at
// their end), else its head.
std::string Fit(const std::string& text, size_t width, bool tail = false, bool right = false)
{
    if (text.size() > width) {
        if (width == 0) {
            return "";
        }
        if (!tail) {
            return text.substr(0, width);
        }
        std::string cut(1, '~');
        cut.append(text, text.size() - (width - 1), width - 1);
        return cut;
    }
    const std::string pad(width - text.size(), ' ');
    return right ? pad + text : text + pad;
}

// Cells with one blank between each two (an empty cell at an end leaves a
// blank there).
std::string Join(std::initializer_list<std::string> cells)
{
    std::string out;
    bool first = true;
    for (const std::string& cell : cells) {
        if (!first) {
            out.push_back(' ');
        }
        out.append(cell);
        first = false;
    }
    return out;
}

std::string Colored(const std::string& cell, const std::string& state, bool color)
{
    if (!color) {
        return cell;
    }
    const char* code = nullptr;
    if (state == "PASS") {
        code = "\x1b[1;32m";
    } else if (state == "FAIL") {
        code = "\x1b[1;31m";
    } else if (state == "idle" || state == "error" || state == "stopped") {
        code = "\x1b[33m";
    } else if (state == "running") {
        code = "\x1b[36m";
    }
    return code == nullptr ? cell : code + cell + "\x1b[0m";
}

std::string ShortPort(const std::string& port)
{
    return port.rfind("/dev/", 0) == 0 ? port.substr(5) : port;
}

}  // namespace

std::string SpeedText(double bytesPerSecond)
{
    char text[32];
    if (bytesPerSecond >= 1000 * 1024) {
        snprintf(text, sizeof text, "%.2fM/s", bytesPerSecond / (1024 * 1024));
    } else if (bytesPerSecond >= 1000) {
        snprintf(text, sizeof text, "%.1fK/s", bytesPerSecond / 1024);
    } else {
        snprintf(text, sizeof text, "%.0fB/s", bytesPerSecond);
    }
    return text;
}

std::vector<std::string> RenderScreen(const ScreenModel& model, int width, bool color)
{
    // The table is 77 columns wide; a narrower terminal cuts every line.
    const size_t cols = static_cast<size_t>(width < 20 ? 20 : width > 80 ? 80 : width) - 1;
    std::vector<std::string> lines;
    uint64_t passed = 0;
    uint64_t failed = 0;
    for (const SlotView& s : model.slots) {
        passed += s.passed;
        failed += s.failed;
    }
    char totals[96];
    if (passed + failed == 0) {
        snprintf(totals, sizeof totals, "passed 0  failed 0  yield -");
    } else {
        snprintf(totals, sizeof totals, "passed %llu  failed %llu  yield %.1f%%", static_cast<unsigned long long>(passed),
                 static_cast<unsigned long long>(failed), 100.0 * static_cast<double>(passed) /
                                                              static_cast<double>(passed + failed));
    }
    const std::string name = "zolk_station " + model.station + "  " + model.job;
    const std::string t = totals;
    if (name.size() + 2 + t.size() <= cols) {
        lines.push_back(name + std::string(cols - name.size() - t.size(), ' ') + t);
    } else {
        lines.push_back(Fit(name, cols));
        lines.push_back(Fit(t, cols));
    }
    if (!model.banner.empty()) {
        lines.push_back(Fit(model.banner, cols));
    }
    lines.push_back(Fit("", cols));
    lines.push_back(Fit(Join({Fit("SLT", 3), Fit("PORT", 12), Fit("STATE", 7), Fit("STEP", 12), Fit("PROG", 4),
                              Fit("SPEED", 8), Fit("SERIAL", 10), Fit("LAST", 4), Fit("PASS", 4), Fit("FAIL", 4)}),
                        cols));
    for (const SlotView& s : model.slots) {
        const std::string prog = s.percent < 0 ? "" : std::to_string(s.percent) + "%";
        const std::string speed = s.bytesPerSecond > 0 ? SpeedText(s.bytesPerSecond) : "";
        const std::string row = Join({Fit(std::to_string(s.number), 3, false, true), Fit(ShortPort(s.port), 12, true), ""});
        const std::string rest =
            Join({"", Fit(s.step, 12), Fit(prog, 4, false, true), Fit(speed, 8), Fit(s.serial, 10, true), Fit(s.last, 4),
                  Fit(std::to_string(s.passed), 4, false, true), Fit(std::to_string(s.failed), 4, false, true)});
        const std::string state = Fit(s.state, 7);
        const std::string plain = row + state + rest;
        if (plain.size() <= cols) {
            lines.push_back(row + Colored(state, s.state, color) + rest);
        } else {
            lines.push_back(Fit(plain, cols));
        }
    }
    bool notes = false;
    for (const SlotView& s : model.slots) {
        if (s.note.empty()) {
            continue;
        }
        if (!notes) {
            lines.push_back(Fit("", cols));
            notes = true;
        }
        lines.push_back(Fit(Join({Fit(std::to_string(s.number), 3, false, true), s.note}), cols));
    }
    lines.push_back(Fit("", cols));
    lines.push_back(Fit(model.footer, cols));
    // Trailing blanks are not sent: the line is cleared to its end anyway.
    for (std::string& line : lines) {
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
    }
    return lines;
}

std::string RedrawText(const std::vector<std::string>& lines)
{
    std::string text = "\x1b[H";
    for (const std::string& line : lines) {
        text += line + "\x1b[K\r\n";
    }
    text += "\x1b[J";
    return text;
}
