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

bool chunkRestHopeless(std::string_view rest) {
    if (rest.substr(0, 2) == "\r\n") rest.remove_prefix(2);
    const std::size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) {
        // Unfinished: hopeless only once it is too long already (a CR at
        // its end may be the start of the line end).
        const std::size_t length = !rest.empty() && rest.back() == '\r' ? rest.size() - 1 : rest.size();
        return length > kMaxChunkLineBytes;
    }
    if (lf == 0 || rest[lf - 1] != '\r') return true;
    const std::string_view line = rest.substr(0, lf - 1);
    if (line.size() > kMaxChunkLineBytes || endsInQuote(line)) return true;
    // After the last chunk come trailer fields, whose lines end in CRLF too.
    if (isLastChunk(line))
        for (std::size_t at = rest.find('\n', lf + 1); at != std::string_view::npos; at = rest.find('\n', at + 1))
            if (rest[at - 1] != '\r') return true;
    return false;
}

}  // namespace httpd
