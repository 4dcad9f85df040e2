/*
 * Walks a chunk line byte by byte through a switch of states, from the optional CRLF after a
 * chunk's data to the LF that ends the line. Position and state are stored between calls, so a
 * call resumes at the first byte not yet seen, while the size grows digit by digit. A byte that
 * leads to kInvalid ends the scan with a refusal.
 */
#include "http/chunk_line.hpp"

#include <algorithm>
#include <limits>

#include "http/byte_classes.hpp"

namespace httpd {

ChunkCheck::Verdict ChunkCheck::scan(std::string_view rest) {
    constexpr Verdict kRefused{Verdict::kRefused, false, 0};
    const auto space = [](char c) { return c == ' ' || c == '\t'; };
    // After the size or a value: another extension, or the line's end.
    const auto afterValue = [&](char c) {
        // Whitespace leads to kSemicolon, which takes no CR, so blanks between a size or value and
        // the line's end are refused: "5 \r\n" stops at the CR.
        return c == ';' ? kNameStart : space(c) ? kSemicolon : c == '\r' ? kLf : kInvalid;
    };
    std::size_t at = scanned_;
    State state = state_;
    // No further than the longest line and its CRLF.
    const std::size_t end = std::min(rest.size(), lineAt_ + kMaxChunkLineBytes + 2);
    for (; at < end; ++at) {
        const char c = rest[at];
        switch (state) {
            case kDataCr: state = c == '\r' ? kDataLf : kInvalid; break;
            case kDataLf: state = c == '\n' ? kSizeStart : kInvalid; break;
            case kSizeStart:
            case kSize:
                if (isByteOf(c, kHexDigitByte)) {
                    // Tested before multiplying, so that size_ cannot wrap: sixteen F digits fit
                    // and a seventeenth digit is refused, while leading zeros leave size_ at 0 and
                    // pass.
                    if (size_ > std::numeric_limits<std::uint64_t>::max() / 16) return kRefused;
                    const unsigned digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
                    size_ = size_ * 16 + digit;
                    state = kSize;
                } else {
                    state = state == kSize ? afterValue(c) : kInvalid;
                }
                break;
            case kSemicolon: state = space(c) ? kSemicolon : c == ';' ? kNameStart : kInvalid; break;
            case kNameStart: state = space(c) ? kNameStart : isByteOf(c, kTokenByte) ? kName : kInvalid; break;
            case kName:
                state = isByteOf(c, kTokenByte) ? kName
                        : c == '='              ? kValueStart
                        : space(c)              ? kEquals
                        : c == ';'              ? kNameStart
                        : c == '\r'             ? kLf
                                                : kInvalid;
                break;
            case kEquals: state = space(c) ? kEquals : c == '=' ? kValueStart : c == ';' ? kNameStart : kInvalid; break;
            case kValueStart:
                state = space(c) ? kValueStart : c == '"' ? kQuoted : isByteOf(c, kTokenByte) ? kToken : kInvalid;
                break;
            case kToken: state = isByteOf(c, kTokenByte) ? kToken : afterValue(c); break;
            case kQuoted:
                state = isByteOf(c, kQuotedByte) ? kQuoted : c == '"' ? kValueEnd : c == '\\' ? kQuotedPair : kInvalid;
                break;
            case kQuotedPair: state = isByteOf(c, kValueByte) ? kQuoted : kInvalid; break;
            case kValueEnd: state = afterValue(c); break;
            case kLf:
                if (c != '\n' || at - 1 - lineAt_ > kMaxChunkLineBytes) return kRefused;
                // The size counts the data's CRLF too when lineAt_ is 2: "\r\n0\r\n" gives last
                // true and size 5.
                return {Verdict::kComplete, size_ == 0, at + 1};
            case kInvalid: break;
        }
        if (state == kInvalid) return kRefused;
    }
    // Reached only when no verdict fell in the loop. The returns above leave scanned_ and state_
    // as they were although size_ may have changed, so the object cannot be used again after them.
    scanned_ = at;
    state_ = state;
    // A line not ended is refused once it is longer than the longest
    // already; a CR at its end may be the start of its CRLF.
    if (at > lineAt_ && at - lineAt_ - (state == kLf ? 1 : 0) > kMaxChunkLineBytes) return kRefused;
    return {Verdict::kUnfinished, false, 0};
}

}  // namespace httpd
