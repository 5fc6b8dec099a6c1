// Quick looks at what answers on a line, for the waits for a board to be put
// in or taken out: one firmware ping, or one start packet to the boot ROM.
// Nothing is printed for an answer or for silence; the port prints its own
// failures, and the result tells a line that is gone.
#pragma once

#include <cstdint>

class CSerialPort;

enum class ProbeAnswer {
    kAnswered,  // the firmware acknowledged the ping; the boot ROM answered the start packet
    kSilent,    // nothing (or nothing that answers it) within the poll count
    kLineLost,  // the port is gone or fails for good
    kStopped,   // a stop was requested
};

// One FW_PING at the line's current speed; waits pollCount ms for the answer.
ProbeAnswer ProbeFirmware(CSerialPort& serial, uint32_t pollCount);
// One start packet at the line's current speed; waits pollCount ms for the
// answer. A refusal is an answer too: a boot ROM is there. What the boot ROM
// sends after its answer is read and dropped.
ProbeAnswer ProbeBootRom(CSerialPort& serial, uint32_t pollCount);
