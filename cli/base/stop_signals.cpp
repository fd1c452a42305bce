#include "stop_signals.h"

#include "cli_messages.h"
#include "temporary_files.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

namespace {

// The signal that asked for the stop, 0 before any. Written by the handler, read by every loop.
std::atomic<int> StopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");
// True while the outputs are being moved into place.
std::atomic<bool> StopsHeld{false};

void EndByDefaultAction(int signalNumber)
{
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

void OnStopSignal(int signalNumber)
{
    if (StopSignal.exchange(signalNumber) == 0 || StopsHeld.load())
        return;
    // A second interrupt: the person does not want to wait for the run to wind down.
    const char* text = Text(MsgInterrupted);
    (void)!write(STDERR_FILENO, "\nbrinmoss-diff: ", 16);
    (void)!write(STDERR_FILENO, text, std::strlen(text));
    (void)!write(STDERR_FILENO, "\n", 1);
    RemoveTemporaryFilesNow();
    EndByDefaultAction(signalNumber);
}

}  // namespace

void InstallStopHandlers()
{
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted reads and writes carry on; the loops notice the stop between them.
    action.sa_flags = SA_RESTART;
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signalNumber, &action, nullptr);
    // A closed pipe shows as a failed write, not as a silent death.
    signal(SIGPIPE, SIG_IGN);
}

bool StopRequested()
{
    return StopSignal.load(std::memory_order_relaxed) != 0;
}

bool HoldStopSignals()
{
    StopsHeld.store(true);
    // A signal that came just before the hold is seen here.
    if (StopRequested()) {
        StopsHeld.store(false);
        return false;
    }
    return true;
}

void ReleaseStopSignals()
{
    StopsHeld.store(false);
}

void DieOfStopSignal()
{
    int signalNumber = StopSignal.load();
    if (signalNumber != 0)
        EndByDefaultAction(signalNumber);
}
