// The merge of the environment file is one step for the whole process: when
// every loop meets its first request at once, while the file in place keeps
// changing between two client IDs, the first load to set SPOTIFY_CLIENT_ID
// fixes it and every answer carries that one ID.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "responses.hpp"

namespace {

using namespace e2e;
using namespace testing_support;
using namespace std::chrono_literals;

// Before the merge was one step, about one round in three showed two IDs
// with epoll and most rounds with io_uring; sixty rounds leave no chance of
// passing by luck.
constexpr int kRounds = 60;
constexpr int kConnections = 60;
constexpr int kAnswersPerConnection = 12;
// Names beside the ID, so that a load takes long enough for every loop's
// first load to overlap another's.
constexpr int kOtherNames = 4000;

std::string fileWith(const std::string& clientId) {
    std::string text;
    for (int i = 0; i < kOtherNames; ++i) text += "MERGE_RACE_" + std::to_string(i) + "=v" + std::to_string(i) + "\n";
    return text + "SPOTIFY_CLIENT_ID=" + clientId + "\n";
}

// Swaps the file in place with its other version, one rename at a time,
// until destroyed: the path always names one whole file, aaa's or bbb's.
class Swapper {
public:
    explicit Swapper(const Site& site) : path_(site.envPath()), other_(site.envPath() + ".other") {
        site.writeEnv(fileWith("aaa"));
        std::ofstream(other_, std::ios::binary) << fileWith("bbb");
        thread_ = std::thread([this] {
            while (!stop_)
                if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, other_.c_str(), RENAME_EXCHANGE) != 0) failed_ = true;
        });
    }
    ~Swapper() {
        stop_ = true;
        thread_.join();
    }
    bool failed() const { return failed_; }

private:
    std::string path_, other_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

// The client IDs in a stream of answers, and whether the stream held as
// many answers as were asked for.
struct Seen {
    std::set<std::string> ids;
    bool complete = false;
};

// Asks on one connection, a few requests at a time, and collects the IDs of
// the answers.
Seen ask(int fd) {
    Seen seen;
    const std::string burst = "GET /" + kHead + "GET /" + kHead + "GET /" + kHead;
    const std::string marker = "client_id=";
    std::string got;
    char buf[16384];
    int answers = 0;
    while (answers < kAnswersPerConnection) {
        sendAll(fd, burst);
        for (int ends = 0; ends < 3;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return seen;
            got.append(buf, std::size_t(n));
            for (std::size_t at = got.find("\r\n\r\n"); at != std::string::npos; at = got.find("\r\n\r\n")) {
                const std::size_t id = got.find(marker);
                if (id == std::string::npos || id > at) {
                    seen.ids.insert("(no ID: " + got.substr(0, at) + ")");
                } else {
                    const std::size_t start = id + marker.size();
                    seen.ids.insert(got.substr(start, got.find('&', start) - start));
                }
                got.erase(0, at + 4);
                ++ends;
            }
        }
        answers += 3;
    }
    seen.complete = true;
    return seen;
}

TEST(MergeRace, EveryAnswerCarriesTheFirstIdSet) {
    for (int round = 0; round < kRounds; ++round) {
        Site site;
        Swapper swapper(site);
        Server server(site);

        std::vector<int> fds;
        for (int i = 0; i < kConnections; ++i) fds.push_back(connectToService());
        std::mutex lock;
        std::set<std::string> ids;
        std::atomic<int> incomplete{0};
        std::atomic<int> ready{0};
        std::vector<std::thread> clients;
        for (int fd : fds)
            clients.emplace_back([&, fd] {
                // All at once, so that every loop's first load overlaps.
                ++ready;
                while (ready.load() < kConnections) std::this_thread::yield();
                const Seen seen = fd >= 0 ? ask(fd) : Seen{};
                if (!seen.complete) ++incomplete;
                const std::lock_guard hold(lock);
                ids.insert(seen.ids.begin(), seen.ids.end());
            });
        for (std::thread& client : clients) client.join();
        for (int fd : fds)
            if (fd >= 0) ::close(fd);

        ASSERT_FALSE(swapper.failed()) << round;
        ASSERT_EQ(incomplete.load(), 0) << round << ": " << server.errSoFar();
        ASSERT_FALSE(ids.empty()) << round;
        const std::string first = *ids.begin();
        ASSERT_EQ(ids, std::set<std::string>{first}) << "round " << round;
        EXPECT_TRUE(first == "aaa" || first == "bbb") << round << ": " << first;
    }
}

}  // namespace
