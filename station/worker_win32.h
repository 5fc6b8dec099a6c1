// The Win32 calls the Windows worker makes to start, stop and end a run, in
// a table: the tests put fakes in for the ones wine does not model (a Job
// Object's end taking its processes along, Ctrl-Break sent to a process
// group) and check what the worker asks of them.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

struct WorkerWin32Calls {
    decltype(&::CreateProcessW) createProcess;
    decltype(&::CreateJobObjectW) createJobObject;
    decltype(&::SetInformationJobObject) setInformationJobObject;
    decltype(&::AssignProcessToJobObject) assignProcessToJobObject;
    decltype(&::TerminateJobObject) terminateJobObject;
    decltype(&::GenerateConsoleCtrlEvent) generateConsoleCtrlEvent;
    decltype(&::ResumeThread) resumeThread;
};

// The real calls.
const WorkerWin32Calls& RealWorkerWin32Calls();
// The calls the workers started from now on make (the real ones unless a
// test put others in); returns the ones in place before.
WorkerWin32Calls SetWorkerWin32Calls(const WorkerWin32Calls& calls);

// The station's console control handler (station_os_win32.cpp): every stop
// event counts as a stop request and wakes the loop; a close, log-off or
// shut-down waits (at most 4.5 s) for the loop to end, since Windows ends
// the process when it returns.
BOOL WINAPI StationConsoleControl(DWORD event);
