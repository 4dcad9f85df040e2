#include "event/stop.hpp"

#include <signal.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>

#include "base/system_error.hpp"

namespace event {
namespace {

std::atomic<bool> signalled{false};
// When the stop begins, in nanoseconds of CLOCK_MONOTONIC (steady_clock's),
// once a signal has come.
std::atomic<std::int64_t> stopAt{INT64_MAX};
std::atomic<std::int64_t> drainNs{0};
std::atomic<std::atomic<bool>*> drainAnswersClose{nullptr};
int stopFd = -1;

std::int64_t monotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// What a signal does, on the one thread that takes them.
void onStopSignal(int signal) {
    const bool again = signalled.exchange(true, std::memory_order_acq_rel);
    const std::int64_t now = monotonicNs();
    const std::int64_t drain = drainNs.load(std::memory_order_relaxed);
    const bool drains = signal == SIGTERM && !again && drain > 0;
    std::atomic<bool>* answersClose = drainAnswersClose.load(std::memory_order_acquire);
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

}  // namespace

base::Result<int> watchStopSignals() {
    ::signal(SIGPIPE, SIG_IGN);
    stopFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (stopFd < 0) return base::Error{"timerfd_create: " + base::systemErrorText(errno), errno};
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    // Blocked before any other thread starts, so that every thread has them
    // blocked and they wait for the one that takes them. A handler would run
    // on whichever thread the kernel picks, in the middle of whatever it
    // does; a runtime that defers handlers to its own safe points (a
    // sanitizer's) could then hold the stop back for good on a thread that
    // waits for events without a timeout.
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &stops, nullptr); error != 0)
        return base::Error{"pthread_sigmask: " + base::systemErrorText(error), error};
    try {
        std::thread([stops] {
            ::pthread_setname_np(::pthread_self(), kStopSignalsThread);
            for (;;) {
                const int signal = ::sigwaitinfo(&stops, nullptr);
                if (signal > 0) onStopSignal(signal);
            }
        }).detach();
    } catch (const std::system_error& e) {
        return base::Error{std::string("thread: ") + e.what(), e.code().value()};
    }
    return stopFd;
}

void drainOnTerm(std::chrono::milliseconds drain, std::atomic<bool>* answersClose) {
    drainAnswersClose.store(answersClose, std::memory_order_release);
    drainNs.store(std::chrono::nanoseconds(drain).count(), std::memory_order_relaxed);
}

bool leaving() { return signalled.load(std::memory_order_acquire); }

bool stopRequested() {
    return signalled.load(std::memory_order_acquire) && monotonicNs() >= stopAt.load(std::memory_order_acquire);
}

}  // namespace event
