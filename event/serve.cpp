#include "event/serve.hpp"

#include <atomic>
#include <cerrno>
#include <vector>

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
// For whatever else needs one now and then (a log write never does); fewer
// under a small limit (see descriptorReserve).
constexpr std::size_t kSpareDescriptors = 8;

// The reserve for `loops` under the open-files limit, or the error naming
// the limit when not one connection would fit; `unopened`: descriptors the
// start has yet to open, needed as much as the loops' own.
base::Result<std::size_t> reserveFor(std::size_t loops, std::size_t unopened = 0) {
    return descriptorReserve(descriptorUse(), unopened + loops * kDescriptorsPerLoop, kSpareDescriptors);
}

// A limit too small for the start itself is named as any other too small.
base::Error startFailure(const base::Error& error, std::size_t unopened) {
    if (error.systemError != EMFILE) return error;
    const base::Result<std::size_t> reserve = reserveFor(loopCpus().size(), unopened);
    return reserve ? error : reserve.error();
}

base::Result<base::Ok> runLoops(const LoopPlan& plan, [[maybe_unused]] bool uring) {
#if AUTHORIZE_REDIRECT_IO_URING
    if (uring) return runUringLoops(plan);
#endif
    return runEpollLoops(plan);
}

}  // namespace

base::Result<base::Ok> listenAndServe(unsigned short port, const AdminService& admin, std::chrono::milliseconds drain) {
#if AUTHORIZE_REDIRECT_IO_URING
    // Before the socket is had, so that no ring ever holds it.
    const bool uring = uringUsable();
#else
    const bool uring = false;
#endif
    const std::vector<int> cpus = loopCpus();
    const base::Result<Listener> listener = openListener(port, cpus.size());
    if (!listener) return startFailure(listener.error(), listenerDescriptors(cpus.size()) + 1);
    const base::Result<int> stopFd = watchStopSignals();
    if (!stopFd) return startFailure(stopFd.error(), 1);
    tuneAllocator();

    // Lives as long as the process: the loops keep using it.
    auto& plan = *new LoopPlan;
    plan.listenFds = listener.value().fds;
    plan.listenerHandedOver = listener.value().handedOver;
    plan.portLock = listener.value().portLock;
    plan.listenersOpen = new std::atomic<std::size_t>(plan.listenFds.size());
    plan.stopFd = stopFd.value();
    plan.cpus = cpus;
    const bool adminRuns = admin.start && (admin.wanted || listener.value().metricsFd >= 0);
    const base::Result<std::size_t> reserve = reserveFor(plan.cpus.size(), adminRuns ? admin.descriptors : 0);
    if (!reserve) return reserve.error();
    plan.gate = new AcceptGate(reserve.value(), plan.cpus.size());
    // Loops with a listener each take what the kernel gives them.
    if (plan.listenFds.size() == 1) plan.shares = new AcceptShares(plan.cpus.size());
    plan.room = new RoomRequests(plan.cpus.size());
    plan.memory = &clientMemory();
    plan.answersClose = new std::atomic<bool>(false);
    plan.watches = new LoopWatch[plan.cpus.size()];
    plan.onUring = uring;
    plan.memory->setLoops(plan.cpus.size());
    if (adminRuns) admin.start(listener.value().metricsFd, plan);
    // With a socket handed over, whoever handed it keeps it through the
    // stop, and clients wait in its queue for the next process: no drain.
    drainOnTerm(plan.listenerHandedOver ? std::chrono::milliseconds(0) : drain, plan.answersClose);
    return runLoops(plan, uring);
}

}  // namespace event
