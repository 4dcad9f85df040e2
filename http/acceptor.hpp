// When the accepting loop may take another connection. Two things stop it:
// a pause after an accept failure, and the descriptor reserve. The reserve
// keeps enough descriptors free for the handler on every loop to open a
// file at once (this service's handler reads one on every request), so that
// no request finds the table full of connections this process accepted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>

#include "base/result.hpp"

namespace httpd {

inline constexpr auto kFirstAcceptPause = std::chrono::milliseconds(5);
inline constexpr auto kMaxAcceptPause = std::chrono::seconds(1);

class AcceptGate {
public:
    // reserve: descriptors kept free beyond those open now.
    explicit AcceptGate(std::size_t reserve);

    // Whether one more connection fits beside those open without eating
    // into the reserve.
    bool mayAccept() const;
    // Connections that fit beside the reserve.
    std::size_t capacity() const { return capacity_; }
    // Counts connections; any loop thread may call these.
    void opened() { open_.fetch_add(1, std::memory_order_relaxed); }
    void closed() { open_.fetch_sub(1, std::memory_order_relaxed); }

    // After an accept failure with a temporary error (EMFILE, ENFILE,
    // ENOBUFS, ENOMEM; the reserve reached counts as EMFILE): writes
    // "http: Accept error: accept4: TEXT; retrying in PAUSE" and returns the
    // pause, 5ms after the first failure, doubling per failure in a row up
    // to 1s. Accepting thread only.
    std::chrono::milliseconds failed(int error);
    // A connection was accepted: the next failure pauses 5ms again.
    void succeeded() { pause_ = std::chrono::milliseconds(0); }

private:
    std::size_t capacity_;  // connections that fit beside the reserve
    std::atomic<std::size_t> open_{0};
    std::chrono::milliseconds pause_{0};
};

// Accepts from the listening socket (non-blocking) for one loop, pausing
// as the gate says. Accepting thread only.
class Acceptor {
public:
    using Clock = std::chrono::steady_clock;

    // flags: for accept4, e.g. SOCK_CLOEXEC.
    Acceptor(int listenFd, AcceptGate& gate, int flags) : fd_(listenFd), gate_(gate), flags_(flags) {}

    // Accepts until nothing waits, passing each descriptor to take. Stops
    // early for a pause, or for a failure that no pause cures.
    void acceptAll(const std::function<void(int)>& take);

    // Nothing waits: the caller watches the listener before calling again.
    bool drained() const { return drained_; }
    // A pause is on until pausedUntil(); call acceptAll again then.
    bool paused() const { return paused_; }
    Clock::time_point pausedUntil() const { return pausedUntil_; }
    // Whether a pause has begun since the last call for want of descriptors
    // (the reserve reached, or the process's or the system's table full):
    // closing quiet connections would make room. True once per such pause.
    bool takeRoomWanted() { return std::exchange(roomWanted_, false); }
    // Accepting failed for good.
    const std::optional<base::Error>& failure() const { return failure_; }

private:
    const int fd_;
    AcceptGate& gate_;
    const int flags_;
    bool drained_ = false;
    bool paused_ = false;
    bool roomWanted_ = false;
    Clock::time_point pausedUntil_{};
    std::optional<base::Error> failure_;
};

}  // namespace httpd
