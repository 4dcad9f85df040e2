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

// Requests written to smuggle, confuse or crash: each is served correctly or
// refused and closed, and the server goes on serving.
TEST_F(Faults, AdversarialRequests) {
    Server server(site_);
    const std::string& r = found_;
    const std::string post = "POST / HTTP/1.1\r\nHost: h\r\n";
    const Case cases[] = {
        {"obs-fold", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n", r},
        {"bare LF lines", "GET / HTTP/1.1\nHost: h\n\n\r\n\r\n", "400 [close]"},
        {"CR inside field", "GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n", "400 [close]"},
        {"NUL in target", withNul("GET /a\0b HTTP/1.1\r\nHost: h\r\n\r\n"), "400 [close]"},
        {"CR in target", "GET /a\rb HTTP/1.1\r\nHost: h\r\n\r\n", "400 [close]"},
        {"tab in target", "GET /a\tb HTTP/1.1\r\nHost: h\r\n\r\n", "400 [close]"},
        {"space before colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", "400 [close]"},
        {"field without colon", "GET / HTTP/1.1\r\nHost: h\r\nJunk\r\n\r\n", "400 [close]"},
        {"empty field name", "GET / HTTP/1.1\r\nHost: h\r\n: v\r\n\r\n", "400 [close]"},
        {"double space in request line", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", "400 [close]"},
        {"method with slash", "G/T / HTTP/1.1\r\nHost: h\r\n\r\n", "400 [close]"},
        {"lowercase method", "get /" + kHead, r},
        {"long method", std::string(5000, 'M') + " /" + kHead, r},
        {"missing version", "GET /\r\nHost: h\r\n\r\n", "400 [close]"},
        {"version HTTP/1.10", "GET / HTTP/1.10\r\nHost: h\r\n\r\n", "400 [close]"},
        {"version HTTP/9.9", "GET / HTTP/9.9\r\nHost: h\r\n\r\n", "505 [close]"},
        {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", r},
        {"Host with port", "GET / HTTP/1.1\r\nHost: h:80\r\n\r\n", r},
        {"Host IPv6 literal", "GET / HTTP/1.1\r\nHost: [::1]:9753\r\n\r\n", r},
        {"Host with userinfo", "GET / HTTP/1.1\r\nHost: u@h\r\n\r\n", "400 [close]"},
        {"Host with slash", "GET / HTTP/1.1\r\nHost: h/x\r\n\r\n", "400 [close]"},
        {"absolute-form https", "GET https://h/a/../b HTTP/1.1\r\nHost: h\r\n\r\n", "301 /b"},
        {"absolute-form other host", "GET http://evil.example/ HTTP/1.1\r\nHost: h\r\n\r\n", r},
        {"escaped NUL in path", "GET /%00" + kHead, r},
        {"escaped slash", "GET /a%2F..%2Fb" + kHead, r},
        {"escaped dots not resolved", "GET /%2e%2e/%2e" + kHead, r},
        {"fragment in target", "GET /a#b" + kHead, r},
        {"query with dot-dot", "GET /a?../../x" + kHead, r},
        {"Content-Length plus sign", post + "Content-Length: +1\r\n\r\na", "400 [close]"},
        {"Content-Length leading zeros", post + "Content-Length: 001\r\n\r\na", r},
        {"Content-Length huge", post + "Content-Length: 99999999999999999999999\r\n\r\n", "400 [close]"},
        {"Content-Length empty", post + "Content-Length:\r\n\r\n", "400 [close]"},
        {"Content-Length hex", post + "Content-Length: 0x10\r\n\r\n", "400 [close]"},
        {"TE uppercase chunked", post + "Transfer-Encoding: CHUNKED\r\n\r\n0\r\n\r\n", r},
        {"TE identity", post + "Transfer-Encoding: identity\r\n\r\n", "400 [close]"},
        {"TE empty", post + "Transfer-Encoding: \r\n\r\n", "400 [close]"},
        {"TE with parameter", post + "Transfer-Encoding: gzip;q=1, chunked\r\n\r\n0\r\n\r\n", "400 [close]"},
        {"TE parameter on chunked", post + "Transfer-Encoding: chunked;x=1\r\n\r\n0\r\n\r\n", r},
        {"TE split over fields", post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", r},
        {"TE chunked then CL then smuggled", post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\nGET /x", "400 [close]"},
        {"CL then smuggled request in body", post + "Content-Length: 27\r\n\r\nGET /b/../c HTTP/1.1\r\nH: h\r\n\r\n", r},
        {"chunk size with 0x", post + "Transfer-Encoding: chunked\r\n\r\n0x3\r\nabc\r\n0\r\n\r\n", "400 [close]"},
        {"chunk size negative", post + "Transfer-Encoding: chunked\r\n\r\n-1\r\n\r\n", "400 [close]"},
        {"chunk size overflow", post + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", "400 [close]"},
        {"chunk data too long", post + "Transfer-Encoding: chunked\r\n\r\n1\r\nabc\r\n0\r\n\r\n", "400 [close]"},
        {"chunk without CRLF after data", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcX0\r\n\r\n", "400 [close]"},
        {"chunk extension", post + "Transfer-Encoding: chunked\r\n\r\n3;a=b;c\r\nabc\r\n0\r\n\r\n", r},
        {"trailer field", post + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n\r\n", r},
        {"bad trailer", post + "Transfer-Encoding: chunked\r\n\r\n0\r\nBad Trailer\r\n\r\n", "400 [close]"},
        {"Connection close uppercase", "GET / HTTP/1.1\r\nHost: h\r\nConnection: CLOSE\r\n\r\nGET /" + kHead, r + " [close]"},
        {"Connection list", "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, close\r\n\r\nGET /" + kHead, r + " [close]"},
        {"Upgrade request", "GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", r},
        {"Expect unknown", "GET / HTTP/1.1\r\nHost: h\r\nExpect: magic\r\n\r\n", r},
        {"high bytes in field value", "GET / HTTP/1.1\r\nHost: h\r\nX: \xff\xfe\r\n\r\n", r},
        {"high bytes in target", "GET /\xc3\xa9" + kHead, r},
        {"high bytes in path needing cleaning", "GET //\xc3\xa9" + kHead, "301 /%c3%a9"},
        {"NUL request", withNul("\0\0\0\0\r\n\r\n"), "400 [close]"},
        {"only CRLFs", "\r\n\r\n\r\n", ""},
        {"HTTP/0.9 simple request", "GET /\r\n\r\n", "400 [close]"},
        {"request line then close", "GET / HTTP/1.1\r\n", ""},
        {"many small fields", "GET / HTTP/1.1\r\nHost: h\r\n" + [] {
             std::string f;
             for (int i = 0; i < 20000; ++i) {
                 f += 'X';
                 f += std::to_string(i);
                 f += ": v\r\n";
             }
             return f;
         }() + "\r\n", r},
        {"PRI preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "505 [close]"},
        {"TRACE", "TRACE /" + kHead, r},
    };
    EXPECT_GE(std::size(cases), 60u);
    for (const Case& c : cases) {
        EXPECT_EQ(summary(exchange(c.input)), c.want) << c.name;
        EXPECT_EQ(summary(exchange("GET /" + kHead)), r) << "after " << c.name;
    }
}

}  // namespace
