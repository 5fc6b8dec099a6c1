// What the station needs from the operating system beyond its runs and its
// ports: the stop requests (Ctrl-C and the like) and the loop's wait, the
// clock text, the host name, the terminal's size, the lock of the station
// file and how a program is found. station_os_posix.cpp and
// station_os_win32.cpp hold the two forms.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

class Worker;

// Installs the handlers of the stop requests (SIGINT, SIGTERM, SIGHUP; on
// Windows Ctrl-C, Ctrl-Break, the console closed, log-off and shut-down).
// False with the reason when they cannot be put in place.
bool InstallStationStops(std::string* pError);
void RemoveStationStops();

// What came since the last call: the number of stop requests, and whether
// the terminal changed its size.
struct StationNews {
    int stops = 0;
    bool resized = false;
};
StationNews TakeStationNews();

// Waits until one of the runs has output or has ended, a stop request came,
// or timeoutMs passed. Returns false only when the wait itself failed
// (*pError says why); the loop then ends.
bool WaitForStationWork(const std::vector<Worker*>& runs, int timeoutMs, std::string* pError);
// Wakes WaitForStationWork from another thread (a run's reader, a stop
// handler).
void WakeStation();

// strftime of the local time.
std::string LocalTimeText(const char* format, time_t when);
std::string StationHostName();
// The terminal's columns and rows behind out; false when out is no terminal
// (or its size is unknown).
bool TerminalSize(FILE* out, int* pColumns, int* pRows);
// out is a terminal the live table can be drawn on (on Windows, a console
// whose output understands the table's escape sequences).
bool ScreenCapable(FILE* out);

// The live table: BeginScreen clears the terminal and hides the cursor,
// DrawScreen puts the lines at its top (each cleared to its end, the rest
// below cleared), EndScreen shows the cursor again under the table. A
// terminal gets escape sequences (screen.h's RedrawText); a Windows console
// is drawn through the console's own calls, which every console version
// takes.
void BeginScreen(FILE* out);
void DrawScreen(FILE* out, const std::vector<std::string>& lines);
void EndScreen(FILE* out);

// Locks the station file against a second station; false with the message
// when another holds it or it cannot be locked. The lock is held until
// UnlockStationFile or the process ends.
bool LockStationFile(const std::string& path, std::string* pError);
void UnlockStationFile();

// The name of zolk_qex's program (zolk_qex, zolk_qex.exe), whether a path
// names a program that can be run, whether a name is a path (it holds a
// folder separator), and the separator of PATH's folders.
extern const char* const kZolkQexProgram;
bool ProgramRunnable(const std::string& path);
bool NamesAPath(const std::string& program);
extern const char kPathListSeparator;

// How a run that was ended by the system is named on its slot: "SIGKILL".
std::string SignalName(int signalNumber);

// The folder of the running program (where zolk_qex is looked for first).
std::string ProgramFolder();
// A new empty folder for temporary files; empty when none could be made.
std::string MakeTemporaryFolder();
