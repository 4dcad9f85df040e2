// The io_uring event loop: one ring per CPU, multishot receives into a ring
// of provided buffers (an idle connection holds no buffer), sends queued as
// submissions for every connection of the turn, and one system call per
// turn that submits them all and waits for completions.
#pragma once

#include "base/result.hpp"
#include "event/loop.hpp"

namespace event {

// Whether this process can set up and use the rings the loop needs here:
// io_uring may be missing, switched off, or refused by a system-call filter.
// Found by setting one up and receiving through it; call before serving.
bool uringUsable();

// Serves plan: see loop.hpp. Returns when accepting fails for good.
base::Result<base::Ok> runUringLoops(const LoopPlan& plan);

}  // namespace event
