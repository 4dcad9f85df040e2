// The metrics port: GET (or HEAD) /metrics answered with what render()
// gives, in Prometheus's text format 0.0.4; any other request 404. It runs
// on a thread of its own, apart from the event loops, so that its clients
// can never slow or endanger the service's: at most kMetricsConnections at
// once (others wait in the listener's queue), a request head of at most
// kMetricsHeadBytes, kMetricsPatience for a request and its answer, and
// every answer ends its connection. Nothing it meets ends the process.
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
