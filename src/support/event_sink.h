// The descriptor the event lines of --events go to, on each platform:
// event_sink_posix.cpp and event_sink_win32.cpp. A sink is a C run-time
// descriptor: one the caller handed down (fd:N), or a file this run created.
//
// Each call returns false on failure and puts the operating system's own
// reason into *reason.
#pragma once

#include <string>

// Creates path, or truncates the file there, for writing.
bool OpenEventFile(const char* path, int* fd, std::string* reason);

// False when fd is not an open descriptor of this process (EBADF).
bool EventDescriptorOpen(int fd, std::string* reason);

// Writes all of text. A reader that went away (a closed pipe) is a failure
// like any other: it never raises SIGPIPE, which would end the run.
bool WriteEventText(int fd, const std::string& text, std::string* reason);

void CloseEventDescriptor(int fd);
