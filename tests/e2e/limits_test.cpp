// What the service's setting bounds: the limit on open files it is started
// under, and the kernel's keep-alive probes on every connection it accepts.
#include <gtest/gtest.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "responses.hpp"

namespace {

using namespace e2e;
using namespace testing_support;
using namespace std::chrono_literals;

class Limits : public ::testing::Test {
protected:
    void SetUp() override { site_.writeEnv("SPOTIFY_CLIENT_ID=id42\n"); }
    Site site_;
    const std::string found_ = "302 " + urlFor("id42");
};

// Sends one request and reads what comes within 2 s; a server that never
// takes the connection leaves it in the queue, unanswered.
std::string exchangeWithin2s(const std::string& request) {
    const int fd = connectToService();
    if (fd < 0) return "(no connection)";
    const timeval wait{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sendAll(fd, request);
    ::shutdown(fd, SHUT_WR);
    const std::string got = readSome(fd, std::string::npos);
    ::close(fd);
    return got;
}

// The keep-alive settings of the server's side of the connection whose
// client end is `client`, read from a copy of the server's descriptor:
// "on idle/interval/count", or why they could not be read.
std::string serverSideKeepAlive(pid_t server, int client) {
    const int pidfd = int(::syscall(SYS_pidfd_open, server, 0));
    if (pidfd < 0) return "pidfd_open: " + std::string(std::strerror(errno));
    std::string found = "no server socket for client port " + std::to_string(portOf(client));
    DIR* dir = ::opendir(("/proc/" + std::to_string(server) + "/fd").c_str());
    while (const dirent* entry = dir != nullptr ? ::readdir(dir) : nullptr) {
        if (entry->d_name[0] == '.') continue;
        const int fd = int(::syscall(SYS_pidfd_getfd, pidfd, std::atoi(entry->d_name), 0));
        if (fd < 0) continue;
        if (portOf(fd, true) == portOf(client) && portOf(fd) == 9753) {
            int on = 0, idle = 0, interval = 0, count = 0;
            socklen_t size = sizeof on;
            ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &size);
            ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &size);
            ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &size);
            ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, &size);
            found = std::string(on ? "on " : "off ") + std::to_string(idle) + "/" + std::to_string(interval) + "/" +
                    std::to_string(count);
        }
        ::close(fd);
    }
    if (dir != nullptr) ::closedir(dir);
    ::close(pidfd);
    return found;
}

// The kernel's timer on the server's end of the connection whose client
// end is `client`, as the server's network namespace lists it in
// /proc/PID/net/tcp and tcp6: its kind (2 keep-alive), the seconds until
// it fires and the probes sent so far. A retransmission timer (1) runs in
// its place until the client's acknowledgment of the last answer arrives,
// so this waits up to 5 s for the keep-alive one. `seen` is the kernel's
// line for the socket.
struct Timer {
    int kind = -1;
    double seconds = -1;
    int probes = -1;
    std::string seen;
};

Timer serverSideTimer(pid_t server, int client) {
    Timer timer{.seen = "no server end for client port "};
    timer.seen.append(std::to_string(portOf(client)));
    const double ticksPerSecond = double(::sysconf(_SC_CLK_TCK));
    waitUntil(
        [&] {
            const std::optional<TcpSocket> end = serverEndOf(server, client);
            if (!end) return false;
            timer = {end->timer, double(end->timerTicks) / ticksPerSecond, end->probes, end->line};
            return timer.kind == 2;
        },
        5s);
    return timer;
}

// Every accepted connection, on a socket of the service's own or one
// handed over without keep-alive, is probed after 60 s of silence, every
// 10 s, and ended after 6 probes go unanswered; the kernel's timer for it
// is running from the start.
TEST_F(Limits, EveryConnectionIsProbedForAPeerGone) {
    struct Case {
        std::string_view name;
        bool handedOver;
    };
    const Case cases[] = {{"socket of its own", false}, {"socket handed over", true}};
    for (const Case& c : cases) {
        const int listener = c.handedOver ? listenOnServicePort() : -1;
        if (c.handedOver) {
            ASSERT_GE(listener, 0);
        }
        Server server(site_, std::nullopt, {}, true, Launch{.listenFd = listener});
        // Answered: the server has the socket now, not only its queue.
        EXPECT_EQ(summary(exchange("GET /" + kHead)), found_) << c.name;
        const int fd = connectToService();
        ASSERT_GE(fd, 0) << c.name;
        sendAll(fd, "GET /" + kHead);
        EXPECT_EQ(summary(readSome(fd, 300)), found_) << c.name;
        EXPECT_EQ(serverSideKeepAlive(server.pid(), fd), "on 60/10/6") << c.name;
        // Armed for 60 s when the connection was made, a few moments ago.
        const Timer timer = serverSideTimer(server.pid(), fd);
        EXPECT_EQ(timer.kind, 2) << c.name << ": no keep-alive timer: " << timer.seen;
        EXPECT_GE(timer.seconds, 50) << c.name << ": " << timer.seen;
        EXPECT_LE(timer.seconds, 60) << c.name << ": " << timer.seen;
        EXPECT_EQ(timer.probes, 0) << c.name << ": " << timer.seen;
        ::close(fd);
        if (listener >= 0) ::close(listener);
    }
}

// Under a small limit on open files the loops still hold connections
// beside the descriptors they keep in reserve.
TEST_F(Limits, SmallLimitServes) {
    Server server(site_, std::nullopt, {}, true, Launch{.openFiles = 16, .cpus = 1});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(summary(exchangeWithin2s("GET /" + kHead)), found_);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(server.running()) << server.errSoFar();
}

struct Refusal {
    int status = -1;
    std::string err;
    int needed = -1;  // the smallest limit the line names, -1 if none
};

Refusal startUnder(const Site& site, int openFiles) {
    Server server(site, std::nullopt, {}, false, Launch{.openFiles = openFiles, .cpus = 1});
    const Exit exit = server.wait(1s);
    Refusal refusal{exit.status, exit.err};
    std::smatch m;
    const std::regex line(
        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d open files limit (\d+) is too low: at least (\d+) are needed\n)");
    if (std::regex_match(exit.err, m, line) && m[1] == std::to_string(openFiles)) refusal.needed = std::stoi(m[2]);
    return refusal;
}

// A limit too low to serve at all ends the start within 1 s with status 1
// and one line naming it and the least that serves; that least serves, and
// one below it is refused in the same words.
TEST_F(Limits, LimitTooLowToServeEndsTheStart) {
    // A sanitizer's runtime takes descriptors of its own while it checks
    // (a pipe to probe memory), and reports what it cannot check: at these
    // limits it speaks for the program.
    if (std::getenv("SANITIZED_BUILD") != nullptr) GTEST_SKIP() << "a sanitizer needs descriptors of its own";
    const Refusal refused = startUnder(site_, 8);
    EXPECT_EQ(refused.status, 1);
    const int least = refused.needed;
    ASSERT_GT(least, 8) << refused.err;
    const Refusal below = startUnder(site_, least - 1);
    EXPECT_EQ(below.status, 1);
    EXPECT_EQ(below.needed, least) << below.err;

    Server server(site_, std::nullopt, {}, true, Launch{.openFiles = least, .cpus = 1});
    const auto start = std::chrono::steady_clock::now();
    std::string got;
    while (got != found_ && std::chrono::steady_clock::now() - start < 3s)
        got = summary(exchangeWithin2s("GET /" + kHead));
    EXPECT_EQ(got, found_) << server.errSoFar();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(server.running());
}

// A CPU cgroup of the test's own with a quota of `cpus`, version 1 or 2;
// path() empty where none can be made.
class CpuGroup {
public:
    explicit CpuGroup(double cpus) {
        const std::string name = "/authorize-redirect-test-cpu-" + std::to_string(::getpid());
        const long quota = long(cpus * 100000);
        if (std::filesystem::exists("/sys/fs/cgroup/cpu/cpu.cfs_quota_us")) {
            make("/sys/fs/cgroup/cpu" + name, {{"cpu.cfs_period_us", "100000"}, {"cpu.cfs_quota_us", std::to_string(quota)}});
        } else if (std::filesystem::exists("/sys/fs/cgroup/cgroup.controllers")) {
            std::ofstream("/sys/fs/cgroup/cgroup.subtree_control") << "+cpu" << std::flush;
            make("/sys/fs/cgroup" + name, {{"cpu.max", std::to_string(quota) + " 100000"}});
        }
    }
    ~CpuGroup() {
        if (path_.empty()) return;
        for (int i = 0; i < 100 && ::rmdir(path_.c_str()) != 0 && errno == EBUSY; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string& path() const { return path_; }

private:
    void make(const std::string& dir, std::vector<std::pair<std::string, std::string>> settings) {
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return;
        for (const auto& [file, value] : settings) {
            std::ofstream out(dir + "/" + file);
            out << value << std::flush;
            if (!out) {
                ::rmdir(dir.c_str());
                return;
            }
        }
        path_ = dir;
    }
    std::string path_;
};

// The process's own threads, not the kernel's io_uring workers among them
// nor the one that waits for the stop signals. A sanitizer's runtime may
// run one of its own.
int loopThreads(pid_t pid) {
    int threads = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("iou-", 0) != 0 && name != "stop-signals") ++threads;
    }
    return threads;
}

void expectLoops(const Server& server, int loops, const std::string& what) {
    // The port accepts before every loop's thread has begun.
    waitUntil([&] { return loopThreads(server.pid()) >= loops; }, std::chrono::seconds(5));
    const int threads = loopThreads(server.pid());
    EXPECT_GE(threads, loops) << what;
    EXPECT_LE(threads, loops + (std::getenv("SANITIZED_BUILD") != nullptr ? 1 : 0)) << what;
}

// With a CPU quota, as many loops run as the quota rounded up, whatever
// the affinity holds: each would otherwise be throttled in turn.
TEST_F(Limits, LoopsFollowTheCpuQuota) {
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 4)
        GTEST_SKIP() << "needs four CPUs";
    struct Case {
        double quota;
        int loops;
    };
    for (const Case c : {Case{1, 1}, Case{2.5, 3}}) {
        CpuGroup group(c.quota);
        if (group.path().empty()) GTEST_SKIP() << "no CPU cgroup can be made here";
        Launch launch;
        launch.cgroup = group.path();
        Server server(site_, std::nullopt, {}, true, launch);
        EXPECT_EQ(summary(exchangeWithin2s("GET /" + kHead)), found_) << c.quota;
        expectLoops(server, c.loops, "a quota of " + std::to_string(c.quota));
    }
    Server server(site_, std::nullopt, {}, true, Launch{.cpus = 4});
    EXPECT_EQ(summary(exchangeWithin2s("GET /" + kHead)), found_);
    expectLoops(server, 4, "no quota: a loop a CPU");
}

}  // namespace
