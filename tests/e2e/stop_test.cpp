// Stopping with SIGTERM or SIGINT: requests received are answered, idle
// connections end cleanly, the process exits 0 within the grace, and a
// restart on a socket handed over loses no request.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "responses.hpp"

namespace {

using namespace e2e;
using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Stop : public ::testing::Test {
protected:
    void SetUp() override { site_.writeEnv("SPOTIFY_CLIENT_ID=id42\n"); }
    Site site_;
    const std::string found_ = "302 " + urlFor("id42");
};

// What reading one answer from a connection came to.
enum class Outcome { kAnswered, kAnsweredAndClosed, kClosedBeforeAnyByte, kCutOff, kReset };

// Reads one whole answer (head and Content-Length body).
Outcome readAnswer(int fd) {
    std::string got;
    char buffer[4096];
    for (;;) {
        const std::size_t end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            // Searched by hand: std::regex shares locale state between
            // the client threads.
            const std::string head = got.substr(0, end + 4);
            const std::string_view field = "\r\nContent-Length: ";
            const std::size_t at = head.find(field);
            const std::size_t body = at == std::string::npos ? 0 : std::stoul(head.substr(at + field.size()));
            if (got.size() >= end + 4 + body)
                return head.find("\r\nConnection: close\r\n") != std::string::npos ? Outcome::kAnsweredAndClosed
                                                                                  : Outcome::kAnswered;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            got.append(buffer, std::size_t(n));
            continue;
        }
        if (n < 0 && errno == ECONNRESET) return Outcome::kReset;
        // A time-out counts as a cut-off: the answer never came whole.
        return n == 0 && got.empty() ? Outcome::kClosedBeforeAnyByte : Outcome::kCutOff;
    }
}

int connectWithTimeout() {
    const int fd = connectToService();
    if (fd >= 0) {
        const timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    return fd;
}

struct Tally {
    std::atomic<int> answered{0}, retried{0}, unanswered{0}, cutOff{0}, resets{0};
    std::atomic<int> clientsAnswered{0};  // clients that have had an answer
};

// One keep-alive client sending requests back to back until told to stop.
// A connection closed before any byte of an answer is retried once on a
// new connection, as HTTP clients do for a reused one.
void keepAsking(const std::atomic<bool>& done, Tally& tally) {
    int fd = -1;
    bool retrying = false;
    bool answeredOnce = false;
    while (!done || retrying) {
        if (fd < 0 && (fd = connectWithTimeout()) < 0) {
            ++tally.unanswered;
            return;
        }
        if (::send(fd, ("GET /" + kHead).data(), kHead.size() + 5, MSG_NOSIGNAL) < 0 && errno == ECONNRESET) {
            ++tally.resets;
        }
        const Outcome outcome = readAnswer(fd);
        if (outcome == Outcome::kAnswered || outcome == Outcome::kAnsweredAndClosed) {
            ++tally.answered;
            if (!answeredOnce) ++tally.clientsAnswered;
            answeredOnce = true;
            if (retrying) ++tally.retried;
            retrying = false;
            if (outcome == Outcome::kAnswered) continue;
        } else if (outcome == Outcome::kClosedBeforeAnyByte && !retrying) {
            retrying = true;
        } else {
            ++(outcome == Outcome::kReset ? tally.resets : outcome == Outcome::kCutOff ? tally.cutOff : tally.unanswered);
            retrying = false;
        }
        ::close(fd);
        fd = -1;
    }
    if (fd >= 0) ::close(fd);
}

// The socket handed over, as the socket unit does: SIGTERM to the process
// serving 50 keep-alive clients, and a new process on the same socket.
TEST_F(Stop, RestartUnderLoadLosesNoRequest) {
    const int listener = listenOnServicePort();
    ASSERT_GE(listener, 0);
    for (int round = 0; round < 3; ++round) {
        auto old = std::make_unique<Server>(site_, std::nullopt, std::vector<std::string>{}, true,
                                            Launch{.listenFd = listener});
        std::atomic<bool> done = false;
        Tally tally;
        std::vector<std::thread> clients;
        for (int i = 0; i < 50; ++i) clients.emplace_back([&] { keepAsking(done, tally); });
        // Every client asking on a connection of its own when the stop
        // comes, however long a loaded machine takes to get them going.
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(waitUntil([&] { return tally.clientsAnswered == 50; })) << "round " << round;
        const auto stopped = Clock::now();
        old->signal(SIGTERM);
        Server next(site_, std::nullopt, {}, false, Launch{.listenFd = listener});
        const Exit exit = old->wait(12s);
        const auto took = Clock::now() - stopped;
        std::this_thread::sleep_for(300ms);
        done = true;
        for (auto& client : clients) client.join();

        EXPECT_EQ(exit.status, 0) << "round " << round << ": " << exit.err;
        EXPECT_LT(took, 10s) << "round " << round;
        EXPECT_EQ(tally.resets, 0) << "round " << round;
        EXPECT_EQ(tally.cutOff, 0) << "round " << round;
        EXPECT_EQ(tally.unanswered, 0) << "round " << round;
        EXPECT_GT(tally.answered, 100) << "round " << round;
        EXPECT_EQ(summary(exchange("GET /" + kHead)), found_);
    }
    ::close(listener);
}

// What each kind of connection sees when the process is asked to stop, by
// either signal, and how soon the process ends with status 0.
TEST_F(Stop, EachConnectionFinishesAndTheProcessEnds) {
    struct Case {
        std::string_view name;
        int signal;
        std::string before;  // sent before the signal, the answers read
        std::string after;   // sent after it, on the same connection
        std::string want;    // every answer on the connection, then its end
    };
    const std::string get = "GET /" + kHead;
    const Case cases[] = {
        {"idle after an answer", SIGTERM, get, "", found_ + "|end"},
        {"idle, SIGINT", SIGINT, get, "", found_ + "|end"},
        {"nothing sent yet", SIGTERM, "", "", "end"},
        {"a head finished after the signal", SIGTERM, "GET / HTTP/1.1\r\nHost: h\r\n", "\r\n",
         found_ + " [close]|end"},
        {"a head finished after the signal with two more behind it", SIGTERM, "GET / HTTP/1.1\r\nHost: h\r\n",
         "\r\n" + get + get, found_ + "|" + found_ + "|" + found_ + " [close]|end"},
        {"a body finished after the signal", SIGTERM, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nab",
         "cde", "302 " + urlFor("id42") + " [close]|end"},
    };
    for (const Case& c : cases) {
        Server server(site_);
        const int fd = connectWithTimeout();
        ASSERT_GE(fd, 0);
        sendAll(fd, c.before);
        std::string got;
        if (c.before.find("\r\n\r\n") != std::string::npos && c.before.rfind("POST", 0) != 0) {
            got = summary(readSome(fd, 300));
        }
        // What was sent is received before the signal: the server has read it.
        EXPECT_TRUE(waitUntil([&] { return serverHasRead(server.pid(), fd); })) << c.name;
        const auto stopped = Clock::now();
        server.signal(c.signal);
        // What follows comes after the stop began: the port is closed once
        // every loop has stopped accepting and keep-alive has ended.
        EXPECT_TRUE(waitUntil([&] { return !serviceListener(server.pid()); }, 3s)) << c.name;
        sendAll(fd, c.after);
        const std::string rest = readSome(fd, std::string::npos);
        if (!rest.empty()) got.append(got.empty() ? "" : "|").append(summary(rest));
        got += got.empty() ? "end" : "|end";
        EXPECT_EQ(got, c.want) << c.name;
        const Exit exit = server.wait(12s);
        EXPECT_EQ(exit.status, 0) << c.name << ": " << exit.err;
        EXPECT_LT(Clock::now() - stopped, 3s) << c.name;
        ::close(fd);
    }
}

// What a client that connects anew every few milliseconds meets, each
// attempt stamped with the time it began.
struct Attempt {
    Clock::time_point at;
    bool refused = false;  // the connect itself failed
    Outcome outcome = Outcome::kCutOff;
};

std::vector<Attempt> connectEveryFewMs(const std::atomic<bool>& done) {
    std::vector<Attempt> attempts;
    while (!done) {
        Attempt attempt{Clock::now()};
        const int fd = connectWithTimeout();
        attempt.refused = fd < 0;
        if (fd >= 0) {
            sendAll(fd, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
            attempt.outcome = readAnswer(fd);
            ::close(fd);
        }
        attempts.push_back(attempt);
        std::this_thread::sleep_for(3ms);
    }
    return attempts;
}

// What the admin port's /readyz says, its status and body; empty when it
// cannot be reached.
std::string readyz() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9754);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sendAll(fd, "GET /readyz HTTP/1.1\r\nHost: a\r\n\r\n");
        got = readSome(fd, std::string::npos);
    }
    ::close(fd);
    const std::size_t body = got.find("\r\n\r\n");
    if (body == std::string::npos) return "";
    return got.substr(9, 3) + " " + got.substr(body + 4);
}

// SIGTERM to a process that opened its own listener: readiness fails at
// once, and for the drain time it keeps accepting and answering, so that a
// client connecting through the stop is never refused while whoever routes
// it learns to send it elsewhere; then it stops as ever. SIGINT, a drain
// of 0 and a socket handed over (its holder keeps it through the stop)
// stop at once.
TEST_F(Stop, ADrainRefusesNoConnection) {
    struct Case {
        std::string_view name;
        int signal;
        std::string drain;  // AUTHORIZE_REDIRECT_DRAIN
        bool handedOver;
        std::chrono::milliseconds drains;  // expected
    };
    const Case cases[] = {
        {"SIGTERM", SIGTERM, "2", false, 2000ms},
        {"SIGTERM with the default drain", SIGTERM, "", false, 5000ms},
        {"SIGINT", SIGINT, "2", false, 0ms},
        {"a drain of 0", SIGTERM, "0", false, 0ms},
        {"a socket handed over", SIGTERM, "2", true, 0ms},
    };
    for (const Case& c : cases) {
        const int handed = c.handedOver ? listenOnServicePort() : -1;
        Launch launch{.listenFd = handed,
                      .environment = {"AUTHORIZE_REDIRECT_METRICS=127.0.0.1:9754"}};
        if (!c.drain.empty()) launch.environment.push_back("AUTHORIZE_REDIRECT_DRAIN=" + c.drain);
        else launch.environment.push_back("AUTHORIZE_REDIRECT_DRAIN");  // unset: a name alone is dropped
        Server server(site_, std::nullopt, {}, true, launch);
        // A socket handed over accepts before the process has begun.
        EXPECT_TRUE(waitUntil([] { return readyz() == "200 ready\n"; }, 5s)) << c.name << ": " << server.errSoFar();
        std::atomic<bool> done{false};
        std::vector<Attempt> attempts;
        std::thread client([&] { attempts = connectEveryFewMs(done); });
        std::this_thread::sleep_for(200ms);
        const auto signalled = Clock::now();
        server.signal(c.signal);
        if (c.drains > 0ms) {
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(readyz(), "503 not ready: draining\n") << c.name;
        }
        const Exit exit = server.wait(c.drains + 12s);
        const auto ended = Clock::now();
        if (handed >= 0) ::close(handed);
        std::this_thread::sleep_for(100ms);
        done = true;
        client.join();

        EXPECT_EQ(exit.status, 0) << c.name << ": " << exit.err;
        EXPECT_LT(ended - signalled, c.drains + 10s) << c.name;
        std::size_t during = 0, refused = 0, whole = 0;
        std::optional<Clock::duration> firstRefusal;
        for (const Attempt& a : attempts) {
            if (a.refused && !firstRefusal) firstRefusal = a.at - signalled;
            if (a.at < signalled || a.at >= signalled + c.drains) continue;
            ++during;
            refused += a.refused ? 1 : 0;
            const bool answered = !a.refused && a.outcome == Outcome::kAnsweredAndClosed;
            whole += answered ? 1 : 0;
            if (!answered && !a.refused)
                std::printf("%s: the attempt %lld ms after the signal had outcome %d\n", std::string(c.name).c_str(),
                            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(a.at - signalled).count()),
                            static_cast<int>(a.outcome));
        }
        std::printf("%s: %zu attempts in all; during the drain %zu attempts, %zu refused, %zu answered whole\n",
                    std::string(c.name).c_str(), attempts.size(), during, refused, whole);
        EXPECT_EQ(refused, 0u) << c.name;
        EXPECT_EQ(whole, during) << c.name;
        if (c.drains > 0ms) {
            EXPECT_GT(during, 50u) << c.name;
            ASSERT_TRUE(firstRefusal) << c.name << ": the listener closes once the drain is over";
            EXPECT_GE(*firstRefusal, c.drains) << c.name;
        } else if (!c.handedOver) {
            ASSERT_TRUE(firstRefusal) << c.name;
            EXPECT_LT(*firstRefusal, 1s) << c.name << ": no drain";
        } else {
            EXPECT_LT(ended - signalled, 1s) << c.name << ": no drain";
        }
    }
}

// A head that never ends holds the process at most the grace; the port the
// process opened itself is given back at once.
TEST_F(Stop, GraceEndsAnUnfinishedHeadAndThePortIsFree) {
    Server server(site_);
    const int fd = connectWithTimeout();
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET / HTTP/1.1\r\nHost: h\r\n");
    EXPECT_TRUE(waitUntil([&] { return serverHasRead(server.pid(), fd); })) << "the head is received before the stop";
    const auto stopped = Clock::now();
    server.signal(SIGTERM);
    // Given back at once, long before the grace is over.
    waitUntil([&] { return !serviceListener(server.pid()); }, 3s);
    const int refused = connectToService();
    EXPECT_LT(refused, 0) << "the port is closed while the process drains";
    if (refused >= 0) ::close(refused);
    EXPECT_TRUE(server.running());
    const Exit exit = server.wait(12s);
    EXPECT_EQ(exit.status, 0) << exit.err;
    EXPECT_LT(Clock::now() - stopped, 10s);
    EXPECT_GT(Clock::now() - stopped, 8s) << "the unfinished head was given its grace";
    ::close(fd);
}

}  // namespace
