#include "event/stop.hpp"

#include <pthread.h>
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
// Set by the starting thread, perhaps after a signal has come.
std::atomic<std::int64_t> drainNs{0};
std::atomic<std::atomic<bool>*> drainAnswersClose{nullptr};
int stopFd = -1;

std::int64_t monotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Only the waiting thread calls it, one signal after another.
void onStopSignal(int signal) {
    const bool again = signalled.exchange(true, std::memory_order_acq_rel);
    const std::int64_t now = monotonicNs();
    const std::int64_t drain = drainNs.load(std::memory_order_acquire);
    const bool drains = signal == SIGTERM && !again && drain > 0;
    std::atomic<bool>* const answersClose = drainAnswersClose.load(std::memory_order_acquire);
    if (drains && answersClose != nullptr) answersClose->store(true, std::memory_order_relaxed);
    const std::int64_t at = drains ? now + drain : now;
    if (at < stopAt.load(std::memory_order_relaxed)) {
        stopAt.store(at, std::memory_order_release);
        // An absolute time already past fires at once; zero would disarm.
        itimerspec when{};
        when.it_value.tv_sec = at / 1000000000;
        when.it_value.tv_nsec = at % 1000000000;
        if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
        ::timerfd_settime(stopFd, TFD_TIMER_ABSTIME, &when, nullptr);
    }
}

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

void* waitForStopSignals(void*) {
    // So that a count of the process's threads can tell it from the loops.
    ::pthread_setname_np(::pthread_self(), "stop-signals");
    const sigset_t signals = stopSignals();
    for (;;) {
        const int signal = ::sigwaitinfo(&signals, nullptr);
        if (signal > 0) onStopSignal(signal);
    }
    return nullptr;
}

}  // namespace

// The signals are blocked in every thread and taken by one that waits for
// them, rather than by a handler: a handler runs in whichever thread the
// kernel picks, and a runtime that wraps handlers (a sanitizer's defers
// them to its own next call in that thread) may never run it while that
// thread sleeps in epoll_wait. A waiting thread takes a signal as it comes,
// whatever the loops are doing.
base::Result<int> watchStopSignals() {
    ::signal(SIGPIPE, SIG_IGN);
    stopFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (stopFd < 0) return base::Error{"timerfd_create: " + base::systemErrorText(errno), errno};
    // Every thread started from now on inherits the mask.
    const sigset_t signals = stopSignals();
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &signals, nullptr); error != 0)
        return base::Error{"pthread_sigmask: " + base::systemErrorText(error), error};
    // Lives as long as the process, waiting.
    pthread_attr_t detached;
    ::pthread_attr_init(&detached);
    ::pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
    pthread_t waiter;
    const int error = ::pthread_create(&waiter, &detached, waitForStopSignals, nullptr);
    ::pthread_attr_destroy(&detached);
    if (error != 0) return base::Error{"pthread_create: " + base::systemErrorText(error), error};
    return stopFd;
}

void drainOnTerm(std::chrono::milliseconds drain, std::atomic<bool>* answersClose) {
    drainAnswersClose.store(answersClose, std::memory_order_release);
    drainNs.store(std::chrono::nanoseconds(drain).count(), std::memory_order_release);
}

bool leaving() { return signalled.load(std::memory_order_acquire); }

bool stopRequested() {
    return signalled.load(std::memory_order_acquire) && monotonicNs() >= stopAt.load(std::memory_order_acquire);
}

}  // namespace event
