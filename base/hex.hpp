// Lowercase hexadecimal digits, for the byte escapes of URLs and messages.
#pragma once

namespace base {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// Appends byte b as two lowercase hexadecimal digits: 0xC3 gives "c3".
template <class String>
void appendHexByte(unsigned char b, String& out) {
    out += kLowerHexDigits[b >> 4];
    out += kLowerHexDigits[b & 0xF];
}

}  // namespace base
