// The listening sockets: one handed over by the service manager, or opened
// here.
#pragma once

#include <cstddef>
#include <vector>

#include "base/result.hpp"

namespace event {

// The listening sockets to serve on. When the service manager started this
// process with a socket (LISTEN_PID naming this process and LISTEN_FDS at
// least 1), that socket: descriptor 3, or with several sockets the first
// whose name in LISTEN_FDNAMES (names joined by ':') is not "metrics"; it
// is never closed, so connections that arrive while no process serves wait
// in its queue for the next one. A listening stream socket named "metrics"
// among them is metricsFd, for the metrics (as passed; -1 when none).
// The three variables are then removed, so that no child takes them for
// its own. Call before other threads run.
//
// Otherwise sockets of its own on TCP `port`: [::] with IPv4 reaching it
// too or, where IPv6 is absent, 0.0.0.0, with SO_REUSEADDR. For one loop,
// one socket without SO_REUSEPORT, so that a second copy finds the port
// taken. For `loops` above one, a socket for each loop, bound with
// SO_REUSEPORT: the kernel splits the connections among them by a hash of
// each one's addresses, and no loop contends with another for a listener's
// lock. The port must still be this process's alone, where SO_REUSEPORT
// would let any process of the same user join the group and quietly take
// a share: so the process first binds an abstract local socket named for
// the port (portLock, held while the sockets are), which a second copy
// finds taken, and then the port itself without SO_REUSEPORT (and lets go
// of it), which any other program that holds it makes fail. Either way
// that second start fails with EADDRINUSE, as a taken port does. On
// failure, the error, with nothing left open.
//
// Every socket is non-blocking, and asks for what the connections it
// accepts inherit: small kernel buffers (48 KiB each way), and keep-alive
// probes after 60 s idle, every 10 s, 6 unanswered ending the connection.
struct Listener {
    // One socket that every loop accepts from (handed over, or one loop),
    // or one for each loop, in order.
    std::vector<int> fds;
    bool handedOver = false;  // by the service manager
    int metricsFd = -1;       // handed over for the metrics
    int portLock = -1;        // with a socket for each loop; -1 otherwise
};
base::Result<Listener> openListener(unsigned short port, std::size_t loops = 1);

// The descriptors openListener(port, loops) opens for a port of its own.
std::size_t listenerDescriptors(std::size_t loops);

// Whether the service manager passes this process a listening stream
// socket named "metrics" that openListener will take as metricsFd: that
// socket then serves the metrics, whatever else asks for them. Call before
// openListener, which removes the variables; takes nothing.
bool metricsSocketPassed();

// Raises the soft limit on open files to the hard limit.
void raiseOpenFileLimit();

}  // namespace event
