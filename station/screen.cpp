#include "screen.h"

#include <algorithm>
#include <cstdint>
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

// A step's name in width columns: the unit data's steps keep what they do
// ("unit verify") rather than their common head.
std::string FitStep(const std::string& step, size_t width)
{
    if (step.size() > width && step.rfind("unit data ", 0) == 0) {
        return Fit("unit " + step.substr(10), width);
    }
    return Fit(step, width);
}

// A serial number in width columns: its head (the product) and its tail (the
// number) both matter, so a long one loses its middle.
std::string FitSerial(const std::string& serial, size_t width)
{
    if (serial.size() <= width || width < 4) {
        return Fit(serial, width);
    }
    const size_t head = (width - 1) / 3;
    const size_t tail = width - 1 - head;
    return serial.substr(0, head) + "~" + serial.substr(serial.size() - tail);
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

std::string PortLabel(const std::string& port)
{
    const size_t slash = port.find_last_of("/\\");
    std::string name = slash == std::string::npos ? port : port.substr(slash + 1);
    if (port.find("/serial/by-id/") == std::string::npos) {
        return name;
    }
    // usb-VENDOR_MODEL_..._SERIAL-ifNN-portM: the vendor and the adapter's
    // serial number tell the adapters apart; the interface only when it is
    // not the first.
    if (name.rfind("usb-", 0) == 0) {
        name.erase(0, 4);
    }
    std::string interface;
    const size_t ifAt = name.rfind("-if");
    if (ifAt != std::string::npos) {
        const std::string rest = name.substr(ifAt + 3);
        const size_t dash = rest.find('-');
        const std::string number = rest.substr(0, dash);
        if (number != "00") {
            interface = ":" + number;
        }
        name.erase(ifAt);
    }
    const size_t first = name.find('_');
    const size_t last = name.rfind('_');
    if (first != std::string::npos && last != first) {
        name = name.substr(0, first) + name.substr(last);
    }
    return name + interface;
}

std::vector<std::string> RenderScreen(const ScreenModel& model, int width, bool color, int height)
{
    // 80 columns hold the whole table; up to 120 widen its ports, steps and
    // serial numbers; a narrower terminal loses the speed and the last
    // verdict first, then narrows the port, then loses the counts.
    const size_t cols = static_cast<size_t>(width < 20 ? 20 : width > 120 ? 120 : width) - 1;
    size_t portW = 12;
    size_t stepW = 12;
    size_t serialW = 10;
    bool speedCol = true;
    bool lastCol = true;
    bool countCols = true;
    size_t tableW = 77;
    if (cols > 79) {
        const size_t extra = std::min<size_t>(cols - 79, 34);
        portW += extra * 12 / 34;
        stepW += extra * 12 / 34;
        serialW += extra - extra * 12 / 34 * 2;
        tableW += extra;
    }
    if (tableW > cols) {
        speedCol = false;
        lastCol = false;
        tableW -= 14;
    }
    if (tableW > cols) {
        const size_t cut = std::min<size_t>(tableW - cols, 4);
        portW -= cut;
        tableW -= cut;
    }
    if (tableW > cols) {
        countCols = false;
        tableW -= 10;
    }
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
    // The totals end where the table ends, or at the 80th column.
    const size_t titleW = std::max(std::min<size_t>(cols, 79), std::min(cols, tableW));
    if (name.size() + 2 + t.size() <= titleW) {
        lines.push_back(name + std::string(titleW - name.size() - t.size(), ' ') + t);
    } else {
        lines.push_back(Fit(name, cols));
        lines.push_back(Fit(t, cols));
    }
    if (!model.banner.empty()) {
        lines.push_back(Fit(model.banner, cols));
    }
    lines.push_back(Fit("", cols));
    const auto row = [&](const std::string& slot, const std::string& port, const std::string& state,
                         const std::string& step, const std::string& prog, const std::string& speed,
                         const std::string& serial, const std::string& last, const std::string& pass,
                         const std::string& fail) {
        std::string text = slot + " " + port + " " + state + " " + step + " " + prog;
        if (speedCol) {
            text += " " + speed;
        }
        text += " " + serial;
        if (lastCol) {
            text += " " + last;
        }
        if (countCols) {
            text += " " + pass + " " + fail;
        }
        return text;
    };
    lines.push_back(Fit(row(Fit("SLT", 3), Fit("PORT", portW), Fit("STATE", 7), Fit("STEP", stepW), Fit("PROG", 4),
                            Fit("SPEED", 8), Fit("SERIAL", serialW), Fit("LAST", 4), Fit("PASS", 4), Fit("FAIL", 4)),
                        cols));
    const size_t fixedTop = lines.size();
    std::vector<std::string> slotRows;
    for (const SlotView& s : model.slots) {
        const std::string prog = s.percent < 0 ? "" : std::to_string(s.percent) + "%";
        const std::string speed = s.bytesPerSecond > 0 ? SpeedText(s.bytesPerSecond) : "";
        const std::string state = Fit(s.state, 7);
        // The state's colour goes around its cell only: the cells beside it
        // are measured without escapes.
        const std::string marker(7, '\x01');
        std::string plain = row(Fit(std::to_string(s.number), 3, false, true), Fit(PortLabel(s.port), portW, true),
                                marker, FitStep(s.step, stepW), Fit(prog, 4, false, true), Fit(speed, 8),
                                FitSerial(s.serial, serialW), Fit(s.last, 4),
                                Fit(std::to_string(s.passed), 4, false, true),
                                Fit(std::to_string(s.failed), 4, false, true));
        plain = Fit(plain, cols);
        const size_t at = plain.find(marker);
        if (at != std::string::npos) {
            plain.replace(at, marker.size(), Colored(state, s.state, color));
        }
        slotRows.push_back(plain);
    }
    if (model.slots.empty() && !model.empty.empty()) {
        slotRows.push_back(Fit("    " + model.empty, cols));
    }
    std::vector<std::string> noteRows;
    for (const SlotView& s : model.slots) {
        if (!s.note.empty()) {
            noteRows.push_back(Fit(Join({Fit(std::to_string(s.number), 3, false, true), s.note}), cols));
        }
    }
    // The footer and the blank above it.
    const size_t fixedBottom = 2;
    // What the window holds (its last row stays free: a line there would
    // scroll the screen); 0: no limit.
    const size_t room = height > 1 ? static_cast<size_t>(height) - 1 : SIZE_MAX;
    const size_t fixed = fixedTop + fixedBottom;
    size_t slotsShown = slotRows.size();
    size_t notesShown = noteRows.size();
    const auto used = [&] {
        const size_t slotLines = slotsShown + (slotsShown < slotRows.size() ? 1 : 0);
        const size_t noteLines =
            noteRows.empty() ? 0 : 1 + notesShown + (notesShown < noteRows.size() ? 1 : 0);
        return fixed + slotLines + noteLines;
    };
    while (room != SIZE_MAX && used() > room && notesShown > 0) {
        --notesShown;
    }
    while (room != SIZE_MAX && used() > room && slotsShown > 0) {
        --slotsShown;
    }
    for (size_t i = 0; i < slotsShown; ++i) {
        lines.push_back(slotRows[i]);
    }
    if (slotsShown < slotRows.size()) {
        lines.push_back(Fit("    + " + std::to_string(slotRows.size() - slotsShown) +
                                " more slot(s): a taller window shows them",
                            cols));
    }
    if (!noteRows.empty()) {
        lines.push_back(Fit("", cols));
        for (size_t i = 0; i < notesShown; ++i) {
            lines.push_back(noteRows[i]);
        }
        if (notesShown < noteRows.size()) {
            lines.push_back(Fit("    + " + std::to_string(noteRows.size() - notesShown) + " more note(s)", cols));
        }
    }
    lines.push_back(Fit("", cols));
    lines.push_back(Fit(model.footer, cols));
    // Trailing blanks are not sent: the line is cleared to its end anyway.
    for (std::string& line : lines) {
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
    }
    if (room != SIZE_MAX && lines.size() > room) {
        // A window too low even for the table's head keeps its top and the
        // footer.
        const std::string footer = lines.back();
        lines.resize(room > 1 ? room - 1 : 0);
        lines.push_back(footer);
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
