// The process environment behind its one reader-writer lock. Every access of
// the system's own code goes through here: listing and reading take the lock
// shared, each setting takes it exclusive. Safe on any thread.
//
// Variables are added, never removed: nothing here removes one, and nothing
// else in the program does once it serves. A name found once is therefore
// there for good, which holds() relies on.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>

namespace envfile {

namespace detail {
std::shared_mutex& environmentLock();
bool environmentHolds(std::string_view name);  // caller holds the lock
}  // namespace detail

// A view of the environment's names during one shared hold of the lock.
struct EnvironmentNames {
    bool holds(std::string_view name) const { return detail::environmentHolds(name); }
};

// Runs fn(EnvironmentNames) under one shared hold of the lock, so every
// question fn asks is answered from the same moment.
template <class Fn>
void withEnvironmentNames(Fn&& fn) {
    std::shared_lock lock(detail::environmentLock());
    fn(EnvironmentNames{});
}

// Copies the value of `name` into out; a missing variable reads as empty.
void readEnvironmentVariable(std::string_view name, std::string& out);

// Whether the system accepts the setting: a non-empty name without "=" or
// NUL, and a value without NUL. The C library could not even see a NUL.
bool isSettableEnvironmentVariable(std::string_view name, std::string_view value);

// Sets name to value, replacing any value it has. Returns false, changing
// nothing, when the setting is refused (see isSettableEnvironmentVariable)
// or fails.
bool setEnvironmentVariable(std::string_view name, std::string_view value);

}  // namespace envfile
