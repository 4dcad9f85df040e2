// Load and faults: running out of descriptors, clients that pipeline without
// reading, heads held midway, the environment file replaced under load, and
// adversarial requests. Bounded in time and count; loopback only.
#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "responses.hpp"

namespace {

using namespace e2e;
using namespace testing_support;
using namespace std::chrono_literals;

// Memory bounds hold for the plain build; a sanitizer's own bookkeeping
// (redzones, quarantine) would dominate them.
bool sanitized() { return std::getenv("SANITIZED_BUILD") != nullptr; }

class Faults : public ::testing::Test {
protected:
    void SetUp() override { site_.writeEnv("SPOTIFY_CLIENT_ID=id42\n"); }
    Site site_;
    const std::string found_ = "302 " + urlFor("id42");
};

// A connection whose client pipelines without reading holds output the
// socket has not taken.
int busyConnection() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::close(fd);
    const int c = connectToService();
    if (c < 0) return c;
    ::setsockopt(c, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string requests;
    while (requests.size() < 32 * 1024) requests += "GET /" + kHead;
    (void)::send(c, requests.data(), requests.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return c;
}

// Clients each sending a request every 200 ms, the next begun in the same
// piece, and reading their answers: busy at a pace any program may keep,
// never idle or quiet, so there is none to close for room.
class SteadyClients {
public:
    explicit SteadyClients(int n) {
        for (int i = 0; i < n; ++i)
            if (const int fd = connectToService(); fd >= 0) fds_.push_back(fd);
        pump_ = std::thread([this] {
            const std::string first = "GET / HTTP/1.1\r\n", next = "Host: h\r\n\r\nGET / HTTP/1.1\r\n";
            for (const int fd : fds_) (void)::send(fd, first.data(), first.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            char drop[4096];
            while (!done_) {
                std::this_thread::sleep_for(200ms);
                for (const int fd : fds_) {
                    while (::recv(fd, drop, sizeof drop, MSG_DONTWAIT) > 0) {
                    }
                    (void)::send(fd, next.data(), next.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                }
            }
        });
    }
    ~SteadyClients() {
        done_ = true;
        pump_.join();
        for (const int fd : fds_) ::close(fd);
    }

private:
    std::vector<int> fds_;
    std::atomic<bool> done_{false};
    std::thread pump_;
};

TEST_F(Faults, OutOfDescriptorsBacksOffAndRecovers) {
    Server server(site_, std::nullopt, {}, true, Launch{.openFiles = 64, .cpus = 2});
    // The start-up probe's connection is gone, its descriptor free again.
    EXPECT_TRUE(waitUntil([&] { return openServerConnections(server.pid()) == 0; }));
    std::optional<SteadyClients> held(std::in_place, 100);
    std::this_thread::sleep_for(1s);
    const double cpuBefore = server.cpuSeconds();
    std::this_thread::sleep_for(2s);
    const double cpuUsed = server.cpuSeconds() - cpuBefore;
    // A loop that spins takes a whole CPU; the clients' own requests take
    // a sanitized server far more than a plain one.
    EXPECT_LT(cpuUsed, sanitized() ? 1.0 : 0.1) << "no busy loop while descriptors are out";

    // The pauses of the last run of failures, from the first of 5ms; an
    // accept that succeeds in between starts them again at 5ms. The tenth
    // is logged about 2.3 s into the run, later on a loaded machine.
    const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: accept4: too many open files; retrying in (\w+)\n)");
    std::string log;
    std::vector<std::string> pauses;
    waitUntil([&] {
        log = server.errSoFar();
        std::vector<std::string> all;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
            all.push_back((*it)[1]);
        const auto first = std::find(all.rbegin(), all.rend(), "5ms");
        pauses.assign(first == all.rend() ? all.end() : std::prev(first.base()), all.end());
        return pauses.size() >= 10;
    });
    ASSERT_GE(pauses.size(), 10u) << log;
    const std::vector<std::string> want{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"};
    EXPECT_EQ(std::vector<std::string>(pauses.begin(), pauses.begin() + 10), want) << log;

    held.reset();
    const auto start = std::chrono::steady_clock::now();
    std::string got;
    while (got.empty() && std::chrono::steady_clock::now() - start < 5s) got = summary(exchange("GET /" + kHead));
    EXPECT_EQ(got, found_);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

// Connections that fill the descriptor table, each quiet in its own way,
// make room when a new client comes: it is answered within 2 s (its
// request finding a descriptor to read the file with), the process lives,
// and the connections closed for it see a clean end, not a reset.
TEST_F(Faults, HeldConnectionsLockNobodyOut) {
    struct Case {
        std::string_view name;
        std::string sent;  // by each holder, which then waits
        bool answered;     // whether each holder read its answer first
    };
    const Case cases[] = {
        {"idle after an answer", "GET /" + kHead, true},
        {"a head never finished", "GET / HTTP/1.1\r\nHost: h\r\n", false},
        {"nothing sent", "", false},
    };
    for (const Case& c : cases) {
        Server server(site_, std::nullopt, {}, true, Launch{.openFiles = 256, .cpus = 2});
        std::vector<int> held;
        for (int i = 0; i < 300; ++i) {
            const int fd = connectToService();
            if (fd < 0) continue;
            sendAll(fd, c.sent);
            held.push_back(fd);
        }
        if (c.answered) {
            for (int i = 0; i < 50; ++i) EXPECT_EQ(summary(readSome(held[i], 300)), found_) << c.name;
        }
        // The table full: every holder taken from the listener's queue
        // (others closed to make room for the last), however long a slow
        // machine takes; then quiet for the 0.5 s after which a begun
        // request may be closed for room.
        EXPECT_TRUE(waitUntil([&] {
            const std::optional<TcpSocket> listener = serviceListener(server.pid());
            return listener && listener->rxQueue == 0;
        })) << c.name;
        std::this_thread::sleep_for(500ms);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(summary(exchange("GET /" + kHead)), found_) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.name;
        EXPECT_TRUE(server.running()) << c.name;
        int resets = 0;
        for (const int fd : held) {
            char buffer[4096];
            ssize_t n;
            while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            }
            if (n < 0 && errno == ECONNRESET) ++resets;
            ::close(fd);
        }
        EXPECT_EQ(resets, 0) << c.name;
    }
}

// Clients that make the process hold memory, with answers they never read
// or heads they never finish, under an address-space limit: the process
// lives, a new client is answered within 2 s, and once they leave the
// process gives the memory back.
TEST_F(Faults, MemoryHeldForClientsStaysWithinBudget) {
    if (sanitized()) GTEST_SKIP() << "a sanitizer reserves more address space than any such limit";
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    struct Case {
        std::string_view name;
        long addressSpaceMib;
        int clients;
        std::string sent;
    };
    const Case cases[] = {
        // Each is answered with a 301 of about 6 MB.
        {"long paths, answers never read", 3072, 450, "GET //" + std::string(1040000, '"') + kHead},
        {"unfinished heads of 1 MB", 2560, 2500, "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(1000000, 'a')},
    };
    for (const Case& c : cases) {
        Server server(site_, std::nullopt, {}, true, Launch{.openFiles = 8192, .cpus = 2, .addressSpaceMib = c.addressSpaceMib});
        EXPECT_EQ(summary(exchange("GET /" + kHead)), found_);
        const long restingKib = server.rssKib();
        std::vector<int> held(std::size_t(c.clients), -1);
        std::vector<std::thread> senders;
        for (int t = 0; t < 8; ++t)
            senders.emplace_back([&, t] {
                for (int i = t; i < c.clients; i += 8) {
                    held[std::size_t(i)] = connectToService();
                    const int small = 4096;
                    ::setsockopt(held[std::size_t(i)], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
                    sendAll(held[std::size_t(i)], c.sent);
                }
            });
        for (auto& sender : senders) sender.join();
        // The senders are done once their sockets have taken the bytes, not
        // the server: gigabytes may still be on their way to it. The new
        // client comes once the server has taken in what they sent (or
        // closed those it could not hold), however long a slow machine
        // takes, and half a second more.
        waitUntil([&] { return serverHasReadEverything(server.pid()); }, 60s);
        std::this_thread::sleep_for(500ms);
        ASSERT_TRUE(server.running()) << c.name << ": " << server.errSoFar();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(summary(exchange("GET /" + kHead)), found_) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.name;
        for (const int fd : held) ::close(fd);
        // What the clients sent before they left is still worked through:
        // hundreds of megabytes, about 3 s on an idle machine, 19 s seen on
        // a loaded one of two CPUs.
        waitUntil([&] { return server.rssKib() - restingKib < 8 * 1024; }, 60s);
        EXPECT_LT(server.rssKib() - restingKib, 8 * 1024) << c.name << ": KiB left after the clients left";
        EXPECT_EQ(summary(exchange("GET /" + kHead)), found_) << c.name;
        EXPECT_TRUE(server.running()) << c.name;
    }
}

// Clients that pipeline without reading: the kernel holds little for each,
// whatever they send.
TEST_F(Faults, PipeliningWithoutReadingHoldsLittleKernelMemory) {
    Server server(site_, std::nullopt, {}, true, Launch{.cpus = 2});
    std::string requests;
    while (requests.size() < 1024 * 1024) requests += "GET /" + kHead;
    std::vector<int> held;
    for (int i = 0; i < 100; ++i) {
        const int fd = connectToService();
        ASSERT_GE(fd, 0);
        std::size_t at = 0;
        for (ssize_t n; at < requests.size() &&
                        (n = ::send(fd, requests.data() + at, requests.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL)) > 0;)
            at += std::size_t(n);
        held.push_back(fd);
    }
    // Every connection taken, then a second for the input to pile up.
    EXPECT_TRUE(waitUntil([&] {
        const std::vector<int> connections = serverConnections(server.pid());
        for (const int fd : connections) ::close(fd);
        return connections.size() >= 100;
    }));
    std::this_thread::sleep_for(1s);
    // What the kernel holds for each, read from the server's own sockets
    // (SO_MEMINFO, what ss -m shows as skmem): the receive queue, memory
    // reserved ahead, and the send queue.
    const std::vector<int> connections = serverConnections(server.pid());
    int seen = 0;
    for (const int fd : connections) {
        std::uint32_t memory[SK_MEMINFO_VARS] = {};
        socklen_t size = sizeof memory;
        if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory, &size) == 0) {
            const long bytes = long(memory[SK_MEMINFO_RMEM_ALLOC]) + long(memory[SK_MEMINFO_FWD_ALLOC]) +
                               long(memory[SK_MEMINFO_WMEM_QUEUED]);
            EXPECT_LE(bytes, 256 * 1024) << "client port " << portOf(fd, true) << ": receive queue "
                                         << memory[SK_MEMINFO_RMEM_ALLOC] << ", reserved "
                                         << memory[SK_MEMINFO_FWD_ALLOC] << ", send queue "
                                         << memory[SK_MEMINFO_WMEM_QUEUED];
            ++seen;
        }
        ::close(fd);
    }
    EXPECT_EQ(seen, 100) << "of " << connections.size() << " connections the server holds";
    EXPECT_EQ(summary(exchange("GET /" + kHead)), found_);
    for (const int fd : held) ::close(fd);
}

// Clients that send and do not read, half of them then ending their
// sending side: their answers wait on full sockets with their input unread
// behind them, and nothing spins meanwhile; a client that reads is served.
TEST_F(Faults, ClientsThatDoNotReadCostNoCpu) {
    Server server(site_, std::nullopt, {}, true, Launch{.cpus = 2});
    std::vector<int> held;
    for (int i = 0; i < 20; ++i) {
        const int fd = busyConnection();
        ASSERT_GE(fd, 0);
        if (i % 2 == 1) ::shutdown(fd, SHUT_WR);
        held.push_back(fd);
    }
    std::this_thread::sleep_for(1s);
    const double cpuBefore = server.cpuSeconds();
    std::this_thread::sleep_for(2s);
    EXPECT_LT(server.cpuSeconds() - cpuBefore, 0.1) << "no busy loop while answers wait";
    EXPECT_EQ(summary(exchange("GET /" + kHead)), found_);
    for (const int fd : held) ::close(fd);
}

// Standard error a pipe whose reader is gone: the lines logged are lost,
// and the service goes on; a fatal configuration still exits with 1.
TEST_F(Faults, LogWritesThatFailEndNothing) {
    Server server(site_, std::nullopt, {}, true, Launch{.openFiles = 64, .cpus = 2, .stderrReaderGone = true});
    std::vector<int> held;
    for (int i = 0; i < 100; ++i)
        if (const int fd = busyConnection(); fd >= 0) held.push_back(fd);
    // Accepting fails once the table is full, and connections wait in the
    // listener's queue; the errors are logged meanwhile.
    EXPECT_TRUE(waitUntil([&] {
        const std::optional<TcpSocket> listener = serviceListener(server.pid());
        return listener && listener->rxQueue > 0;
    }));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(server.running());
    for (const int fd : held) ::close(fd);
    const auto start = std::chrono::steady_clock::now();
    std::string got;
    while (got.empty() && std::chrono::steady_clock::now() - start < 5s) got = summary(exchange("GET /" + kHead));
    EXPECT_EQ(got, found_);
    site_.removeEnv();
    EXPECT_EQ(exchange("GET /" + kHead), "");
    EXPECT_EQ(server.wait().status, 1);
}

// 100,000 pipelined requests sent without reading: the server stops reading
// while its writes wait, so its memory stays bounded; then every answer
// arrives, in order.
TEST_F(Faults, BackpressureKeepsMemoryBoundedAndOrder) {
    Server server(site_, std::nullopt, {}, true, Launch{.cpus = 2});
    const long restingKib = server.rssKib();
    constexpr int kRequests = 100000;
    std::string requests;
    for (int i = 0; i < kRequests; ++i)
        requests += i % 10 == 0 ? "GET /" + kHead : "GET /x/../" + std::to_string(i) + kHead;
    const int fd = connectToService();
    std::thread sender([&] { sendAll(fd, requests); });
    std::this_thread::sleep_for(1500ms);
    if (!sanitized()) {
        EXPECT_LT(server.rssKib() - restingKib, 4 * 1024) << "KiB grown while the client does not read";
    }

    std::string got;
    std::size_t answers = 0;
    char buffer[65536];
    while (answers < kRequests) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
        std::size_t at = 0;
        for (std::size_t end; (end = got.find("\r\n\r\n", at)) != std::string::npos;) {
            const std::string head = got.substr(at, end - at);
            const std::string want = answers % 10 == 0 ? "Location: " + urlFor("id42") : "Location: /" + std::to_string(answers);
            if (head.find(want) == std::string::npos) {
                ADD_FAILURE() << "answer " << answers << ": " << head;
                answers = kRequests;
                break;
            }
            std::smatch m;
            std::regex_search(head, m, std::regex("Content-Length: (\\d+)"));
            at = end + 4 + std::stoul(m[1].str());
            ++answers;
        }
        got.erase(0, std::min(at, got.size()));
    }
    sender.join();
    ::close(fd);
    EXPECT_EQ(answers, std::size_t(kRequests));
}

// Connections each midway through a 1 MB head hold at most their head; the
// others are still served.
TEST_F(Faults, HeadsInFlightStayBounded) {
    Server server(site_, std::nullopt, {}, true, Launch{.cpus = 2});
    const long restingKib = server.rssKib();
    constexpr int kConnections = 50;
    const std::string partial = "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(1000000, 'a');
    std::vector<int> held;
    for (int i = 0; i < kConnections; ++i) {
        held.push_back(connectToService());
        sendAll(held.back(), partial);
    }
    // Every head read as far as it goes, however long a slow machine takes.
    EXPECT_TRUE(waitUntil([&] { return serverHasReadEverything(server.pid()); }));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(summary(exchange("GET /" + kHead)), found_);
    const long grownKib = server.rssKib() - restingKib;
    if (!sanitized()) {
        EXPECT_LT(grownKib, kConnections * 1100 + 8 * 1024) << "KiB for " << kConnections << " heads of 1 MB";
    }
    for (const int fd : held) {
        sendAll(fd, "\r\n\r\n");
        EXPECT_EQ(summary(readSome(fd, 300)), found_);
        ::close(fd);
    }
}

TEST_F(Faults, FileReplacedAtomicallyUnderLoad) {
    Server server(site_);
    std::atomic<bool> done = false;
    std::thread writer([&] {
        for (int i = 0; i < 1000; ++i)
            site_.writeEnv("# version " + std::to_string(i) + "\nSPOTIFY_CLIENT_ID=id42\nOTHER_" + std::to_string(i % 7) + "=x\n");
        done = true;
    });
    std::vector<std::thread> clients;
    std::atomic<int> bad = 0, total = 0;
    for (int c = 0; c < 4; ++c)
        clients.emplace_back([&] {
            while (!done) {
                const std::string got = summary(exchange("GET /" + kHead + "GET /" + kHead));
                ++total;
                if (got != found_ + "|" + found_) ++bad;
            }
        });
    writer.join();
    for (auto& client : clients) client.join();
    EXPECT_EQ(bad, 0) << "of " << total;
    EXPECT_GT(total, 0);
    EXPECT_EQ(summary(exchange("GET /" + kHead)), found_);
}

}  // namespace
