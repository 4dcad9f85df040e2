// One connection: read, route, write, keep-alive, until it closes.
//
// An idle connection holds only its socket: no buffer and no parser. Input
// that arrives is read into a per-thread buffer and served from there; only
// an unfinished request keeps its bytes, and only output the socket has not
// taken is kept. Pipelined requests are answered in order, their responses
// gathered into one write; no more input is served while a write waits.
#pragma once

#include <utility>  // before Asio with g++ 12 in C++20

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

namespace httpd {

// Serves the accepted socket fd on loop, which must be the calling thread's
// loop. Takes ownership of fd.
void startSession(boost::asio::io_context& loop, int fd, const boost::asio::ip::tcp& protocol);

}  // namespace httpd
