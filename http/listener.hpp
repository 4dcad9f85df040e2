// The listener: one socket on every local address, one event loop per CPU
// the process may run on, connections spread over the loops.
#pragma once

#include <string>

namespace httpd {

struct ListenerError {
    std::string text;
};

// Opens TCP `port` on [::] (IPv4 reaching it too) or, where IPv6 is absent,
// on 0.0.0.0, with SO_REUSEADDR and without SO_REUSEPORT, so a second copy
// finds the port taken. On failure returns at once, serving nothing.
// Otherwise serves until accepting fails for good, and then returns; the
// other loops keep running, so the caller should end the process.
//
// Temporary accept failures (out of descriptors, buffers or memory) are
// logged as "http: Accept error: %v; retrying in %v" and retried after a
// pause of 5ms that doubles per failure in a row, up to 1s.
ListenerError listenAndServe(unsigned short port);

// Raises the soft limit on open files to the hard limit.
void raiseOpenFileLimit();

}  // namespace httpd
