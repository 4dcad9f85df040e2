// The one log-line format: local "YYYY/MM/DD HH:MM:SS ", the message, and a
// line feed unless the message ends in one, written to standard error with a
// single write so that lines from several threads never interleave.
#pragma once

#include <string_view>

namespace httpd {

void logLine(std::string_view message);

}  // namespace httpd
