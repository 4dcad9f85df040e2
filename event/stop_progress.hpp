// One loop's way through a stop (stop.hpp), the same on both loops:
//   asked      the loop stops accepting; keep-alive ends for every answer
//              from now on; every other loop is woken once more
//   free       once no loop accepts, each loop with a listener of its own
//              takes what still waits on it and closes it, or loop 0 does
//              so with the one they share, unless that one is kept for the
//              next process; the port's lock goes with the last listener
//   draining   idle connections are drained, as each loop drains them:
//              once no loop accepts, or kDrainWait after the stop began,
//              whichever comes first
//   over       nothing left and the listener closed, or kStopGrace after
//              the stop began
// A client whose new connection closes before any answer tries again, and
// that try must reach the next process, not a loop of this one that still
// accepts: hence draining waits for every loop to stop accepting (for
// kDrainWait at most, so that one loop held up elsewhere, a long turn or a
// starved CPU, does not hold up every other one's stop).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>

#include <unistd.h>

#include "event/acceptor.hpp"
#include "event/loop.hpp"
#include "event/stop.hpp"

namespace event {

class StopProgress {
public:
    using Clock = std::chrono::steady_clock;

    bool stopping() const { return stopping_; }

    // At the end of every turn of loop `index`. Begins the stop once one is
    // asked (stopRequested()); then moves it on. Loop has, for this:
    //   letGoOfListener()  before the loop counts as no longer accepting:
    //                      whatever of the listener it uses, for the last
    //                      time (the listener may be closed once it counts)
    //   wakeOtherLoops()   after: each has its own wake-up for the stop;
    //                      this is one more, so that none waits to be told
    //                      twice
    //   adopt(fd)          a connection still waiting on a listener about
    //                      to close
    //   drainIdle()        each turn once draining may begin
    template <class Loop>
    void advance(bool asked, const LoopPlan& plan, std::size_t index, Acceptor& acceptor, Clock::time_point now,
                 Loop& loop) {
        if (!stopping_ && asked) {
            stopping_ = true;
            drainFrom_ = now + kDrainWait;
            deadline_ = now + kStopGrace;
            if (plan.answersClose != nullptr) plan.answersClose->store(true, std::memory_order_relaxed);
            loop.letGoOfListener();
            plan.gate->acceptorDone();
            loop.wakeOtherLoops();
            // Its queue is the next process's.
            listenerToClose_ = (index == 0 || ownsListener(plan, index)) && !plan.listenerHandedOver;
        }
        if (!stopping_) return;
        // Those waiting have connected already, so they are answered
        // rather than reset; then the port is given back.
        if (listenerToClose_ && plan.gate->acceptorsDone()) {
            listenerToClose_ = false;
            acceptor.acceptAll([&loop](int fd) { loop.adopt(fd); });
            closeListener(plan, index);
        }
        if (plan.gate->acceptorsDone() || now >= drainFrom_) loop.drainIdle();
    }

    // Whether the loop may end, with `live` connections not yet freed.
    bool over(std::size_t live, Clock::time_point now) const {
        return stopping_ && ((live == 0 && !listenerToClose_) || now >= deadline_);
    }

    // The latest a stopping loop waits before its next turn, when no event
    // would tell it: what it waits for (the other loops letting go of the
    // listener, a drain's next turn) comes with no event. Never past the
    // stop's end. Clock::time_point::max() when not stopping.
    Clock::time_point lookAgainBy(Clock::time_point now) const {
        if (!stopping_) return Clock::time_point::max();
        return std::min(now + kStopTick, deadline_);
    }

private:
    // Closes loop `index`'s listener, and the port's lock once no
    // listener is left open: a copy that starts then may serve the port.
    static void closeListener(const LoopPlan& plan, std::size_t index) {
        ::close(listenerOf(plan, index));
        const bool last = plan.listenersOpen == nullptr || plan.listenersOpen->fetch_sub(1) == 1;
        if (last && plan.portLock >= 0) ::close(plan.portLock);
    }

    bool stopping_ = false;
    bool listenerToClose_ = false;  // its own, or loop 0's shared one, once no loop accepts
    Clock::time_point drainFrom_{};  // at the latest
    Clock::time_point deadline_{};
};

}  // namespace event
