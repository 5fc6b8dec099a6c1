// --hold fd:N: a descriptor the program that started the run hands down, on
// which it says when a fresh board may be loaded. One byte is the go; the
// end of the descriptor (the program closed it, or ended) means no go will
// come. hold_gate_posix.cpp and hold_gate_win32.cpp.
#pragma once

#include <string>

enum class HoldAnswer { kGo, kNothingYet, kClosed, kFailed };

// False, with the operating system's reason, when fd is not an open
// descriptor of this process that can be read.
bool HoldDescriptorReadable(int fd, std::string* reason);

// Waits up to waitMs for a byte on fd. kFailed puts the reason into *reason.
HoldAnswer WaitOnHold(int fd, int waitMs, std::string* reason);
