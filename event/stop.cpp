#include "event/stop.hpp"

#include <signal.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "base/system_error.hpp"

namespace event {
namespace {

std::atomic<bool> signalled{false};
// When the stop begins, in nanoseconds of CLOCK_MONOTONIC (steady_clock's),
// once a signal has come.
std::atomic<std::int64_t> stopAt{INT64_MAX};
std::int64_t drainNs = 0;
std::atomic<bool>* drainAnswersClose = nullptr;
int stopFd = -1;

std::int64_t monotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Async-signal-safe: atomics, the clock and the timer, system calls all.
// Both signals are blocked while it runs, so it never runs twice at once.
void onStopSignal(int signal) {
    const int saved = errno;
    const bool again = signalled.exchange(true, std::memory_order_acq_rel);
    const std::int64_t now = monotonicNs();
    const bool drains = signal == SIGTERM && !again && drainNs > 0;
    if (drains && drainAnswersClose != nullptr) drainAnswersClose->store(true, std::memory_order_relaxed);
    const std::int64_t at = drains ? now + drainNs : now;
    if (at < stopAt.load(std::memory_order_relaxed)) {
        stopAt.store(at, std::memory_order_release);
        // An absolute time already past fires at once; zero would disarm.
        itimerspec when{};
        when.it_value.tv_sec = at / 1000000000;
        when.it_value.tv_nsec = at % 1000000000;
        if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
        ::timerfd_settime(stopFd, TFD_TIMER_ABSTIME, &when, nullptr);
    }
    errno = saved;
}

}  // namespace

base::Result<int> watchStopSignals() {
    ::signal(SIGPIPE, SIG_IGN);
    stopFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (stopFd < 0) return base::Error{"timerfd_create: " + base::systemErrorText(errno), errno};
    struct sigaction action{};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGINT);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT})
        if (::sigaction(signal, &action, nullptr) != 0)
            return base::Error{"sigaction: " + base::systemErrorText(errno), errno};
    return stopFd;
}

void drainOnTerm(std::chrono::milliseconds drain, std::atomic<bool>* answersClose) {
    drainAnswersClose = answersClose;
    drainNs = std::chrono::nanoseconds(drain).count();
}

bool leaving() { return signalled.load(std::memory_order_acquire); }

bool stopRequested() {
    return signalled.load(std::memory_order_acquire) && monotonicNs() >= stopAt.load(std::memory_order_acquire);
}

}  // namespace event
