// Checks on the chunk lines of a chunked body that the parser would
// otherwise wait on forever: a quoted string or a line that never ends, or
// chunk data not followed by its CRLF. The trailer section after the last
// chunk's line is HeadCheck's.
#pragma once

#include <cstddef>
#include <string_view>

namespace httpd {

// The longest chunk line (size and extensions, without its CRLF).
inline constexpr std::size_t kMaxChunkLineBytes = 4096;

// What the unparsed rest of a chunked body holds so far.
struct ChunkRest {
    enum State { kUnfinished, kHopeless, kLastChunk } state;
    // kLastChunk: the bytes up to the end of the last chunk's line, where
    // the trailer section starts.
    std::size_t trailerAt;
};

// Reads rest, which starts with the CRLF that ends the previous chunk's
// data when afterData, and then with a chunk line. kHopeless when it can
// never become valid however it goes on: something other than that CRLF, a
// bare LF in the chunk line, a quoted string still open at the end of its
// line, or a chunk line longer than kMaxChunkLineBytes. kLastChunk once the
// last chunk's line has ended.
ChunkRest readChunkRest(std::string_view rest, bool afterData);

}  // namespace httpd
