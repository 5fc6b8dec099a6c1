// The first steps of a child the station forks (a zolk_qex run, a board's
// command), between fork and exec: only async-signal-safe calls.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <initializer_list>

// Puts the child into a process group of its own, has it sent deathSignal
// when the station dies (SIGKILL, power), and gives it the default signal
// actions with nothing blocked (the station ignores SIGPIPE, and an ignored
// SIGINT would stay ignored in the program it runs). False when the station
// died before the death signal was set: the child must end at once.
inline bool EnterStationChild(pid_t parent, int deathSignal)
{
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, deathSignal);
    if (getppid() != parent) {
        return false;
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
        signal(s, SIG_DFL);
    }
    return true;
}
