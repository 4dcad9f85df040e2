/*
 * Takes waiting connections off a listening socket until accept4 has none left, while a gate
 * limits how many are open at once. That limit is worked out once, when the gate is built, from
 * the descriptor limit and what is open by then. acceptAll asks the gate before each accept4, and
 * a refusal there takes the same pause path as a real EMFILE. The gate keeps the open count and
 * the pause length; the acceptor keeps when the pause ends.
 */
#include "http/acceptor.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/log.hpp"
#include "base/system_error.hpp"

namespace httpd {
namespace {

// Descriptors open in this process now.
std::size_t openDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 64;  // a generous guess where /proc is absent
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count - 1;  // the directory's own descriptor
}

std::string formatPause(std::chrono::milliseconds pause) {
    if (pause.count() % 1000 == 0) return std::to_string(pause.count() / 1000) + "s";
    return std::to_string(pause.count()) + "ms";
}

// Failures of accept that a retry after a pause may cure.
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

}  // namespace

AcceptGate::AcceptGate(std::size_t reserve) {
    rlimit limit{};
    std::size_t descriptors = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) descriptors = limit.rlim_cur;
    const std::size_t used = openDescriptors() + reserve;
    // The operands are unsigned, so a bare subtraction could wrap to a huge capacity; at 0,
    // mayAccept refuses every connection. With a limit of 1024, 10 open and a reserve of 100, 914
    // fit.
    capacity_ = descriptors > used ? descriptors - used : 0;
}

bool AcceptGate::mayAccept() const {
    return open_.load(std::memory_order_relaxed) < capacity_;
}

std::chrono::milliseconds AcceptGate::failed(int error) {
    // Failures in a row give 5, 10, 20 and so on to 640 ms; the next doubling, 1280, is cut to
    // 1000 and logged as "1s".
    pause_ = pause_.count() == 0 ? kFirstAcceptPause
                                 : std::min<std::chrono::milliseconds>(pause_ * 2, kMaxAcceptPause);
    base::logLine("http: Accept error: accept4: " + base::systemErrorText(error) + "; retrying in " +
                  formatPause(pause_));
    return pause_;
}

void Acceptor::acceptAll(const std::function<void(int)>& take) {
    if (paused_) {
        if (Clock::now() < pausedUntil_) return;
        paused_ = false;
    }
    drained_ = false;
    for (;;) {
        // The reserve reached is met as a full descriptor table would be.
        int error = EMFILE;
        if (gate_.mayAccept()) {
            const int fd = ::accept4(fd_, nullptr, nullptr, flags_);
            if (fd >= 0) {
                // Counted before take runs, so that a closed() from within take cannot bring the
                // unsigned count below zero.
                gate_.opened();
                gate_.succeeded();
                take(fd);
                continue;
            }
            error = errno;
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            drained_ = true;
            return;
        }
        if (isConnectionAcceptError(error)) continue;
        if (isTemporaryAcceptError(error)) {
            paused_ = true;
            roomWanted_ = error == EMFILE || error == ENFILE;
            pausedUntil_ = Clock::now() + gate_.failed(error);
            return;
        }
        // Neither paused_ nor drained_ is set on this path, so failure() alone tells the caller
        // why accepting stopped.
        failure_ = base::Error{"accept4: " + base::systemErrorText(error), error};
        return;
    }
}

}  // namespace httpd
