// What the two event loops share beside the connection rules
// (lifecycle.hpp): the plan they serve by, asking each other for room, and
// running them pinned.
//
// One loop per CPU the process may use (loopCpus: the affinity, within
// the cgroup's CPU quota), each pinned to its CPU when every CPU has one;
// every loop accepts from the one listener, or from its own where the
// process opened a listener for each, and serves what it accepts. Each
// loop's ConnectionBook decides which connections close for room or memory
// and which a stop drains; see stop.hpp and stop_progress.hpp for the stop.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "event/accept_shares.hpp"
#include "event/acceptor.hpp"
#include "event/lifecycle.hpp"
#include "event/loop_watch.hpp"
#include "event/memory_budget.hpp"
#include "event/stop.hpp"

namespace httpd {
class Router;
}

namespace event {

// Asks from a loop that found no room to accept to every loop: close this
// many of your quietest connections, to make room for connections that wait.
struct RoomRequests {
    explicit RoomRequests(std::size_t loops) : wanted(loops) {}
    std::vector<std::atomic<std::uint32_t>> wanted;
};

struct LoopPlan {
    // One listener every loop accepts from, or one for each loop, in the
    // order of cpus (listener.hpp).
    std::vector<int> listenFds;
    bool listenerHandedOver = false;  // kept open on stop, for the next process
    // With a listener for each loop, what keeps the port this process's
    // (listener.hpp), and how many of the listeners are still open: the
    // stop closes it with the last.
    int portLock = -1;
    std::atomic<std::size_t>* listenersOpen = nullptr;
    int stopFd = -1;                  // readable once a stop is asked for
    std::vector<int> cpus;  // one loop for each; -1 leaves a loop unpinned
    AcceptGate* gate = nullptr;
    // How the loops share the listener's connections (accept_shares.hpp);
    // nullptr: each takes what it finds.
    AcceptShares* shares = nullptr;
    RoomRequests* room = nullptr;
    ClientMemory* memory = nullptr;  // what every loop holds for clients, see memory_budget.hpp
    // Set once a stop begins: every answer from then on ends its connection.
    std::atomic<bool>* answersClose = nullptr;
    // One for each loop, or nullptr: what it shows a watcher (loop_watch.hpp).
    LoopWatch* watches = nullptr;
    bool onUring = false;  // the loops are io_uring's, not epoll's
    // Where requests go; nullptr: the default router.
    const httpd::Router* router = nullptr;
    // false: the loops serve on through a stop (stopRequested()) for as
    // long as the process lives, as the admin port's loop does.
    bool endsWithStop = true;
};

// Whether loop `index` of plan has a listener of its own, which no other
// loop accepts from.
inline bool ownsListener(const LoopPlan& plan, std::size_t index) {
    return plan.listenFds.size() > 1 && index < plan.listenFds.size();
}

// The listener loop `index` accepts from.
inline int listenerOf(const LoopPlan& plan, std::size_t index) {
    return ownsListener(plan, index) ? plan.listenFds[index] : plan.listenFds.front();
}

// The acceptor of loop `index`: on its listener (listenerOf), taking turns
// with the other loops only on one they share, its accepts counted in the
// plan's shares; flags for accept4.
inline Acceptor acceptorFor(const LoopPlan& plan, std::size_t index, int flags) {
    return Acceptor(listenerOf(plan, index), *plan.gate, flags, plan.shares, index,
                    ownsListener(plan, index) ? ListenerUse::kOwn : ListenerUse::kShared);
}

// Whether another loop left what waits on the listener to loop `index`
// since it last looked (accept_shares.hpp); false without shares.
inline bool askedToAccept(const LoopPlan& plan, std::size_t index) {
    return plan.shares != nullptr && plan.shares->takeAsk(index);
}

// The loop that should take what waits on the listener now, for loop
// `index` (accept_shares.hpp): itself if it was asked (askedToAccept),
// whatever it leads by, and without shares or watches.
inline std::size_t takerOfListener(const LoopPlan& plan, std::size_t index, bool asked) {
    if (asked || plan.shares == nullptr || plan.watches == nullptr) return index;
    return plan.shares->takerFor(index, [&plan](std::size_t i) { return plan.watches[i].waitingForEvents(); });
}

// Whether loops of plan are to stop now.
inline bool stopAsked(const LoopPlan& plan) { return plan.endsWithStop && stopRequested(); }

// The loop's own watch, or nullptr.
inline LoopWatch* watchOf(const LoopPlan& plan, std::size_t index) {
    return plan.watches != nullptr ? &plan.watches[index] : nullptr;
}

// The most connections a loop accepts in one turn: on a listener that
// every loop accepts from, a burst of connections is left in part to loops
// that are free; on its own, the rest waits for its next turn, after this
// one's answers.
inline constexpr std::size_t kAcceptsPerTurn = 16;
// The same for a loop that is alone, with no other to leave a burst to.
// Larger: with one request per connection, a turn serves the connections
// the turn before accepted, and 16 of them made turns so short that their
// answers met clients gone to sleep between them, each woken at a cost to
// this loop. Still bounded, so that a flood of connections does not hold
// up the turn's answers.
inline constexpr std::size_t kAcceptsPerTurnAlone = 256;

// The most connections each loop of plan accepts in one turn.
inline std::size_t acceptsPerTurn(const LoopPlan& plan) {
    return plan.cpus.size() == 1 ? kAcceptsPerTurnAlone : kAcceptsPerTurn;
}

// How many quiet connections each loop closes each time a loop finds no
// room for a connection that waits: in all about one in 32 of those that
// fit, at least 4; enough that a new client gets in at the next try, few
// enough that most held connections stay.
inline std::uint32_t roomPerLoop(const LoopPlan& plan) {
    const std::size_t batch = std::max<std::size_t>(4, plan.gate->capacity() / 32);
    return std::uint32_t((batch + plan.cpus.size() - 1) / plan.cpus.size());
}

// Asks every loop for its share of room: the calling loop, `self`, makes
// it at once (makeRoom(share)); each other one that wake(to) can reach
// finds its share in plan.room once woken. wake(to) returns false, doing
// nothing, for a loop it cannot reach (one not running yet).
template <class MakeRoom, class Wake>
void askEveryLoopForRoom(const LoopPlan& plan, std::size_t self, MakeRoom&& makeRoom, Wake&& wake) {
    const std::uint32_t share = roomPerLoop(plan);
    for (std::size_t to = 0; to < plan.cpus.size(); ++to) {
        if (to == self) {
            makeRoom(share);
            continue;
        }
        // Counted before the wake, so that the loop woken sees it.
        plan.room->wanted[to].fetch_add(share, std::memory_order_relaxed);
        if (!wake(to)) plan.room->wanted[to].fetch_sub(share, std::memory_order_relaxed);
    }
}

// Runs body(i) for every loop i: loop 0 on the calling thread, the others
// on threads of their own, each pinned to plan.cpus[i]. Returns what loop 0
// returns. After a stop (stop.hpp) it first waits for every other loop to
// return; otherwise the other loops keep running, so the caller should end
// the process, and whatever body uses must outlive this call. A thread
// that cannot be started is an error.
base::Result<base::Ok> runPinned(const std::vector<int>& cpus,
                                 const std::function<base::Result<base::Ok>(std::size_t)>& body);

// The CPUs this process may run on, as its affinity mask says.
std::vector<int> usableCpus();

// The CPU time the process's cgroups allow it, in CPUs: the smallest quota
// over period of its own group and those above it (version 2 cpu.max,
// version 1 cpu.cfs_quota_us and cpu.cfs_period_us). 0 for no quota.
double cpuQuota();
// One cgroup file's quota, in CPUs; 0 for none ("max", -1) or unreadable.
double quotaFromCpuMax(std::string_view text);
double quotaFromCfs(long long quotaMicros, long long periodMicros);

// The CPUs the loops run on, one entry a loop: as many loops as the smaller
// of the CPUs in `affinity` and `quota` rounded up (no quota: 0), at least
// one. A loop is pinned to a CPU of its own only when every CPU of the
// affinity has its loop; otherwise none is pinned (-1), and the scheduler
// spreads them over the affinity, so that a quota throttles no loop that a
// CPU could run.
std::vector<int> loopCpusFor(const std::vector<int>& affinity, double quota);
// The same for this process: usableCpus() and cpuQuota().
std::vector<int> loopCpus();

}  // namespace event
