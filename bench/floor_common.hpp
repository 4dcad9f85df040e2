// What both floors (floor.cpp on epoll, floor_uring.cpp on io_uring) share,
// so that they answer with the same bytes and start the same way: the
// answers, the port argument, the listener, and a pinned thread for each
// CPU of the affinity.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace floor_common {

// The size and shape of authorize-redirect's answer.
inline const std::string kBody(202, 'x');
inline const std::string kHead =
    "HTTP/1.1 302 Found\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Location: https://accounts.spotify.com/authorize?response_type=code&client_id=0123456789abcdef0123456789abcdef"
    "&scope=user-top-read&redirect_uri=https://example.com/music/explore\r\n"
    "Date: Mon, 21 Dec 2026 05:07:21 GMT\r\n"
    "Content-Length: 202\r\n";
inline const std::string kAnswer = kHead + "\r\n" + kBody;
// The last answer before a close says so: a client that is not told takes
// the connection for kept, sends its next request into it and counts the
// end as an error.
inline const std::string kClosingAnswer = kHead + "Connection: close\r\n\r\n" + kBody;

// A non-blocking listener of the thread's own on port (SO_REUSEPORT); with
// noDelay, TCP_NODELAY set on it, which accepted sockets inherit. Ends the
// process when it cannot be had.
inline int listenOn(int port, bool noDelay) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    if (noDelay) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    return fd;
}

// The port a floor is started with, its one argument; a wrong call ends the
// process with its usage and status 2.
inline int portArgument(int argc, char** argv, const char* program) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PORT\n", program);
        std::exit(2);
    }
    return std::atoi(argv[1]);
}

// Runs serve() on a thread for each CPU of the affinity, each pinned to its
// CPU, until all return.
template <class Serve>
void servePinned(Serve&& serve) {
    cpu_set_t allowed;
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    std::vector<std::thread> threads;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            threads.emplace_back([cpu, &serve] {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(cpu, &set);
                ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
                serve();
            });
    for (std::thread& t : threads) t.join();
}

}  // namespace floor_common
