// Serving: the listening socket, one event loop per CPU the process may run
// on, and the choice between the io_uring loop and the epoll loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "base/result.hpp"

namespace event {

struct LoopPlan;

// The admin port's service (the metrics): it runs beside the loops on
// threads of its own and watches them, started once their plan is made.
struct AdminService {
    // Asked for by the process's environment at start; a socket handed
    // over for it (Listener::metricsFd) asks for it too.
    bool wanted = false;
    // The most descriptors it holds at once, its listener included: kept
    // out of the connections' room, so that it never takes one the loops
    // may need.
    std::size_t descriptors = 0;
    // Called on the calling thread, with the stop signals blocked, before
    // any loop runs; passedFd is the socket handed over for it, or -1.
    // What it reads of plan (the gate, the memory, the loops) lives as
    // long as the process.
    std::function<void(int passedFd, const LoopPlan& plan)> start;
};

// Serves HTTP/1.1 on the socket openListener gives for `port`, with the
// io_uring loop where it can be set up and the epoll loop otherwise,
// routing every request (see router.hpp). Returns the error at once when
// the socket cannot be had or when the limit on open files leaves no room
// for a connection beside what the loops need (the error then has EMFILE
// and the text "open files limit L is too low: at least N are needed", see
// descriptorReserve in acceptor.hpp), and otherwise only when accepting
// fails for good; the other loops are then still running, so the caller
// should end the process.
//
// Temporary accept failures (out of descriptors, buffers or memory, or the
// descriptor reserve reached) are logged as
// "http: Accept error: accept4: TEXT; retrying in PAUSE" and retried after a
// pause of 5ms that doubles per failure in a row, up to 1s.
//
// admin, when wanted or handed a socket, is started before the loops run.
//
// SIGTERM begins a drain of `drain` before the stop (stop.hpp), unless the
// listener was handed over.
base::Result<base::Ok> listenAndServe(unsigned short port, const AdminService& admin = {},
                                      std::chrono::milliseconds drain = {});

}  // namespace event
