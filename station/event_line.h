// One event line of a zolk_qex run (--events): a JSON object with its kind in
// "event". The station reads only the members it acts on; kinds and members
// it does not know are skipped, so a newer zolk_qex still drives it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class EventKind {
    Other,         // a kind the station does not act on
    Board,         // state: "waiting", "running-firmware", "fresh"
    Chip,          // chipNumber, flags
    StepStarted,   // index, name
    Progress,      // index, done, total, bytesPerSecond
    Message,       // level, text
    StepEnded,     // index, name, result, bytes, seconds, message
    Verdict,       // result ("complete", "failed", "stopped"), exitStatus, message
    Removal,       // state: "waiting", "removed"
    Stored,        // name: the storage, bytes: the address, text: the bytes in hexadecimal (--hold-read)
};

struct WorkerEvent {
    EventKind kind = EventKind::Other;
    std::string state;
    std::string chipNumber;
    std::vector<std::string> flags;
    int index = 0;
    std::string name;
    std::string result;
    std::string level;
    std::string text;            // a message's text; a step's or verdict's message
    uint64_t bytes = 0;
    uint64_t done = 0;
    uint64_t total = 0;
    double seconds = 0;
    double bytesPerSecond = 0;
    int exitStatus = 0;
};

// False, with the reason, for a line that is not a JSON object with an
// "event" text, or whose known members have the wrong type.
bool ParseEventLine(const std::string& line, WorkerEvent* pEvent, std::string* pError);
