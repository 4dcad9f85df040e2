// The listening socket: handed over by the service manager, or opened here.
#pragma once

#include "base/result.hpp"

namespace event {

// The listening socket to serve on. When the service manager started this
// process with a socket (LISTEN_PID naming this process and LISTEN_FDS at
// least 1), that socket: descriptor 3, or with several sockets the first
// whose name in LISTEN_FDNAMES (names joined by ':') is not "metrics"; it
// is never closed, so connections that arrive while no process serves wait
// in its queue for the next one. A listening stream socket named "metrics"
// among them is metricsFd, for the metrics (as passed; -1 when none).
// The three variables are then removed, so that no child takes them for
// its own. Call before other threads run.
//
// Otherwise a socket of its own on TCP `port`: [::] with IPv4 reaching it
// too or, where IPv6 is absent, 0.0.0.0; SO_REUSEADDR and not SO_REUSEPORT,
// so that a second copy finds the port taken. On failure, the error.
// Either way the socket is non-blocking, and asks for what the connections
// it accepts inherit: small kernel buffers (48 KiB each way), and
// keep-alive probes after 60 s idle, every 10 s, 6 unanswered ending the
// connection.
struct Listener {
    int fd = -1;
    bool handedOver = false;  // by the service manager
    int metricsFd = -1;       // handed over for the metrics
};
base::Result<Listener> openListener(unsigned short port);

// Whether the service manager passes this process a listening stream
// socket named "metrics" that openListener will take as metricsFd: that
// socket then serves the metrics, whatever else asks for them. Call before
// openListener, which removes the variables; takes nothing.
bool metricsSocketPassed();

// Raises the soft limit on open files to the hard limit.
void raiseOpenFileLimit();

}  // namespace event
