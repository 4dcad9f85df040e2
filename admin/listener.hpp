// The admin port's listening socket.
#pragma once

#include <functional>
#include <string_view>

#include "base/result.hpp"

namespace admin {

// The queue of the admin listener holds more than a flood of clients
// answered at once and straight back each time: a full queue drops a
// scraper's connect, which it tries again only a second later.
inline constexpr int kAdminBacklog = 64;

// A TCP listening socket on `address`, "IPv4:PORT" or "[IPv6]:PORT" with
// a numeric address and a port from 1 to 65535 (e.g. 127.0.0.1:9754 or
// [::1]:9754), non-blocking. It shares the address with other sockets of
// the same user that ask to (SO_REUSEPORT), so that a new process started
// while the old one still serves (a supervisor holding the service's
// socket) gets its admin port at once. The error's text says what was
// wrong: the address, or the bind or listen that failed (EADDRINUSE when
// another program holds the address).
base::Result<int> openAdminListener(std::string_view address);

// openAdminListener(address), and where the address is in use, the same
// again every second on a thread of its own until it is had; then
// ready(fd) on that thread. The error at once when the address is wrong
// or the socket cannot be had for another reason; logs the first retry.
base::Result<base::Ok> openAdminListenerWhenFree(std::string_view address, std::function<void(int fd)> ready);

}  // namespace admin
