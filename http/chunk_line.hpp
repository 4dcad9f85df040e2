// The one reader of a chunked body's framing between chunks: the CRLF that
// ends a chunk's data, then the next chunk line. The parser reads with it
// each line it has taken, and RequestStream each line still arriving, so
// that a line that can never become valid is refused at once, and the same
// bytes get the same verdict however they arrive. The trailer section after
// the last chunk's line is HeadCheck's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace httpd {

// The longest chunk line (size and extensions, without its CRLF).
inline constexpr std::size_t kMaxChunkLineBytes = 4096;

// Reads, as it arrives, from the CRLF that ends a chunk's data (when the
// line follows data) to the end of the next chunk line (RFC 9112 7.1):
//   chunk-size [ chunk-ext ] CRLF
//   chunk-ext  = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )
// a size of hex digits that fits in 64 bits; a name a token; a value a token
// or a quoted string (RFC 9110 5.6.4), which holds no CR, LF or other control
// byte but HTAB, also after a backslash; and no more than kMaxChunkLineBytes
// before the CRLF. Refuses at the first byte after which no rest can make
// the line valid; bytes after its CRLF are not looked at.
class ChunkCheck {
public:
    struct Verdict {
        enum State : std::uint8_t { kUnfinished, kComplete, kRefused } state;
        bool last;         // kComplete: the last chunk's line, of size 0
        std::size_t size;  // kComplete: up to and including the line's CRLF
    };

    // afterData: the bytes start with the CRLF that ends a chunk's data.
    explicit ChunkCheck(bool afterData = false)
        : state_(afterData ? kDataCr : kSizeStart), lineAt_(afterData ? 2 : 0) {}

    // rest: the bytes from the start, those passed before unchanged and
    // then those that arrived since; only the new bytes are looked at. A
    // refusal is answered 400. After a verdict other than kUnfinished,
    // start anew.
    Verdict scan(std::string_view rest);

private:
    enum State : std::uint8_t {
        kDataCr,
        kDataLf,
        kSizeStart,
        kSize,
        kSemicolon,   // BWS before the next ";"
        kNameStart,   // after ";": BWS, then a name
        kName,
        kEquals,      // BWS after a name, then ";" or "="
        kValueStart,  // after "=": BWS, then a token or a quoted string
        kToken,
        kQuoted,
        kQuotedPair,  // after a backslash in a quoted string
        kValueEnd,    // after a quoted string
        kLf,
        kInvalid,
    };

    std::size_t scanned_ = 0;
    std::uint64_t size_ = 0;
    State state_;
    std::uint8_t lineAt_;  // where the chunk line starts: after the CRLF that ends the data, if any
};

}  // namespace httpd
