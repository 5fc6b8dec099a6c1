/*
 * Runs zolk_qex in its check mode as a Worker, with event lines on descriptor 3, and polls every
 * 10 ms. Each round reads the event lines, keeps the text of the first error message, reaps the
 * process and stops once it has ended. A run past the bound gets SIGTERM and is waited for before
 * the failure is returned. Success needs both no signal and exit status zero. Otherwise the reason
 * is the first error message, or else the signal or exit status.
 */
#include "job_check.h"

#include <signal.h>

#include <chrono>
#include <thread>
#include <vector>

#include "event_line.h"
#include "slot.h"
#include "worker.h"

namespace {

// A check reads files only: a zolk_qex that takes longer hangs.
constexpr int64_t kCheckBoundMs = 20000;

// A steady clock, so a change of wall time neither shortens nor stretches the bound.
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool CheckJobWithZolkQex(const StationConfig& config, std::string* pError)
{
    // The boot images are passed only when the station file names them. --events comes last and
    // asks for event lines on descriptor 3.
    std::vector<std::string> args = {config.zolkQex, "--check", "--job", config.jobFile};
    if (!config.zolkFile.empty()) {
        args.insert(args.end(), {"--zolk", config.zolkFile});
    }
    if (!config.hsmFile.empty()) {
        args.insert(args.end(), {"--hsm", config.hsmFile});
    }
    args.insert(args.end(), {"--events", "fd:3"});
    Worker worker;
    std::string error;
    if (!worker.Start(args, "", &error)) {
        *pError = "cannot check the job with " + config.zolkQex + ": " + error;
        return false;
    }
    std::string firstError;
    const int64_t deadline = NowMs() + kCheckBoundMs;
    for (;;) {
        std::vector<std::string> lines;
        worker.ReadLines(&lines);
        for (const std::string& line : lines) {
            WorkerEvent event;
            std::string unused;
            // Lines that do not parse, and every kind but an error message, are ignored. Only the
            // first error is kept; later ones never overwrite it.
            if (ParseEventLine(line, &event, &unused) && event.kind == EventKind::Message && event.level == "error" &&
                firstError.empty()) {
                firstError = OneLine(event.text);
            }
        }
        // Reaping after reading the lines lets the loop notice the end in the same round.
        worker.Reap();
        if (worker.Ended()) {
            break;
        }
        if (NowMs() > deadline) {
            worker.SendSignal(SIGTERM);
            // After SIGTERM the loop waits without a bound until the process is reaped, so no
            // child is left running behind the failure.
            while (!worker.Reap()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            *pError = config.zolkQex + " --check did not end within " + std::to_string(kCheckBoundMs / 1000) + " s";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A process ended by a signal fails even when ExitCode reads 0.
    if (worker.Signal() == 0 && worker.ExitCode() == 0) {
        return true;
    }
    *pError = "the job " + config.jobFile + " cannot run: " +
              (!firstError.empty() ? firstError
                                   : config.zolkQex + " --check ended with " +
                                         (worker.Signal() != 0 ? "signal " + std::to_string(worker.Signal())
                                                               : "exit status " + std::to_string(worker.ExitCode())));
    return false;
}
