// The metrics port: GET (or HEAD) /metrics answered with what render()
// gives, in Prometheus's text format 0.0.4; any other request 404. It runs
// on a thread of its own, apart from the event loops, so that its clients
// can never slow or endanger the service's: at most kMetricsConnections at
// once, a request head of at most kMetricsHeadBytes, kMetricsPatience for
// a request and its answer, and every answer ends its connection. Nothing
// it meets ends the process.
//
// Nor can its own clients keep a scrape out. None is waited on: an answer
// goes out as its socket takes it. A connection is read as soon as it is
// taken from the listener's queue, by when a scraper's head has usually
// come, and then answered at once. While the places are all held and more
// connections wait, each one taken in ends one held past kMetricsGrace:
// the answer its socket has held up longest, else the oldest unfinished
// head. While there is room, nobody is ended before kMetricsPatience. Any
// connection it ends gets the server's end of file first and has what it
// sent read, so that the close does not reset it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

inline constexpr std::size_t kMetricsConnections = 4;
inline constexpr std::size_t kMetricsHeadBytes = 8 * 1024;
inline constexpr auto kMetricsPatience = std::chrono::seconds(10);
// Short, as a client that comes straight back each time it is ended holds
// a place that long each time: behind a full queue of such clients a
// scrape waits kMetricsBacklog / kMetricsConnections graces, 0.8 s. Long
// enough for a head sent right after the connect, which a connection that
// waited in the queue has by then anyway.
inline constexpr auto kMetricsGrace = std::chrono::milliseconds(50);
// The queue of the listener openMetricsListener opens holds more than a
// flood of clients answered at once and straight back each time: a full
// queue drops a scraper's connect, which it tries again only a second
// later.
inline constexpr int kMetricsBacklog = 64;
// What the metrics may hold open at once: the listener, its connections
// and the file the process's own figures are read from.
inline constexpr std::size_t kMetricsDescriptors = 1 + kMetricsConnections + 1;

// A TCP listening socket on `address`, "IPv4:PORT" or "[IPv6]:PORT" with
// a numeric address and a port from 1 to 65535 (e.g. 127.0.0.1:9754 or
// [::1]:9754). The error's text says what was wrong: the address, or the
// bind or listen that failed.
base::Result<int> openMetricsListener(std::string_view address);

// Serves the metrics on listening socket fd from a new thread, which lives
// as long as the process and blocks every signal; the error when the
// thread cannot be started. render is called on that thread, once for
// each GET.
base::Result<base::Ok> serveMetrics(int fd, std::function<std::string()> render);
