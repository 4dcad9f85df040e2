// The lifecycle driven through ConnectionEngine on each real backend, with
// real TCP connections on loopback and the kernel between: what a client
// reads, and the state its connection is in, after what it does. One suite,
// run once per backend; io_uring is skipped where it cannot be set up. A
// turn here frees nothing (a loop's turn ends in ConnectionEngine::endTurn),
// so that a closed connection's state can still be read.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "event/connection_engine.hpp"
#include "event/epoll_io.hpp"
#if AUTHORIZE_REDIRECT_IO_URING
#include "event/ring.hpp"
#include "event/uring_io.hpp"
#endif

namespace {

using event::Connection;
using event::State;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct EpollBackend {
    using Io = event::epoll::EpollIo;
    static constexpr int kAcceptFlags = SOCK_NONBLOCK | SOCK_CLOEXEC;

    EpollBackend() : set(::epoll_create1(EPOLL_CLOEXEC)) { io.watchIn(set); }
    ~EpollBackend() { ::close(set); }
    bool usable() const { return set >= 0; }
    void turn(event::ConnectionEngine<Io>& engine) {
        epoll_event events[64];
        const int n = ::epoll_wait(set, events, 64, 20);
        engine.tick(Clock::now());
        for (int i = 0; i < n; ++i) io.onEvents(static_cast<Connection*>(events[i].data.ptr), events[i].events);
        io.serveTurn(engine);
    }

    int set;
    Io io;
};

#if AUTHORIZE_REDIRECT_IO_URING
struct UringBackend {
    using Io = event::uring::UringIo;
    static constexpr int kAcceptFlags = SOCK_CLOEXEC;

    UringBackend() : ready(bool(ring.setUp())), io(ring) {}
    ~UringBackend() { ring.tearDown(); }
    bool usable() const { return ready; }
    void turn(event::ConnectionEngine<Io>& engine) {
        io_uring_cqe* cqe = nullptr;
        __kernel_timespec wait{0, 20'000'000};
        io_uring_submit_and_wait_timeout(&ring.ring, &cqe, 1, &wait, nullptr);
        engine.tick(Clock::now());
        unsigned head;
        unsigned seen = 0;
        io_uring_for_each_cqe(&ring.ring, head, cqe) {
            io.complete(engine, *cqe);
            engine.afterEvent();
            ++seen;
        }
        io_uring_cq_advance(&ring.ring, seen);
    }

    event::Ring ring;
    bool ready;
    Io io;
};
#endif

template <class Backend>
class Backends : public ::testing::Test {
protected:
    using Engine = event::ConnectionEngine<typename Backend::Io>;

    void SetUp() override {
        if (!backend_.usable()) GTEST_SKIP() << "this backend cannot be set up here";
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener_, 8), 0);
        socklen_t length = sizeof address_;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address_), &length);
    }
    void TearDown() override {
        // What the kernel still holds of the connections ends first.
        engine_.closeAll();
        engine_.endTurn();
        for (int i = 0; i < 50 && engine_.live() > 0; ++i) {
            backend_.turn(engine_);
            engine_.endTurn();
        }
        EXPECT_EQ(engine_.live(), 0u);
        if (client_ >= 0) ::close(client_);
        if (listener_ >= 0) ::close(listener_);
    }

    // A connection accepted, with small socket buffers on both ends when
    // `small` (so that a few answers fill them).
    Connection* accept(bool small = false) {
        client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int bytes = 4096;
        if (small) ::setsockopt(client_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        EXPECT_EQ(::connect(client_, reinterpret_cast<sockaddr*>(&address_), sizeof address_), 0);
        const int fd = ::accept4(listener_, nullptr, nullptr, Backend::kAcceptFlags);
        if (small) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
        EXPECT_TRUE(gate_.reserve());
        engine_.tick(Clock::now());
        return engine_.adopt(fd);
    }
    void clientShuts() {
        ::shutdown(client_, SHUT_WR);
        clientShut_ = true;
    }
    void clientSends(std::string_view bytes) {
        ASSERT_EQ(::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    // Turns, reading what comes, until done() or a generous deadline.
    void turnUntil(const std::function<bool()>& done) {
        for (const auto end = Clock::now() + 5s; !done() && Clock::now() < end;) {
            backend_.turn(engine_);
            read_ += clientReads();
        }
    }
    std::string clientReads() {
        std::string got;
        char bytes[16384];
        for (ssize_t n; (n = ::recv(client_, bytes, sizeof bytes, MSG_DONTWAIT)) > 0;) got.append(bytes, n);
        return got;
    }
    // After all it has read: "end" (a FIN), "reset", or "open". A reset
    // after a FIN reads as an end too, but leaves the socket closed rather
    // than waiting for its own close.
    std::string clientEnd() {
        char byte;
        const ssize_t n = ::recv(client_, &byte, 1, MSG_DONTWAIT);
        if (n < 0 && errno == ECONNRESET) return "reset";
        if (n != 0) return "open";
        // Once both ends are shut the socket is left closed anyway.
        if (clientShut_) return "end";
        tcp_info info{};
        socklen_t length = sizeof info;
        ::getsockopt(client_, IPPROTO_TCP, TCP_INFO, &info, &length);
        return info.tcpi_state == TCP_CLOSE ? "reset" : "end";
    }
    std::size_t answers() const {
        std::size_t n = 0;
        for (std::size_t at = read_.find("HTTP/1.1 "); at != std::string::npos; at = read_.find("HTTP/1.1 ", at + 1)) ++n;
        return n;
    }

    Backend backend_;
    event::AcceptGate gate_{0, 1};
    event::ClientMemory memory_{std::size_t(1) << 30};
    Engine engine_{backend_.io, gate_, memory_};
    int listener_ = -1;
    int client_ = -1;
    bool clientShut_ = false;
    sockaddr_in address_{};
    std::string read_;
};

#if AUTHORIZE_REDIRECT_IO_URING
using BackendTypes = ::testing::Types<EpollBackend, UringBackend>;
#else
using BackendTypes = ::testing::Types<EpollBackend>;
#endif
TYPED_TEST_SUITE(Backends, BackendTypes);

constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";

// A connection closed while an operation for it is queued and not yet
// handed to the kernel (its first receive, here): the next connection to
// take its descriptor's number loses nothing to it.
TYPED_TEST(Backends, AClosedNumbersNextHolderGetsNothingOfItsOperations) {
    Connection* c = this->accept();
    const int number = c->fd;
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&this->address_), sizeof this->address_), 0);
    this->engine_.closeAll();
    const int next = ::accept4(this->listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (next != number) {
        ::close(next);
        ::close(client);
        GTEST_SKIP() << "the number went elsewhere";
    }
    ASSERT_EQ(::send(client, "mine", 4, MSG_NOSIGNAL), 4);
    for (int i = 0; i < 3; ++i) this->backend_.turn(this->engine_);
    char got[8] = {};
    EXPECT_EQ(::recv(next, got, sizeof got, MSG_DONTWAIT), 4);
    EXPECT_EQ(std::string_view(got, 4), "mine");
    ::close(next);
    ::close(client);
}

TYPED_TEST(Backends, AnswersInPiecesAndKeepsAlive) {
    Connection* c = this->accept();
    this->clientSends("GET / HTTP/1.1\r\nHo");
    this->turnUntil([&] { return stateOf(c) == State::kReading; });
    EXPECT_EQ(stateOf(c), State::kReading);
    this->clientSends("st: h\r\n\r\n");
    this->turnUntil([&] { return this->answers() == 1; });
    EXPECT_EQ(stateOf(c), State::kIdle);
    EXPECT_EQ(this->clientEnd(), "open");
}

// Whatever the first read after the accept finds (nothing yet, or a
// request), the connection is watched for the next one from then on.
TYPED_TEST(Backends, TheRequestAfterTheFirstReadIsServed) {
    for (const bool sendsAtOnce : {false, true}) {
        SCOPED_TRACE(sendsAtOnce ? "request with the connection" : "silent at first");
        if (this->client_ >= 0) ::close(this->client_);
        this->read_.clear();
        Connection* c = this->accept();
        if (sendsAtOnce) this->clientSends(kRequest);
        for (int i = 0; i < 3; ++i) this->backend_.turn(this->engine_);
        if (!sendsAtOnce) {
            EXPECT_EQ(stateOf(c), State::kFresh);
            this->clientSends(kRequest);
        }
        this->turnUntil([&] { return this->answers() == 1; });
        EXPECT_EQ(stateOf(c), State::kIdle);
        this->clientSends(kRequest);
        this->turnUntil([&] { return this->answers() == 2; });
        EXPECT_EQ(this->answers(), 2u);
        EXPECT_EQ(this->clientEnd(), "open");
    }
}

// A client that does not read: its answers wait, input behind them is kept
// unserved, and all of them arrive once it reads; its end behind them
// closes the connection only once they are written.
TYPED_TEST(Backends, OutputTheSocketDoesNotTake) {
    Connection* c = this->accept(true);
    std::string pipelined;
    for (int i = 0; i < 1000; ++i) pipelined += kRequest;
    this->clientSends(pipelined);
    for (int i = 0; i < 20 && stateOf(c) != State::kWriting; ++i) this->backend_.turn(this->engine_);
    EXPECT_EQ(stateOf(c), State::kWriting);
    this->clientShuts();
    for (int i = 0; i < 5; ++i) this->backend_.turn(this->engine_);
    EXPECT_EQ(stateOf(c), State::kWriting);
    this->turnUntil([&] { return this->answers() == 1000 && stateOf(c) == State::kClosed; });
    EXPECT_EQ(this->answers(), 1000u);
    EXPECT_EQ(stateOf(c), State::kClosed);
    EXPECT_EQ(this->clientEnd(), "end");
}

TYPED_TEST(Backends, ARefusalLingersThenCloses) {
    Connection* c = this->accept();
    this->clientSends("GET / HTTP/1.1\r\n\r\n");
    this->turnUntil([&] { return stateOf(c) == State::kLingering; });
    EXPECT_EQ(stateOf(c), State::kLingering);
    this->clientSends("more the server drops");
    for (int i = 0; i < 3; ++i) this->backend_.turn(this->engine_);
    EXPECT_EQ(stateOf(c), State::kLingering);
    this->clientShuts();
    this->turnUntil([&] { return stateOf(c) == State::kClosed; });
    EXPECT_EQ(stateOf(c), State::kClosed);
    EXPECT_EQ(this->read_.substr(0, 12), "HTTP/1.1 400");
    EXPECT_EQ(this->clientEnd(), "end");
}

// Closed for room while its client's bytes wait unread: the client still
// reads a clean end, not a reset.
TYPED_TEST(Backends, RoomEndsWithAFinNotAReset) {
    Connection* c = this->accept();
    this->clientSends("GET / HTTP/1.1\r\nHo");
    this->turnUntil([&] { return stateOf(c) == State::kReading; });
    this->clientSends("st: h\r\nX-");
    // Quiet long enough to be closed for room.
    this->engine_.tick(Clock::now() + 1s);
    this->engine_.makeRoom(1);
    EXPECT_EQ(stateOf(c), State::kClosed);
    this->turnUntil([&] { return this->clientEnd() != "open"; });
    EXPECT_EQ(this->clientEnd(), "end");
}

TYPED_TEST(Backends, AStopDrainsTheQuiet) {
    Connection* c = this->accept();
    this->clientSends(kRequest);
    this->turnUntil([&] { return this->answers() == 1; });
    this->engine_.drainIdle();
    this->backend_.turn(this->engine_);
    this->engine_.drainIdle();
    EXPECT_EQ(stateOf(c), State::kLingering);
    this->turnUntil([&] { return this->clientEnd() != "open"; });
    EXPECT_EQ(this->clientEnd(), "end");
}

TYPED_TEST(Backends, AResetCloses) {
    Connection* c = this->accept();
    this->clientSends("GET / HTTP/1.1\r\nHo");
    this->turnUntil([&] { return stateOf(c) == State::kReading; });
    const linger abort{1, 0};
    ::setsockopt(this->client_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(this->client_);
    this->client_ = -1;
    this->turnUntil([&] { return stateOf(c) == State::kClosed; });
    EXPECT_EQ(stateOf(c), State::kClosed);
}

}  // namespace
