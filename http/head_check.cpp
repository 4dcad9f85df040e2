/*
 * Steps through a request head or a trailer section in the order its bytes must come, as a row of
 * if blocks that fall from one state into the next. The request line's blocks come first; each
 * pass of the field loop then takes the rest of one line and the name of the next, until the empty
 * line. When the bytes run out, position and state are stored, and the next call drops in at the
 * same block. Content-Length is the one field whose value is read as a number.
 */
#include "http/head_check.hpp"

#include <limits>

#include "http/byte_classes.hpp"

namespace httpd {
namespace {

// The first byte from `at` on that is not of byteClass, or the end.
std::size_t skipFrom(std::string_view s, std::size_t at, std::uint8_t byteClass) {
    while (at < s.size() && isByteOf(s[at], byteClass)) ++at;
    return at;
}

// Expects a name already checked as token bytes: setting bit 5 would also turn a CR (0x0D) into
// "-".
bool isContentLength(std::string_view name) {
    // A token's bytes: setting bit 5 lowers a letter and leaves "-" alone.
    constexpr std::string_view kName = "content-length";
    if (name.size() != kName.size()) return false;
    for (std::size_t i = 0; i < kName.size(); ++i)
        if ((name[i] | 0x20) != kName[i]) return false;
    return true;
}

}  // namespace

int versionRefusal(std::size_t at, char c) {
    constexpr std::string_view kSpoken = "HTTP/1.1";
    if (at >= kSpoken.size()) return 0;
    if (at == 5 || at == 7) {
        if (!isByteOf(c, kDigitByte)) return 400;
        // The major version, or the minor one of 1, says it all: the
        // finished line is refused 505 too, however it goes on.
        return (at == 5 ? c != '1' : c > '1') ? 505 : 0;
    }
    return c == kSpoken[at] ? 0 : 400;
}

HeadCheck::Verdict HeadCheck::scan(std::string_view s) {
    const std::size_t end = s.size();
    std::size_t at = scanned_;
    // The states in the order the bytes come, each taken up where the last
    // arrival left it.
    State state = state_;
    const auto wait = [&] {
        scanned_ = at;
        state_ = state;
        return Verdict{Verdict::kUnfinished, 0, 0};
    };
    // Counts the refused byte as looked at, so scanned() is not 0 even when the first byte is
    // refused. state_ is not updated, so this object cannot scan on.
    const auto refuse = [&](int status) {
        scanned_ = at + 1;
        return Verdict{Verdict::kRefused, status, 0};
    };

    if (state == kMethodStart) {
        if (at == end) return wait();
        if (!isByteOf(s[at], kTokenByte)) return refuse(400);
        ++at;
        state = kMethod;
    }
    if (state == kMethod) {
        at = skipFrom(s, at, kTokenByte);
        if (at == end) return wait();
        if (s[at] != ' ') return refuse(400);
        ++at;
        state = kTargetStart;
    }
    if (state == kTargetStart) {
        if (at == end) return wait();
        if (!isByteOf(s[at], kTargetByte)) return refuse(400);
        ++at;
        state = kTarget;
    }
    if (state == kTarget) {
        at = skipFrom(s, at, kTargetByte);
        if (at == end) return wait();
        if (s[at] != ' ') return refuse(400);
        ++at;
        state = kVersion;
    }
    if (state == kVersion) {
        // Shortcut for a version that has arrived whole. Anything else, such as "HTTP/2.0" or a
        // version split between arrivals, goes to the loop below, which picks the status and keeps
        // its place in versionAt_.
        if (versionAt_ == 0 && end - at >= 8 && s.compare(at, 7, "HTTP/1.") == 0 && (s[at + 7] == '0' || s[at + 7] == '1')) {
            at += 8;
            versionAt_ = 8;
        }
        for (; versionAt_ < 8; ++versionAt_, ++at) {
            if (at == end) return wait();
            if (const int status = versionRefusal(versionAt_, s[at]); status != 0) return refuse(status);
        }
        state = kVersionCr;
    }
    if (state == kVersionCr) {
        if (at == end) return wait();
        if (s[at] != '\r') return refuse(400);
        ++at;
        state = kLf;
    }

    // Field lines, until the empty line.
    std::size_t nameStart = nameStart_;
    // The name's start is kept as an offset, not a pointer, so the caller may move the bytes
    // between calls, and a name cut in two is still compared whole.
    const auto waitInFields = [&] {
        nameStart_ = nameStart;
        return wait();
    };
    for (;;) {
        if (state == kValue) {
            at = skipFrom(s, at, kValueByte);
            if (at == end) return waitInFields();
            if (s[at] != '\r') return refuse(400);
            ++at;
            state = kLf;
        }
        while (state == kLengthStart || state == kLengthDigits || state == kLengthEnd) {
            if (at == end) return waitInFields();
            const char c = s[at];
            const bool digitsEnd = state == kLengthDigits && (c == ' ' || c == '\t' || c == '\r');
            // Whitespace or CR after a digit settles the length, and the same byte is then handled
            // below as kLengthEnd. So "5 5" is refused at its second 5, and an empty value at its
            // CR, still in kLengthStart.
            if (digitsEnd) {
                // Equal lengths are one framing; differing ones are refused.
                if (lengthSeen_ && length_ != firstLength_) return refuse(400);
                firstLength_ = length_;
                lengthSeen_ = true;
                state = kLengthEnd;
            }
            if (c == '\r' && state == kLengthEnd) {
                state = kLf;
            } else if (isByteOf(c, kDigitByte) && state != kLengthEnd) {
                // length_ may still hold the value of an earlier Content-Length.
                if (state == kLengthStart) length_ = 0;
                state = kLengthDigits;
                const unsigned digit = c - '0';
                constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
                // The first test keeps length_ * 10 from wrapping in the second. At
                // 1844674407370955161 a further 5 gives the largest 64-bit value and passes; a 6
                // is refused.
                if (length_ > kMax / 10 || kMax - length_ * 10 < digit) return refuse(400);
                // With 12 seen before, 123 is refused at its 3, but 1 only once its digits end,
                // since it could still become 12.
                length_ = length_ * 10 + digit;
                // A length only grows with more digits.
                if (lengthSeen_ && length_ > firstLength_) return refuse(400);
            } else if (c != ' ' && c != '\t') {
                return refuse(400);
            }
            ++at;
        }
        if (state == kLf) {
            if (at == end) return waitInFields();
            if (s[at] != '\n') return refuse(400);
            ++at;
            state = kLineStart;
        }
        if (state == kLineStart) {
            if (at == end) return waitInFields();
            if (s[at] == '\r') {
                ++at;
                state = kEndLf;
                break;
            }
            // Also SP or HTAB: a folded line, or whitespace before the
            // first field; and ":", an empty name.
            if (!isByteOf(s[at], kTokenByte)) return refuse(400);
            nameStart = at;
            state = kName;
        }
        if (state == kName) {
            at = skipFrom(s, at, kTokenByte);
            if (at == end) return waitInFields();
            if (s[at] != ':') return refuse(400);
            ++at;
            state = isContentLength(std::string_view(s.data() + nameStart, at - 1 - nameStart)) ? kLengthStart : kValue;
        }
        // Needed when a call resumes between the last CR and its LF: no block above matches
        // kEndLf, so the loop would never end.
        if (state == kEndLf) break;
    }
    if (at == end) return wait();
    if (s[at] != '\n') return refuse(400);
    scanned_ = at + 1;
    return {Verdict::kComplete, 0, at + 1};
}

}  // namespace httpd
