// How the handler's loads of the environment file hold memory, within the
// process's plan (event/memory_budget.hpp) beside what clients hold.
//
// A small file (a load that holds at most kSmallLoadBytes) is loaded by
// each loop on its own, its bytes counted and never refused, so that no
// client can turn requests away and loops never wait for each other.
// Once a load holds more, the file is large: from then on loads go one at
// a time through one loader that all loops share, so that what loads hold
// stays near one load's worth whatever the number of loops, and a loop
// whose requests arrived before the load in flight began waits for it and
// shares its result (each request still sees a read that began after it
// arrived). The file turns small again once a shared load holds little.
//
// A large load takes its bytes from the pool. When the pool is short, the
// load makes room: connections are held to less (leaving what the load
// needs, twice what it has taken so far), this loop sheds what passes that
// at once, the others are woken to do the same, and the load waits for the
// room a moment (kRoomPatience); loops waiting for the load shed theirs
// meanwhile. Only when that is not enough does the load fail for memory,
// and the handler answers 503. After a load, connections are held to what
// leaves room for the next one.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "http/serve_context.hpp"

inline constexpr std::size_t kSmallLoadBytes = 256 * 1024;
inline constexpr auto kRoomPatience = std::chrono::milliseconds(200);

// Loads path for requests that arrived before this call, as
// envfile::loadEnvFile does; context is the loop's (makeRoomForFile), or
// ServeContext::noLoop() on a thread that serves no connection of the
// service (readiness's trial load). Any thread.
base::Result<base::Ok> loadForRequests(const std::string& path, const httpd::ServeContext& context);

// When the last load through loadForRequests that succeeded ended, in
// seconds since the epoch, to within a second; nullopt before the first.
std::optional<double> lastLoadSuccessSeconds();
