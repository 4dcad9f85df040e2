#include "event/serve.hpp"

#include "event/acceptor.hpp"
#include "event/listener.hpp"
#include "event/loop.hpp"
#include "event/loop_epoll.hpp"
#include "event/memory_budget.hpp"
#include "event/stop.hpp"
#if AUTHORIZE_REDIRECT_IO_URING
#include "event/loop_uring.hpp"
#endif

namespace event {
namespace {

// Descriptors each loop may still open besides its connections: the
// environment file its handler reads, and its ring with the epoll set it
// watches the listener through, or its epoll set and wakeup.
constexpr std::size_t kDescriptorsPerLoop = 3;
// For whatever else needs one now and then (a log write never does).
constexpr std::size_t kSpareDescriptors = 8;

base::Result<base::Ok> runLoops(const LoopPlan& plan, [[maybe_unused]] bool uring) {
#if AUTHORIZE_REDIRECT_IO_URING
    if (uring) return runUringLoops(plan);
#endif
    return runEpollLoops(plan);
}

}  // namespace

base::Result<base::Ok> listenAndServe(unsigned short port) {
#if AUTHORIZE_REDIRECT_IO_URING
    // Before the socket is had, so that no ring ever holds it.
    const bool uring = uringUsable();
#else
    const bool uring = false;
#endif
    const base::Result<Listener> listener = openListener(port);
    if (!listener) return listener.error();
    const base::Result<int> stopFd = watchStopSignals();
    if (!stopFd) return stopFd.error();
    tuneAllocator();

    // Lives as long as the process: the loops keep using it.
    auto& plan = *new LoopPlan;
    plan.listenFd = listener.value().fd;
    plan.listenerHandedOver = listener.value().handedOver;
    plan.stopFd = stopFd.value();
    plan.cpus = usableCpus();
    plan.gate = new AcceptGate(plan.cpus.size() * kDescriptorsPerLoop + kSpareDescriptors, plan.cpus.size());
    plan.room = new RoomRequests(plan.cpus.size());
    plan.memory = &clientMemory();
    return runLoops(plan, uring);
}

}  // namespace event
