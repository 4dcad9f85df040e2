// The running service, spoken to with raw sockets and curl.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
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

class Service : public ::testing::Test {
protected:
    void SetUp() override { site_.writeEnv("SPOTIFY_CLIENT_ID=id42\n"); }
    Site site_;
};

// Requests one after another on one connection, waiting for each answer;
// a head arriving in pieces over the socket, kept by the loop meanwhile.
TEST_F(Service, KeepAliveAndPieces) {
    Server server(site_);
    const std::string r = "302 " + urlFor("id42");
    const std::string get = "GET /" + kHead;
    const int fd = connectToService();
    for (int i = 0; i < 3; ++i) {
        sendAll(fd, get);
        const std::string got = readSome(fd, 300);
        EXPECT_EQ(summary(got), r) << i;
    }
    ::close(fd);
    const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
    const std::string atLimit = start + std::string(1048576 + 4096 - start.size() - 4, 'a') + "\r\n\r\n";
    EXPECT_EQ(summary(exchangeInPieces(atLimit, 1024)), r);
    EXPECT_EQ(summary(exchangeInPieces(atLimit + "GET /" + kHead, 1000)), r + "|" + r);
    EXPECT_EQ(summary(exchangeInPieces("x" + atLimit, 1024)), "431 [close]");
}

// Many clients at once, across the event loops and the environment lock;
// run under ThreadSanitizer too.
TEST_F(Service, ConcurrentClients) {
    Server server(site_);
    const std::string r = "302 " + urlFor("id42");
    std::string pipelined, want;
    for (int i = 0; i < 20; ++i) {
        pipelined += "GET /" + kHead;
        want += (i == 0 ? "" : "|") + r;
    }
    std::vector<std::thread> clients;
    std::vector<int> good(16, 0);
    for (int c = 0; c < 16; ++c)
        clients.emplace_back([&, c] {
            for (int i = 0; i < 10; ++i) good[c] += summary(exchange(pipelined)) == want;
        });
    for (auto& client : clients) client.join();
    for (int c = 0; c < 16; ++c) EXPECT_EQ(good[c], 10) << c;
}

TEST_F(Service, ClientIdInsertedAsItStands) {
    site_.writeEnv("SPOTIFY_CLIENT_ID=\"a&b=c\xc3\xa9<\\nz\"\n");
    Server server(site_);
    const std::string got = exchange("GET /" + kHead);
    EXPECT_NE(got.find("\r\nLocation: " + kEndpoint + "?response_type=code&client_id=a&b=c%c3%a9< z&scope="),
              std::string::npos)
        << got;
    EXPECT_NE(got.find("client_id=a&amp;b=c\xc3\xa9&lt;\nz&amp;scope="), std::string::npos) << got;
}

TEST_F(Service, ClientIdFromEnvironmentAndFile) {
    site_.writeEnv("OTHER=1\n");
    Server server(site_);
    EXPECT_EQ(summary(exchange("GET /" + kHead)), "302 " + urlFor(""));
    site_.writeEnv("SPOTIFY_CLIENT_ID=first\n");
    EXPECT_EQ(summary(exchange("GET /" + kHead)), "302 " + urlFor("first"));
    site_.writeEnv("SPOTIFY_CLIENT_ID=second\n");
    EXPECT_EQ(summary(exchange("GET /" + kHead)), "302 " + urlFor("first"));
}

TEST_F(Service, PresetVariableWins) {
    Server server(site_, "preset");
    EXPECT_EQ(summary(exchange("GET /" + kHead)), "302 " + urlFor("preset"));
}

TEST_F(Service, ArgumentsIgnored) {
    Server server(site_, std::nullopt, {"--port", "1", "-h"});
    EXPECT_EQ(summary(exchange("GET /" + kHead)), "302 " + urlFor("id42"));
}

TEST_F(Service, FatalConfiguration) {
    const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Error loading \.env file: (.*)\n)");
    struct Fatal {
        const char* name;
        std::string file;  // empty: no file; "/": a directory; "->TARGET": a link to TARGET
        std::string message;
    };
    // Nine levels of ten references each to the level before: a few hundred
    // bytes that would expand to gigabytes.
    std::string nested = "A=xxxxxxxxxx\n";
    for (char name = 'B'; name <= 'I'; ++name) {
        nested += std::string(1, name) + "=";
        for (int i = 0; i < 10; ++i) nested += std::string("$") + char(name - 1);
        nested += "\n";
    }
    const Fatal cases[] = {
        {"missing", "", "open ../music/explore/.env: no such file or directory"},
        {"directory", "/", "read ../music/explore/.env: is a directory"},
        {"malformed", "A=1\nFOO\n", "unexpected character \"\\n\" in variable name"},
        {"unterminated", "A=\"x\n", "unterminated quoted value"},
        {"endless device", "->/dev/zero", "read ../music/explore/.env: file too large (over 16 MiB)"},
        {"nested references", nested, "values too large after expansion (over 16 MiB)"},
    };
    for (const Fatal& c : cases) {
        site_.removeEnv();
        if (c.file == "/")
            std::filesystem::create_directory(site_.envPath());
        else if (c.file.starts_with("->"))
            std::filesystem::create_symlink(c.file.substr(2), site_.envPath());
        else if (!c.file.empty())
            site_.writeEnv(c.file);
        Server server(site_);
        EXPECT_EQ(exchange("GET /" + kHead), "") << c.name;
        const Exit exit = server.wait();
        EXPECT_EQ(exit.status, 1) << c.name;
        std::smatch m;
        EXPECT_TRUE(std::regex_match(exit.err, m, line)) << c.name << ": " << exit.err;
        EXPECT_EQ(m.size() > 1 ? m[1].str() : "", c.message) << c.name;
        EXPECT_EQ(exit.out, "") << c.name;
    }
}

TEST_F(Service, PortTaken) {
    Server first(site_);
    Server second(site_, std::nullopt, {}, false);
    const Exit exit = second.wait();
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.out + exit.err, "");
    EXPECT_EQ(summary(exchange("GET /" + kHead)), "302 " + urlFor("id42"));
}

TEST_F(Service, Curl) {
    Server server(site_);
    EXPECT_EQ(run("curl -s -o /dev/null --max-redirs 0 -w '%{http_code} %{redirect_url}' http://127.0.0.1:9753/"),
              "302 " + urlFor("id42"));
    const std::string head = run("curl -sI http://127.0.0.1:9753/music");
    EXPECT_EQ(head.substr(0, 19), "HTTP/1.1 302 Found\r") << head;
    EXPECT_NE(head.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << head;
    EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code} %{redirect_url}' 'http://[::1]:9753/a/../b?x=1' --path-as-is"),
              "301 http://[::1]:9753/b?x=1");
    // A backslash, which browsers read as a slash, never leaves the path.
    EXPECT_EQ(summary(exchange("GET /./\\evil.com?q" + kHead)), "301 /%5Cevil.com?q");
}

}  // namespace

// A head that could never finish is answered at once, while the client
// still holds its side open, and the server ends the connection.
TEST_F(Service, RefusedWithoutWaitingOverTheSocket) {
    Server server(site_);
    const std::pair<std::string, std::string> requests[] = {
        {"GET / HTTP/1.1\nHost: a\n\n", "400 [close]"},
        {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5;x=\"y\r\nhello\r\n", "400 [close]"},
        {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1;x=" + std::string(5000, 'a'), "400 [close]"},
        // A version that can never be 1.x, before the rest of its line.
        {"GET / HTTP/5", "505 [close]"},
    };
    for (const auto& [request, want] : requests) {
        const int fd = connectToService();
        const timeval patience{5, 0};  // a server that waits fails, not hangs
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        sendAll(fd, request);
        // No half-close: only the server's answer and close end this read.
        EXPECT_EQ(summary(readSome(fd, std::string::npos)), want) << request.substr(0, 40);
        ::close(fd);
    }
}

// Started with the listening socket handed over, as by a service manager,
// the service serves on it; requests sent while no process serves wait in
// its queue, and the next process on the same socket answers them all.
TEST_F(Service, SocketHandedOver) {
    const int listener = listenOnServicePort();
    ASSERT_GE(listener, 0);
    const std::string r = "302 " + urlFor("id42");
    auto first = std::make_unique<Server>(site_, std::nullopt, std::vector<std::string>{}, true,
                                          Launch{.listenFd = listener});
    EXPECT_EQ(summary(exchange("GET /" + kHead)), r);
    first.reset();  // SIGKILL: nothing serves now

    std::vector<int> waiting;
    for (int i = 0; i < 5; ++i) {
        const int fd = connectToService();
        ASSERT_GE(fd, 0) << "the socket outlives the process";
        sendAll(fd, "GET /" + kHead);
        waiting.push_back(fd);
    }
    Server next(site_, std::nullopt, {}, false, Launch{.listenFd = listener});
    for (const int fd : waiting) {
        EXPECT_EQ(summary(readSome(fd, 300)), r);
        ::close(fd);
    }
    EXPECT_EQ(summary(exchange("GET /" + kHead)), r);
    EXPECT_TRUE(next.running());
    ::close(listener);
}

// A process killed while serving leaves the port free at once, so that the
// one started after it can listen (no operation in flight holds it).
TEST_F(Service, PortFreeAtOnceAfterKill) {
    for (int round = 0; round < 5; ++round) {
        auto first = std::make_unique<Server>(site_);
        EXPECT_EQ(summary(exchange("GET /" + kHead)), "302 " + urlFor("id42"));
        first.reset();  // SIGKILL, and reaped
        Server next(site_);
        EXPECT_EQ(summary(exchange("GET /" + kHead)), "302 " + urlFor("id42")) << "round " << round;
    }
}

// The binary serves with the loop it was built for: io_uring where this
// process may set up a ring (as the server would), epoll otherwise.
TEST_F(Service, UsesItsEventLoop) {
    const char* expected = std::getenv("EXPECTED_LOOP");
    if (expected == nullptr) GTEST_SKIP() << "EXPECTED_LOOP not set";
    std::string want = expected;
    if (want == "io_uring") {
        unsigned char params[256] = {};  // room for struct io_uring_params, zeroed
        const long ring = ::syscall(__NR_io_uring_setup, 4, params);
        if (ring < 0)
            want = "epoll";
        else
            ::close(int(ring));
    }
    Server server(site_);
    EXPECT_EQ(summary(exchange("GET /" + kHead)), "302 " + urlFor("id42"));
    // What each descriptor is, as the kernel names it: the ring is
    // "anon_inode:[io_uring]".
    std::string fds;
    bool uring = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(server.pid()) + "/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        fds += entry.path().filename().string() + " -> " + target + "\n";
        uring = uring || target == "anon_inode:[io_uring]";
    }
    EXPECT_EQ(uring ? "io_uring" : "epoll", want) << fds;
}
