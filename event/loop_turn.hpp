// What every turn of either event loop does besides moving bytes: when to
// look again with no event to tell, and the turn's end.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "event/acceptor.hpp"
#include "event/loop.hpp"
#include "event/memory_budget.hpp"
#include "event/stop.hpp"
#include "event/stop_progress.hpp"

namespace event {

// The latest a loop may wait for events: at once while connections wait
// to be accepted (more than one turn takes: the rest next turn), and
// otherwise when an accept pause, a linger or the giving back of memory is
// due, or a stop's next tick; Clock::time_point::max() for no limit.
// accepting: the loop takes connections from the listener now, rather
// than waiting to be told some are there.
template <class Engine>
std::chrono::steady_clock::time_point lookAgainBy(const Engine& connections, const Acceptor& acceptor, bool accepting,
                                                  const StopProgress& stop, std::chrono::steady_clock::time_point now) {
    if (accepting && !stop.stopping() && !acceptor.paused()) return now;
    auto deadline = connections.nextDeadline();
    if (accepting && acceptor.paused()) deadline = std::min(deadline, acceptor.pausedUntil());
    return std::min(deadline, stop.lookAgainBy(now));
}

// The end of a turn, after its events: lingers over, the room other loops
// asked for, the memory budget, the stop's progress (loop is as
// StopProgress::advance has it), the connections closed in the turn freed,
// and memory given back after a burst. Returns whether the loop is over.
template <class Loop, class Engine>
bool endTurn(Loop& loop, Engine& connections, const LoopPlan& plan, std::size_t index, Acceptor& acceptor,
             StopProgress& stop) {
    const auto now = std::chrono::steady_clock::now();
    connections.expireLingering(now);
    if (const std::uint32_t wanted = plan.room->wanted[index].exchange(0, std::memory_order_relaxed))
        connections.makeRoom(wanted);
    connections.keepWithinBudget();
    stop.advance(stopAsked(plan), plan, index, acceptor, now, loop);
    connections.endTurn();
    if (LoopWatch* watch = watchOf(plan, index)) connections.showIn(*watch);
    if (connections.trimDue(now)) releaseFreeMemory();
    return stop.over(connections.live(), now);
}

}  // namespace event
