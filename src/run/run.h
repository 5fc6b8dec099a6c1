// The order of one run of zolk_qex, for the build form given.
#pragma once

#include "target/build_form.h"

// Process results.
// "Complete ZOLK" (and a port list that was printed).
inline constexpr int kResultComplete = 0;
// "Failed ZOLK": a refused file or report path (checked before the port
// opens), a line lost or silent during the queries, a failed write, verify
// or dump; also a port list that could not be made.
inline constexpr int kResultFailed = 1;
// No verdict: a bad command line, no port or one that cannot be set up, a
// failed boot load (its image files missing or short included), a failed
// low format.
inline constexpr int kResultEarlyEnd = -1;
// --wait-board: the port went away (or failed for good) while the run waited
// for a board; nothing was sent to a board.
inline constexpr int kResultPortLost = 2;
// A run stopped by SIGINT, SIGTERM or SIGHUP (or their Windows console
// events) ends with 128 + the signal number: 130, 143, 129.

int RunMain(int argc, char** argv, const BuildForm& form);

// Puts every piece of state this process keeps outside the run's own objects
// back as a new process has it: the logger, the console, the progress bar,
// the run record, the event stream, the stop request, the pause and file
// probes (support), the serial port's system calls (transport), the bounds
// of the waits for the board (protocol) and the pending verdict and report
// ending (run). Prints nothing. The tests call it around each test.
void ResetProcessState();

// What the test build (ZOLK_TEST_HOOKS, set by the test preset alone) takes
// from the environment: a shorter silence bound (ZOLK_TEST_SILENCE_MS), so
// that the end-to-end runs against a board that falls silent take seconds.
// Does nothing in every other build.
void ApplyTestHooks();
