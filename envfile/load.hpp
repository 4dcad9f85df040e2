// loadEnvFile: reads an environment file and merges it into the process
// environment without replacing any variable that is already set.
#pragma once

#include <string>

#include "base/result.hpp"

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
base::Result<base::Ok> loadEnvFile(const std::string& path);

}  // namespace envfile
