/*
 * Accepts connections for the event loops while holding back descriptors the process needs for
 * other work. descriptorReserve sizes that reserve from a count of open descriptors, and an
 * AcceptGate turns it into a capacity. Acceptor::acceptAll checks the shared pause, takes its turn
 * on a shared listener, then reserves a place before each accept4 and gives it back when no
 * connection comes of it. Loops share the gate's place count, stocks and pause. Errors fall into
 * four kinds: nothing waiting, one bad connection, a temporary shortage that starts a pause, and
 * lasting failure.
 */
#include "event/acceptor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/log.hpp"
#include "base/metrics.hpp"
#include "base/system_error.hpp"

namespace event {
namespace {

// The numbers of the descriptors open in this process now.
std::vector<std::size_t> openDescriptors() {
    std::vector<std::size_t> open;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        // No /proc, or no descriptor left to read it with.
        for (int fd = 0; fd < 65536; ++fd)
            if (::fcntl(fd, F_GETFD) != -1) open.push_back(std::size_t(fd));
        return open;
    }
    // The listing includes the descriptor opened to read it, which is closed below, so counting it
    // would take one place too many.
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != ::dirfd(dir))
            open.push_back(std::strtoull(entry->d_name, nullptr, 10));
    ::closedir(dir);
    return open;
}

// Places that open descriptors take among the numbers below `limit`.
std::size_t placesTaken(const DescriptorUse& use, std::size_t limit) {
    const auto below = [limit](std::size_t fd) { return fd < limit; };
    return std::size_t(std::count_if(use.open.begin(), use.open.end(), below));
}

std::string formatPause(std::chrono::milliseconds pause) {
    // 640 gives "640ms" and 1000 gives "1s".
    if (pause.count() % 1000 == 0) return std::to_string(pause.count() / 1000) + "s";
    return std::to_string(pause.count()) + "ms";
}

// Failures of accept that a retry after a pause may cure.
bool isTemporaryAcceptError(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Failures of one incoming connection that leave the listener sound.
bool isConnectionAcceptError(int error) {
    // Linux accept also reports network errors already pending on the new connection, so codes
    // like ENETDOWN say nothing about the listener.
    switch (error) {
        case ECONNABORTED: case EINTR: case EPROTO: case EPERM: case ENETDOWN: case ENOPROTOOPT:
        case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

}  // namespace

DescriptorUse descriptorUse() {
    DescriptorUse use;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) use.limit = limit.rlim_cur;
    use.open = openDescriptors();
    return use;
}

base::Result<std::size_t> descriptorReserve(const DescriptorUse& use, std::size_t needed, std::size_t mostSpare) {
    const std::size_t taken = placesTaken(use, use.limit);
    // With 0 to 5 and 9 open, needed 4 and limit 8, this is 8 < 6 + 4 + 1. The search then ends at
    // 12, not 11, because descriptor 9 also counts once the limit passes it.
    if (use.limit < taken + needed + 1) {
        // Each place more may bring an open descriptor under the limit.
        std::size_t least = use.limit + 1;
        while (least < placesTaken(use, least) + needed + 1) ++least;
        return base::Error{"open files limit " + std::to_string(use.limit) + " is too low: at least " +
                               std::to_string(least) + " are needed",
                           EMFILE};
    }
    // Cannot wrap, as the check above leaves at least 1. Limit 32 with 10 taken and 4 needed
    // leaves 18, so at most 18 / 4 = 4 are spare and the reserve is at most 8.
    const std::size_t left = use.limit - taken - needed;
    return needed + std::min(mostSpare, left / 4);
}

AcceptGate::AcceptGate(std::size_t reserve, std::size_t acceptors) : AcceptGate(Places{0}, acceptors) {
    const DescriptorUse use = descriptorUse();
    const std::size_t used = placesTaken(use, use.limit) + reserve;
    // The subtraction is unsigned: without the test, a reserve larger than the room left would
    // wrap to a huge capacity.
    capacity_ = use.limit > used ? use.limit - used : 0;
}

AcceptGate::AcceptGate(Places places, std::size_t acceptors)
    : capacity_(places.count), acceptors_(acceptors), loops_(std::max<std::size_t>(acceptors, 1)),
      stocks_(std::make_unique<Stock[]>(loops_)) {}

bool AcceptGate::takeSpare(std::atomic<std::size_t>& spare) {
    std::size_t left = spare.load(std::memory_order_relaxed);
    // A failed exchange reloads left, so the loop ends once another thread has taken the last
    // spare, and the stock never drops below zero.
    while (left > 0)
        if (spare.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
    return false;
}

bool AcceptGate::reserve(std::size_t loop) {
    std::atomic<std::size_t>& mine = stockOf(loop);
    if (takeSpare(mine)) return true;
    // A batch while the count is far from full, else one place, else
    // another loop's spare. Never more than fits, even for a moment: a loop
    // that takes the last place must not find it taken by a batch that is
    // given back, nor by one on its way to a stock.
    const std::size_t roomForBatches = loops_ * kMostSpare + kStockBatch;
    std::size_t taken = open_.load(std::memory_order_relaxed);
    // Four loops and capacity 1000 give 4 * 32 + 16 = 144, so batches stop once more than 856 are
    // taken. Of the 16 places, one goes to the caller and 15 to its stock.
    while (taken + roomForBatches <= capacity_)
        if (open_.compare_exchange_weak(taken, taken + kStockBatch, std::memory_order_relaxed)) {
            mine.fetch_add(kStockBatch - 1, std::memory_order_relaxed);
            return true;
        }
    while (taken < capacity_)
        if (open_.compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed)) return true;
    // open_ stays as it is here, since a spare was counted in it when its batch was taken.
    for (std::size_t other = 0; other < loops_; ++other)
        if (takeSpare(stocks_[other].spare)) return true;
    return false;
}

void AcceptGate::closed(std::size_t loop) {
    std::atomic<std::size_t>& mine = stockOf(loop);
    // A place kept as spare remains in open_; only one beyond a full stock of 32 lowers the shared
    // count.
    if (mine.load(std::memory_order_relaxed) < kMostSpare)
        mine.fetch_add(1, std::memory_order_relaxed);
    else
        open_.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t AcceptGate::inUse() const {
    std::size_t spare = 0;
    for (std::size_t i = 0; i < loops_; ++i) spare += stocks_[i].spare.load(std::memory_order_relaxed);
    const std::size_t taken = open_.load(std::memory_order_relaxed);
    // The stocks and the count are read at different moments, so the spares may briefly seem to
    // exceed the places taken.
    return taken > spare ? taken - spare : 0;
}

AcceptGate::Pause AcceptGate::failed(int error, Clock::time_point now) {
    std::lock_guard hold(lock_);
    // Checked under the lock, so of several loops failing together one begins the pause and the
    // others get its end with began false.
    if (now < pausedUntil()) return {pausedUntil(), false};
    // Failures in a row pause 5, 10, 20 and so on to 640ms, then 1s, as 1280ms is over the cap.
    pause_ = pause_.count() == 0 ? kFirstAcceptPause
                                 : std::min<std::chrono::milliseconds>(pause_ * 2, kMaxAcceptPause);
    failing_.store(true, std::memory_order_relaxed);
    const Clock::time_point until = now + pause_;
    pausedUntil_.store(until.time_since_epoch().count(), std::memory_order_release);
    base::metrics::count(base::metrics::Counter::kAcceptBackoffs);
    base::logLine("http: Accept error: accept4: " + base::systemErrorText(error) + "; retrying in " +
                  formatPause(pause_));
    return {until, true};
}

// Resets only the length of the next pause; one already running keeps its end in pausedUntil_.
void AcceptGate::forgetFailures() {
    std::lock_guard hold(lock_);
    pause_ = std::chrono::milliseconds(0);
    failing_.store(false, std::memory_order_relaxed);
}

void Acceptor::acceptAll(const std::function<void(int)>& take, std::size_t most) {
    if (Clock::now() < gate_.pausedUntil()) {
        // Not looked at: what waits is still there after the pause.
        drained_ = false;
        paused_ = true;
        pausedUntil_ = gate_.pausedUntil();
        return;
    }
    paused_ = false;
    drained_ = false;
    const bool takesTurns = use_ == ListenerUse::kShared;
    if (takesTurns && !gate_.beginAccepting()) return;
    // Ends the turn on every way out, including an exception from take; otherwise no loop could
    // accept from the shared listener again. The gate is null where no turn was taken.
    struct EndAccepting {
        AcceptGate* gate;
        ~EndAccepting() {
            if (gate != nullptr) gate->endAccepting();
        }
    } endAccepting{takesTurns ? &gate_ : nullptr};
    // Only accepted connections count towards most; ones that failed on their own are retried
    // without counting.
    for (std::size_t taken = 0; taken < most;) {
        // The reserve reached is met as a full descriptor table would be.
        int error = EMFILE;
        if (gate_.reserve(loop_)) {
            const int fd = ::accept4(fd_, nullptr, nullptr, flags_);
            if (fd >= 0) {
                gate_.succeeded();
                base::metrics::count(base::metrics::Counter::kConnectionsAccepted);
                if (shares_ != nullptr) shares_->accepted(loop_);
                // The place stays reserved after this, until closed() is called for the
                // connection.
                take(fd);
                ++taken;
                continue;
            }
            // Read before any other call can overwrite errno.
            error = errno;
            gate_.closed(loop_);
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            drained_ = true;
            return;
        }
        if (isConnectionAcceptError(error)) continue;
        if (isTemporaryAcceptError(error)) {
            const AcceptGate::Pause pause = gate_.failed(error, Clock::now());
            paused_ = true;
            pausedUntil_ = pause.until;
            // ENOBUFS and ENOMEM are left out because closing connections is asked for only when
            // descriptors ran short.
            roomWanted_ = pause.began && (error == EMFILE || error == ENFILE);
            return;
        }
        // Leaves drained_ and paused_ false, which alone would mean "call again", so the caller
        // has to check failure() too.
        failure_ = base::Error{"accept4: " + base::systemErrorText(error), error};
        return;
    }
}

}  // namespace event
