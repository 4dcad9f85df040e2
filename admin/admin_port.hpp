// The admin port: what the service tells its operator, on a port of its
// own (opt-in), served with the service's own protocol and connection
// engine on a loop apart from the service's (event/serve_apart.hpp).
//   GET /metrics  the metrics, in Prometheus's text format 0.0.4
//   GET /readyz   200 "ready" while the service would serve its file; 503
//                 "not ready: REASON" otherwise (draining, the file's load
//                 failed: the reason is the service's own line)
//   GET /livez    200 "live" while every event loop turns or waits with
//                 nothing to do; 503 "not live: REASON" otherwise. A
//                 process that is stopped or hung answers nothing at all,
//                 which a probe takes as a failure too.
// HEAD too; another method 405; another path 404. Every answer ends its
// connection. The most connections open at once, kAdminConnections: room
// for more is made as on the service's port.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/result.hpp"

namespace admin {

// Enough that a crowd of clients that hold a place as long as the rules of
// room let them (a head dripped for a second, say) leaves places that a
// scrape or a probe gets at once.
inline constexpr std::size_t kAdminConnections = 16;
// What the admin port may hold open at once: its listener, its
// connections, its loop's epoll set and wake-up, the file a readiness or
// metrics request loads, and the one the process's own figures are read
// from.
inline constexpr std::size_t kAdminDescriptors = 1 + kAdminConnections + 2 + 2;
// What its connections may hold together: two heads of the service's
// limit, or many answers; within what the memory plan leaves the program
// itself beside its clients (event/memory_budget.hpp).
inline constexpr std::size_t kAdminMemoryBytes = 2u << 20;

// A verdict of readiness or liveness: ok, or why not (one line).
struct Verdict {
    bool ok = true;
    std::string reason;
};

// What the pages say, each asked on the admin port's thread, once for each
// request.
struct AdminPages {
    std::function<std::string()> metrics;
    std::function<Verdict()> ready;
    std::function<Verdict()> live;
};

// Serves the admin port on listening socket fd, for the life of the
// process; the error when it cannot be started. Call once.
base::Result<base::Ok> serveAdmin(int fd, AdminPages pages);

}  // namespace admin
