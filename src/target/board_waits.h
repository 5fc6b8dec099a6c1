// The waits for the operator of a production line (--wait-board,
// --wait-removal): a fresh board put in, the board taken out. Both poll the
// line, a firmware ping and then the boot ROM's start handshake, with a short
// pause between the rounds; neither has a bound, both say once what they wait
// for (on the console and as an event line), and a stop request ends them at
// once.
#pragma once

#include <string>

#include "target/build_form.h"

class CSerialPort;

enum class BoardWaitEnd {
    kDone,      // the fresh board answered; the board is out
    kStopped,   // a stop was requested (nothing is printed)
    kLineLost,  // the port went away or fails for good (said why)
};

// Waits for a board fresh from reset on the open port: its boot ROM
// answering the start packet. A board whose firmware already runs is never
// taken for one: it is named once, and the wait goes on until its firmware no
// longer answers and a boot ROM does (that board taken out and a fresh one put
// in). The line is left at the boot ROM's speed.
BoardWaitEnd WaitForFreshBoard(CSerialPort& serial, const BuildForm& form, const std::string& portName);

// Waits until nothing answers on the port for a while (the board is taken
// out or powered off) or the port is gone, which counts as taken out too. A
// boot ROM answering where the firmware answered is a board fresh from reset:
// the old one was swapped for it, which also ends the wait. firmwareRan: the
// run left the firmware running on the board (a swap before the wait's
// first look is seen too).
// kLineLost is never returned.
BoardWaitEnd WaitForBoardRemoval(CSerialPort& serial, const BuildForm& form, const std::string& portName,
                                 bool firmwareRan);
