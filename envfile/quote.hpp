// How a message shows one character: between double quotes, with a
// backslash before a double quote or a backslash; a printable character as
// it is, UTF-8 encoded (byte A9 shows as ©); bell, backspace, form feed,
// line feed, carriage return, tab and vertical tab as a backslash and a, b,
// f, n, r, t or v (a line feed shows as "\n"); the other controls below
// 0x20 and DEL as a backslash, x and two lowercase hex digits (0x01 shows
// as "\x01"); the other characters that are not printable (the C1
// controls, the no-break space, the soft hyphen) as a backslash, u and
// four lowercase hex digits (0x85 shows as "\u0085").
#pragma once

#include <string>

namespace envfile {

// Renders byte b, read as the Latin-1 character with the same code.
std::string quoteLatin1Byte(unsigned char b);

}  // namespace envfile
