// The classes of bytes that the readers of a request's bytes (HeadCheck,
// ChunkCheck, RequestParser's checks) tell apart, in one table, so that a
// byte is of the same class wherever it is read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace httpd {

enum : std::uint8_t {
    kTokenByte = 1,       // tchar: a method, a field name, a chunk extension's name or value
    kTargetByte = 2,      // a request target's: any visible byte, obs-text included
    kValueByte = 4,       // a field value's, and the byte after a backslash in a quoted string:
                          // visible bytes, obs-text, SP and HTAB
    kDigitByte = 8,
    kHexDigitByte = 16,
    kQuotedByte = 32,     // qdtext: a value byte other than DQUOTE and backslash
};

inline constexpr std::array<std::uint8_t, 256> kByteClasses = [] {
    std::array<std::uint8_t, 256> classes{};
    constexpr std::string_view tokenMarks = "!#$%&'*+-.^_`|~";
    for (int c = 0; c < 256; ++c) {
        const bool digit = c >= '0' && c <= '9';
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool value = (c >= ' ' && c != 0x7f) || c == '\t';
        if (digit || alpha || tokenMarks.find(static_cast<char>(c)) != std::string_view::npos)
            classes[c] |= kTokenByte;
        if (c > ' ' && c != 0x7f) classes[c] |= kTargetByte;
        if (value) classes[c] |= kValueByte;
        if (digit) classes[c] |= kDigitByte;
        if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) classes[c] |= kHexDigitByte;
        if (value && c != '"' && c != '\\') classes[c] |= kQuotedByte;
    }
    return classes;
}();

inline bool isByteOf(char c, std::uint8_t byteClass) {
    return (kByteClasses[static_cast<unsigned char>(c)] & byteClass) != 0;
}

}  // namespace httpd
