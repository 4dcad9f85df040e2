// Serving: the listening socket, one event loop per CPU the process may run
// on, and the choice between the io_uring loop and the epoll loop.
#pragma once

#include "base/result.hpp"

namespace event {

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
base::Result<base::Ok> listenAndServe(unsigned short port);

}  // namespace event
