// The epoll event loop, for where io_uring cannot be used: one epoll set
// per CPU, each connection watched level-triggered for input (with
// EPOLLRDHUP, so that a half-close behind data is seen) or, while its
// socket is full, for room to write; one read and one write per request.
#pragma once

#include "base/result.hpp"
#include "event/loop.hpp"

namespace event {

// Serves plan: see loop.hpp. Returns when accepting fails for good.
base::Result<base::Ok> runEpollLoops(const LoopPlan& plan);

}  // namespace event
