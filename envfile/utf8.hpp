// Strict UTF-8 reading. A byte that does not start a valid sequence (overlong
// forms, surrogates and values above U+10FFFF are invalid) reads as U+FFFD on
// its own, so decoding always advances by at least one byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace envfile {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Utf8Char {
    char32_t code;     // kReplacementChar for an invalid byte
    std::size_t size;  // bytes taken from the input, 1 to 4
};

// Reads the character that starts at text[at]; at < text.size().
Utf8Char decodeUtf8(std::string_view text, std::size_t at);

// Appends text to out with every invalid byte replaced by EF BF BD.
void appendValidUtf8(std::string_view text, std::string& out);

}  // namespace envfile
