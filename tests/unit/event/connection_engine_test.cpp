// Each cell of the lifecycle's table (event/lifecycle.hpp), driven through
// ConnectionEngine on a backend that moves no bytes itself: the state a
// connection is in after each event from each state, and what its client
// is sent. The connections are real sockets (a pair each), so that what
// the engine shuts and closes can be read from the client's end.
#include "event/connection_engine.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using event::Connection;
using event::SendResult;
using event::State;
using namespace std::chrono_literals;

// Takes every send whole, or none while its socket is "full"; tells the
// engine nothing of its own accord.
struct FakeIo {
    bool full = false;
    bool holdsOutput = false;  // a send in flight keeps the output past a close
    bool names = false;        // still names closed connections
    Connection* started = nullptr;
    std::string written;
    bool readingPaused = false;

    bool start(Connection* c) {
        started = c;
        return true;
    }
    SendResult send(Connection* c) {
        if (full) return SendResult::kPending;
        const std::string_view bytes = event::toSend(*c->out);
        written.append(bytes.substr(c->out->sent));
        c->out->sent = bytes.size();
        return SendResult::kAll;
    }
    void pauseReading(Connection*) { readingPaused = true; }
    void resumeReading(Connection*) { readingPaused = false; }
    void lingerReading(Connection*) {}
    bool close(Connection* c) { return holdsOutput && c->out; }
    bool busy(const Connection*) const { return names; }
};

using Engine = event::ConnectionEngine<FakeIo>;

constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";

class Engines : public ::testing::Test {
protected:
    // A connection accepted at start_, with the client's end kept.
    Connection* accept() {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        client_ = pair[1];
        EXPECT_TRUE(gate_.reserve());
        engine_.tick(start_);
        engine_.adopt(pair[0]);
        return io_.started;
    }
    // Whether the client reads the end of the stream (after what was sent).
    bool clientSeesEnd() {
        char byte;
        return ::recv(client_, &byte, 1, MSG_DONTWAIT) == 0;
    }
    void TearDown() override {
        if (client_ >= 0) ::close(client_);
    }

    FakeIo io_;
    event::AcceptGate gate_{0, 1};
    // So small that any held request is over it: only keepWithinBudget,
    // called by the memory row alone, looks.
    event::ClientMemory memory_{2};
    Engine engine_{io_, gate_, memory_};
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    int client_ = -1;
};

// Brings a connection accepted just now into a state.
using Into = std::function<void(Engine&, FakeIo&, Connection*)>;
const Into kFresh = [](Engine&, FakeIo&, Connection*) {};
const Into kIdle = [](Engine& e, FakeIo&, Connection* c) { e.received(c, kRequest); };
const Into kReading = [](Engine& e, FakeIo&, Connection* c) { e.received(c, "GET / HTTP/1.1\r\nHo"); };
const Into kWriting = [](Engine& e, FakeIo& io, Connection* c) {
    io.full = true;
    e.received(c, kRequest);
};
// A refusal ends the connection: it lingers once its answer is written.
const Into kLingering = [](Engine& e, FakeIo&, Connection* c) { e.received(c, "GET / HTTP/1.1\r\n\r\n"); };

TEST_F(Engines, EachCellOfTheTable) {
    using Event = std::function<void(Engine&, FakeIo&, Connection*, std::chrono::steady_clock::time_point)>;
    const Event input = [](Engine& e, FakeIo&, Connection* c, auto) { e.received(c, kRequest); };
    const Event rest = [](Engine& e, FakeIo&, Connection* c, auto) { e.received(c, "st: h\r\n\r\n"); };
    const Event written = [](Engine& e, FakeIo& io, Connection* c, auto) {
        io.full = false;
        e.writable(c);
    };
    const Event peerEnd = [](Engine& e, FakeIo&, Connection* c, auto) { e.peerEnded(c); };
    const Event error = [](Engine& e, FakeIo&, Connection* c, auto) { e.failed(c); };
    const Event room = [](Engine& e, FakeIo&, Connection*, auto start) {
        // Quiet long enough to be closed for room, not yet slow.
        e.tick(start + 1s);
        e.makeRoom(1);
    };
    const Event memory = [](Engine& e, FakeIo&, Connection*, auto) { e.keepWithinBudget(); };
    const Event stop = [](Engine& e, FakeIo&, Connection*, auto) {
        e.drainIdle();
        e.drainIdle();
    };
    const Event lingerOver = [](Engine& e, FakeIo&, Connection*, auto start) { e.expireLingering(start + 2s); };

    struct Case {
        std::string_view name;
        const Into& from;
        Event event;
        State want;
        std::string_view sent;  // the start of what the event sends the client (no route: any answer), or ""
        bool end;               // the client then reads the end
    };
    const Case cases[] = {
        {"fresh: input", kFresh, input, State::kIdle, "HTTP/1.1 ", false},
        {"fresh: part of a head", kFresh, [](Engine& e, FakeIo&, Connection* c, auto) { e.received(c, "GE"); },
         State::kReading, "", false},
        {"fresh: the peer's end", kFresh, peerEnd, State::kClosed, "", true},
        {"fresh: an error", kFresh, error, State::kClosed, "", true},
        {"fresh: no room", kFresh, room, State::kClosed, "", true},
        {"fresh: a stop", kFresh, stop, State::kLingering, "", true},

        {"idle: input", kIdle, input, State::kIdle, "HTTP/1.1 ", false},
        {"idle: input the socket does not take", kIdle,
         [](Engine& e, FakeIo& io, Connection* c, auto) {
             io.full = true;
             e.received(c, kRequest);
         },
         State::kWriting, "", false},
        {"idle: the peer's end", kIdle, peerEnd, State::kClosed, "", true},
        {"idle: an error", kIdle, error, State::kClosed, "", true},
        {"idle: no room", kIdle, room, State::kClosed, "", true},
        {"idle: over the memory budget", kIdle, memory, State::kIdle, "", false},
        {"idle: a stop", kIdle, stop, State::kLingering, "", true},

        {"reading: the rest", kReading, rest, State::kIdle, "HTTP/1.1 ", false},
        {"reading: the peer's end", kReading, peerEnd, State::kClosed, "", true},
        {"reading: an error", kReading, error, State::kClosed, "", true},
        {"reading: no room, quiet", kReading, room, State::kClosed, "", true},
        {"reading: over the memory budget", kReading, memory, State::kLingering, "HTTP/1.1 431", true},
        {"reading: a stop", kReading, stop, State::kReading, "", false},

        {"writing: input is kept, not served", kWriting, input, State::kWriting, "", false},
        {"writing: all written", kWriting, written, State::kIdle, "HTTP/1.1 ", false},
        {"writing: the peer's end waits for the output", kWriting, peerEnd, State::kWriting, "", false},
        {"writing: an error", kWriting, error, State::kClosed, "", true},
        {"writing: no room, the output left waiting", kWriting, room, State::kClosed, "", true},
        {"writing: over the memory budget", kWriting, memory, State::kClosed, "", true},
        {"writing: a stop", kWriting, stop, State::kWriting, "", false},

        {"lingering: input is dropped", kLingering, input, State::kLingering, "", true},
        {"lingering: the peer's end", kLingering, peerEnd, State::kClosed, "", true},
        {"lingering: an error", kLingering, error, State::kClosed, "", true},
        {"lingering a second: no room", kLingering, room, State::kClosed, "", true},
        {"lingering: over", kLingering, lingerOver, State::kClosed, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        io_ = FakeIo{};
        Connection* conn = accept();
        c.from(engine_, io_, conn);
        io_.written.clear();
        c.event(engine_, io_, conn, start_);
        EXPECT_EQ(stateOf(conn), c.want);
        EXPECT_EQ(io_.written.substr(0, c.sent.size()), c.sent);
        if (c.sent.empty()) {
            EXPECT_EQ(io_.written, "");
        }
        EXPECT_EQ(clientSeesEnd(), c.end);
        // Leave nothing for the next row: whatever is left closes.
        engine_.closeAll();
        engine_.endTurn();
        EXPECT_EQ(engine_.live(), 0u);
        ::close(client_);
        client_ = -1;
    }
}

// What was kept behind output is served once the output is written, and
// the peer's end behind it closes the connection only then.
TEST_F(Engines, KeptInputIsServedAfterTheOutput) {
    Connection* c = accept();
    kWriting(engine_, io_, c);
    engine_.received(c, std::string(kRequest) + std::string(kRequest));
    engine_.peerEnded(c);
    EXPECT_EQ(stateOf(c), State::kWriting);
    io_.full = false;
    engine_.writable(c);
    EXPECT_EQ(stateOf(c), State::kClosed);
    std::size_t answers = 0;
    for (std::size_t at = io_.written.find("HTTP/1.1 "); at != std::string::npos;
         at = io_.written.find("HTTP/1.1 ", at + 1))
        ++answers;
    EXPECT_EQ(answers, 3u);
}

TEST_F(Engines, TooMuchKeptBehindOutputStopsReading) {
    Connection* c = accept();
    kWriting(engine_, io_, c);
    engine_.received(c, std::string(event::kMaxKeptWhileWritingBytes + 1, 'x'));
    EXPECT_TRUE(io_.readingPaused);
    io_.full = false;
    engine_.writable(c);
    // What was kept is an unfinished head now: read on for its rest.
    EXPECT_EQ(stateOf(c), State::kReading);
    EXPECT_FALSE(io_.readingPaused);
}

// A backend whose sends end later: partial sends go on from where they
// stopped, and a connection closed while the kernel holds its output is
// freed only once that send ends and nothing else names it.
TEST_F(Engines, AClosedConnectionIsFreedOnceNothingNamesIt) {
    Connection* c = accept();
    io_.full = true;
    engine_.received(c, kRequest);
    ASSERT_TRUE(c->out);
    const int half = int(event::toSend(*c->out).size() / 2);
    engine_.sent(c, half);
    EXPECT_EQ(stateOf(c), State::kWriting);
    EXPECT_EQ(c->out->sent, std::size_t(half));

    io_.holdsOutput = true;
    io_.names = true;
    engine_.failed(c);
    EXPECT_EQ(stateOf(c), State::kClosed);
    engine_.endTurn();
    EXPECT_EQ(engine_.live(), 1u);
    engine_.sent(c, -ECANCELED);  // the send's end, cancelled
    engine_.endTurn();
    EXPECT_EQ(engine_.live(), 1u);  // the receive still names it
    io_.names = false;
    engine_.release(c);
    engine_.endTurn();
    EXPECT_EQ(engine_.live(), 0u);
}

// Every move the engine makes is one the table allows; the table itself
// holds the lifecycle's one-way doors.
TEST(States, OneWayDoors) {
    using event::canMove;
    EXPECT_FALSE(canMove(State::kLingering, State::kIdle));
    EXPECT_FALSE(canMove(State::kClosed, State::kLingering));
    EXPECT_FALSE(canMove(State::kIdle, State::kFresh));
    EXPECT_FALSE(canMove(State::kReading, State::kLingering));
    EXPECT_TRUE(canMove(State::kWriting, State::kLingering));
    EXPECT_TRUE(canMove(State::kLingering, State::kClosed));
}

}  // namespace
