// Console text attributes and line control. The platform files
// (console_posix.cpp, console_win32.cpp) implement these.
//
// Attributes are Windows console character attributes (foreground bits:
// 1 blue, 2 green, 4 red, 8 intensity; background in the high nibble):
// 7 normal grey, 9 bright blue, 10 bright green, 12 bright red, 3 cyan,
// 5 magenta, 47 bright white on green (the progress bar).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Sets the colour of the following console output. On POSIX this prints the
// matching ANSI SGR sequence, only when standard output is a terminal, so that
// redirected output carries plain text.
void SetConsoleTextAttribute(uint16_t attribute);

// Blanks the console line under the cursor and returns the cursor to column 0.
void ClearConsoleLine();

// Blanks the console line from the cursor to its end; the cursor stays.
void ClearToLineEnd();

// Width of the terminal behind standard output in columns;
// kUnknownConsoleColumns when output is no terminal or its width cannot be
// told.
constexpr int kUnknownConsoleColumns = 80;
int ConsoleColumns();

// Ends the line a count left open (ConsoleCountLine) with a line feed, so
// that the next message neither overwrites nor joins it; false when none was
// open.
bool ConsoleEndOpenLine();
// A count rewritten in place ("Retry : 3", the boot handshake's): on a
// terminal "\r" and the text, the line left open; off a terminal, where a
// carriage return would glue every count into one line, only the last text
// is kept and ConsoleEndOpenLine writes it as a line of its own.
void ConsoleCountLine(const char* text);

// True when standard output is an interactive console (colours are shown).
bool ConsoleIsTerminal();

// True when standard input is an interactive console (what is typed there
// is echoed).
bool InputIsTerminal();

// Reads one line from standard input into *line (without its line end,
// keeping at most maxLength characters). True when a line end came; false
// at the end of input, or when the run was asked to stop while it waited
// (support/stop_request.h).
bool ReadInputLine(std::string* line, size_t maxLength);

// Tests force the terminal decision (1 = terminal, 0 = not, -1 = detect).
void ConsoleForceTerminal(int mode);
// Back to the state of a new process: the terminal mode detected, no open
// line. Prints nothing.
void ConsoleReset();
// The forced decision, or -1 when the platform detects it.
int ConsoleForcedTerminal();

// Prints the ANSI SGR sequence of a console attribute (shared by the
// platforms for terminals that are not a Windows console).
void WriteAnsiAttribute(uint16_t attribute);
