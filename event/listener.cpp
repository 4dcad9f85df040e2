#include "event/listener.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/system_error.hpp"

namespace event {
namespace {

// The first descriptor a service manager passes.
constexpr int kFirstPassedFd = 3;

// Kernel buffers of each connection, asked for on the listening socket so
// that every accepted socket inherits them (the kernel doubles the figure
// for its bookkeeping). Requests and answers are a few hundred bytes, so
// this keeps pipelining at full speed while a client that sends without
// reading can make the kernel hold little for it. Each must still hold a
// good part of a segment of loopback's 64 KiB MTU: at 32 KiB a
// megabyte-long request or answer stalls on delayed acknowledgements.
constexpr int kSocketBufferBytes = 48 * 1024;

// Keep-alive probes for every connection. Nothing times a client out, so a
// peer that vanished without a FIN or a reset (a machine switched off, a
// network that dropped the path) would hold its connection for good; the
// probes find it: after 60 s of silence, one every 10 s, and the kernel
// ends the connection when 6 in a row go unanswered (about 2 minutes in
// all). A live client, however idle, answers them and stays.
constexpr int kKeepAliveIdleSeconds = 60;
constexpr int kKeepAliveIntervalSeconds = 10;
constexpr int kKeepAliveProbes = 6;

// What every accepted socket inherits from the listener on Linux (the
// accepted socket starts as a copy of the listening one, its keep-alive
// timer running when SO_KEEPALIVE is on), set here once: the buffer sizes
// above, the keep-alive probes, and TCP_NODELAY, since answers go out whole
// in one write each and nothing is gained by holding them back. Best
// effort: a socket with the system's defaults still serves.
void setInheritedOptions(int fd) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, sizeof kKeepAliveIdleSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds, sizeof kKeepAliveIntervalSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
}

base::Error failure(const std::string& what, int error) {
    return base::Error{what + ": " + base::systemErrorText(error), error};
}

bool setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// How many sockets the service manager passed this process; 0 for none.
long socketsPassed() {
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    if (pid == nullptr || fds == nullptr) return 0;
    char* end = nullptr;
    const long passedTo = std::strtol(pid, &end, 10);
    if (end == pid || *end != '\0' || passedTo != long(::getpid())) return 0;
    const long count = std::strtol(fds, &end, 10);
    return end != fds && *end == '\0' && count >= 1 ? count : 0;
}

// The name LISTEN_FDNAMES gives the passed socket at `index`; empty if none.
std::string passedName(const char* names, long index) {
    std::string_view rest = names == nullptr ? "" : names;
    for (long i = 0; i < index; ++i) {
        const std::size_t colon = rest.find(':');
        if (colon == std::string_view::npos) return {};
        rest.remove_prefix(colon + 1);
    }
    return std::string(rest.substr(0, rest.find(':')));
}

base::Result<int> listeningStream(int fd) {
    const std::string what = "listen fd " + std::to_string(fd);
    int listening = 0, type = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0) return failure(what, errno);
    size = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0) return failure(what, errno);
    if (!listening || type != SOCK_STREAM) return base::Error{what + ": not a listening stream socket", EINVAL};
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

// Whether the passed socket at `index` of `count` is named for the metrics.
// A single socket is the service's, whatever its name.
bool namedMetrics(const char* names, long index, long count) {
    return count > 1 && passedName(names, index) == "metrics";
}

// The first of `count` passed sockets named for the metrics that is a
// listening stream; -1 for none.
int passedMetricsFd(long count) {
    const char* names = std::getenv("LISTEN_FDNAMES");
    for (long i = 0; i < count; ++i)
        if (namedMetrics(names, i, count) && listeningStream(kFirstPassedFd + int(i))) return kFirstPassedFd + int(i);
    return -1;
}

base::Result<Listener> takeOver(long count) {
    Listener taken{-1, true};
    taken.metricsFd = passedMetricsFd(count);
    const char* names = std::getenv("LISTEN_FDNAMES");
    for (long i = 0; i < count && taken.fd < 0; ++i)
        if (!namedMetrics(names, i, count)) taken.fd = kFirstPassedFd + int(i);
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (taken.fd < 0) return base::Error{"listen fds: none but the metrics'", EINVAL};
    const base::Result<int> service = listeningStream(taken.fd);
    if (!service) return service.error();
    const int fd = taken.fd;
    setInheritedOptions(fd);
    if (!setNonBlocking(fd)) return failure("listen fd " + std::to_string(fd), errno);
    return taken;
}

base::Result<int> openOn(int family, unsigned short port) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return failure("socket", errno);
    const int on = 1, off = 0;
    bool ok = family != AF_INET6 || ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
    ok = ok && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
    setInheritedOptions(fd);
    if (ok && family == AF_INET6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_any;
        ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    } else if (ok) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ok = ok && ::listen(fd, SOMAXCONN) == 0;
    if (!ok) {
        const int error = errno;
        ::close(fd);
        return failure("listen tcp :" + std::to_string(port), error);
    }
    return fd;
}

}  // namespace

base::Result<Listener> openListener(unsigned short port) {
    if (const long passed = socketsPassed(); passed > 0) return takeOver(passed);
    base::Result<int> listener = openOn(AF_INET6, port);
    if (!listener && (listener.error().systemError == EAFNOSUPPORT || listener.error().systemError == EADDRNOTAVAIL))
        listener = openOn(AF_INET, port);
    if (!listener) return listener.error();
    return Listener{listener.value(), false};
}

bool metricsSocketPassed() { return passedMetricsFd(socketsPassed()) >= 0; }

void raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace event
