// qex_sim: a simulated QEX board on a pseudo-terminal.
#include <signal.h>

#include <cstdio>
#include <string>

#include "sim_server.h"

namespace {
// Signal handlers reach the server through this pointer; it is non-null only while Run may be
// executing.
SimServer* g_server = nullptr;

void OnSignal(int)
{
    if (g_server != nullptr) {
        g_server->Stop();
    }
}

// SIGUSR1: the board is taken out, or a fresh one put in (for shells).
void OnToggle(int)
{
    if (g_server != nullptr) {
        g_server->ToggleBoard();
    }
}
}  // namespace

int main(int argc, char** argv)
{
    SimOptions options;
    std::string error;
    switch (ParseSimOptions(argc, argv, &options, &error)) {
    case SimParse::Help:
        fputs(SimUsage().c_str(), stdout);
        return 0;
    case SimParse::Error:
        fprintf(stderr, "qex_sim: %s\nTry 'qex_sim --help' for more information.\n", error.c_str());
        return 2;
    case SimParse::Ok:
        break;
    }

    SimServer server(options);
    if (!server.Open(&error)) {
        fprintf(stderr, "qex_sim: %s\n", error.c_str());
        return 1;
    }
    // The pointer is set before the handlers are installed, so a signal that arrives at once
    // already finds the server.
    g_server = &server;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = OnToggle;
    sigaction(SIGUSR1, &sa, nullptr);
    // A write to a pipe that has no reader then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    // The device path is flushed as the first line so that a script reading stdout gets it before
    // Run blocks.
    printf("%s\n", server.SlavePath().c_str());
    fflush(stdout);
    const int rc = server.Run();
    // The pointer is cleared before the server goes out of scope, so a late signal finds null.
    g_server = nullptr;
    return rc;
}
