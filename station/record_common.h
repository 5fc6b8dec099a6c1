// Shared by the SQLite and the PostgreSQL record: the schema version and the
// texts both give.
#pragma once

#include <string>

// The newest schema this program creates and understands. Each version is
// one migration in each backend; a record of a higher version is refused.
constexpr int kRecordSchemaVersion = 3;

// "<where> has schema version N, newer than version M that this zolk_station
// knows: ..."
std::string NewerSchemaMessage(const std::string& where, int found);

// The message of a unit that MarkInterrupted closes.
extern const char* const kInterruptedMessage;

// A PostgreSQL connection string as it may be shown: without the password of
// its user part and without a password parameter.
std::string ShownConninfo(const std::string& conninfo);

// The yields of the units with an attempt at the station ($1 / ?1: empty for
// every station, else its name or "host/name"): units with a decided attempt
// (passed or failed; stopped and interrupted ones are not the board's), those
// whose first decided attempt passed, and those whose last one did. Written
// for both SQLite and PostgreSQL (the parameter is numbered where it is used).
extern const char* const kYieldQuery;

// The SQL of one migration (to version, from 1 to kRecordSchemaVersion) of
// each kind of record, as Open runs it: tests make older records with it.
std::string SqliteMigrationSql(int version);
std::string PostgresMigrationSql(int version);
