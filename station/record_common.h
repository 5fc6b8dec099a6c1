// Shared by the SQLite and the PostgreSQL record: the schema version and the
// texts both give.
#pragma once

#include <string>

// The newest schema this program creates and understands. Each version is
// one migration in each backend; a record of a higher version is refused.
constexpr int kRecordSchemaVersion = 2;

// "<where> has schema version N, newer than version M that this zolk_station
// knows: ..."
std::string NewerSchemaMessage(const std::string& where, int found);

// The message of a unit that MarkInterrupted closes.
extern const char* const kInterruptedMessage;

// A PostgreSQL connection string as it may be shown: without the password of
// its user part and without a password parameter.
std::string ShownConninfo(const std::string& conninfo);
