/*
 * Records a stop signal both as a flag to poll and as an eventfd count to wait on; the flag is
 * never cleared, so a stop cannot be withdrawn.
 */
#include "event/stop.hpp"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "base/system_error.hpp"

namespace event {
namespace {

std::atomic<bool> requested{false};
int stopFd = -1;

// Async-signal-safe: an atomic store and a write to an eventfd.
void onStopSignal(int) {
    // The interrupted code may be about to read errno, which the write can change.
    const int saved = errno;
    // Set before the write, so that a loop woken by the descriptor finds it true.
    requested.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stopFd, &one, sizeof one);
    errno = saved;
}

}  // namespace

base::Result<int> watchStopSignals() {
    ::signal(SIGPIPE, SIG_IGN);
    // Opened before the handlers are installed, since they write to it.
    stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stopFd < 0) return base::Error{"eventfd: " + base::systemErrorText(errno), errno};
    struct sigaction action{};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT})
        if (::sigaction(signal, &action, nullptr) != 0)
            return base::Error{"sigaction: " + base::systemErrorText(errno), errno};
    return stopFd;
}

bool stopRequested() { return requested.load(std::memory_order_acquire); }

}  // namespace event
