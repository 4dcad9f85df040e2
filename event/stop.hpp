// The graceful stop: SIGTERM and SIGINT ask the service to finish what it
// has and end. A thread of its own takes the signals, marks them and sets
// a timer for when the stop begins, a timerfd that the loops watch: once
// it is readable, each loop drains its connections.
//
// SIGTERM may first begin a drain: for a while the service serves on as
// before, keeping every connection it can get, while whoever routes
// clients to it (a load balancer, a cluster's endpoints, told by the
// readiness it reads) sends them elsewhere; only then does the stop begin.
// SIGINT, a Ctrl-C at a terminal, and a second signal during a drain, stop
// at once.
#pragma once

#include <atomic>
#include <chrono>

#include "base/result.hpp"

namespace event {

// The longest a stop may take: after this, the loops end whatever is left.
inline constexpr auto kStopGrace = std::chrono::milliseconds(9500);
// How often a stopping loop looks again at what it waits for when no event
// would tell it: a turn's worth of time for its idle connections, the other
// loops' letting go of the listener.
inline constexpr auto kStopTick = std::chrono::milliseconds(10);
// How long a stopping loop waits for every loop to stop accepting before
// it drains its idle connections all the same: a loop held up elsewhere
// (a long turn, a starved CPU) must not hold up every other one's stop.
inline constexpr auto kDrainWait = std::chrono::milliseconds(200);

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread
// it starts from then on, starts the thread that takes them, and returns
// the descriptor that becomes readable (and stays so) once the stop
// begins. Also ignores SIGPIPE, so that a write to a closed pipe or socket
// fails instead of ending the process. Call once, from the main thread
// before any other starts. Until drainOnTerm is called, either signal
// begins the stop at once.
base::Result<int> watchStopSignals();

// From now on SIGTERM begins a drain of `drain` (none when zero), during
// which every answer ends its connection (*answersClose set, when given)
// so that kept-alive clients come back through whoever routes them; the
// stop begins once it is over. Call before the loops run.
void drainOnTerm(std::chrono::milliseconds drain, std::atomic<bool>* answersClose);

// Whether a stop signal has come: the service is draining or stopping,
// and no longer to be sent clients. Any thread.
bool leaving();

// Whether the stop has begun (after any drain); any thread.
bool stopRequested();

}  // namespace event
