/*
 * Gives one already open listener an epoll loop of its own. The plan built here has its own gate,
 * room requests and memory budget, shared with no other loop, and a detached thread runs it. Ok
 * means only that the thread has started: a later failure of the loop is logged there.
 */
#include "event/serve_apart.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/metrics.hpp"
#include "base/system_error.hpp"
#include "event/loop.hpp"
#include "event/loop_epoll.hpp"
#include "event/memory_budget.hpp"

namespace event {

base::Result<base::Ok> serveApart(const ApartPlan& apart) {
    const int flags = ::fcntl(apart.listenFd, F_GETFL);
    // F_SETFL replaces the status flags, so those already set are read first and kept.
    if (flags < 0 || ::fcntl(apart.listenFd, F_SETFL, flags | O_NONBLOCK) != 0)
        return base::Error{"listen fd " + std::to_string(apart.listenFd) + ": " + base::systemErrorText(errno), errno};
    // Lives as long as the process, as the loop does.
    auto& plan = *new LoopPlan;
    plan.listenFds = {apart.listenFd};
    plan.listenerHandedOver = true;  // never closed by a stop
    plan.cpus = {-1};
    plan.gate = new AcceptGate(AcceptGate::Places{apart.connections}, 1);
    plan.room = new RoomRequests(1);
    plan.memory = new ClientMemory(apart.memoryBytes);
    // True from the start, where the service's own plan begins with false until a drain or stop.
    plan.answersClose = new std::atomic<bool>(true);
    plan.router = apart.router;
    plan.endsWithStop = false;
    try {
        std::thread([&plan] {
            // Leaves signals sent to the process to other threads, such as the one waiting for
            // SIGTERM, whatever mask was inherited.
            sigset_t all;
            ::sigfillset(&all);
            ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
            base::metrics::muteThisThread();
            const base::Result<base::Ok> served = runEpollLoops(plan);
            // Accepting failed for good; the service serves on without it.
            if (!served) base::logLine("admin: " + served.error().text + "; serving without the admin port");
        }).detach();
    } catch (const std::system_error& e) {
        return base::Error{std::string("thread: ") + e.what(), e.code().value()};
    }
    return base::Ok{};
}

}  // namespace event
