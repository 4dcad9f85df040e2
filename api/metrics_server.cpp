#include "api/metrics_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/system_error.hpp"
#include "http/status.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Address {
    sockaddr_storage storage{};
    socklen_t size = 0;
};

base::Result<Address> parseAddress(std::string_view text) {
    const base::Error bad{"address " + std::string(text) + " is not ADDRESS:PORT (e.g. 127.0.0.1:9754 or [::1]:9754)",
                          EINVAL};
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad;
    std::string_view host = text.substr(0, colon);
    const std::string_view portText = text.substr(colon + 1);
    unsigned port = 0;
    const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || error != std::errc() || end != portText.data() + portText.size() || port == 0 ||
        port > 65535)
        return bad;
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    const std::string hostText(host);
    Address address;
    if (bracketed) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address.storage);
        if (::inet_pton(AF_INET6, hostText.c_str(), &in6.sin6_addr) != 1) return bad;
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(std::uint16_t(port));
        address.size = sizeof in6;
    } else {
        auto& in4 = reinterpret_cast<sockaddr_in&>(address.storage);
        if (::inet_pton(AF_INET, hostText.c_str(), &in4.sin_addr) != 1) return bad;
        in4.sin_family = AF_INET;
        in4.sin_port = htons(std::uint16_t(port));
        address.size = sizeof in4;
    }
    return address;
}

// One client of the metrics port: the head read so far, and how long it
// may take to send it.
struct Client {
    int fd = -1;
    std::string head;
    Clock::time_point deadline;
};

constexpr std::string_view kPlain = "text/plain; charset=utf-8";

std::string answer(int status, std::string_view type, std::string_view body, bool headRequest) {
    std::string out = "HTTP/1.1 " + httpd::statusText(status) + "\r\n";
    out += "Content-Type: " + std::string(type) + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (!headRequest) out += body;
    return out;
}

// A refusal, whose body names its status.
std::string refusal(int status) { return answer(status, kPlain, httpd::statusText(status) + "\n", false); }

// The answer to a whole head: its request line is all that matters here.
std::string answerTo(std::string_view head, const std::function<std::string()>& render) {
    const std::string_view line = head.substr(0, head.find("\r\n"));
    const std::size_t space = line.find(' ');
    const std::size_t last = line.rfind(' ');
    if (space == std::string_view::npos || last == space) return refusal(400);
    const std::string_view method = line.substr(0, space);
    const std::string_view target = line.substr(space + 1, last - space - 1);
    const std::string_view version = line.substr(last + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return refusal(505);
    const bool headOnly = method == "HEAD";
    const std::string_view path = target.substr(0, target.find('?'));
    if ((method != "GET" && !headOnly) || path != "/metrics")
        return answer(404, kPlain, "404 page not found\n", headOnly);
    return answer(200, "text/plain; version=0.0.4; charset=utf-8", render(), headOnly);
}

// Writes all of out within the deadline, or gives up.
void sendWithin(int fd, std::string_view out, Clock::time_point deadline) {
    while (!out.empty()) {
        const ssize_t sent = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            out.remove_prefix(std::size_t(sent));
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return;
        pollfd ready{fd, POLLOUT, 0};
        if (::poll(&ready, 1, int(left.count())) <= 0) return;
    }
}

void finish(Client& client, std::string_view out) {
    sendWithin(client.fd, out, client.deadline);
    // The request's body, if any, is not read: a clean end, not a reset.
    ::shutdown(client.fd, SHUT_WR);
    ::close(client.fd);
    client.fd = -1;
}

// Reads what client sent; answers once its head is whole or too large.
void readFrom(Client& client, const std::function<std::string()>& render) {
    char buffer[4096];
    const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        ::close(client.fd);
        client.fd = -1;
        return;
    }
    client.head.append(buffer, std::size_t(n));
    const std::size_t end = client.head.find("\r\n\r\n");
    if (end != std::string::npos && end + 4 <= kMetricsHeadBytes) return finish(client, answerTo(client.head, render));
    if (client.head.size() >= kMetricsHeadBytes) finish(client, refusal(431));
}

[[noreturn]] void serveForever(int listenFd, const std::function<std::string()>& render,
                               std::vector<Client>& clients) {
    std::vector<pollfd> watched;
    for (;;) {
        const Clock::time_point now = Clock::now();
        std::erase_if(clients, [now](Client& c) {
            if (c.fd >= 0 && now < c.deadline) return false;
            if (c.fd >= 0) ::close(c.fd);
            return true;
        });
        watched.clear();
        Clock::time_point wake = Clock::time_point::max();
        for (const Client& c : clients) {
            watched.push_back({c.fd, POLLIN, 0});
            wake = std::min(wake, c.deadline);
        }
        // Past the most clients, the rest wait in the listener's queue.
        if (clients.size() < kMetricsConnections) watched.push_back({listenFd, POLLIN, 0});
        int timeout = -1;
        if (wake != Clock::time_point::max())
            timeout = int(std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count()) + 1;
        if (::poll(watched.data(), watched.size(), timeout) < 0) {
            // Out of memory for the poll, say: try again a moment later.
            if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        const std::size_t clientsPolled = clients.size();
        for (std::size_t i = 0; i < clientsPolled; ++i)
            if (watched[i].revents != 0) readFrom(clients[i], render);
        if (clientsPolled < watched.size() && watched.back().revents != 0) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0)
                clients.push_back({fd, {}, Clock::now() + kMetricsPatience});
            else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

}  // namespace

base::Result<int> openMetricsListener(std::string_view text) {
    const base::Result<Address> address = parseAddress(text);
    if (!address) return address.error();
    const int family = address.value().storage.ss_family;
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return base::Error{"socket: " + base::systemErrorText(errno), errno};
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.value().storage), address.value().size) != 0 ||
        ::listen(fd, 16) != 0) {
        const int error = errno;
        ::close(fd);
        return base::Error{"listen tcp " + std::string(text) + ": " + base::systemErrorText(error), error};
    }
    return fd;
}

base::Result<base::Ok> serveMetrics(int fd, std::function<std::string()> render) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return base::Error{"listen fd " + std::to_string(fd) + ": " + base::systemErrorText(errno), errno};
    try {
        std::thread([fd, render = std::move(render)] {
            sigset_t all;
            ::sigfillset(&all);
            ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
            std::vector<Client> clients;
            for (;;) {
                try {
                    serveForever(fd, render, clients);
                } catch (...) {
                    // Out of memory: its clients go, and it serves on once
                    // there is some again.
                    for (const Client& c : clients)
                        if (c.fd >= 0) ::close(c.fd);
                    clients.clear();
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
        }).detach();
    } catch (const std::system_error& e) {
        return base::Error{std::string("thread: ") + e.what(), e.code().value()};
    }
    return base::Ok{};
}
