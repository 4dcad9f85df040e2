/*
 * Accepts TCP connections on one listening socket and deals them out in turn to event loops, one
 * per usable CPU. Loop 0 runs on the caller's thread and does the accepting; it starts its own
 * share of sessions directly and passes the other descriptors through a locked inbox, with an
 * eventfd to wake the receiving loop. The loops and their wakeups are set up before any thread
 * starts, because the contexts do no locking of their own. A lasting accept error is stored and
 * stops loop 0, which lets listenAndServe return it.
 */
#include "http/listener.hpp"

#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>  // before Asio with g++ 12 in C++20

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "http/log.hpp"
#include "http/session.hpp"

namespace httpd {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto kFirstAcceptPause = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptPause = std::chrono::seconds(1);

// One event loop and the inbox through which the accepting loop hands it
// connections. Each loop runs on its own thread with Asio's internal locking
// off; the inbox is the only thing another thread touches.
struct Loop {
    asio::io_context context{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE};
    asio::posix::stream_descriptor wakeup{context};
    std::mutex inboxLock;
    std::vector<int> inbox;
    std::vector<int> taken;  // the loop's own copy of the inbox, reused
    tcp protocol = tcp::v6();

    // The wait fires once, so the handler arms it again after emptying the inbox. That pending
    // wait also keeps run() from returning for lack of work while the loop has no sessions.
    void awaitConnections() {
        wakeup.async_wait(asio::posix::stream_descriptor::wait_read, [this](error_code ec) {
            if (ec) return;
            std::uint64_t count;
            // Resets the eventfd's counter, and must come before the swap. In the other order a
            // descriptor pushed in between would have its wakeup swallowed here, and later pushes
            // would find the inbox non-empty and not write either, leaving all of them stranded.
            [[maybe_unused]] const ssize_t n = ::read(wakeup.native_handle(), &count, sizeof count);
            {
                std::lock_guard lock(inboxLock);
                // taken is empty here, so the swap empties the inbox and gives it a vector whose
                // capacity is reused. Sessions start after the lock is released, so the accepting
                // loop is not held up by them.
                taken.swap(inbox);
            }
            for (const int fd : taken) startSession(context, fd, protocol);
            taken.clear();
            awaitConnections();
        });
    }

    // Called from the accepting loop's thread.
    void hand(int fd) {
        bool wasEmpty;
        {
            std::lock_guard lock(inboxLock);
            wasEmpty = inbox.empty();
            inbox.push_back(fd);
        }
        // Only the push that finds the inbox empty writes: three descriptors handed over before
        // the loop wakes cost one write, and one swap takes all three.
        if (wasEmpty) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(wakeup.native_handle(), &one, sizeof one);
        }
    }
};

bool isTemporaryAcceptError(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Failures of one incoming connection that leave the listener sound.
bool isConnectionAcceptError(int error) {
    switch (error) {
        case ECONNABORTED: case EINTR: case EPROTO: case EPERM: case ENETDOWN: case ENOPROTOOPT:
        case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

// Whole seconds are printed as such: 1000 gives "1s", 640 gives "640ms".
std::string formatPause(std::chrono::milliseconds pause) {
    if (pause.count() % 1000 == 0) return std::to_string(pause.count() / 1000) + "s";
    return std::to_string(pause.count()) + "ms";
}

// strerrordesc_np returns null for an unknown number, which is then printed as "errno N". Only
// ASCII capitals are lowered.
std::string lowerErrorText(int error) {
    const char* text = ::strerrordesc_np(error);
    std::string out = text != nullptr ? text : "errno " + std::to_string(error);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// Runs wholly on loop 0's thread, its timer included, so its members need no lock. Its handlers
// capture this, so it must outlive them.
class Acceptor {
public:
    Acceptor(tcp::acceptor& acceptor, std::vector<std::unique_ptr<Loop>>& loops)
        : acceptor_(acceptor), loops_(loops), timer_(loops[0]->context) {}

    void start() { awaitConnection(); }
    const ListenerError& failure() const { return failure_; }

private:
    void awaitConnection() {
        acceptor_.async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
            if (ec) {
                failure_.text = "accept: " + ec.message();
                return loops_[0]->context.stop();
            }
            acceptAll();
        });
    }

    void acceptAll() {
        for (;;) {
            // The listener is non-blocking, so once the queue is drained this fails with EAGAIN
            // and the loop goes back to waiting.
            const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                pause_ = std::chrono::milliseconds(0);
                // With 4 loops, connections 0 to 5 go to loops 0, 1, 2, 3, 0, 1.
                Loop& loop = *loops_[next_++ % loops_.size()];
                if (&loop == loops_[0].get())
                    startSession(loop.context, fd, loop.protocol);
                else
                    loop.hand(fd);
                continue;
            }
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) return awaitConnection();
            if (isConnectionAcceptError(error)) continue;
            if (isTemporaryAcceptError(error)) return backOff(error);
            failure_.text = "accept4: " + lowerErrorText(error);
            return loops_[0]->context.stop();
        }
    }

    void backOff(int error) {
        // Failures in a row pause 5, 10, 20, 40, 80, 160, 320 and 640 ms, then 1280 is capped to 1
        // s; an accepted connection resets the pause to 0.
        pause_ = pause_.count() == 0 ? kFirstAcceptPause : std::min<std::chrono::milliseconds>(pause_ * 2, kMaxAcceptPause);
        logLine("http: Accept error: accept4: " + lowerErrorText(error) + "; retrying in " + formatPause(pause_));
        timer_.expires_after(pause_);
        // No readiness wait is armed during the pause: the listener stays readable while
        // connections queue, so such a wait would fire at once and spin.
        timer_.async_wait([this](error_code ec) {
            if (!ec) acceptAll();
        });
    }

    tcp::acceptor& acceptor_;
    std::vector<std::unique_ptr<Loop>>& loops_;
    asio::steady_timer timer_;
    std::chrono::milliseconds pause_{0};
    std::size_t next_ = 0;
    ListenerError failure_;
};

// The CPUs this process may run on, as its affinity mask says.
std::vector<int> usableCpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    // If the mask cannot be read, one entry of -1 gives a single unpinned loop; callers rely on
    // the list never being empty.
    if (cpus.empty()) cpus.push_back(-1);
    return cpus;
}

// Keeps the calling thread on one CPU, so that each loop keeps its caches
// and two loops never queue for the same CPU.
void pinTo(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::sched_setaffinity(0, sizeof set, &set);
}

// Each step runs only if those before it succeeded, so the first error is the one returned. On
// failure the acceptor is closed again, which lets the caller reopen it for IPv4.
error_code openOn(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec && endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) acceptor.non_blocking(true, ec);
    if (ec && acceptor.is_open()) {
        error_code ignored;
        acceptor.close(ignored);
    }
    return ec;
}

}  // namespace

void raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

ListenerError listenAndServe(unsigned short port) {
    // The loops, the acceptor and its state outlive this call: when
    // accepting fails for good the other loops still run until the process
    // ends, so none of it is ever destroyed.
    auto& loops = *new std::vector<std::unique_ptr<Loop>>;
    const std::vector<int> cpus = usableCpus();
    const std::size_t count = cpus.size();
    for (std::size_t i = 0; i < count; ++i) loops.push_back(std::make_unique<Loop>());

    auto& acceptor = *new tcp::acceptor(loops[0]->context);
    error_code ec = openOn(acceptor, {tcp::v6(), port});
    tcp protocol = tcp::v6();
    // Only a lack of IPv6 leads to the second try; a port already in use is reported as it is.
    if (ec == asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL) {
        protocol = tcp::v4();
        ec = openOn(acceptor, {tcp::v4(), port});
    }
    if (ec) return {"listen tcp :" + std::to_string(port) + ": " + ec.message()};

    // Starts at 1 because loop 0 is never handed anything through an inbox. The eventfd keeps its
    // count, so a descriptor handed over before the loop's thread runs is not missed.
    for (std::size_t i = 1; i < count; ++i) {
        Loop& loop = *loops[i];
        loop.protocol = protocol;
        const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0) return {"eventfd: " + lowerErrorText(errno)};
        loop.wakeup.assign(fd);
        loop.awaitConnections();
    }
    loops[0]->protocol = protocol;

    auto& accepting = *new Acceptor(acceptor, loops);
    // Only arms the wait; nothing is accepted until loop 0 runs below.
    accepting.start();
    for (std::size_t i = 1; i < count; ++i) {
        try {
            std::thread([&loop = *loops[i], cpu = cpus[i]] {
                pinTo(cpu);
                loop.context.run();
            }).detach();
        } catch (const std::system_error& e) {
            return {std::string("thread: ") + e.what()};
        }
    }
    pinTo(cpus[0]);
    // Returns once the Acceptor has set its failure and stopped this context, both on this thread,
    // so failure() is read without a lock.
    loops[0]->context.run();
    return accepting.failure();
}

}  // namespace httpd
