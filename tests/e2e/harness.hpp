// Runs the real authorize-redirect binary in a scratch site layout and talks
// to it on its real port. The port is fixed, so tests that use this run one
// after another (and, where possible, in a network namespace of their own).
#pragma once

#include <sys/types.h>

#include <chrono>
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

}  // namespace e2e
