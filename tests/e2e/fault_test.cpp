// Load and faults: running out of descriptors, clients that pipeline without
// reading, heads held midway, the environment file replaced under load, and
// adversarial requests. Bounded in time and count; loopback only.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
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

TEST_F(Faults, OutOfDescriptorsBacksOffAndRecovers) {
    Server server(site_, std::nullopt, {}, true, Launch{.openFiles = 64, .cpus = 2});
    std::this_thread::sleep_for(200ms);  // the start-up probe's connection is gone
    std::vector<int> held;
    for (int i = 0; i < 100; ++i)
        if (const int fd = connectToService(); fd >= 0) held.push_back(fd);
    std::this_thread::sleep_for(1s);
    const double cpuBefore = server.cpuSeconds();
    std::this_thread::sleep_for(2s);
    const double cpuUsed = server.cpuSeconds() - cpuBefore;
    EXPECT_LT(cpuUsed, 0.1) << "no busy loop while descriptors are out";

    const std::string log = server.errSoFar();
    const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: accept4: too many open files; retrying in (\w+)\n)");
    std::vector<std::string> pauses;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        pauses.push_back((*it)[1]);
    // An accept that succeeds in between starts the pauses again at 5ms.
    const auto run = std::find(pauses.rbegin(), pauses.rend(), "5ms").base() - 1;
    ASSERT_GE(pauses.end() - run, 10) << log;
    const std::vector<std::string> want{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"};
    EXPECT_EQ(std::vector<std::string>(run, run + 10), want) << log;

    for (const int fd : held) ::close(fd);
    const auto start = std::chrono::steady_clock::now();
    std::string got;
    while (got.empty() && std::chrono::steady_clock::now() - start < 5s) got = summary(exchange("GET /" + kHead));
    EXPECT_EQ(got, found_);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

// Connections that fill the descriptor table leave a request one to read
// the file with: it is answered, and the process lives on.
TEST_F(Faults, RequestFindsADescriptorWhileConnectionsFillTheTable) {
    Server server(site_, std::nullopt, {}, true, Launch{.openFiles = 64, .cpus = 2});
    std::this_thread::sleep_for(200ms);  // the start-up probe's connection is gone
    std::vector<int> held;
    for (int i = 0; i < 80; ++i)
        if (const int fd = connectToService(); fd >= 0) held.push_back(fd);
    ASSERT_FALSE(held.empty());
    std::this_thread::sleep_for(500ms);  // accepted as far as the reserve allows
    // The first connections were accepted before the table filled.
    for (int i = 0; i < 3; ++i) {
        sendAll(held[i], "GET /" + kHead);
        EXPECT_EQ(summary(readSome(held[i], 300)), found_) << i;
    }
    EXPECT_TRUE(server.running());
    for (const int fd : held) ::close(fd);

    const auto start = std::chrono::steady_clock::now();
    std::string got;
    while (got.empty() && std::chrono::steady_clock::now() - start < 5s) got = summary(exchange("GET /" + kHead));
    EXPECT_EQ(got, found_);
    EXPECT_TRUE(server.running());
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
