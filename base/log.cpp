#include "base/log.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <ctime>
#include <string>

namespace base {

void logLine(std::string_view message) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    const int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
                                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                local.tm_hour, local.tm_min, local.tm_sec);
    std::string line(stamp, n > 0 ? n : 0);
    line.append(message);
    if (line.back() != '\n') line += '\n';
    // Logging must never stop the service: a standard error that cannot
    // take the line now (a full pipe, a reader that is gone) loses it rather
    // than blocking a loop. SIGPIPE is ignored by the program, so a pipe
    // without a reader only fails the write.
    std::size_t written = 0;
    while (written < line.size()) {
        pollfd ready{STDERR_FILENO, POLLOUT, 0};
        if (::poll(&ready, 1, 0) != 1 || (ready.revents & (POLLERR | POLLHUP | POLLNVAL))) break;
        const ssize_t w = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        written += static_cast<std::size_t>(w);
    }
}

}  // namespace base
