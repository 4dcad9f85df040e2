#include "http/chunk_line.hpp"

namespace httpd {
namespace {

// Whether line (without its CRLF) ends inside a quoted string. Quotes
// count only in extensions, after the size; a backslash escapes the next
// byte inside one.
bool endsInQuote(std::string_view line) {
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (quoted && line[i] == '\\') {
            ++i;
        } else if (line[i] == '"') {
            quoted = !quoted;
        }
    }
    return quoted;
}

bool isLastChunk(std::string_view line) {
    std::size_t zeros = 0;
    while (zeros < line.size() && line[zeros] == '0') ++zeros;
    const bool sizeEnds = zeros == line.size() || line[zeros] == ';' || line[zeros] == ' ' || line[zeros] == '\t';
    return zeros > 0 && sizeEnds;
}

}  // namespace

ChunkRest readChunkRest(std::string_view rest, bool afterData) {
    constexpr ChunkRest kHopeless{ChunkRest::kHopeless, 0};
    constexpr ChunkRest kUnfinished{ChunkRest::kUnfinished, 0};
    std::size_t start = 0;
    if (afterData) {
        if ((!rest.empty() && rest[0] != '\r') || (rest.size() > 1 && rest[1] != '\n')) return kHopeless;
        start = 2;
    }
    if (rest.size() <= start) return kUnfinished;
    const std::string_view line = rest.substr(start);
    // No further than the longest line and its line end.
    const std::size_t lf = line.substr(0, kMaxChunkLineBytes + 2).find('\n');
    if (lf == std::string_view::npos) {
        // Unfinished: hopeless only once it is too long already (a CR at
        // its end may be the start of the line end).
        if (line.size() > kMaxChunkLineBytes + 1) return kHopeless;
        const std::size_t length = line.back() == '\r' ? line.size() - 1 : line.size();
        return length > kMaxChunkLineBytes ? kHopeless : kUnfinished;
    }
    if (lf == 0 || line[lf - 1] != '\r') return kHopeless;
    const std::string_view chunkLine = line.substr(0, lf - 1);
    if (chunkLine.size() > kMaxChunkLineBytes || endsInQuote(chunkLine)) return kHopeless;
    if (isLastChunk(chunkLine)) return {ChunkRest::kLastChunk, start + lf + 1};
    return kUnfinished;
}

}  // namespace httpd
