// The running service under load from many kept-alive connections: a change
// of the environment file that completed before a request was sent is seen
// by that request, however the loops group the requests they serve.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

// Rounds per test: enough that some change lands inside a loop's turn.
constexpr int kRounds = 20;
constexpr int kLoadConnections = 32;

// Clients that keep every loop busy: each sends a few HEAD requests at a
// time on its own connection and reads their answers, until told to stop
// or the server goes.
class Load {
public:
    Load() {
        for (int i = 0; i < kLoadConnections; ++i) clients_.emplace_back([this] { drive(); });
    }
    ~Load() {
        stop_ = true;
        for (std::thread& t : clients_) t.join();
    }
    // Waits until the clients have had this many answers in all; whether
    // they had them within a minute (a server that ended never gives them).
    bool waitForAnswers(long n) const {
        return waitUntil([&] { return answers_.load() >= n; }, 60s);
    }

private:
    void drive() {
        const int fd = connectToService();
        if (fd < 0) return;
        const std::string burst = "HEAD /" + kHead + "HEAD /" + kHead + "HEAD /" + kHead;
        std::string got;
        char buf[16384];
        while (!stop_) {
            if (::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL) != ssize_t(burst.size())) break;
            int ends = 0;
            while (ends < 3) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    ::close(fd);
                    return;
                }
                got.append(buf, std::size_t(n));
                for (std::size_t at = got.find("\r\n\r\n"); at != std::string::npos; at = got.find("\r\n\r\n")) {
                    got.erase(0, at + 4);
                    ++ends;
                }
            }
            answers_ += ends;
        }
        ::close(fd);
    }

    std::atomic<bool> stop_{false};
    std::atomic<long> answers_{0};
    std::vector<std::thread> clients_;
};

// A kept-alive connection that has had one answer, and asks again.
std::string askAgain(int fd) {
    sendAll(fd, "GET /" + kHead);
    return summary(readSome(fd, 300));
}

TEST(Freshness, VariableGainedIsSeenByTheNextRequest) {
    for (int round = 0; round < kRounds; ++round) {
        Site site;
        site.writeEnv("OTHER=1\n");
        Server server(site);
        const int probe = connectToService();
        ASSERT_EQ(askAgain(probe), "302 " + urlFor("")) << round;
        {
            Load load;
            ASSERT_TRUE(load.waitForAnswers(300)) << round << ": " << server.errSoFar();
            const std::string id = "id" + std::to_string(round);
            site.writeEnv("OTHER=1\nSPOTIFY_CLIENT_ID=" + id + "\n");
            EXPECT_EQ(askAgain(probe), "302 " + urlFor(id)) << round;
            EXPECT_EQ(summary(exchange("GET /" + kHead)), "302 " + urlFor(id)) << round;
        }
        ::close(probe);
    }
}

TEST(Freshness, FileDeletedEndsTheProcessAtTheNextRequest) {
    // Every loop that meets the fault before the process is gone logs it.
    const std::regex lines(
        R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Error loading \.env file: open \.\./music/explore/\.env: no such file or directory\n)+)");
    for (int round = 0; round < kRounds; ++round) {
        Site site;
        site.writeEnv("SPOTIFY_CLIENT_ID=id42\n");
        Server server(site);
        const int probe = connectToService();
        ASSERT_EQ(askAgain(probe), "302 " + urlFor("id42")) << round;
        Load load;
        ASSERT_TRUE(load.waitForAnswers(300)) << round << ": " << server.errSoFar();
        site.removeEnv();
        sendAll(probe, "GET /" + kHead);
        EXPECT_EQ(readSome(probe, 300), "") << round;
        const Exit exit = server.wait();
        EXPECT_EQ(exit.status, 1) << round;
        EXPECT_TRUE(std::regex_match(exit.err, lines)) << round << ": " << exit.err;
        ::close(probe);
    }
}

}  // namespace
