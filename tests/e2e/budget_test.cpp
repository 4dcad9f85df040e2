// What hostile clients can make the process hold, and whom they can lock
// out: memory bounded for the whole process under a cgroup's limit, given
// back while others still hold theirs, and room made past clients that drip
// one request for ever. Bounded in time and count; loopback only.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "large_files.hpp"
#include "responses.hpp"

namespace {

using namespace e2e;
using namespace testing_support;
using namespace std::chrono_literals;

// Memory bounds hold for the plain build; a sanitizer's own bookkeeping
// (redzones, quarantine) would dominate them.
bool sanitized() { return std::getenv("SANITIZED_BUILD") != nullptr; }

void openAsManyFilesAsAllowed() {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
}

// Connects n clients that each send `sent` and read nothing, with a small
// receive buffer, from 8 threads at once.
std::vector<int> holders(int n, const std::string& sent) {
    std::vector<int> held(std::size_t(n), -1);
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t)
        senders.emplace_back([&, t] {
            for (int i = t; i < n; i += 8) {
                const int fd = connectToService();
                if (fd < 0) continue;
                const int small = 4096;
                ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
                sendAll(fd, sent);
                held[std::size_t(i)] = fd;
            }
        });
    for (auto& sender : senders) sender.join();
    return held;
}

void closeAll(std::vector<int>& fds) {
    for (const int fd : fds)
        if (fd >= 0) ::close(fd);
    fds.clear();
}

// A launch in group, or where none could be made under an address-space
// limit instead (one that leaves room for the loops' stacks and rings).
Launch limitedBy(const MemoryGroup& group, long fallbackAddressSpaceMib) {
    Launch launch;
    if (group.made())
        launch.cgroup = group.path();
    else
        launch.addressSpaceMib = fallbackAddressSpaceMib;
    return launch;
}

class Budget : public ::testing::Test {
protected:
    void SetUp() override {
        site_.writeEnv("SPOTIFY_CLIENT_ID=id42\n");
        openAsManyFilesAsAllowed();
    }
    // A fresh client's answer, and that it came within 2 s (a sanitized
    // server, several times slower, on a small machine beside other tests,
    // within 6); one locked out gives up after twice that.
    void expectServedAtOnce(const std::string& what) {
        const auto start = std::chrono::steady_clock::now();
        const std::chrono::seconds within = sanitized() ? 6s : 2s;
        std::string got = "(no connection)";
        if (const int fd = connectToService(); fd >= 0) {
            const timeval patience{2 * within.count(), 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
            sendAll(fd, "GET /" + kHead);
            ::shutdown(fd, SHUT_WR);
            got = readSome(fd, std::string::npos);
            ::close(fd);
        }
        EXPECT_EQ(summary(got), found_) << what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, within) << what;
    }
    Site site_;
    const std::string found_ = "302 " + urlFor("id42");
};

const std::string kLongPath = "GET //" + std::string(1040000, '\'') + kHead;  // a 301 of megabytes
const std::string kLongHead = "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(1000000, 'a');  // never finished

// Clients that make every loop hold what it can, in a 256 MiB memory
// group, with a loop on every CPU: the process lives, a fresh client is
// answered within 2 s, and the group's peak stays within half its limit.
TEST_F(Budget, TheWholeProcessHoldsAtMostHalfItsLimit) {
    if (sanitized()) GTEST_SKIP() << "a sanitizer's bookkeeping dominates any such bound";
    constexpr long kLimitMib = 256;
    struct Case {
        std::string_view name;
        std::vector<std::pair<int, std::string>> clients;  // how many send what
    };
    const Case cases[] = {
        {"long paths, answers never read", {{70, kLongPath}}},
        {"unfinished heads of 1 MB", {{400, kLongHead}}},
        {"both", {{70, kLongPath}, {400, kLongHead}}},
    };
    for (const Case& c : cases) {
        MemoryGroup group(kLimitMib);
        Server server(site_, std::nullopt, {}, true, limitedBy(group, 4 * kLimitMib));
        expectServedAtOnce(std::string(c.name) + ", before");
        std::vector<int> held;
        for (const auto& [n, sent] : c.clients) {
            std::vector<int> more = holders(n, sent);
            held.insert(held.end(), more.begin(), more.end());
        }
        // What they sent taken in, however long a slow machine takes (a
        // connection closed for memory is gone from the count), and a
        // second more for the process to live through.
        waitUntil([&] { return serverHasReadEverything(server.pid()); });
        std::this_thread::sleep_for(1s);
        ASSERT_TRUE(server.running()) << c.name << ": " << server.errSoFar();
        expectServedAtOnce(std::string(c.name) + ", while held");
        if (group.made()) {
            EXPECT_LE(group.peakBytes(), (kLimitMib << 20) / 2) << c.name << ": the group's peak";
            std::printf("%s: the group's peak %lld MiB of %ld\n", std::string(c.name).c_str(), group.peakBytes() >> 20,
                        kLimitMib);
        } else {
            EXPECT_LE(server.rssKib() << 10, (kLimitMib << 20) / 2) << c.name << ": resident";
        }
        closeAll(held);
        EXPECT_TRUE(server.running()) << c.name;
    }
}

// Memory that clients gave up goes back to the system within seconds
// while two others still hold theirs.
TEST_F(Budget, MemoryGivenUpGoesBackWhileOthersHold) {
    if (sanitized()) GTEST_SKIP() << "a sanitizer's quarantine keeps freed memory";
    Server server(site_, std::nullopt, {}, true, Launch{.cpus = 2});
    expectServedAtOnce("before");
    const long restingKib = server.rssKib();
    std::vector<int> stay = holders(2, kLongHead);
    std::vector<int> leave = holders(150, kLongPath);
    // Each has its answer begun before it leaves.
    for (const int fd : leave) {
        pollfd ready{fd, POLLIN, 0};
        ::poll(&ready, 1, 10000);
    }
    closeAll(leave);
    const auto left = std::chrono::steady_clock::now();
    while (server.rssKib() - restingKib >= 64 * 1024 && std::chrono::steady_clock::now() - left < 5s) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_LT(server.rssKib() - restingKib, 64 * 1024) << "KiB still resident 5 s after they left";
    expectServedAtOnce("after");
    closeAll(stay);
}

// One client that holds a descriptor: what it sends at first, and what it
// does then each time its pump comes by. Sends never wait: a client still
// in the listener's queue sends the rest once it is accepted.
struct Holder {
    int fd = -1;
    std::string unsent;
    std::size_t sent = 0;
    std::size_t next = 0;  // of the endless stream, for those that send one
};

struct HolderKind {
    std::string_view name;
    std::string first;                   // sent at once, as the socket takes it
    std::chrono::milliseconds every{0};  // the pump's period; 0: it does nothing more
    std::function<void(Holder&)> pump;
};

void sendWhatTheSocketTakes(Holder& h) {
    while (h.sent < h.unsent.size()) {
        const ssize_t n = ::send(h.fd, h.unsent.data() + h.sent, h.unsent.size() - h.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) return;
        h.sent += std::size_t(n);
    }
}

// More clients than descriptors (400 under a limit of 256) of one kind
// that holds its descriptor: every fresh client still gets its answer
// within 2 s, since when room is needed those that hold longest for the
// least done go first.
TEST_F(Budget, NoKindOfHolderLocksOthersOut) {
    const std::string pipelined = [] {
        std::string all;
        for (int i = 0; i < 400; ++i) all += "GET /" + kHead;
        return all;
    }();
    // Requests of 40 bytes sent 10 at a time, 0.4 s apart, the first piece
    // 5: each takes 1.6 s and the piece that ends one begins the next, so
    // that the connection is never idle, never quiet for 0.5 s, and never
    // has a request older than 2 s.
    const std::string serialRequest = "GET / HTTP/1.1\r\nHost: h\r\nX: 01234567\r\n\r\n";
    ASSERT_EQ(serialRequest.size(), 40u);
    const auto readAll = [](Holder& h) {
        char drop[4096];
        while (::recv(h.fd, drop, sizeof drop, MSG_DONTWAIT) > 0) {
        }
    };
    const HolderKind kinds[] = {
        {"one head dripped a byte every 0.3 s", "GET / HTTP/1.1\r\nHost: h\r\nX-Drip: ", 300ms,
         [](Holder& h) { (void)::send(h.fd, "a", 1, MSG_DONTWAIT | MSG_NOSIGNAL); }},
        {"400 requests pipelined, answers never read", pipelined, 0ms, nullptr},
        {"400 requests pipelined, answers read a byte a second", pipelined, 1000ms,
         [](Holder& h) {
             char byte;
             (void)::recv(h.fd, &byte, 1, MSG_DONTWAIT);
         }},
        // 150 KB each: many times what the sockets between hold.
        {"a long path's 301 never read", "GET //" + std::string(50000, '\'') + kHead, 0ms, nullptr},
        {"requests sent slowly one behind the other", serialRequest.substr(0, 5), 400ms,
         [&](Holder& h) {
             readAll(h);
             std::string piece;
             for (int i = 0; i < 10; ++i) piece += serialRequest[(5 + h.next++) % serialRequest.size()];
             (void)::send(h.fd, piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
         }},
    };
    for (const HolderKind& kind : kinds) {
        Server server(site_, std::nullopt, {}, true, Launch{.openFiles = 256, .cpus = 2});
        std::vector<Holder> held;
        for (int i = 0; i < 400; ++i) {
            const int fd = connectToService();
            if (fd < 0) continue;
            const int small = 4096;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            held.push_back({fd, kind.first});
        }
        std::atomic<bool> holding{true};
        std::thread pump([&] {
            const auto tick = kind.every.count() > 0 ? kind.every : 100ms;
            while (holding) {
                for (Holder& h : held) {
                    sendWhatTheSocketTakes(h);
                    if (kind.pump && h.sent == h.unsent.size()) kind.pump(h);
                }
                std::this_thread::sleep_for(tick);
            }
        });
        std::this_thread::sleep_for(2s);
        for (int i = 0; i < 5; ++i) {
            expectServedAtOnce(std::string(kind.name) + ": fresh client " + std::to_string(i));
            std::this_thread::sleep_for(500ms);
        }
        holding = false;
        pump.join();
        EXPECT_TRUE(server.running()) << kind.name << ": " << server.errSoFar();
        for (const Holder& h : held) ::close(h.fd);
    }
}

// Environment files that make each load hold megabytes, with a loop on
// every CPU in a 64 MiB memory group, under load: loads hold their bytes
// within the budget, taking turns, so the process is never killed and
// every request is answered, 302 or 503 with Retry-After while a load
// cannot be held.
TEST_F(Budget, LargeFilesLoadWithinTheBudget) {
    if (sanitized()) GTEST_SKIP() << "a sanitizer's bookkeeping dominates any such bound";
    constexpr long kLimitMib = 64;
    struct Case {
        std::string_view name;
        std::string file;
        bool served;  // whether one load fits, so that some get 302
    };
    const Case cases[] = {
        {"2 MiB of comment lines", commentedFile(), true},
        {"references expanding to 4 MiB", expandingFile(16), true},
        // Values and their copies in the environment hold half the limit.
        {"references expanding to 15 MiB", expandingFile(60), true},
    };
    for (const Case& c : cases) {
        site_.writeEnv(c.file);
        MemoryGroup group(kLimitMib);
        Server server(site_, std::nullopt, {}, true, limitedBy(group, 16 * kLimitMib));
        std::atomic<int> found{0}, unavailable{0}, other{0};
        std::string otherSeen;
        std::mutex otherLock;
        std::vector<std::thread> clients;
        const auto until = std::chrono::steady_clock::now() + 3s;
        for (int t = 0; t < 60; ++t)
            clients.emplace_back([&] {
                while (std::chrono::steady_clock::now() < until) {
                    const std::string got = exchange("GET /" + kHead);
                    if (summary(got) == found_) {
                        ++found;
                    } else if (summary(got) == "503 [close]" && got.find("\r\nRetry-After: 1\r\n") != std::string::npos) {
                        ++unavailable;
                    } else {
                        ++other;
                        const std::lock_guard<std::mutex> hold(otherLock);
                        otherSeen = got.substr(0, 200);
                    }
                }
            });
        for (auto& client : clients) client.join();
        EXPECT_TRUE(server.running()) << c.name << ": " << server.errSoFar();
        if (c.served) {
            EXPECT_GT(found, 0) << c.name;
        }
        EXPECT_EQ(other, 0) << c.name << ": " << otherSeen;
        std::printf("%s: %d answered 302, %d answered 503, the group's peak %lld MiB\n", std::string(c.name).c_str(),
                    found.load(), unavailable.load(), group.made() ? group.peakBytes() >> 20 : -1LL);
        if (!c.served) continue;
        // The burst over, memory is free: no fresh client is turned away.
        int fresh = 0;
        for (int i = 0; i < 30; ++i) {
            fresh += summary(exchange("GET /" + kHead)) == found_ ? 1 : 0;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(fresh, 30) << c.name << ": fresh clients answered 302 after the burst";
    }
}

// Clients holding unfinished heads of a megabyte up to what the process
// may hold for them, beside a 2 MiB file: the file's loads make room, the
// holders are shed, and honest requests are answered 302.
TEST_F(Budget, HoldersGiveWayToTheFile) {
    if (sanitized()) GTEST_SKIP() << "a sanitizer's bookkeeping dominates any such bound";
    site_.writeEnv(commentedFile());
    struct Case {
        long limitMib;
        int holders;
    };
    for (const Case c : {Case{64, 20}, Case{256, 60}}) {
        MemoryGroup group(c.limitMib);
        Server server(site_, std::nullopt, {}, true, limitedBy(group, 16 * c.limitMib));
        std::atomic<bool> holding{true};
        // Holders come back as soon as they are shed.
        std::thread comers([&] {
            std::vector<int> held;
            while (holding) {
                std::erase_if(held, [](int fd) {
                    char byte;
                    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN)) {
                        ::close(fd);
                        return true;
                    }
                    return false;
                });
                while (int(held.size()) < c.holders) {
                    std::vector<int> more = holders(1, kLongHead);
                    if (more.empty() || more[0] < 0) break;
                    held.push_back(more[0]);
                }
                std::this_thread::sleep_for(50ms);
            }
            closeAll(held);
        });
        std::this_thread::sleep_for(1s);
        int found = 0, asked = 0;
        const auto until = std::chrono::steady_clock::now() + 4s;
        while (std::chrono::steady_clock::now() < until) {
            found += summary(exchange("GET /" + kHead)) == found_ ? 1 : 0;
            ++asked;
        }
        holding = false;
        comers.join();
        EXPECT_TRUE(server.running()) << server.errSoFar();
        EXPECT_GE(found * 10, asked * 9) << c.limitMib << " MiB: " << found << " of " << asked << " answered 302";
        std::printf("%ld MiB, %d holders: %d of %d answered 302\n", c.limitMib, c.holders, found, asked);
    }
}

}  // namespace
