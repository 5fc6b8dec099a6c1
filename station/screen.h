// What the station shows. On a terminal: a table with one row per slot, the
// totals and the yield, and the notes of the slots, redrawn in place with
// ANSI escapes, fitting 80 columns and using up to 120. Off a terminal the station prints one
// plain line per event instead (Slot::TakeLogLine).
#pragma once

#include <string>
#include <vector>

#include "slot.h"

struct ScreenModel {
    std::string station;
    std::string job;
    std::string banner;   // a note for the whole station (boards marked interrupted at the start)
    std::vector<SlotView> slots;
    std::string footer;   // what Ctrl-C does, or that the station is stopping
    std::string empty;    // said in place of the rows when there is no slot yet
};

// The lines of the screen; none is wider than width columns (escapes take
// no column), and there are fewer than height (0: any number); slots and
// notes that do not fit leave a line that says how many more there are.
// color adds the colours of the states.
std::vector<std::string> RenderScreen(const ScreenModel& model, int width, bool color, int height = 0);

// The name of a port as people know it: ttyUSB0, COM7, a link's own name; of
// a /dev/serial/by-id name the adapter's vendor and serial number.
std::string PortLabel(const std::string& port);

// The whole redraw: cursor home, each line cleared to its end, the rest of
// the screen cleared.
std::string RedrawText(const std::vector<std::string>& lines);

// "88.1K/s", "1.02M/s", "512B/s".
std::string SpeedText(double bytesPerSecond);
