#include "event/listener.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    Listener taken;
    taken.handedOver = true;
    taken.metricsFd = passedMetricsFd(count);
    const char* names = std::getenv("LISTEN_FDNAMES");
    int fd = -1;
    for (long i = 0; i < count && fd < 0; ++i)
        if (!namedMetrics(names, i, count)) fd = kFirstPassedFd + int(i);
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (fd < 0) return base::Error{"listen fds: none but the metrics'", EINVAL};
    const base::Result<int> service = listeningStream(fd);
    if (!service) return service.error();
    setInheritedOptions(fd);
    if (!setNonBlocking(fd)) return failure("listen fd " + std::to_string(fd), errno);
    taken.fds = {fd};
    return taken;
}

// How a socket is bound to the port.
enum class Binding {
    kAlone,  // listening, the port's only socket
    kGroup,  // listening, one of this process's SO_REUSEPORT group
    kProbe,  // bound alone and not listening: whether the port is free
};

base::Result<int> openOn(int family, unsigned short port, Binding binding) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return failure("socket", errno);
    const int on = 1, off = 0;
    bool ok = family != AF_INET6 || ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
    ok = ok && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
    ok = ok && (binding != Binding::kGroup || ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0);
    if (binding != Binding::kProbe) setInheritedOptions(fd);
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
    ok = ok && (binding == Binding::kProbe || ::listen(fd, SOMAXCONN) == 0);
    if (!ok) {
        const int error = errno;
        ::close(fd);
        return failure("listen tcp :" + std::to_string(port), error);
    }
    return fd;
}

void closeAll(const std::vector<int>& fds) {
    for (const int fd : fds) ::close(fd);
}

// The port's SO_REUSEPORT group of `loops` sockets, once a probe found the
// port free of any other program's socket. A group another copy of this
// service holds fails the probe too, but the lock (lockPort) is what
// keeps out one that starts at the same moment.
base::Result<std::vector<int>> openGroup(int family, unsigned short port, std::size_t loops) {
    const base::Result<int> probe = openOn(family, port, Binding::kProbe);
    if (!probe) return probe.error();
    ::close(probe.value());
    std::vector<int> fds;
    for (std::size_t i = 0; i < loops; ++i) {
        const base::Result<int> fd = openOn(family, port, Binding::kGroup);
        if (!fd) {
            closeAll(fds);
            return fd.error();
        }
        fds.push_back(fd.value());
    }
    return fds;
}

bool familyAbsent(const base::Error& error) {
    return error.systemError == EAFNOSUPPORT || error.systemError == EADDRNOTAVAIL;
}

// An abstract local socket named for the port: one process of this
// service at a time may hold it in a network namespace, and the kernel
// lets go of it with the process, so that none is ever left stale. Its
// error is that of the taken port (EADDRINUSE); one that no process holds
// but none can be made (local sockets refused) is EAFNOSUPPORT, which
// leaves the port to a single socket.
base::Result<int> lockPort(unsigned short port) {
    const std::string what = "listen tcp :" + std::to_string(port);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failure(what, errno == EMFILE || errno == ENFILE ? errno : EAFNOSUPPORT);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "authorize-redirect/tcp/" + std::to_string(port);
    name.copy(address.sun_path + 1, name.size());
    const auto size = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
        const int error = errno;
        ::close(fd);
        return failure(what, error == EADDRINUSE || error == ENOMEM || error == ENOBUFS ? error : EAFNOSUPPORT);
    }
    return fd;
}

base::Result<Listener> openAlone(unsigned short port) {
    base::Result<int> listener = openOn(AF_INET6, port, Binding::kAlone);
    if (!listener && familyAbsent(listener.error())) listener = openOn(AF_INET, port, Binding::kAlone);
    if (!listener) return listener.error();
    Listener alone;
    alone.fds = {listener.value()};
    return alone;
}

}  // namespace

base::Result<Listener> openListener(unsigned short port, std::size_t loops) {
    if (const long passed = socketsPassed(); passed > 0) return takeOver(passed);
    if (loops <= 1) return openAlone(port);
    const base::Result<int> lock = lockPort(port);
    if (!lock && lock.error().systemError == EAFNOSUPPORT) return openAlone(port);
    if (!lock) return lock.error();
    base::Result<std::vector<int>> group = openGroup(AF_INET6, port, loops);
    if (!group && familyAbsent(group.error())) group = openGroup(AF_INET, port, loops);
    if (!group) {
        ::close(lock.value());
        return group.error();
    }
    Listener listener;
    listener.fds = std::move(group.value());
    listener.portLock = lock.value();
    return listener;
}

std::size_t listenerDescriptors(std::size_t loops) { return loops <= 1 ? 1 : loops + 1; }

bool metricsSocketPassed() { return passedMetricsFd(socketsPassed()) >= 0; }

void raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace event
