// The one log-line format: local "YYYY/MM/DD HH:MM:SS ", the message, and a
// line feed unless the message ends in one, written to standard error with a
// single write so that lines from several threads never interleave.
#pragma once

#include <string_view>

namespace base {

// Never blocks and never fails: a line that standard error cannot take at
// once (a full pipe, a closed one) is dropped. Safe on any thread. The time zone is read once, by the first call or by
// tzset() at start; call that before threads may change the environment.
void logLine(std::string_view message);

}  // namespace base
