#include "envfile/load.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "envfile/environment.hpp"
#include "envfile/file_read.hpp"
#include "envfile/parse.hpp"

namespace envfile {
namespace {

using base::Error;
using base::Ok;
using base::Result;

// What a thread keeps between loads, at most: enough for files of tens of
// thousands of variables, a few megabytes in all.
constexpr std::size_t kKeptTextBytes = 1024 * 1024;
constexpr std::size_t kKeptEntries = 65536;
// A thread that would keep more than this after a load keeps nothing: many
// threads each keeping a large file's bytes for good would hold what the
// process may not, where holding them only while loading lets the threads
// take turns.
constexpr std::size_t kKeptBytes = 2 * 1024 * 1024;

// Everything the loader holds on one thread, and its count. The last text
// parsed without error is kept with its entries: the same bytes always
// parse to the same entries, so a file that has not changed since (the
// service's steady state) is compared, not parsed again.
struct ThreadLoader {
    HeldMemory held;
    FileReader reader;
    ParseScratch scratch;
    bool valid = false;  // text and entries are the last parse
    // The environment's fingerprint when a merge of these entries last
    // found every settable name set; 0: none since they were parsed.
    std::uint64_t mergedInto = 0;
    std::string text;
    EnvEntries entries;
    std::vector<unsigned char> present;
    std::vector<Setting> missing;
};


// The watched name and what the last parse found for it.
struct Watch {
    std::string name;
    std::mutex lock;
    WatchedValue found;
};

Watch& watch() {
    static Watch& w = *new Watch;
    return w;
}

void noteWatched(const EnvEntries& entries) {
    Watch& w = watch();
    if (w.name.empty()) return;
    const std::string* value = entries.find(w.name);
    const WatchedValue found{true, value != nullptr, value != nullptr ? fingerprintOf(*value) : 0};
    const std::lock_guard hold(w.lock);
    w.found = found;
}

Error noMemory(const std::string& path) { return Error{"read " + path + ": cannot allocate memory", ENOMEM}; }

// What the merge may allocate for n settings while it runs: a position for
// each, and a hash map of them (a node each, and its buckets).
std::size_t mergeBytes(std::size_t n) {
    return blockBytes(n * sizeof(std::size_t)) + n * blockBytes(4 * sizeof(void*)) + blockBytes(2 * n * sizeof(void*) + 64);
}

// Lets go of everything but the lease, which gets back all it gave.
void releaseAll(ThreadLoader& loader) {
    const MemoryLease* lease = loader.held.lease;
    const std::size_t taken = loader.held.taken;
    releaseReader(loader.reader, nullptr);
    loader.scratch = ParseScratch{};
    loader.valid = false;
    loader.mergedInto = 0;
    std::string().swap(loader.text);
    loader.entries = EnvEntries{};
    std::vector<unsigned char>().swap(loader.present);
    std::vector<Setting>().swap(loader.missing);
    loader.held = HeldMemory{};
    loader.held.lease = lease;
    loader.held.taken = taken;
    loader.held.settle();
}

Result<Ok> load(ThreadLoader& loader, const std::string& path) {
    HeldMemory* held = &loader.held;
    const Result<std::string_view> text = readWholeFile(path, loader.reader, held);
    if (!text) return text.error();

    EnvEntries& entries = loader.entries;
    if (!loader.valid || loader.text != text.value()) {
        loader.valid = false;
        loader.mergedInto = 0;
        const Result<Ok> parsed = parseEnvTextInto(text.value(), entries, loader.scratch, held);
        if (!parsed) return parsed.error().systemError == ENOMEM ? noMemory(path) : parsed.error();
        noteWatched(entries);
        // Keeping the text saves parsing it again; without room for it,
        // the next load parses.
        if (text.value().size() <= kKeptTextBytes && entries.size() <= kKeptEntries &&
            reserveHeld(loader.text, text.value().size(), held)) {
            loader.text.assign(text.value());
            loader.valid = true;
        }
        held->refused = false;
    }

    // The same entries, and the environment as it was when they were all
    // found set: they still are (the steady state, file and environment
    // unchanged), and the merge would set nothing.
    if (loader.mergedInto != 0 && loader.mergedInto == environmentFingerprint()) return Ok{};

    // One pass over the environment, each name looked up in the file's map:
    // asking the environment for each of the file's names would cost the
    // product of the two sizes.
    std::vector<unsigned char>& present = loader.present;
    if (!reserveHeld(present, entries.size(), held)) return noMemory(path);
    present.assign(entries.size(), 0);
    const std::uint64_t walked = forEachEnvironmentName([&](std::string_view name) {
        if (const EnvEntries::Entry* entry = entries.findEntry(name)) present[entry - entries.begin()] = 1;
    });
    // A setting the system refuses is skipped without a word. A name found
    // set stays set; one found missing may have been set by another thread
    // since, so the addition looks again under its exclusive hold.
    std::vector<Setting>& missing = loader.missing;
    missing.clear();
    std::size_t absent = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) absent += present[i] == 0 ? 1 : 0;
    if (!reserveHeld(missing, absent, held)) return noMemory(path);
    for (const EnvEntries::Entry& entry : entries)
        if (present[&entry - entries.begin()] == 0 && isSettableEnvironmentVariable(entry.name, entry.value))
            missing.push_back({entry.name, entry.value});
    // Once this merge's settings are made, the next load's pass finds
    // them set and remembers that environment.
    if (missing.empty() && loader.valid) loader.mergedInto = walked;
    if (!missing.empty()) {
        // The environment keeps a copy of each setting for good: taken
        // from the lease with what the merge uses while it runs, and left
        // taken when the thread lets go of the rest.
        const std::size_t merging = mergeBytes(missing.size());
        std::size_t kept = 0;
        for (const Setting& setting : missing) kept += blockBytes(setting.name.size() + setting.value.size() + 2);
        if (!held->take(merging + kept)) return noMemory(path);
        addMissingEnvironmentVariables(missing);
        held->give(merging);
        held->handOver(kept);
    }
    if (!loader.valid && entries.size() > kKeptEntries) {
        held->give(entries.heldBytes());
        entries = EnvEntries{};
    }
    return Ok{};
}

EnvFileLoader& threadLoader() {
    thread_local EnvFileLoader loader;
    return loader;
}

}  // namespace

struct EnvFileLoader::State : ThreadLoader {};

EnvFileLoader::EnvFileLoader() : state_(std::make_unique<State>()) {}
EnvFileLoader::~EnvFileLoader() {
    releaseAll(*state_);
}

Result<Ok> loadEnvFile(const std::string& path, const MemoryLease* lease) {
    return loadEnvFile(path, lease, threadLoader());
}

Result<Ok> loadEnvFile(const std::string& path, const MemoryLease* lease, EnvFileLoader& holder) {
    ThreadLoader& loader = *holder.state_;
    if (loader.held.lease != lease) {
        // What the thread keeps was taken from the other lease.
        releaseAll(loader);
        loader.held.lease = lease;
    }
    Result<Ok> loaded = load(loader, path);
    if ((!loaded && loaded.error().systemError == ENOMEM && loader.held.refused) || loader.held.held > kKeptBytes)
        releaseAll(loader);
    else
        loader.held.settle();
    return loaded;
}

void releaseEnvFileMemory() { releaseEnvFileMemory(threadLoader()); }

void releaseEnvFileMemory(EnvFileLoader& holder) {
    ThreadLoader& loader = *holder.state_;
    releaseAll(loader);
    loader.held.lease = nullptr;
}

void watchFileValue(std::string_view name) { watch().name = std::string(name); }

std::uint64_t fingerprintOf(std::string_view value) {
    // FNV-1a: a change of the value, not an adversary, is what it tells.
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : value) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return hash ^ value.size();
}

WatchedValue watchedFileValue() {
    Watch& w = watch();
    const std::lock_guard hold(w.lock);
    return w.found;
}

Result<std::size_t> loadPeakBytes(const std::string& path, std::size_t mostBytes) {
    struct Count {
        std::size_t now = 0;
        std::size_t peak = 0;
    } count;
    const MemoryLease counting{
        [&count, mostBytes](std::size_t bytes) {
            count.peak = std::max(count.peak, count.now + bytes);
            if (count.now + bytes > mostBytes) return false;
            count.now += bytes;
            return true;
        },
        [&count](std::size_t bytes) { count.now -= bytes; },
    };
    // A lease of its own: the thread's earlier holdings go back to theirs.
    const Result<Ok> loaded = loadEnvFile(path, &counting);
    releaseEnvFileMemory();
    if (count.peak > mostBytes) return count.peak;
    if (!loaded) return loaded.error();
    return count.peak;
}

}  // namespace envfile
