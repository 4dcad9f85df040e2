// The graceful stop: SIGTERM and SIGINT ask the service to finish what it
// has and end. A signal handler only marks the request and makes an eventfd
// readable; each loop watches that descriptor and drains its connections.
#pragma once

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

// Installs the handlers for SIGTERM and SIGINT and returns the eventfd that
// becomes readable (and stays so) once either arrives. Also ignores SIGPIPE,
// so that a write to a closed pipe or socket fails instead of ending the
// process. Call once, before threads start.
base::Result<int> watchStopSignals();

// Whether a stop was asked for; any thread.
bool stopRequested();

}  // namespace event
