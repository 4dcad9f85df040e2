// The least any HTTP/1.1 server can do for this workload, to measure the
// others against: a thread per CPU of its affinity, each pinned, with a
// listening socket of its own (SO_REUSEPORT) and an epoll set; it accepts,
// reads once, and writes one fixed 302 for each request head the read
// holds, closing when a request asks it to (its last answer says so). No
// parsing, no file, no date: what it costs is the kernel's TCP work and
// little else.
//
//   floor PORT
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "floor_common.hpp"

namespace {

using floor_common::kAnswer;
using floor_common::kClosingAnswer;

void serve(int port) {
    const int listener = floor_common::listenOn(port, false);
    const int poll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{EPOLLIN, {.fd = listener}};
    ::epoll_ctl(poll, EPOLL_CTL_ADD, listener, &event);
    std::string out;
    char in[16384];
    epoll_event ready[256];
    for (;;) {
        const int n = ::epoll_wait(poll, ready, 256, -1);
        for (int i = 0; i < n; ++i) {
            const int fd = ready[i].data.fd;
            if (fd == listener) {
                for (int c; (c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                    const int on = 1;
                    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                    epoll_event e{EPOLLIN, {.fd = c}};
                    ::epoll_ctl(poll, EPOLL_CTL_ADD, c, &e);
                }
                continue;
            }
            const ssize_t got = ::read(fd, in, sizeof in);
            if (got <= 0) {
                ::close(fd);
                continue;
            }
            const std::string_view request(in, std::size_t(got));
            const bool closing = request.find("Connection: close") != std::string_view::npos;
            out.clear();
            for (std::size_t at = request.find("\r\n\r\n"); at != std::string_view::npos;
                 at = request.find("\r\n\r\n", at + 4))
                out += kAnswer;
            if (closing && !out.empty()) out.replace(out.size() - kAnswer.size(), kAnswer.size(), kClosingAnswer);
            if (!out.empty() && ::write(fd, out.data(), out.size()) < 0) {
                ::close(fd);
                continue;
            }
            if (closing) ::close(fd);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int port = floor_common::portArgument(argc, argv, "floor");
    floor_common::servePinned([port] { serve(port); });
}
