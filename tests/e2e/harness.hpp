// Runs the real authorize-redirect binary in a scratch site layout and talks
// to it on its real port. The port is fixed, so tests that use this run one
// after another (and, where possible, in a network namespace of their own).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// The binary under test: $SERVER_BINARY, which the test registration sets
// (one run for each event loop).
const char* serverBinary();

// site/api is the working directory; site/music/explore/.env the file.
class Site {
public:
    Site();
    ~Site();
    std::string apiDir() const { return root_ + "/api"; }
    std::string envPath() const { return root_ + "/music/explore/.env"; }
    // Replaces the environment file atomically.
    void writeEnv(const std::string& text) const;
    void removeEnv() const;
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

struct Exit {
    int status = -1;  // exit status, or -1 when killed or still running
    std::string out;  // what it wrote to standard output
    std::string err;  // what it wrote to standard error
};

// How to start the binary beyond the defaults.
struct Launch {
    int openFiles = 0;  // soft and hard limit on open files; 0 leaves it
    int cpus = 0;       // run on the first n CPUs; 0 leaves the affinity
    // A listening socket handed over as a service manager does: descriptor
    // 3, with LISTEN_FDS=1 and LISTEN_PID naming the process; -1: none.
    int listenFd = -1;
    // With listenFd, a second socket handed over beside it, named
    // "metrics" and passed first: descriptor 3, the service's 4, with
    // LISTEN_FDS=2 and LISTEN_FDNAMES=metrics:authorize-redirect; -1: none.
    int metricsFd = -1;
    // NAME=value entries added to the environment the binary starts with.
    std::vector<std::string> environment{};
    long addressSpaceMib = 0;         // RLIMIT_AS; 0 leaves it
    bool stderrReaderGone = false;    // standard error a pipe nobody reads any more
    std::string cgroup{};             // a cgroup directory the process joins first; empty: none
};

// A memory cgroup of the test's own, below the test's group, limited to
// limitMib (version 1 or 2, whichever the machine has). made() is false
// where none can be made (no permission, no controller); then a test falls
// back to RLIMIT_AS.
class MemoryGroup {
public:
    explicit MemoryGroup(long limitMib);
    ~MemoryGroup();
    bool made() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    // The most the group has used since it was made, in bytes.
    long long peakBytes() const;

private:
    std::string path_;
    bool v2_ = false;
};

// In a child about to exec: joins launch.cgroup, and sets the address-space
// and open-files limits and the CPUs, as launch says (the rest of it is the
// Server's to use). Makes system calls only, so that a child forked while
// other threads ran cannot wait for a lock one of them held.
void applyLimits(const Launch& launch);

class Server {
public:
    // Starts the binary in site.apiDir() with SPOTIFY_CLIENT_ID set to
    // clientId (unset when nullopt) and waits until the port accepts.
    explicit Server(const Site& site, std::optional<std::string> clientId = std::nullopt,
                    std::vector<std::string> args = {}, bool waitListening = true, Launch launch = {});
    // Resident memory in KiB, and CPU time used so far in seconds.
    long rssKib() const;
    double cpuSeconds() const;
    // What it has written to standard error so far.
    std::string errSoFar() const;
    ~Server();
    // Waits for the process to end (killing it after `limit`).
    Exit wait(std::chrono::milliseconds limit = std::chrono::seconds(5));
    pid_t pid() const { return pid_; }
    // Whether the process is still running.
    bool running() const;
    void signal(int number) const;

private:
    pid_t pid_ = -1;
    std::string outPath_, errPath_;
};

// A listening socket on the service's port, on every address as the
// service's own is; -1 on failure.
int listenOnServicePort();
// Connects to 127.0.0.1 on the service's port; -1 on failure.
int connectToService();
// Sends request, half-closes, and reads until the server closes.
std::string exchange(const std::string& request);
// Sends request in pieces of `piece` bytes, then reads as exchange does.
std::string exchangeInPieces(const std::string& request, std::size_t piece);
// Reads until n bytes or close; for keep-alive checks.
std::string readSome(int fd, std::size_t atLeast);
void sendAll(int fd, const std::string& data);

// Runs a shell command; returns its standard output.
std::string run(const std::string& command);

// Asks `done` every 10 ms until it holds or `limit` has passed; whether it
// held. For a state a slow machine reaches late, in place of a fixed sleep.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The port of a socket's own end, or with `peer` of the other's; 0 if none.
unsigned short portOf(int fd, bool peer = false);

// A TCP socket as the kernel lists it in /proc/PID/net/tcp and tcp6 (the
// network namespace of process PID): the numbers, never a tool's prose.
struct TcpSocket {
    std::string line;  // as the kernel wrote it, to show in a failure
    unsigned short localPort = 0;
    unsigned short remotePort = 0;
    int state = 0;              // 0x01 established, 0x08 close-wait, 0x0A listening, ...
    unsigned long txQueue = 0;  // bytes sent and not yet acknowledged
    unsigned long rxQueue = 0;  // bytes not yet read; for a listener, connections waiting to be accepted
    int timer = 0;              // 0 none, 1 retransmission, 2 keep-alive, 3 TIME_WAIT, 4 zero-window probe
    long timerTicks = 0;        // until it fires, in clock ticks (sysconf(_SC_CLK_TCK))
    int probes = 0;             // keep-alive or zero-window probes gone unanswered
    unsigned long inode = 0;
};
inline constexpr int kTcpEstablished = 0x01;
inline constexpr int kTcpSynReceived = 0x03;
inline constexpr int kTcpCloseWait = 0x08;
inline constexpr int kTcpListen = 0x0A;

// Every TCP socket, IPv4 and IPv6, of the network namespace of process pid.
std::vector<TcpSocket> tcpSockets(pid_t pid);
// The server's end of the connection whose client end is `client` (local
// port the service's, remote port the client's), accepted or still waiting
// in the listener's queue; nullopt if none.
std::optional<TcpSocket> serverEndOf(pid_t server, int client);
// The listening socket on the service's port, the first where each loop
// has its own, with rxQueue the connections waiting on all of them;
// nullopt once none listens.
std::optional<TcpSocket> serviceListener(pid_t server);
// How many connections on the service's port the server has not finished
// with: established, or closed by the client and not yet by the server
// (close-wait), whether accepted or still in the listener's queue.
int openServerConnections(pid_t server);
// Whether the server has read everything the client of `client` sent so
// far: its end exists and holds nothing unread.
bool serverHasRead(pid_t server, int client);
// Whether no connection on the service's port holds anything the server
// has not read, none waiting in the listener's queue either.
bool serverHasReadEverything(pid_t server);

// Copies, taken with pidfd_getfd, of the connected sockets the server holds
// on the service's port; the caller closes them. Empty when none can be
// taken (no pidfd_getfd, no permission).
std::vector<int> serverConnections(pid_t server);

}  // namespace e2e
