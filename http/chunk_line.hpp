// Checks on the line-based parts of a chunked body (chunk lines and the
// trailer section) that the parser would otherwise wait on forever: a
// quoted string or a line that never ends.
#pragma once

#include <cstddef>
#include <string_view>

namespace httpd {

// The longest chunk line (size and extensions, without its CRLF).
inline constexpr std::size_t kMaxChunkLineBytes = 4096;

// Whether the unparsed rest of a chunked body, which starts with a chunk
// line (after the CRLF that ends the previous chunk's data, if any), can
// never become valid however it goes on: a bare LF in a chunk line or in
// the trailer section, a quoted string still open at the end of its line,
// or a chunk line longer than kMaxChunkLineBytes.
bool chunkRestHopeless(std::string_view rest);

}  // namespace httpd
