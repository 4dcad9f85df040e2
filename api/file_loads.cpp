#include "api/file_loads.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include <time.h>

#include "envfile/load.hpp"
#include "envfile/memory_lease.hpp"
#include "event/memory_budget.hpp"

namespace {

using Clock = std::chrono::steady_clock;

event::ClientMemory& memory() { return event::clientMemory(); }

std::atomic<bool> fileIsLarge{false};

// In milliseconds since the epoch; 0 before the first.
std::atomic<std::int64_t> lastSuccessMs{0};

// Stored once a second at most on each thread, so that loops that load on
// every turn do not share a line they all write.
void noteSuccess() {
    thread_local std::int64_t noted = -1;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec == noted) return;
    noted = now.tv_sec;
    lastSuccessMs.store(std::int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000, std::memory_order_relaxed);
}

// Connections are held to what leaves the file what it holds now and
// nextLoad more.
void keepRoomForNextLoad(std::size_t nextLoad) { memory().keepRoomForFile(memory().fileBytes() + nextLoad); }

std::size_t& smallHeld() {
    thread_local std::size_t held = 0;
    return held;
}

// Each loop's own: counted, never refused; past kSmallLoadBytes the load
// fails, and the file is large.
const envfile::MemoryLease& smallLease() {
    static const envfile::MemoryLease lease{
        [](std::size_t bytes) {
            if (smallHeld() + bytes > kSmallLoadBytes) {
                fileIsLarge.store(true, std::memory_order_relaxed);
                return false;
            }
            smallHeld() += bytes;
            memory().addForFile(bytes);
            return true;
        },
        [](std::size_t bytes) {
            smallHeld() -= bytes;
            memory().giveForFile(bytes);
        },
        // The environment's copies stay counted in the pool, apart from
        // what the loop holds.
        [](std::size_t bytes) { smallHeld() -= bytes; },
    };
    return lease;
}

// The loads of a large file, one at a time, numbered in the order they
// began.
struct SharedLoads {
    std::mutex lock;
    std::condition_variable changed;
    bool inFlight = false;
    std::uint64_t begun = 0;                  // loads begun, the one in flight included
    std::uint64_t finished = 0;               // the number of the last one finished
    std::optional<base::Error> failure;       // of that one
    std::uint64_t roomAsked = 0;              // times a load in flight asked the loops for room
    envfile::EnvFileLoader loader;
    // Kept by the loading thread, for its lease.
    const httpd::ServeContext* context = nullptr;
    std::size_t taken = 0;        // from the pool, what the loader keeps included
    std::size_t takenBefore = 0;  // when the load in flight began
    std::size_t peak = 0;         // of taken, during it
};

SharedLoads& shared() {
    // Never destroyed: a loop may load while the process ends.
    static SharedLoads& loads = *new SharedLoads;
    return loads;
}

// A take that does not fit asks for room once, and waits for it a moment.
bool takeMakingRoom(SharedLoads& s, std::size_t bytes) {
    if (memory().takeForFile(bytes)) return true;
    keepRoomForNextLoad(2 * (s.taken - s.takenBefore + bytes));
    {
        const std::lock_guard hold(s.lock);
        ++s.roomAsked;
    }
    s.changed.notify_all();
    s.context->makeRoomForFile();
    const Clock::time_point until = Clock::now() + kRoomPatience;
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (memory().takeForFile(bytes)) return true;
    } while (Clock::now() < until);
    return false;
}

const envfile::MemoryLease& sharedLease() {
    static const envfile::MemoryLease lease{
        [](std::size_t bytes) {
            SharedLoads& s = shared();
            if (!takeMakingRoom(s, bytes)) return false;
            s.taken += bytes;
            s.peak = std::max(s.peak, s.taken);
            return true;
        },
        [](std::size_t bytes) {
            shared().taken -= bytes;
            memory().giveForFile(bytes);
        },
        [](std::size_t bytes) { shared().taken -= bytes; },
    };
    return lease;
}

base::Result<base::Ok> loadShared(const std::string& path, const httpd::ServeContext& context) {
    SharedLoads& s = shared();
    std::unique_lock hold(s.lock);
    // A load that begins after this began after the requests arrived.
    const std::uint64_t seen = s.begun;
    std::uint64_t roomSeen = s.roomAsked;
    while (s.finished <= seen && s.inFlight) {
        s.changed.wait_for(hold, std::chrono::milliseconds(5));
        if (s.roomAsked != roomSeen) {
            // The load in flight needs room: this loop's holders too.
            roomSeen = s.roomAsked;
            hold.unlock();
            context.makeRoomForFile();
            hold.lock();
        }
    }
    if (s.finished > seen) {
        if (s.failure) return *s.failure;
        return base::Ok{};
    }
    s.inFlight = true;
    const std::uint64_t mine = ++s.begun;
    s.context = &context;
    s.takenBefore = s.peak = s.taken;
    hold.unlock();
    base::Result<base::Ok> loaded = envfile::loadEnvFile(path, &sharedLease(), s.loader);
    hold.lock();
    if (loaded && s.peak <= kSmallLoadBytes / 2) {
        // Small again: each loop loads on its own.
        envfile::releaseEnvFileMemory(s.loader);
        fileIsLarge.store(false, std::memory_order_relaxed);
        keepRoomForNextLoad(memory().loops() * kSmallLoadBytes);
    } else if (loaded) {
        keepRoomForNextLoad(s.peak - s.taken + (s.peak - s.taken) / 8);
    }
    s.inFlight = false;
    s.finished = mine;
    s.failure.reset();
    if (!loaded) s.failure = loaded.error();
    hold.unlock();
    s.changed.notify_all();
    return loaded;
}

}  // namespace

namespace {

base::Result<base::Ok> load(const std::string& path, const httpd::ServeContext& context) {
    static const bool roomKept = (keepRoomForNextLoad(memory().loops() * kSmallLoadBytes), true);
    (void)roomKept;
    if (!fileIsLarge.load(std::memory_order_relaxed)) {
        base::Result<base::Ok> loaded = envfile::loadEnvFile(path, &smallLease());
        if (loaded || !fileIsLarge.load(std::memory_order_relaxed)) return loaded;
        // It grew past a small load as it was read: again, as large.
    }
    return loadShared(path, context);
}

}  // namespace

base::Result<base::Ok> loadForRequests(const std::string& path, const httpd::ServeContext& context) {
    base::Result<base::Ok> loaded = load(path, context);
    if (loaded) noteSuccess();
    return loaded;
}

std::optional<double> lastLoadSuccessSeconds() {
    const std::int64_t ms = lastSuccessMs.load(std::memory_order_relaxed);
    if (ms == 0) return std::nullopt;
    return double(ms) / 1000;
}
