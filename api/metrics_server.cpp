#include "api/metrics_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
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

// Splits at the last colon, since an IPv6 host has colons of its own: [::1]:9754 gives host [::1]
// and port 9754. Without brackets the host is read as IPv4, so ::1:9754 is refused, and so are
// names, as inet_pton takes numeric addresses alone.
base::Result<Address> parseAddress(std::string_view text) {
    const base::Error bad{"address " + std::string(text) + " is not ADDRESS:PORT (e.g. 127.0.0.1:9754 or [::1]:9754)",
                          EINVAL};
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad;
    std::string_view host = text.substr(0, colon);
    const std::string_view portText = text.substr(colon + 1);
    unsigned port = 0;
    // from_chars skips no blanks, takes no sign for an unsigned and reports overflow; the test
    // that it stopped at the very end refuses 9754x.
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

// One client of the metrics port: the head read so far, then its answer
// and how much of it the socket has taken.
struct Client {
    int fd = -1;
    std::string head;
    std::string out;
    std::size_t sent = 0;
    // Since when it has held its place without the server being able to
    // move on: its accept while its head is unfinished (what it drips in
    // does not renew it), then the moment its socket last filled.
    Clock::time_point since;
    Clock::time_point ends;  // the most it is kept at all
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

// The descriptor closed, whatever was in flight.
void drop(Client& client) {
    ::close(client.fd);
    client.fd = -1;
}

// Ends the connection with our end of file, then reads and drops what the
// client sent so that the close does not reset it. A client that sends
// more than a little meanwhile gets its reset.
void endClean(Client& client) {
    ::shutdown(client.fd, SHUT_WR);
    char sink[16 * 1024];
    for (int reads = 0; reads < 64; ++reads) {
        const ssize_t n = ::recv(client.fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    drop(client);
}

// Writes what the socket takes of the answer, and ends the connection once
// all of it is out.
void writeOut(Client& client, Clock::time_point now) {
    const std::size_t before = client.sent;
    while (client.sent < client.out.size()) {
        const std::string_view rest = std::string_view(client.out).substr(client.sent);
        const ssize_t sent = ::send(client.fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0)
            client.sent += std::size_t(sent);
        else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        else if (sent == 0 || errno != EINTR)
            return drop(client);
    }
    if (client.sent == client.out.size()) return endClean(client);
    if (client.sent != before) client.since = now;
}

void reply(Client& client, std::string out, Clock::time_point now) {
    client.head.clear();
    client.out = std::move(out);
    client.since = now;
    writeOut(client, now);
}

// Reads what client sent; answers once its head is whole or too large.
void readFrom(Client& client, const std::function<std::string()>& render, Clock::time_point now) {
    char buffer[4096];
    const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) return drop(client);
    client.head.append(buffer, std::size_t(n));
    const std::size_t end = client.head.find("\r\n\r\n");
    if (end != std::string::npos && end + 4 <= kMetricsHeadBytes)
        return reply(client, answerTo(client.head, render), now);
    if (client.head.size() >= kMetricsHeadBytes) reply(client, refusal(431), now);
}

// The client to end so that one waiting in the listener's queue can come
// in: the answer held up longest by a full socket, else the oldest
// unfinished head; none that is still within kMetricsGrace.
Client* sheddable(std::vector<Client>& clients, Clock::time_point now) {
    Client* chosen = nullptr;
    const auto before = [](const Client& a, const Client& b) {
        if (a.out.empty() != b.out.empty()) return !a.out.empty();
        return a.since < b.since;
    };
    for (Client& c : clients)
        if (c.fd >= 0 && now >= c.since + kMetricsGrace && (chosen == nullptr || before(c, *chosen))) chosen = &c;
    return chosen;
}

// Takes in the connections waiting in the listener's queue while there is
// room or room can be made, and reads each at once: its head is usually
// there already, and then it is answered before any other can come.
void acceptWaiting(int listenFd, const std::function<std::string()>& render, std::vector<Client>& clients) {
    for (;;) {
        const Clock::time_point now = Clock::now();
        std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
        if (clients.size() >= kMetricsConnections) {
            Client* shed = sheddable(clients, now);
            if (shed == nullptr) return;
            endClean(*shed);
        }
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return;
        }
        clients.push_back({fd, {}, {}, 0, now, now + kMetricsPatience});
        readFrom(clients.back(), render, now);
    }
}

[[noreturn]] void serveForever(int listenFd, const std::function<std::string()>& render,
                               std::vector<Client>& clients) {
    std::vector<pollfd> watched;
    for (;;) {
        Clock::time_point now = Clock::now();
        for (Client& c : clients)
            if (c.fd >= 0 && now >= c.ends) endClean(c);
        std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
        watched.clear();
        Clock::time_point wake = Clock::time_point::max();
        for (const Client& c : clients) {
            watched.push_back({c.fd, short(c.out.empty() ? POLLIN : POLLOUT), 0});
            wake = std::min(wake, c.ends);
            if (now < c.since + kMetricsGrace) wake = std::min(wake, c.since + kMetricsGrace);
        }
        // Past the most clients, and none to end for room, the rest wait in
        // the listener's queue.
        const bool room = clients.size() < kMetricsConnections || sheddable(clients, now) != nullptr;
        if (room) watched.push_back({listenFd, POLLIN, 0});
        int timeout = -1;
        if (wake != Clock::time_point::max())
            timeout = int(std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count()) + 1;
        if (::poll(watched.data(), watched.size(), timeout) < 0) {
            // Out of memory for the poll, say: try again a moment later.
            if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        now = Clock::now();
        const std::size_t clientsPolled = clients.size();
        for (std::size_t i = 0; i < clientsPolled; ++i) {
            if (watched[i].revents == 0) continue;
            if (clients[i].out.empty())
                readFrom(clients[i], render, now);
            else
                writeOut(clients[i], now);
        }
        if (room && watched.back().revents != 0) acceptWaiting(listenFd, render, clients);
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
        ::listen(fd, kMetricsBacklog) != 0) {
        const int error = errno;
        ::close(fd);
        return base::Error{"listen tcp " + std::string(text) + ": " + base::systemErrorText(error), error};
    }
    return fd;
}

base::Result<base::Ok> serveMetrics(int fd, std::function<std::string()> render) {
    // A socket opened elsewhere may still be a blocking one, and accept4 on it could hold up all
    // the clients when a connection vanishes after poll.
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
                // An exception leaving a thread's function ends the process, so it is caught here
                // and serveForever is started afresh.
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
