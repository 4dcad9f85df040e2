// The running service, spoken to with raw sockets and curl.
#include <gtest/gtest.h>
#include <sys/socket.h>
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
using namespace std::chrono_literals;

class Service : public ::testing::Test {
protected:
    void SetUp() override { site_.writeEnv("SPOTIFY_CLIENT_ID=id42\n"); }
    Site site_;
};

TEST_F(Service, ResponseFormsExactly) {
    Server server(site_);
    const std::string url = urlFor("id42");
    const std::string body = "<a href=\"" + kEndpoint +
                             "?response_type=code&amp;client_id=id42&amp;scope=user-top-read&amp;redirect_uri=" +
                             kRedirectUri + "\">Found</a>.\n\n";
    const Case cases[] = {
        {"GET", "GET /" + kHead,
         "HTTP/1.1 302 Found\r\nContent-Type: text/html; charset=utf-8\r\nLocation: " + url +
             "\r\nDate: *\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
        {"HEAD", "HEAD /x" + kHead,
         "HTTP/1.1 302 Found\r\nContent-Type: text/html; charset=utf-8\r\nLocation: " + url +
             "\r\nDate: *\r\n\r\n"},
        {"POST with body", "POST /anything HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
         "HTTP/1.1 302 Found\r\nLocation: " + url + "\r\nDate: *\r\nContent-Length: 0\r\n\r\n"},
        {"301", "GET /a/../b?x=1" + kHead,
         "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /b?x=1\r\n"
         "Date: *\r\nContent-Length: 41\r\n\r\n<a href=\"/b?x=1\">Moved Permanently</a>.\n\n"},
        {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n"},
        {"refusal", "GET / HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nDate: *\r\nContent-Length: 15\r\n"
         "Connection: close\r\n\r\n400 Bad Request"},
    };
    for (const Case& c : cases) EXPECT_EQ(withoutDates(exchange(c.input + "")), c.want) << c.name;
}

TEST_F(Service, MethodsAndPaths) {
    Server server(site_);
    const std::string r = "302 " + urlFor("id42");
    const Case cases[] = {
        {"PUT with query", "PUT /a/b?x=1" + std::string(" HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"), r},
        {"DELETE", "DELETE /z" + kHead, r},
        {"OPTIONS", "OPTIONS /" + kHead, r},
        {"unknown method", "FROB /" + kHead, r},
        {"CONNECT not cleaned", "CONNECT example.org:443" + kHead, r},
        {"percent-escapes kept", "GET /%2e%2e/a" + kHead, r},
        {"absolute-form", "GET http://h/a?q" + kHead, r},
        {"parent", "GET /a/../b?x=1" + kHead, "301 /b?x=1"},
        {"double slash", "GET //" + kHead, "301 /"},
        {"dot", "GET /./a" + kHead, "301 /a"},
        {"repeated slashes keep trailing", "GET /a//b/" + kHead, "301 /a/b/"},
        {"parent at root", "GET /.." + kHead, "301 /"},
        {"dot-dot then trailing", "GET /a/b/../" + kHead, "301 /a/"},
        {"empty query dropped", "GET /a/./b?" + kHead, "301 /a/b"},
        {"absolute-form without path", "GET http://h" + kHead, "301 /"},
        {"absolute-form needing cleaning", "GET http://h/a/../b?y=2" + kHead, "301 /b?y=2"},
        {"POST cleaned", "POST /a/./b HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", "301 /a/b"},
        {"HEAD cleaned", "HEAD //x" + kHead, "301 /x"},
        {"follow-up of 301", "GET /b?x=1" + kHead, r},
    };
    for (const Case& c : cases) EXPECT_EQ(summary(exchange(c.input)), c.want) << c.name;
}

TEST_F(Service, ProtocolFaults) {
    Server server(site_);
    const std::string r = "302 " + urlFor("id42");
    const Case cases[] = {
        {"no Host in 1.1", "GET / HTTP/1.1\r\n\r\n", "400 [close]"},
        {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400 [close]"},
        {"invalid Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "400 [close]"},
        {"1.0 without Host", "GET / HTTP/1.0\r\n\r\n", r + " [close]"},
        {"two Hosts in 1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", "400 [close]"},
        {"conflicting Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "400 [close]"},
        {"Content-Length list", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1, 2\r\n\r\nab", "400 [close]"},
        {"equal Content-Lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\na", r},
        {"invalid Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: abc\r\n\r\n", "400 [close]"},
        {"negative Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", "400 [close]"},
        {"final coding not chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", "400 [close]"},
        {"chunked then gzip", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", "400 [close]"},
        {"chunked twice", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400 [close]"},
        {"gzip then chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", r},
        {"unknown coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: frob, chunked\r\n\r\n0\r\n\r\n", "501 [close]"},
        {"chunked with Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400 [close]"},
        {"Content-Length after chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", "400 [close]"},
        {"Transfer-Encoding in 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400 [close]"},
        {"bad chunk size", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", "400 [close]"},
        {"huge chunk size", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\n", "400 [close]"},
        {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", "505 [close]"},
        {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", "505 [close]"},
        {"HTTP/0.9", "GET / HTTP/0.9\r\nHost: h\r\n\r\n", "505 [close]"},
        {"lowercase version", "GET / http/1.1\r\nHost: h\r\n\r\n", "400 [close]"},
        {"relative target", "GET foo HTTP/1.1\r\nHost: h\r\n\r\n", "400 [close]"},
        {"asterisk for GET", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", "400 [close]"},
        {"garbage", "\x01\x02\x03\r\n\r\n", "400 [close]"},
        {"space in target", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", "400 [close]"},
        {"NUL in field", withNul("GET / HTTP/1.1\r\nHost: h\r\nX: a\0b\r\n\r\n"), "400 [close]"},
        {"empty lines before request", "\r\n\r\nGET /" + kHead, r},
    };
    for (const Case& c : cases) EXPECT_EQ(summary(exchange(c.input)), c.want) << c.name;
}

TEST_F(Service, KeepAliveAndPipelining) {
    Server server(site_);
    const std::string r = "302 " + urlFor("id42");
    const std::string get = "GET /" + kHead;
    const Case cases[] = {
        {"three pipelined", get + "HEAD /" + kHead + "GET /a/../b" + kHead, r + "|" + r + "|301 /b"},
        {"body between", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\nT: v\r\n\r\n" + get,
         r + "|" + r},
        {"Connection: close ends it", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n" + get, r + " [close]"},
        {"1.0 closes by default", "GET / HTTP/1.0\r\n\r\n" + get, r + " [close]"},
        {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + get, r + " [keep-alive]|" + r},
        {"refusal ends it", "GET / HTTP/1.1\r\n\r\n" + get, "400 [close]"},
        {"expect continue", "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab", "100|" + r},
    };
    for (const Case& c : cases) EXPECT_EQ(summary(exchange(c.input)), c.want) << c.name;

    // Requests one after another on one connection, waiting for each answer.
    const int fd = connectToService();
    for (int i = 0; i < 3; ++i) {
        sendAll(fd, get);
        const std::string got = readSome(fd, 300);
        EXPECT_EQ(summary(got), r) << i;
    }
    ::close(fd);
}

TEST_F(Service, HeadLimit) {
    Server server(site_);
    const std::string r = "302 " + urlFor("id42");
    constexpr std::size_t kLimit = 1048576 + 4096;
    // A head of exactly n bytes: request line, Host, one padding field, end.
    auto headOf = [](std::size_t n) {
        const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
        return start + std::string(n - start.size() - 4, 'a') + "\r\n\r\n";
    };
    ASSERT_EQ(headOf(kLimit).size(), kLimit);
    const Case cases[] = {
        {"70 kB field", headOf(70000), r},
        {"at the limit", headOf(kLimit), r},
        {"one over", headOf(kLimit + 1), "431 [close]"},
        {"far over", headOf(3 * kLimit), "431 [close]"},
        {"empty lines count", std::string(kLimit - 20, '\n') + "GET /" + kHead, "431 [close]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(summary(exchange(c.input)), c.want) << c.name;
        EXPECT_EQ(summary(exchangeInPieces(c.input, 1024)), c.want) << c.name << " in pieces";
    }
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
        std::string file;  // empty: no file; "/": a directory
        std::string message;
    };
    const Fatal cases[] = {
        {"missing", "", "open ../music/explore/.env: no such file or directory"},
        {"directory", "/", "read ../music/explore/.env: is a directory"},
        {"malformed", "A=1\nFOO\n", "unexpected character \"\\n\" in variable name"},
        {"unterminated", "A=\"x\n", "unterminated quoted value"},
    };
    for (const Fatal& c : cases) {
        site_.removeEnv();
        if (c.file == "/")
            std::filesystem::create_directory(site_.envPath());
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
}

}  // namespace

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

// The binary serves with the loop it was built for: io_uring where the
// kernel allows it, epoll otherwise.
TEST_F(Service, UsesItsEventLoop) {
    const char* expected = std::getenv("EXPECTED_LOOP");
    if (expected == nullptr) GTEST_SKIP() << "EXPECTED_LOOP not set";
    const std::string disabled = run("cat /proc/sys/kernel/io_uring_disabled 2>/dev/null");
    std::string want = expected;
    if (want == "io_uring" && !disabled.empty() && disabled[0] != '0') want = "epoll";
    Server server(site_);
    EXPECT_EQ(summary(exchange("GET /" + kHead)), "302 " + urlFor("id42"));
    const std::string fds = run("ls -l /proc/" + std::to_string(server.pid()) + "/fd");
    const bool uring = fds.find("[io_uring]") != std::string::npos;
    EXPECT_EQ(uring ? "io_uring" : "epoll", want) << fds;
}
