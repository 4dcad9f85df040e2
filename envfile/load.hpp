// loadEnvFile: reads an environment file and merges it into the process
// environment without replacing any variable that is already set.
#pragma once

#include <string>

#include "base/result.hpp"

namespace envfile {

// Reads `path` whole as it is now (see readWholeFile), parses it, and sets
// every entry whose name the environment lacked at the moment of one
// snapshot taken before merging. Settings the system refuses are skipped silently. Errors:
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
// Reading and parsing happen outside the environment lock. Safe on any
// thread; overlapping calls may both set a name that both found missing.
base::Result<base::Ok> loadEnvFile(const std::string& path);

}  // namespace envfile
