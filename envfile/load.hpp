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
//   any format error of parseEnvText, unchanged; nothing is merged then.
// Reading and parsing happen outside the environment lock. Safe on any
// thread; overlapping calls may both set a name that both found missing.
base::Result<base::Ok> loadEnvFile(const std::string& path);

}  // namespace envfile
