// Reads a request head, or a chunked body's trailer section, as its bytes
// arrive: finds its end, and refuses it at the first byte that no rest could
// make valid, so that it is answered without waiting for a rest that may
// never come.
//
// It refuses nothing that RequestParser takes when given the whole section,
// and where both refuse it answers with the parser's status; with one rule
// of its own: a field line that starts with SP or HTAB (a folded line, or
// whitespace before the first field) is refused, since a front end that
// does not unfold it would read it as a field of its own. What fields mean
// it leaves to the parser, except Content-Length: one run of digits that
// fits in 64 bits, and equal to any earlier one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace httpd {

// What byte c at offset `at` of a request line's version shows, the bytes
// before it being those of "HTTP/1.0" or "HTTP/1.1": 0 while it may still be
// one of them; 505 once it is "HTTP/" and a digit other than 1, or "HTTP/1."
// and a digit other than 0 and 1, a version this server does not speak,
// whatever follows ("HTTP/2", "HTTP/1.2", "HTTP/22.0"); 400 for a byte no
// version may hold there ("HTTP/x", "HTTP/12.0"). Past the 8 bytes of
// "HTTP/1.1" the line's end is the parser's.
int versionRefusal(std::size_t at, char c);

class HeadCheck {
public:
    enum class Section : std::uint8_t {
        kHead,     // request line, fields, empty line
        kTrailer,  // fields and the empty line, after the last chunk's line
    };
    struct Verdict {
        enum State : std::uint8_t { kUnfinished, kComplete, kRefused } state;
        int status;        // kRefused: 400, or 505 (see versionRefusal)
        std::size_t size;  // kComplete: of the section, its empty line included
    };

    explicit HeadCheck(Section section = Section::kHead) : state_(section == Section::kHead ? kMethodStart : kLineStart) {}

    // section: the bytes from the section's start, those passed before
    // unchanged and then those that arrived since; only the new bytes are
    // looked at. A head starts at its request line (empty lines before it
    // are the caller's). After a verdict other than kUnfinished, start anew.
    Verdict scan(std::string_view section);

    // Bytes looked at so far; 0 until a section has begun.
    std::size_t scanned() const { return scanned_; }

private:
    enum State : std::uint8_t {
        kMethodStart,
        kMethod,
        kTargetStart,
        kTarget,
        kVersion,
        kVersionCr,  // after HTTP/1.0 or HTTP/1.1
        kLf,
        kLineStart,
        kEndLf,
        kName,
        kValue,
        kLengthStart,  // Content-Length: optional whitespace, one run of digits, optional whitespace
        kLengthDigits,
        kLengthEnd,
    };

    std::size_t scanned_ = 0;
    std::size_t nameStart_ = 0;
    std::uint64_t length_ = 0;        // the value of the Content-Length being read
    std::uint64_t firstLength_ = 0;   // of the first Content-Length, once lengthSeen_
    State state_;
    std::uint8_t versionAt_ = 0;      // bytes of "HTTP/1.x" read
    bool lengthSeen_ = false;
};

}  // namespace httpd
