#include "target/board_waits.h"

#include <chrono>

#include "protocol/board_probe.h"
#include "support/clock.h"
#include "support/event_stream.h"
#include "support/logger.h"
#include "support/stop_request.h"
#include "transport/serial_port.h"

namespace {

// The firmware ping waits as long as the run's own ping does; the boot ROM
// answers its start packet at once.
constexpr uint32_t kPingPolls = 100;
constexpr uint32_t kStartPolls = 20;
// Between two rounds of polls: short, so that a board put in is seen within a
// few tenths of a second.
constexpr uint32_t kRoundPauseMs = 50;
// A board counts as taken out when nothing answered for this long: a single
// silent round can be a board busy with a byte of noise.
constexpr int64_t kRemovedAfterMs = 1000;

enum class Presence { kNone, kFirmware, kBootRom, kStopped, kLineLost };

Presence FromProbe(ProbeAnswer answer, Presence answered)
{
    switch (answer) {
    case ProbeAnswer::kAnswered: return answered;
    case ProbeAnswer::kSilent: return Presence::kNone;
    case ProbeAnswer::kStopped: return Presence::kStopped;
    case ProbeAnswer::kLineLost: return Presence::kLineLost;
    }
    return Presence::kNone;
}

// One round: the firmware ping at the firmware's speed, then the start
// packet at the boot ROM's speed. Each speed's bytes are line noise to the
// other side, which drops them.
Presence LookAtLine(CSerialPort& serial, const BuildForm& form)
{
    if (StopRequested()) {
        return Presence::kStopped;
    }
    if (!serial.IsUsable()) {
        return Presence::kLineLost;
    }
    if (!serial.ConfigurePortA(form.FirmwareBaud(), 8, 0, 0, 0)) {
        return StopRequested() ? Presence::kStopped : Presence::kLineLost;
    }
    const Presence firmware = FromProbe(ProbeFirmware(serial, kPingPolls), Presence::kFirmware);
    if (firmware != Presence::kNone) {
        return firmware;
    }
    if (!serial.ConfigurePortA(form.BootRomBaud(), 8, 0, 0, 0)) {
        return StopRequested() ? Presence::kStopped : Presence::kLineLost;
    }
    return FromProbe(ProbeBootRom(serial, kStartPolls), Presence::kBootRom);
}

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Why the port cannot be watched any more.
void ReportLostPort(int level, const CSerialPort& serial, const std::string& portName, const char* what)
{
    if (serial.IsGone() || !serial.IsOpen()) {
        LOG_HERE(level, "The serial device %s is gone - %s\n", portName.c_str(), what);
    } else {
        LOG_HERE(level, "The serial port %s keeps failing (%s) - %s\n", portName.c_str(),
                 serial.LastErrorText().c_str(), what);
    }
}

}  // namespace

BoardWaitEnd WaitForFreshBoard(CSerialPort& serial, const BuildForm& form, const std::string& portName)
{
    LOG_HERE(LOG_INFO, "Waiting for a fresh board on %s ...\n", portName.c_str());
    EventStream::Get().Board("waiting");
    // A board whose firmware runs was seen and still answers.
    bool runningBoardIn = false;
    for (;;) {
        switch (LookAtLine(serial, form)) {
        case Presence::kStopped:
            return BoardWaitEnd::kStopped;
        case Presence::kLineLost:
            ReportLostPort(LOG_ERROR, serial, portName, "no board can come on it");
            return BoardWaitEnd::kLineLost;
        case Presence::kFirmware:
            if (!runningBoardIn) {
                runningBoardIn = true;
                LOG_HERE(LOG_INFO,
                         "The board on %s already runs its firmware - it is not taken: take it out and put in a fresh "
                         "board\n",
                         portName.c_str());
                EventStream::Get().Board("running-firmware");
            }
            break;
        case Presence::kBootRom:
            // The ping went first in this round and nothing answered it: no
            // firmware runs on the line any more, the boot ROM of a board
            // fresh from reset answers.
            LOG_HERE(LOG_SUCCESS, "A fresh board answered on %s\n", portName.c_str());
            EventStream::Get().Board("fresh");
            return BoardWaitEnd::kDone;
        case Presence::kNone:
            if (runningBoardIn) {
                runningBoardIn = false;
                LOG_HERE(LOG_INFO, "The board on %s is out - waiting for a fresh board ...\n",
                         portName.c_str());
                // The program that said "not taken" learns that this board is gone.
                EventStream::Get().Board("waiting");
            }
            break;
        }
        SleepMs(kRoundPauseMs);
    }
}

BoardWaitEnd WaitForBoardRemoval(CSerialPort& serial, const BuildForm& form, const std::string& portName,
                                 bool firmwareRan)
{
    LOG_HERE(LOG_INFO, "Waiting for the board to be taken out of %s ...\n",
             portName.c_str());
    EventStream::Get().Removal("waiting");
    int64_t silentSince = -1;
    bool firmwareAnswered = firmwareRan;
    for (;;) {
        const Presence seen = LookAtLine(serial, form);
        if (seen == Presence::kStopped) {
            return BoardWaitEnd::kStopped;
        }
        if (seen == Presence::kLineLost) {
            ReportLostPort(LOG_INFO, serial, portName, "the board counts as taken out");
            break;
        }
        if (seen == Presence::kBootRom && firmwareAnswered) {
            // A firmware does not go back to the boot ROM: a board fresh from
            // reset answers where the old board's firmware did. The old
            // board was swapped for it faster than the silence shows.
            LOG_HERE(LOG_INFO, "A fresh board answered on %s where the firmware did - the board was swapped\n",
                     portName.c_str());
            break;
        }
        firmwareAnswered = firmwareAnswered || seen == Presence::kFirmware;
        if (seen != Presence::kNone) {
            silentSince = -1;
        } else if (silentSince < 0) {
            silentSince = NowMs();
        } else if (NowMs() - silentSince >= kRemovedAfterMs) {
            break;
        }
        SleepMs(kRoundPauseMs);
    }
    LOG_HERE(LOG_SUCCESS, "The board is out of %s\n", portName.c_str());
    EventStream::Get().Removal("removed");
    return BoardWaitEnd::kDone;
}
