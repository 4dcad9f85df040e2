// loadEnvFile: reads an environment file and merges it into the process
// environment without replacing any variable that is already set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "envfile/memory_lease.hpp"

namespace envfile {

// Reads `path` whole as it is now (see readWholeFile), parses it, and sets
// every entry whose name the environment lacks, in one step for the whole
// process: whether a name is set and its setting happen under one exclusive
// hold of the environment lock, so the first load to set a name fixes its
// value for every thread. Settings the system refuses are skipped silently. Errors:
//   "open PATH: TEXT" / "read PATH: TEXT"  (TEXT the system's error text in
//                                           lower case, e.g. "is a directory")
//   "read PATH: file too large (over 16 MiB)"
//   any format error of parseEnvText, unchanged, "values too large after
//   expansion (over 16 MiB)" among them; nothing is merged then.
// Only the "open"/"read" errors from a failed system call carry its errno
// value. Never waits on a FIFO or a device. Apart from the settings it
// makes, the time is linear in the file's size plus the environment's; each
// setting costs the C library a pass over the environment, so a first load
// that adds many variables takes longer than the loads after it.
// Reading and parsing happen outside the environment lock; a load that
// finds every name set (the steady state) takes the lock only shared. Safe
// on any thread; once a load returns, every settable name of its file is
// set, to the value of the load that set it first.
//
// With a lease, every byte the load holds on the calling thread is taken
// from it before it is held, and given back once let go: the file's bytes
// read (for a regular file its whole size before reading, for a FIFO or a
// device in pieces), the values as they are expanded, the buffers, the text
// and the entries the thread keeps between loads, and what the merge uses
// while it runs. The lease is asked in granules of kLeaseGranuleBytes, and
// what a load took beyond what the thread keeps afterwards is given back
// before it returns. A thread keeps at most 2 MiB between loads: after a
// load that would leave it more, it keeps nothing, and the next load reads
// and parses afresh. What the thread keeps stays taken from that lease
// until a load on the thread with another lease (or none), or
// releaseEnvFileMemory(), gives it back: the lease must live until then.
// The copies of the settings the load makes are taken from the lease too,
// before they are made, and stay taken for good: the environment holds
// them once for all threads for the life of the process.
// When the lease refuses, the load fails with the error
//   "read PATH: cannot allocate memory"   (systemError ENOMEM)
// merging nothing, and the thread lets go of everything it keeps. A file
// too large is refused as such before anything is asked for it; a file
// whose values would pass their bound once expanded is refused as such
// only where the lease gives room up to that bound, and fails for memory
// first where it does not. Without a lease nothing is asked and nothing
// refused.
base::Result<base::Ok> loadEnvFile(const std::string& path, const MemoryLease* lease = nullptr);

// What loads keep between them (the buffers, the last text and its
// entries), for loads that are not the calling thread's own: the same
// loader used by one thread at a time, whichever, gives loads on many
// threads one copy of what they keep. Each thread has one of its own,
// which loadEnvFile(path, lease) uses.
class EnvFileLoader {
public:
    EnvFileLoader();
    ~EnvFileLoader();
    EnvFileLoader(const EnvFileLoader&) = delete;
    EnvFileLoader& operator=(const EnvFileLoader&) = delete;

private:
    struct State;
    std::unique_ptr<State> state_;
    friend base::Result<base::Ok> loadEnvFile(const std::string&, const MemoryLease*, EnvFileLoader&);
    friend void releaseEnvFileMemory(EnvFileLoader&);
};

// loadEnvFile(path, lease) with what loader keeps, which the lease must
// outlive as it must the thread's (see above). One thread at a time.
base::Result<base::Ok> loadEnvFile(const std::string& path, const MemoryLease* lease, EnvFileLoader& loader);

// Frees what loads on the calling thread keep between loads, given back to
// the lease it was taken from; or what loader keeps.
void releaseEnvFileMemory();
void releaseEnvFileMemory(EnvFileLoader& loader);

// The file's own value of one name, as the last load on any thread that
// parsed the file found it: for telling whether the file now says other
// than the environment, where the first load fixed the name. Call
// watchFileValue once, before any load; a load whose file has not changed
// since its thread's last load costs nothing more.
void watchFileValue(std::string_view name);
// What is known of that value: not a copy (it may be megabytes), its
// fingerprint (fingerprintOf).
struct WatchedValue {
    bool parsed = false;   // a load has parsed the file since the watch began
    bool present = false;  // the file names it
    std::uint64_t fingerprint = 0;
};
WatchedValue watchedFileValue();
// A value's fingerprint, to compare with a watched one.
std::uint64_t fingerprintOf(std::string_view value);

// What one load of `path` asks of a lease at its peak, in bytes, on a
// thread that holds nothing of the loader's yet (as a loop's first load
// does), or the load's error. The load is a real one: it merges the file
// into this process's environment. A load that would hold more than
// mostBytes is stopped there, before it holds them, and the number is one
// over mostBytes: what the load has held then and was about to ask. The
// calling thread holds nothing of the loader's afterwards.
base::Result<std::size_t> loadPeakBytes(const std::string& path, std::size_t mostBytes = SIZE_MAX);

}  // namespace envfile
