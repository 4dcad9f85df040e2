// One connection as both event loops hold it: its descriptor, the input its
// requests are still arriving in, the output its socket has not taken, the
// book's fields (connection_book.hpp), its State from lifecycle.hpp, and a
// few bits that belong to the kernel interface that moves its bytes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "event/lifecycle.hpp"
#include "http/connection_input.hpp"

namespace event {

// What an idle connection holds: 40 bytes.
struct Connection {
    explicit Connection(int descriptor)
        : fd(descriptor), state(unsigned(State::kFresh)), peerClosed(false), inLingerQueue(false),
          drainSeen(false), quietIn(0), heldCode(0), quietSince(0), io(0) {}
    int fd;
    std::uint32_t state : 3;        // a State; changed by moveTo only
    std::uint32_t peerClosed : 1;   // the peer's end is behind what was read
    std::uint32_t inLingerQueue : 1;
    std::uint32_t drainSeen : 1;    // stopping: quiet through a whole turn already
    std::uint32_t quietIn : 2;      // for ConnectionBook
    std::uint32_t heldCode : 8;
    std::uint32_t quietSince : 14;
    std::uint32_t io : 2;           // the backend's own flags
    std::unique_ptr<Output> out;
    httpd::ConnectionInput input;
    Connection* quietPrev = nullptr;
    Connection* quietNext = nullptr;
};
static_assert(sizeof(Connection) <= 40);

// What a backend's send of a connection's output did (ConnectionEngine).
enum class SendResult { kAll, kPending, kFailed };

inline State stateOf(const Connection* c) { return static_cast<State>(c->state); }

// Every change of state goes through here. Builds that check states
// (sanitized and test builds) end the process at a move the table does not
// allow, so that a wrong turn shows where it is taken, not where it harms.
inline void moveTo(Connection* c, State to) {
#ifdef AUTHORIZE_REDIRECT_CHECK_STATES
    if (!canMove(stateOf(c), to)) std::abort();
#endif
    c->state = unsigned(to);
}

inline bool isClosed(const Connection* c) { return stateOf(c) == State::kClosed; }
inline bool isLingering(const Connection* c) { return stateOf(c) == State::kLingering; }

}  // namespace event
