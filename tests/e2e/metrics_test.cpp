// The metrics, asked for through the environment or a socket handed over:
// the page promtool accepts, a real Prometheus scraping it, the counters
// moving with what clients make happen, and nothing listening, and nothing
// in the service's way, when they are not asked for or cannot be had.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "large_files.hpp"
#include "responses.hpp"

namespace {

using namespace e2e;
using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr unsigned short kMetricsPort = 9754;
const std::string kAsked = "AUTHORIZE_REDIRECT_METRICS=127.0.0.1:9754";

bool sanitized() { return std::getenv("SANITIZED_BUILD") != nullptr; }

bool have(const std::string& tool) { return !run("command -v " + tool + " 2>/dev/null").empty(); }

int connectTo(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int listenOn(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends request to the metrics port and reads until it closes, 5 s at most.
std::string askMetrics(const std::string& request) {
    const int fd = connectTo(kMetricsPort);
    if (fd < 0) return "(no connection)";
    const timeval patience{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sendAll(fd, request);
    const std::string got = readSome(fd, std::string::npos);
    ::close(fd);
    return got;
}

std::string scrape() {
    const std::string got = askMetrics("GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n");
    const std::size_t body = got.find("\r\n\r\n");
    return body == std::string::npos ? "" : got.substr(body + 4);
}

// The value of one series of a page, e.g. `name{code="302"}`; nullopt if absent.
std::optional<double> valueOf(const std::string& page, const std::string& series) {
    std::istringstream lines(page);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
    return std::nullopt;
}

std::string responsesOf(int code) { return "authorize_redirect_responses_total{code=\"" + std::to_string(code) + "\"}"; }

// The output of `promtool check metrics` on page, and its status.
std::string promtoolVerdict(const std::string& page) {
    const fs::path file = fs::temp_directory_path() / ("metrics-" + std::to_string(::getpid()) + ".txt");
    std::ofstream(file) << page;
    const std::string verdict = run("promtool check metrics < " + file.string() + " 2>&1; echo status $?");
    fs::remove(file);
    return verdict;
}

// A Prometheus server of the test's own, scraping the metrics port every
// second, its data in a directory of its own.
class Prometheus {
public:
    Prometheus() : dir_(fs::temp_directory_path() / ("prometheus-" + std::to_string(::getpid()))) {
        fs::create_directories(dir_ / "data");
        std::ofstream(dir_ / "prometheus.yml") << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                                  "scrape_configs:\n  - job_name: authorize-redirect\n"
                                                  "    static_configs:\n      - targets: ['127.0.0.1:9754']\n";
        std::vector<std::string> args{"prometheus", "--config.file=" + (dir_ / "prometheus.yml").string(),
                                      "--storage.tsdb.path=" + (dir_ / "data").string(),
                                      "--web.listen-address=127.0.0.1:9090", "--log.level=error"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (::posix_spawnp(&pid_, "prometheus", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Prometheus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(dir_);
    }
    // The value of an instant query's one sample; nullopt before it has one.
    std::optional<double> query(const std::string& expression) const {
        const std::string got = run("curl -sG --max-time 2 --data-urlencode 'query=" + expression +
                                    "' http://127.0.0.1:9090/api/v1/query");
        std::smatch m;
        if (!std::regex_search(got, m, std::regex(R"re("value":\[[0-9.]+,"([^"]+)"\])re"))) return std::nullopt;
        return std::stod(m[1].str());
    }
    // Waits up to `limit` for the query's sample to satisfy done.
    template <class Done>
    std::optional<double> await(const std::string& expression, Done&& done,
                                std::chrono::seconds limit = 30s) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        std::optional<double> value;
        while (std::chrono::steady_clock::now() < until) {
            value = query(expression);
            if (value && done(*value)) break;
            std::this_thread::sleep_for(250ms);
        }
        return value;
    }
    std::string log() const {
        std::ifstream in(dir_ / "log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    fs::path dir_;
    pid_t pid_ = -1;
};

class Metrics : public ::testing::Test {
protected:
    void SetUp() override { site_.writeEnv("SPOTIFY_CLIENT_ID=id42\n"); }
    Site site_;
    const std::string found_ = "302 " + urlFor("id42");
};

// Each request moves its status's counter by one, and nothing else's; the
// page is one promtool accepts, every family the service names in it.
TEST_F(Metrics, EveryStatusIsCountedAndPromtoolAcceptsThePage) {
    if (!have("promtool")) GTEST_SKIP() << "promtool (Debian package prometheus) is missing";
    Server server(site_, std::nullopt, {}, true, Launch{.environment = {kAsked}});
    // The start-up probe's connection is accepted and counted.
    EXPECT_TRUE(waitUntil([] {
        return valueOf(scrape(), "authorize_redirect_connections_accepted_total").value_or(0) >= 1;
    }));
    struct Case {
        std::string_view name;
        std::string request;
        int status;
        int answers = 1;
    };
    std::string pipelined;
    for (int i = 0; i < 6; ++i) pipelined += "GET /" + kHead;
    const Case cases[] = {
        {"a redirect", "GET /" + kHead, 302},
        // Most answered at once with the answer kept for the turn.
        {"pipelined redirects", pipelined, 302, 6},
        {"a path to clean", "GET //a/./b" + kHead, 301},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
        {"an unsupported version", "GET / HTTP/5.0\r\nHost: h\r\n\r\n", 505},
        {"an unknown transfer coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: foo, chunked\r\n\r\n", 501},
        {"a head too large", "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(1100000, 'a') + "\r\n\r\n", 431},
        {"the server as a whole", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", 200},
    };
    for (const Case& c : cases) {
        const std::string before = scrape();
        const std::string got = exchange(c.request);
        ASSERT_EQ(got.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.name;
        const std::string after = scrape();
        for (const int status : {200, 301, 302, 400, 431, 501, 503, 505}) {
            const double grown = valueOf(after, responsesOf(status)).value_or(-1) -
                                 valueOf(before, responsesOf(status)).value_or(0);
            EXPECT_EQ(grown, status == c.status ? c.answers : 0) << c.name << ", status " << status << ":\n" << after;
        }
        EXPECT_EQ(valueOf(after, "authorize_redirect_connections_accepted_total").value_or(-1) -
                      valueOf(before, "authorize_redirect_connections_accepted_total").value_or(0),
                  1)
            << c.name;
    }
    const std::string page = scrape();
    EXPECT_EQ(promtoolVerdict(page), "status 0\n") << page;
    for (const std::string series :
         {"authorize_redirect_connections_open", "authorize_redirect_connections_shed_total{reason=\"descriptors\"}",
          "authorize_redirect_connections_shed_total{reason=\"memory\"}", "authorize_redirect_accept_backoffs_total",
          "authorize_redirect_unavailable_total{cause=\"memory\"}",
          "authorize_redirect_unavailable_total{cause=\"descriptors\"}", "authorize_redirect_memory_budget_held_bytes",
          "process_resident_memory_bytes", "process_cpu_seconds_total", "process_open_fds", "process_max_fds",
          "process_start_time_seconds", "authorize_redirect_connections{state=\"idle\"}",
          "authorize_redirect_connections{state=\"busy\"}", "authorize_redirect_connections{state=\"closing\"}"})
        EXPECT_TRUE(valueOf(page, series)) << series << " missing:\n" << page;
    EXPECT_GT(valueOf(page, "authorize_redirect_file_loads_total").value_or(0), 0) << page;
    EXPECT_GT(valueOf(page, "authorize_redirect_memory_budget_limit_bytes").value_or(0), 0) << page;
    EXPECT_GE(valueOf(page, "authorize_redirect_loops").value_or(0), 1) << page;
    const char* expected = std::getenv("EXPECTED_LOOP");
    const std::string kind = expected != nullptr ? expected : "epoll";
    EXPECT_EQ(valueOf(page, "authorize_redirect_event_loop_info{kind=\"" + kind + "\"}"), 1) << page;
    const std::string build = "authorize_redirect_build_info{version=\"" + std::string(AUTHORIZE_REDIRECT_VERSION) +
                              "\",authorize_host=\"" AUTHORIZE_HOST "\",site_host=\"" SITE_HOST "\"}";
    EXPECT_EQ(valueOf(page, build), 1) << page;
}

// What the admin port answers besides its pages, and that its clients
// cannot get in the service's way: more than it serves at once wait, the
// service answering meanwhile.
TEST_F(Metrics, TheAdminPortAnswersOnlyItsPages) {
    Server server(site_, std::nullopt, {}, true, Launch{.environment = {kAsked}});
    struct Case {
        std::string_view name;
        std::string request;
        std::string want;  // the answer's head, less its Content-Length; the body follows only for GET
        std::string_view body;  // what the body begins with, for GET
    };
    const std::string plain = "Content-Type: text/plain; charset=utf-8\r\n";
    const Case cases[] = {
        {"the page", "GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n", "# HELP "},
        {"its head", "HEAD /metrics HTTP/1.1\r\nHost: m\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n", ""},
        {"readiness", "GET /readyz HTTP/1.1\r\nHost: m\r\n\r\n", "HTTP/1.1 200 OK\r\n" + plain, "ready\n"},
        {"liveness", "GET /livez HTTP/1.1\r\nHost: m\r\n\r\n", "HTTP/1.1 200 OK\r\n" + plain, "live\n"},
        {"HTTP/1.0", "GET /livez HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n" + plain, "live\n"},
        {"another path", "GET / HTTP/1.1\r\nHost: m\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", "404 page not found"},
        {"a path to clean", "GET /x/../metrics HTTP/1.1\r\nHost: m\r\n\r\n", "HTTP/1.1 301 Moved Permanently\r\n",
         ""},
        {"another method", "POST /metrics HTTP/1.1\r\nHost: m\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\n", "405"},
        {"no Host", "GET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", ""},
        {"a head over the service's limit", "GET /metrics HTTP/1.1\r\nX: " + std::string(1100000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n", ""},
    };
    for (const Case& c : cases) {
        const std::string got = askMetrics(c.request);
        EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got.substr(0, 300);
        // Every answer ends its connection, and says so.
        const std::size_t body = got.find("\r\n\r\n") + 4;
        EXPECT_NE(got.substr(0, body).find("\r\nConnection: close\r\n"), std::string::npos) << c.name << ": " << got;
        std::smatch m;
        const bool head = c.request.starts_with("HEAD");
        if (!head) {
            ASSERT_TRUE(std::regex_search(got, m, std::regex("\r\nContent-Length: ([0-9]+)\r\n"))) << c.name;
            EXPECT_EQ(got.size() - body, std::stoul(m[1].str())) << c.name;
            EXPECT_EQ(got.substr(body, c.body.size()), c.body) << c.name;
        } else {
            EXPECT_EQ(got.size(), body) << c.name;
        }
        if (c.want.find(" 200 ") != std::string::npos && c.request.starts_with("GET /metrics")) {
            EXPECT_NE(got.find("authorize_redirect_responses_total{code=\"302\"}"), std::string::npos) << c.name;
        }
    }

    std::vector<int> silent;
    for (int i = 0; i < 12; ++i)
        if (const int fd = connectTo(kMetricsPort); fd >= 0) silent.push_back(fd);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(summary(exchange("GET /" + kHead)), found_) << "while the metrics port is held";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    for (const int fd : silent) ::close(fd);
    EXPECT_NE(scrape().find("authorize_redirect_loops"), std::string::npos) << "once its clients are gone";
    EXPECT_TRUE(server.running()) << server.errSoFar();
}

// What a hostile client of the metrics port does with each connection it
// opens: sends nothing; sends a head a byte at a time, never finishing it;
// or asks for the page and never reads the answer.
enum class Hostile { kSilent, kDripping, kNeverReading };

// Opens connections to the metrics port as `kind` does, each again at once
// when the server ends it, until stop; one byte every `drip` for a dripper.
// A connect the port's full queue leaves unanswered is given up and tried
// again, so that stop is seen.
void holdMetricsPort(Hostile kind, std::chrono::milliseconds drip, const std::atomic<bool>& stop) {
    const std::string dripped = "GET /metrics HTTP/1.1\r\nX-Slow: " + std::string(4096, 'a');
    while (!stop) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        if (kind == Hostile::kNeverReading) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const timeval connectPatience{0, 200000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &connectPatience, sizeof connectPatience);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kMetricsPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            continue;
        }
        if (kind == Hostile::kNeverReading) sendAll(fd, "GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n");
        std::size_t sent = 0;
        auto nextDrip = std::chrono::steady_clock::now();
        // Until the server ends it: its end of file, or for the client that
        // never reads, its end arrived behind whatever it sent.
        for (bool open = true; open && !stop;) {
            if (kind == Hostile::kDripping && std::chrono::steady_clock::now() >= nextDrip) {
                open = ::send(fd, &dripped[sent++ % dripped.size()], 1, MSG_NOSIGNAL) == 1;
                nextDrip += drip;
            }
            pollfd ended{fd, short(kind == Hostile::kNeverReading ? POLLRDHUP : POLLIN), 0};
            if (open && ::poll(&ended, 1, 50) == 1) {
                char buffer[4096];
                open = kind == Hostile::kNeverReading ? (ended.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0
                                                      : ::recv(fd, buffer, sizeof buffer, 0) > 0;
            }
        }
        ::close(fd);
    }
}

// Whether got is a whole 200 answer: its head, and as much body as it says.
bool wholePage(const std::string& got) {
    const std::size_t body = got.find("\r\n\r\n");
    std::smatch m;
    return got.starts_with("HTTP/1.1 200 OK\r\n") && body != std::string::npos &&
           std::regex_search(got, m, std::regex("\r\nContent-Length: ([0-9]+)\r\n")) &&
           got.size() - body - 4 == std::stoul(m[1].str());
}

// A scrape: whether it brought the whole page within its limit, how long
// that took from its connect until the server closed, and how many
// segments the kernel sent again for it (a connect that a full listener's
// queue dropped is one).
struct Scrape {
    bool whole = false;
    std::chrono::duration<double> took{};
    unsigned retransmits = 0;
};

Scrape timedScrape(std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kMetricsPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n";
    std::size_t sent = 0;
    std::string got;
    bool closed = false;
    while (!closed) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(start + limit - std::chrono::steady_clock::now());
        pollfd ready{fd, short(sent < request.size() ? POLLOUT : POLLIN), 0};
        if (left.count() <= 0 || ::poll(&ready, 1, int(left.count())) != 1) break;
        if (sent < request.size()) {
            const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += std::size_t(n);
            continue;
        }
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) break;
        got.append(buffer, std::size_t(n));
        closed = n == 0;
    }
    Scrape scrape{closed && wholePage(got), std::chrono::steady_clock::now() - start};
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0) scrape.retransmits = info.tcpi_total_retrans;
    ::close(fd);
    return scrape;
}

// Forty clients, more than twice the places of the admin port, holding it
// every way they can, each back
// at once when it is ended, leave every scrape its page promptly, and a
// place in the listener's queue at its first connect.
TEST_F(Metrics, HostileClientsLockNoScrapeOut) {
    Server server(site_, std::nullopt, {}, true, Launch{.environment = {kAsked}});
    struct Crowd {
        std::string_view name;
        std::vector<Hostile> kinds;  // taken in turn by the forty
    };
    const Crowd crowds[] = {
        {"silent, dripping and never reading", {Hostile::kSilent, Hostile::kDripping, Hostile::kNeverReading}},
        // Each answered at once, so that nearly all are in the queue.
        {"never reading", {Hostile::kNeverReading}},
    };
    for (const Crowd& crowd : crowds) {
        std::atomic<bool> stop{false};
        std::vector<std::thread> holders;
        for (std::size_t i = 0; i < 40; ++i)
            holders.emplace_back(holdMetricsPort, crowd.kinds[i % crowd.kinds.size()],
                                 std::chrono::milliseconds(500 + 100 * (i % 6)), std::cref(stop));
        // Held: more waiting in the listener's queue, in front of any scrape.
        EXPECT_TRUE(waitUntil(
            [&] {
                for (const TcpSocket& socket : tcpSockets(server.pid()))
                    if (socket.localPort == kMetricsPort && socket.state == kTcpListen) return socket.rxQueue >= 8;
                return false;
            },
            5s))
            << crowd.name;
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < 4; ++i) {
            std::this_thread::sleep_until(next);
            next += 1s;
            const Scrape scrape = timedScrape(5s);
            std::printf("%s, scrape %d: %s after %.3f s, %u sent again\n", std::string(crowd.name).c_str(), i,
                        scrape.whole ? "the page" : "no page", scrape.took.count(), scrape.retransmits);
            EXPECT_TRUE(scrape.whole) << crowd.name << ", scrape " << i;
            EXPECT_EQ(scrape.retransmits, 0) << crowd.name << ", scrape " << i;
        }
        stop = true;
        for (std::thread& holder : holders) holder.join();
    }
    EXPECT_TRUE(server.running()) << server.errSoFar();
}

// Connects to the loopback address of family (AF_INET, AF_INET6) on the
// metrics port, asks for the page and returns the status line; empty when
// nothing listens there.
std::string statusOnLoopback(int family) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t size = 0;
    if (family == AF_INET6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(kMetricsPort);
        in6.sin6_addr = in6addr_loopback;
        size = sizeof in6;
    } else {
        auto& in4 = reinterpret_cast<sockaddr_in&>(address);
        in4.sin_family = AF_INET;
        in4.sin_port = htons(kMetricsPort);
        in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        size = sizeof in4;
    }
    std::string got;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0) {
        sendAll(fd, "GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n");
        got = readSome(fd, std::string::npos);
    }
    ::close(fd);
    return got.substr(0, got.find("\r\n"));
}

// The metrics listen on the address given, and on no other.
TEST_F(Metrics, ServesOnTheAddressGiven) {
    struct Case {
        std::string_view address;
        int family, otherFamily;
    };
    const Case cases[] = {{"127.0.0.1:9754", AF_INET, AF_INET6}, {"[::1]:9754", AF_INET6, AF_INET}};
    for (const Case& c : cases) {
        Server server(site_, std::nullopt, {}, true,
                      Launch{.environment = {"AUTHORIZE_REDIRECT_METRICS=" + std::string(c.address)}});
        if (c.family == AF_INET6 && server.errSoFar().find("cannot assign requested address") != std::string::npos)
            continue;  // no IPv6 loopback here
        EXPECT_EQ(statusOnLoopback(c.family), "HTTP/1.1 200 OK") << c.address << ": " << server.errSoFar();
        EXPECT_EQ(statusOnLoopback(c.otherFamily), "") << c.address;
    }
}

// A real Prometheus scrapes the page, and its query API sees the 302
// counter grow by exactly the redirects sent.
TEST_F(Metrics, PrometheusSeesTheRedirectsSent) {
    if (!have("prometheus") || !have("curl")) GTEST_SKIP() << "prometheus (Debian package prometheus) or curl is missing";
    Server server(site_, std::nullopt, {}, true, Launch{.environment = {kAsked}});
    Prometheus prometheus;
    const std::string series = "authorize_redirect_responses_total{code=\"302\"}";
    const std::optional<double> first = prometheus.await(series, [](double) { return true; });
    ASSERT_TRUE(first) << "no sample scraped:\n" << prometheus.log();
    constexpr int kRedirects = 7;
    for (int i = 0; i < kRedirects; ++i) ASSERT_EQ(summary(exchange("GET /" + kHead)), found_);
    const std::optional<double> grown =
        prometheus.await(series, [&](double value) { return value >= *first + kRedirects; });
    EXPECT_EQ(grown, *first + kRedirects) << prometheus.log();
    // Scraped on, the count stays: the next scrape's sample, once it has
    // one (a sample's time is that of its scrape).
    const std::string at = "timestamp(" + series + ")";
    const std::optional<double> seenAt = prometheus.query(at);
    ASSERT_TRUE(seenAt) << prometheus.log();
    EXPECT_TRUE(prometheus.await(at, [&](double time) { return time > *seenAt; }).value_or(0) > *seenAt)
        << "no scrape after " << *seenAt << ":\n" << prometheus.log();
    EXPECT_EQ(prometheus.query(series), *first + kRedirects);
}

// Connections closed for room under a small limit on open files, and the
// accept pauses that come with it, are counted.
TEST_F(Metrics, SheddingForDescriptorsIsCounted) {
    Server server(site_, std::nullopt, {}, true, Launch{.openFiles = 64, .cpus = 2, .environment = {kAsked}});
    // Idle keep-alive connections, far more than fit: the first to close.
    std::vector<int> held;
    for (int i = 0; i < 80; ++i) {
        const int fd = connectToService();
        if (fd < 0) continue;
        const timeval patience{0, 200000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        sendAll(fd, "GET /" + kHead);
        (void)readSome(fd, 300);
        held.push_back(fd);
    }
    // Counted once it has happened, however late a loaded machine gets
    // there.
    std::string page;
    waitUntil([&] {
        page = scrape();
        return valueOf(page, "authorize_redirect_connections_shed_total{reason=\"descriptors\"}").value_or(0) > 0 &&
               valueOf(page, "authorize_redirect_accept_backoffs_total").value_or(0) > 0;
    });
    EXPECT_GT(valueOf(page, "authorize_redirect_connections_shed_total{reason=\"descriptors\"}").value_or(0), 0)
        << page;
    EXPECT_GT(valueOf(page, "authorize_redirect_accept_backoffs_total").value_or(0), 0) << page;
    EXPECT_LE(valueOf(page, "authorize_redirect_connections_open").value_or(1e9),
              valueOf(page, "process_max_fds").value_or(0))
        << page;
    for (const int fd : held) ::close(fd);
    EXPECT_TRUE(server.running()) << server.errSoFar();
}

// A file whose load cannot be held in a 32 MiB memory group: every request
// is answered 503, each counted as one for want of memory.
TEST_F(Metrics, UnavailableForMemoryIsCounted) {
    if (sanitized()) GTEST_SKIP() << "a sanitizer's bookkeeping dominates any memory bound";
    MemoryGroup group(32);
    if (!group.made()) GTEST_SKIP() << "no memory cgroup can be made here";
    site_.writeEnv(expandingFile(60));  // 15 MiB of values
    Server server(site_, std::nullopt, {}, true, Launch{.environment = {kAsked}, .cgroup = group.path()});
    int unavailable = 0;
    for (int i = 0; i < 3; ++i)
        if (summary(exchange("GET /" + kHead)) == "503 [close]") ++unavailable;
    ASSERT_GT(unavailable, 0) << server.errSoFar();
    const std::string page = scrape();
    EXPECT_EQ(valueOf(page, responsesOf(503)), unavailable) << page;
    EXPECT_EQ(valueOf(page, "authorize_redirect_unavailable_total{cause=\"memory\"}"), unavailable) << page;
    EXPECT_EQ(valueOf(page, "authorize_redirect_unavailable_total{cause=\"descriptors\"}"), 0) << page;
}

// Only the environment the process starts with, or a socket handed over,
// starts the metrics; an address that cannot be had is one log line, and
// the service serves on.
TEST_F(Metrics, OnlyWhatTheStartAsksForListens) {
    struct Case {
        std::string_view name;
        std::vector<std::string> environment;
        std::string fileLine;  // added to the environment file
        bool portTaken;        // 127.0.0.1:9754 held by the test
        std::string logged;    // a regular expression for standard error
    };
    const std::string time = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
    const Case cases[] = {
        {"not asked for", {}, "", false, ""},
        {"asked for by the file only", {}, "AUTHORIZE_REDIRECT_METRICS=127.0.0.1:9754\n", false, ""},
        {"an address without a port", {"AUTHORIZE_REDIRECT_METRICS=127.0.0.1"}, "", false,
         time + "admin: AUTHORIZE_REDIRECT_METRICS: address 127.0.0.1 is not ADDRESS:PORT "
                R"(\(e\.g\. 127\.0\.0\.1:9754 or \[::1\]:9754\); serving without the admin port\n)"},
        {"a port out of range", {"AUTHORIZE_REDIRECT_METRICS=127.0.0.1:97540"}, "", false,
         time + "admin: AUTHORIZE_REDIRECT_METRICS: address 127.0.0.1:97540 is not ADDRESS:PORT .*\n"},
        {"a host name", {"AUTHORIZE_REDIRECT_METRICS=localhost:9754"}, "", false,
         time + "admin: AUTHORIZE_REDIRECT_METRICS: address localhost:9754 is not ADDRESS:PORT .*\n"},
    };
    for (const Case& c : cases) {
        site_.writeEnv("SPOTIFY_CLIENT_ID=id42\n" + c.fileLine);
        const int taken = c.portTaken ? listenOn(kMetricsPort) : -1;
        if (c.portTaken) {
            ASSERT_GE(taken, 0) << c.name;
        }
        Server server(site_, std::nullopt, {}, true, Launch{.environment = c.environment});
        EXPECT_EQ(summary(exchange("GET /" + kHead)), found_) << c.name;
        if (taken >= 0) ::close(taken);
        const int fd = connectTo(kMetricsPort);
        EXPECT_LT(fd, 0) << c.name << ": something listens on 9754";
        if (fd >= 0) ::close(fd);
        const std::string err = server.errSoFar();
        if (c.logged.empty()) {
            EXPECT_EQ(err, "") << c.name;
        } else {
            EXPECT_TRUE(std::regex_match(err, std::regex(c.logged))) << c.name << ": " << err;
        }
        EXPECT_TRUE(server.running()) << c.name;
    }
}

// What one admin page answers, status and body; "(none)" when nothing
// comes within `patience`.
std::string page(const std::string& path, std::chrono::seconds patience = 5s) {
    const int fd = connectTo(kMetricsPort);
    if (fd < 0) return "(no connection)";
    const timeval limit{patience.count(), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n");
    const std::string got = readSome(fd, std::string::npos);
    ::close(fd);
    const std::size_t body = got.find("\r\n\r\n");
    if (body == std::string::npos) return "(none)";
    return got.substr(9, 3) + " " + got.substr(body + 4);
}

// Whether every thread of process pid has stopped (a group stop takes
// effect on each thread in its own time).
bool allStopped(pid_t pid) {
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : fs::directory_iterator(tasks, error)) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The state follows the command's closing parenthesis.
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'T') return false;
    }
    return !error;
}

// Readiness, liveness and the file's series say what the service does:
// ready only while the file would load, a broken file told without ending
// the process, a client ID the file changed told as a restart due, and a
// process stopped answers no liveness at all.
TEST_F(Metrics, ReadinessAndLivenessTellTheTruth) {
    Server server(site_, std::nullopt, {}, true, Launch{.environment = {kAsked}});
    struct Step {
        std::string_view name;
        std::string file;   // written first; empty: left as it is
        std::string ready;  // what /readyz answers
        double readySeries;
        double restartPending;
    };
    const Step steps[] = {
        {"the file as the service began", "", "200 ready\n", 1, 0},
        {"another client ID in the file", "SPOTIFY_CLIENT_ID=id43\n", "200 ready\n", 1, 1},
        {"a broken file", "SPOTIFY_CLIENT_ID=\"id42\n", "503 not ready: Error loading .env file: unterminated quoted value\n",
         0, 1},
        {"the file mended", "SPOTIFY_CLIENT_ID=id42\n", "200 ready\n", 1, 0},
        {"a directory", "/", "503 not ready: Error loading .env file: read ../music/explore/.env: is a directory\n", 0,
         0},
    };
    for (const Step& step : steps) {
        if (step.file == "/") {
            fs::remove(site_.envPath());
            fs::create_directory(site_.envPath());
        } else if (!step.file.empty()) {
            site_.writeEnv(step.file);
        }
        EXPECT_EQ(page("/readyz"), step.ready) << step.name;
        const std::string metrics = scrape();
        EXPECT_EQ(valueOf(metrics, "authorize_redirect_ready"), step.readySeries) << step.name;
        EXPECT_EQ(valueOf(metrics, "authorize_redirect_client_id_restart_pending"), step.restartPending) << step.name;
        EXPECT_TRUE(server.running()) << step.name << ": a probe never ends the process";
    }
    fs::remove(site_.envPath());
    site_.writeEnv("SPOTIFY_CLIENT_ID=id42\n");
    EXPECT_EQ(summary(exchange("GET /" + kHead)), found_);
    const std::string metrics = scrape();
    const double loaded = valueOf(metrics, "authorize_redirect_last_load_success_timestamp_seconds").value_or(0);
    EXPECT_NEAR(loaded, double(std::time(nullptr)), 5) << metrics;
    EXPECT_EQ(valueOf(metrics, "authorize_redirect_event_loops_stalled"), 0);

    EXPECT_EQ(page("/livez"), "200 live\n");
    server.signal(SIGSTOP);
    EXPECT_TRUE(waitUntil([&] { return allStopped(server.pid()); }, 5s));
    EXPECT_EQ(page("/livez", 1s), "(none)") << "a stopped process is not live";
    server.signal(SIGCONT);
    EXPECT_EQ(page("/livez"), "200 live\n");
}

// An address another program holds is taken as soon as it lets go: the
// process that one replaces, say, still serving while a supervisor starts
// this one. Two of the service's own share it at once.
TEST_F(Metrics, AnAddressInUseIsTakenOnceFree) {
    // The service's socket held as a supervisor holds it, for both.
    const int service = listenOnServicePort();
    ASSERT_GE(service, 0);
    const int taken = listenOn(kMetricsPort);
    ASSERT_GE(taken, 0);
    Server server(site_, std::nullopt, {}, true, Launch{.listenFd = service, .environment = {kAsked}});
    EXPECT_EQ(summary(exchange("GET /" + kHead)), found_);
    EXPECT_TRUE(std::regex_match(server.errSoFar(),
                                 std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d admin: listen tcp 127\.0\.0\.1:9754: )"
                                            R"(address already in use; trying again every second\n)")))
        << server.errSoFar();
    ::close(taken);
    EXPECT_TRUE(waitUntil([] { return scrape().find("authorize_redirect_loops") != std::string::npos; }, 5s))
        << "the admin port once free";

    // A second process beside it, as a restart that overlaps starts it:
    // both serve the admin port at once.
    Server next(site_, std::nullopt, {}, true, Launch{.listenFd = service, .environment = {kAsked}});
    ::close(service);
    EXPECT_TRUE(waitUntil([&] { return next.errSoFar().empty() && scrape().find("# HELP") != std::string::npos; }, 2s));
    EXPECT_EQ(next.errSoFar(), "") << "a second process shares the address";
}

// Two sockets handed over, the metrics' named and passed first: each
// serves its own, and a second process on the same sockets counts afresh.
// The variable asking for the metrics on the handed-over socket's own
// address as well is not a failure to bind it: that socket serves them.
TEST_F(Metrics, SocketsHandedOverServeEachTheirOwn) {
    const int service = listenOnServicePort();
    const int metrics = listenOn(kMetricsPort);
    ASSERT_GE(service, 0);
    ASSERT_GE(metrics, 0);
    const std::vector<std::string> none;
    const std::vector<std::string> alsoAsked{kAsked};
    for (const auto& [round, environment] : {std::pair{"first", none}, std::pair{"next", none},
                                              std::pair{"with the variable on its address", alsoAsked}}) {
        Server server(site_, std::nullopt, {}, true,
                      Launch{.listenFd = service, .metricsFd = metrics, .environment = environment});
        EXPECT_EQ(summary(exchange("GET /" + kHead)), found_) << round;
        EXPECT_EQ(valueOf(scrape(), responsesOf(302)), 1) << round;
        EXPECT_EQ(server.errSoFar(), "") << round;
        server.signal(SIGTERM);
        EXPECT_EQ(server.wait(12s).status, 0) << round;
    }
    ::close(service);
    ::close(metrics);
}

}  // namespace
