// A listener of another kind than the service's port (the admin port),
// served by the same connection engine and rules on a loop of its own,
// apart from the service's loops, so that its clients can never slow or
// endanger the service's and the service's load never starves it.
#pragma once

#include <cstddef>

#include "base/result.hpp"

namespace httpd {
class Router;
}

namespace event {

struct ApartPlan {
    int listenFd = -1;                      // made non-blocking here
    const httpd::Router* router = nullptr;  // lives as long as the process
    std::size_t connections = 0;            // the most open at once
    std::size_t memoryBytes = 0;            // what they may hold together
};

// Serves apart.listenFd with one epoll loop on a thread of its own, for as
// long as the process lives, through the service's stop too: requests go
// to plan.router; room for a connection that waits is made as on the
// service's port (lifecycle.hpp), and its memory kept within its own
// budget; every answer ends its connection; nothing it serves is counted
// in the service's metrics. The error when the listener cannot be made
// non-blocking, or the thread cannot be started.
base::Result<base::Ok> serveApart(const ApartPlan& plan);

}  // namespace event
