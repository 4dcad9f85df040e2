// The process environment behind its one reader-writer lock. Every access of
// the system's own code goes through here: a snapshot of the names and each
// read take the lock shared, each setting takes it exclusive, and so does
// each bulk addition, for its check of which names are missing as well as
// its settings. Safe on any thread.

#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace envfile {

// Calls fn with the name of every variable (an entry's text before its
// first "="; an entry without "=" names none), all under one shared hold of
// the lock, so that the names are those of one moment. A name is valid only
// during its call; fn must not touch the environment. One pass over the
// environment, whatever fn asks of each name. Returns the fingerprint of
// the environment it walked (environmentFingerprint).
std::uint64_t forEachEnvironmentName(const std::function<void(std::string_view)>& fn);

// A fingerprint of the environment now: of the addresses of its entries,
// in order, as environ holds them. A change to the environment, the C
// library's own setenv and unsetenv included, adds, removes or replaces an
// entry, and so changes the fingerprint but for a chance of one in 2^64.
// Only a text handed to putenv could change in place, unseen: nothing in
// this system calls putenv. Never 0.
std::uint64_t environmentFingerprint();

// Copies the value of `name` into out; a missing variable reads as empty.
void readEnvironmentVariable(std::string_view name, std::string& out);

// Whether the system accepts the setting: a non-empty name without "=" or
// NUL, and a value without NUL. The C library could not even see a NUL.
bool isSettableEnvironmentVariable(std::string_view name, std::string_view value);

// Sets name to value, replacing any value it has. Fails, changing nothing,
// when the setting is refused (see isSettableEnvironmentVariable; the error
// "setenv: refused") or the system cannot make it ("setenv: TEXT").
base::Result<base::Ok> setEnvironmentVariable(std::string_view name, std::string_view value);

struct Setting {
    std::string_view name;
    std::string_view value;
};

// Sets every setting, each replacing any value its name has now, all under
// one exclusive hold of the lock, in time linear in the sizes of the
// environment and of settings (setenv would scan the environment for each).
// Every setting must be settable (isSettableEnvironmentVariable) and each
// name given once.
void setEnvironmentVariables(const std::vector<Setting>& settings);

// Sets every setting whose name the environment lacks; a name that is set
// keeps its value. Which names are missing is decided under the same
// exclusive hold of the lock as the settings, so of overlapping calls that
// offer one name, the first sets it and the others leave it. Changes
// nothing when every name is set. Same time bound and requirements as
// setEnvironmentVariables.
void addMissingEnvironmentVariables(const std::vector<Setting>& settings);

}  // namespace envfile
