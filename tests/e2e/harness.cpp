/*
 * Runs the service as a child process in a temporary site directory, talks to it over loopback TCP
 * and watches it from outside. A Site must exist before the Server started on it; the Server
 * constructor forks, applies the limits, executes the binary and, unless told not to wait, polls
 * until a connection succeeds, the child ends or 30 s pass. The server's output goes to files in
 * the site directory, readable while it runs and collected by wait(). What its sockets are doing
 * is read from /proc tables and from duplicates of its descriptors, matched by the one service
 * port.
 */
#include "harness.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>

namespace e2e {
namespace {

namespace fs = std::filesystem;
// The /proc tables list the sockets of a whole network namespace, so this port is what picks out
// the service's own.
constexpr int kPort = 9753;

// Gives an empty string when the file cannot be opened, the same as for an empty file.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// execve searches no PATH and the child has changed directory by then, so a relative name is
// resolved from the site's api directory.
const char* serverBinary() {
    const char* binary = std::getenv("SERVER_BINARY");
    return binary != nullptr ? binary : "authorize-redirect";
}

// The server runs in api and reads ../music/explore/.env, so both directories must stand side by
// side. mkdtemp fills in the X's in place, hence the writable array.
Site::Site() {
    char pattern[] = "/tmp/site-XXXXXX";
    root_ = ::mkdtemp(pattern);
    fs::create_directories(root_ + "/api");
    fs::create_directories(root_ + "/music/explore");
}

Site::~Site() { fs::remove_all(root_); }

// A rename within one directory replaces the file in one step, so a reader gets the old text or
// the new, never half. The unnamed stream is closed at the end of its statement, before the
// rename. The temporary name is fixed, so two threads must not write at once.
void Site::writeEnv(const std::string& text) const {
    const std::string next = envPath() + ".next";
    std::ofstream(next, std::ios::binary) << text;
    fs::rename(next, envPath());
}

void Site::removeEnv() const { fs::remove_all(envPath()); }

// Runs in the child between fork and exec, so it must not allocate or take locks. The limits
// outlast the exec. The group is joined before the descriptor limit is set, since that needs one
// more descriptor.
void applyLimits(const Launch& launch) {
    if (!launch.cgroup.empty()) {
        constexpr char kProcs[] = "/cgroup.procs";
        char path[4096];
        // sizeof kProcs is 14, the 13 characters and the ending NUL, so a group path of up to 4082
        // characters fits.
        if (launch.cgroup.size() + sizeof kProcs > sizeof path) ::_exit(126);
        std::memcpy(path, launch.cgroup.data(), launch.cgroup.size());
        std::memcpy(path + launch.cgroup.size(), kProcs, sizeof kProcs);
        // std::to_chars takes no lock and allocates nothing, as a forked
        // child needs; streams and std::to_string may do either.
        char pid[21];
        const char* end = std::to_chars(pid, pid + sizeof pid, ::getpid()).ptr;
        const int procs = ::open(path, O_WRONLY | O_CLOEXEC);
        if (procs < 0 || ::write(procs, pid, std::size_t(end - pid)) != end - pid) ::_exit(126);
        ::close(procs);
    }
    if (launch.addressSpaceMib > 0) {
        // MiB to bytes: 3072 << 20 is 3221225472. Soft and hard limit are equal, so an
        // unprivileged server cannot raise its own.
        const rlimit limit{rlim_t(launch.addressSpaceMib) << 20, rlim_t(launch.addressSpaceMib) << 20};
        ::setrlimit(RLIMIT_AS, &limit);
    }
    if (launch.openFiles > 0) {
        const rlimit limit{rlim_t(launch.openFiles), rlim_t(launch.openFiles)};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (launch.cpus > 0) {
        // The first of the CPUs this test may use, so that a test run
        // under taskset keeps its servers there too.
        cpu_set_t allowed;
        cpu_set_t set;
        CPU_ZERO(&set);
        // If the mask cannot be read, none is picked below and the affinity stays as inherited.
        // With CPUs 4 to 7 allowed and two asked for, the server gets 4 and 5.
        if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) CPU_ZERO(&allowed);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < launch.cpus; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_SET(cpu, &set);
                ++taken;
            }
        if (CPU_COUNT(&set) > 0) ::sched_setaffinity(0, sizeof set, &set);
    }
}

// Arguments and environment are laid out as arrays of pointers into strings owned here, which must
// not move or change between the fork and the exec.
Server::Server(const Site& site, std::optional<std::string> clientId, std::vector<std::string> args,
               bool waitListening, Launch launch) {
    outPath_ = site.root() + "/stdout";
    errPath_ = site.root() + "/stderr";
    int pipeEnds[2] = {-1, -1};
    if (launch.stderrReaderGone && ::pipe(pipeEnds) != 0) return;
    // Everything the child needs is made here: a thread of this process
    // (a test's client or file swapper, a sanitizer's own) may hold the
    // allocator's lock at the fork, and the child would wait for it for good.
    const std::string apiDir = site.apiDir();
    std::vector<char*> argv{const_cast<char*>(serverBinary())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The entries the child gets besides the inherited ones. Their addresses are taken only after
    // the last push_back, because growing the vector moves the strings.
    std::vector<std::string> added;
    if (clientId) added.push_back("SPOTIFY_CLIENT_ID=" + *clientId);
    // Stopped at once by SIGTERM unless the test names the drain (an entry
    // of the name alone leaves it unset, for the default).
    const bool drainAsked = std::any_of(launch.environment.begin(), launch.environment.end(),
                                        [](const std::string& e) { return e.starts_with("AUTHORIZE_REDIRECT_DRAIN"); });
    if (!drainAsked) added.push_back("AUTHORIZE_REDIRECT_DRAIN=0");
    added.insert(added.end(), launch.environment.begin(), launch.environment.end());
    const bool twoSockets = launch.listenFd >= 0 && launch.metricsFd >= 0;
    if (twoSockets) added.push_back("LISTEN_FDNAMES=metrics:authorize-redirect");
    if (launch.listenFd >= 0) {
        added.push_back(twoSockets ? "LISTEN_FDS=2" : "LISTEN_FDS=1");
        // The child's pid is known only after the fork, so room for 20 digits is reserved as NUL
        // bytes and the child writes over them: pid 4321 leaves "LISTEN_PID=4321" with NULs behind
        // it. This must stay the last entry, as the child finds it with added.back().
        added.push_back("LISTEN_PID=" + std::string(20, '\0'));
    }
    std::vector<char*> envp;
    // Variables that steer the service are not inherited, so a test's result does not depend on
    // the shell it was started from; those a test wants come from added.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view name(*entry, std::strcspn(*entry, "="));
        if (name != "SPOTIFY_CLIENT_ID" && name != "LISTEN_FDS" && name != "LISTEN_PID" &&
            name != "LISTEN_FDNAMES" && name != "AUTHORIZE_REDIRECT_METRICS" && name != "AUTHORIZE_REDIRECT_DRAIN")
            envp.push_back(*entry);
    }
    for (std::string& entry : added) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        // A test process that dies leaves no server holding the port.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::chdir(apiDir.c_str()) != 0) ::_exit(127);
        const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // The pipe takes the place of the stderr file, which then stays empty for errSoFar() and
        // wait().
        if (launch.stderrReaderGone) {
            ::dup2(pipeEnds[1], 2);
            ::close(pipeEnds[0]);
            ::close(pipeEnds[1]);
        }
        // Comes after the output files are opened, so that a low descriptor limit cannot stop them
        // from opening.
        applyLimits(launch);
        if (twoSockets) {
            // Moved out of the way first: either may be 3 or 4 now.
            const int metrics = ::fcntl(launch.metricsFd, F_DUPFD, 10);
            // F_DUPFD gives the lowest free descriptor from 10 up, clear of 3 and 4. The
            // descriptor limit just applied must leave room for both copies.
            const int service = ::fcntl(launch.listenFd, F_DUPFD, 10);
            ::dup2(metrics, 3);
            ::dup2(service, 4);
        } else if (launch.listenFd >= 0 && launch.listenFd != 3) {
            ::dup2(launch.listenFd, 3);
        }
        // dup2 clears close-on-exec on the copy, but a socket that already was 3 has had no dup2
        // and may still carry the flag; exec would then close it.
        if (launch.listenFd >= 0) {
            ::fcntl(3, F_SETFD, 0);
            std::string& listenPid = added.back();
            std::to_chars(listenPid.data() + std::strlen("LISTEN_PID="), listenPid.data() + listenPid.size(),
                          ::getpid());
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (launch.stderrReaderGone) {
        // Both read ends go: writing to the pipe now fails with EPIPE.
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
    }
    // The caller must then do its own waiting: the child may not even have reached exec yet.
    if (!waitListening) return;
    // However long a loaded machine takes to start it, unless it ends first.
    waitUntil(
        [this] {
            // Each successful probe is a real connection that the server sees opened and closed.
            // The outcome of the wait is not reported, so after 30 s the constructor returns all
            // the same.
            const int fd = connectToService();
            if (fd >= 0) ::close(fd);
            return fd >= 0 || !running();
        },
        std::chrono::seconds(30));
}

namespace {

// A missing file gives an empty line, which the callers below take as "not there".
std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// This process's group under a hierarchy: "4:memory:/a/b" gives "/a/b"
// for "memory", "0::/a/b" for the unified one ("").
std::string ownGroup(const std::string& controller) {
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        const auto first = line.find(':');
        // Without a first colon, npos + 1 wraps to 0 and this search finds nothing either, so one
        // check covers both.
        const auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        // The whole controller field must match, so a list such as "cpu,memory" is not found under
        // "memory".
        if (line.substr(first + 1, second - first - 1) == controller) return line.substr(second + 1);
    }
    return "";
}

}  // namespace

// path_ is set only once a group has been made and its limit confirmed; it stays empty where the
// machine allows neither. The pid in the name keeps test processes running side by side apart.
MemoryGroup::MemoryGroup(long limitMib) {
    const std::string name = "/authorize-redirect-test-" + std::to_string(::getpid());
    const std::string limit = std::to_string(limitMib << 20);
    auto tryMake = [&](const std::string& parent, const char* limitFile) {
        const std::string dir = parent + name;
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
        std::ofstream out(dir + "/" + limitFile);
        out << limit << std::flush;
        // The limit is read back, as a write that seems to succeed does not prove the kernel took
        // the value: 64 MiB must read "67108864".
        if (!out || firstLine(dir + "/" + limitFile) != limit) {
            ::rmdir(dir.c_str());
            return false;
        }
        path_ = dir;
        return true;
    };
    if (fs::exists("/sys/fs/cgroup/memory/memory.limit_in_bytes")) {
        // Version 1: the memory hierarchy, below this process's group
        // where it is visible, else at the hierarchy's root.
        const std::string own = "/sys/fs/cgroup/memory" + ownGroup("memory");
        // Own group first; if the group cannot be made there, the hierarchy's root is tried as
        // well.
        if (tryMake(fs::exists(own) ? own : "/sys/fs/cgroup/memory", "memory.limit_in_bytes")) return;
        tryMake("/sys/fs/cgroup/memory", "memory.limit_in_bytes");
        return;
    }
    if (fs::exists("/sys/fs/cgroup/cgroup.controllers")) {
        v2_ = true;
        const std::string own = "/sys/fs/cgroup" + ownGroup("");
        // In version 2 a child group has memory.max only if its parent passes the memory
        // controller down. A failure to enable it shows in tryMake's read-back.
        if (firstLine(own + "/cgroup.subtree_control").find("memory") == std::string::npos) {
            std::ofstream enable(own + "/cgroup.subtree_control");
            enable << "+memory" << std::flush;
        }
        tryMake(own, "memory.max");
    }
}

// rmdir gives EBUSY while a process is still in the group, so it is retried for about 2 s (100
// times 20 ms); other errors end the attempts.
MemoryGroup::~MemoryGroup() {
    if (path_.empty()) return;
    // Its processes are gone by now, or about to be.
    for (int i = 0; i < 100 && ::rmdir(path_.c_str()) != 0 && errno == EBUSY; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Gives -1 when the kernel offers no such file or no group was made.
long long MemoryGroup::peakBytes() const {
    const std::string line = firstLine(path_ + (v2_ ? "/memory.peak" : "/memory.max_usage_in_bytes"));
    return line.empty() ? -1 : std::stoll(line);
}

// In KiB; stol skips the blanks after the label and stops at "kB". Gives -1 once the process has
// ended, since a zombie has no VmRSS line.
long Server::rssKib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// The command name, field 2, may itself hold blanks and parentheses, so counting starts after the
// last ')', at field 3. With 100 ticks a second, 250 ticks give 2.5. Call it before wait() has
// reaped the process.
double Server::cpuSeconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stol(field);  // utime, stime
    return double(ticks) / double(::sysconf(_SC_CLK_TCK));
}

// The guard matters: kill with -1, the value wait() leaves, would signal every process this user
// may signal.
void Server::signal(int number) const {
    if (pid_ > 0) ::kill(pid_, number);
}

std::string Server::errSoFar() const { return slurp(errPath_); }

bool Server::running() const {
    // Asked without reaping, so that the destructor still finds it.
    siginfo_t info{};
    // With WNOHANG, waitid also returns 0 when the child has not ended; si_pid, zeroed beforehand,
    // tells the two apart.
    return pid_ > 0 && ::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

Server::~Server() {
    // wait() has already reaped the server and set pid_ to -1, so an exit the test expected is not
    // reported here.
    if (pid_ <= 0) return;
    int status = 0;
    // A server that ended on its own while a test expected it to serve
    // says why on standard error (a sanitizer's report, say).
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        std::fprintf(stderr, "server ended early (status %d); its standard error:\n%s\n", status,
                     errSoFar().c_str());
        return;
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

// Polls every 5 ms rather than blocking, so that a server that does not end is killed at the
// limit.
Exit Server::wait(std::chrono::milliseconds limit) {
    Exit exit;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            // Marks a server killed at the limit. exit.status then keeps its initial value, as it
            // does when a signal ended the process.
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    if (status != -1 && WIFEXITED(status)) exit.status = WEXITSTATUS(status);
    exit.out = slurp(outPath_);
    exit.err = slurp(errPath_);
    return exit;
}

// With IPV6_V6ONLY off, the one socket also takes the IPv4 clients made by connectToService().
// SO_REUSEADDR lets it bind while connections of an earlier server linger in TIME_WAIT. The caller
// closes the descriptor; -1 means the port could not be had.
int listenOnServicePort() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1, off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(kPort);
    addr.sin6_addr = in6addr_any;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Success means the kernel queued the connection on the listener, not that the server has accepted
// it. The caller closes the descriptor.
int connectToService() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Stops silently if the server closes, and tests judge by what they read back. MSG_NOSIGNAL keeps
// such a close from killing the test with SIGPIPE.
void sendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// Blocks until that many bytes have come or the connection ends, and may return more than asked
// for. npos reads to the end of the connection.
std::string readSome(int fd, std::size_t atLeast) {
    std::string got;
    char buf[65536];
    while (got.size() < atLeast) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// A request of 7 bytes in pieces of 3 goes out as 3, 3 and 1; piece must be above 0 or the loop
// never advances. It returns once the server closes its side, after the client has ended its own.
std::string exchangeInPieces(const std::string& request, std::size_t piece) {
    const int fd = connectToService();
    // Distinct from "", which means connected but closed without an answer.
    if (fd < 0) return "(no connection)";
    // Read concurrently, so that a server that answers early and stops
    // reading cannot block the sender.
    std::string got;
    std::thread reader([&] { got = readSome(fd, std::string::npos); });
    for (std::size_t at = 0; at < request.size(); at += piece) sendAll(fd, request.substr(at, piece));
    ::shutdown(fd, SHUT_WR);
    reader.join();
    ::close(fd);
    return got;
}

// One more than the size sends everything in one piece and keeps the step above 0 for an empty
// request.
std::string exchange(const std::string& request) { return exchangeInPieces(request, request.size() + 1); }

// The condition is tested before the deadline, so it runs at least once even with a limit of zero.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Gives 0 when the socket has no such address, as a listener has no peer, or is not an IP socket.
unsigned short portOf(int fd, bool peer) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    auto* at = reinterpret_cast<sockaddr*>(&address);
    if ((peer ? ::getpeername(fd, at, &size) : ::getsockname(fd, at, &size)) != 0) return 0;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

std::vector<TcpSocket> tcpSockets(pid_t pid) {
    std::vector<TcpSocket> sockets;
    for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            // sl local_address rem_address st tx_queue:rx_queue tr:tm->when
            // retrnsmt uid timeout inode ...; all but uid, timeout and inode
            // in hexadecimal.
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
                continue;
            const auto colon = [](const std::string& field) { return field.find(':'); };
            if (colon(local) == std::string::npos || colon(remote) == std::string::npos ||
                colon(queues) == std::string::npos || colon(timer) == std::string::npos)
                continue;
            TcpSocket socket;
            socket.line = line;
            // The port follows the only colon, in tcp6 as well: "0100007F:2619" gives 0x2619,
            // which is 9753.
            socket.localPort = static_cast<unsigned short>(std::stoul(local.substr(colon(local) + 1), nullptr, 16));
            socket.remotePort = static_cast<unsigned short>(std::stoul(remote.substr(colon(remote) + 1), nullptr, 16));
            socket.state = std::stoi(state, nullptr, 16);
            socket.txQueue = std::stoul(queues.substr(0, colon(queues)), nullptr, 16);
            socket.rxQueue = std::stoul(queues.substr(colon(queues) + 1), nullptr, 16);
            socket.timer = std::stoi(timer.substr(0, colon(timer)), nullptr, 16);
            socket.timerTicks = std::stol(timer.substr(colon(timer) + 1), nullptr, 16);
            // For TCP the kernel prints the count of unanswered window probes in the timeout
            // column, in decimal.
            socket.probes = std::stoi(timeout);
            socket.inode = std::stoul(inode);
            sockets.push_back(socket);
        }
    }
    return sockets;
}

// On loopback both ends of a connection are in the table; the server's has the service port as
// local and the client's port as remote.
std::optional<TcpSocket> serverEndOf(pid_t server, int client) {
    const unsigned short port = portOf(client);
    for (const TcpSocket& socket : tcpSockets(server))
        if (socket.localPort == kPort && socket.remotePort == port && socket.state != kTcpListen) return socket;
    return std::nullopt;
}

// For a listener, rxQueue counts connections waiting to be accepted. If several sockets listen on
// the port, with 3 and 5 waiting, the first is returned with 8.
std::optional<TcpSocket> serviceListener(pid_t server) {
    std::optional<TcpSocket> first;
    unsigned long waiting = 0;
    for (const TcpSocket& socket : tcpSockets(server))
        if (socket.localPort == kPort && socket.state == kTcpListen) {
            if (!first) first = socket;
            waiting += socket.rxQueue;
        }
    if (first) first->rxQueue = waiting;
    return first;
}

// Connections the server has begun to close, or that linger in TIME_WAIT, are not counted.
int openServerConnections(pid_t server) {
    int open = 0;
    for (const TcpSocket& socket : tcpSockets(server))
        if (socket.localPort == kPort &&
            (socket.state == kTcpEstablished || socket.state == kTcpSynReceived || socket.state == kTcpCloseWait))
            ++open;
    return open;
}

bool serverHasRead(pid_t server, int client) {
    const std::optional<TcpSocket> end = serverEndOf(server, client);
    return end && end->rxQueue == 0;
}

// The listener counts too, so connections still waiting to be accepted make this false. With no
// sockets left it is true, so callers check separately that the server lives.
bool serverHasReadEverything(pid_t server) {
    for (const TcpSocket& socket : tcpSockets(server))
        if (socket.localPort == kPort && socket.rxQueue != 0) return false;
    return true;
}

// Returns duplicates of the server's descriptors. The caller must close each one: a duplicate
// keeps the connection open even after the server has closed its own. The result is empty if the
// process cannot be opened.
std::vector<int> serverConnections(pid_t server) {
    std::vector<int> connections;
    const int pidfd = int(::syscall(SYS_pidfd_open, server, 0));
    if (pidfd < 0) return connections;
    DIR* dir = ::opendir(("/proc/" + std::to_string(server) + "/fd").c_str());
    while (const dirent* entry = dir != nullptr ? ::readdir(dir) : nullptr) {
        if (entry->d_name[0] == '.') continue;
        const int fd = int(::syscall(SYS_pidfd_getfd, pidfd, std::atoi(entry->d_name), 0));
        if (fd < 0) continue;
        // The listener has the same local port but no peer, so the second test leaves it out.
        if (portOf(fd) == kPort && portOf(fd, true) != 0)
            connections.push_back(fd);
        else
            ::close(fd);
    }
    if (dir != nullptr) ::closedir(dir);
    ::close(pidfd);
    return connections;
}

// Collects standard output only; the exit status is dropped, and a command that cannot be started
// gives an empty string.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

}  // namespace e2e
