// The double-quoted rendering used in messages: a double quote or backslash
// gets a backslash in front, printable characters stand as they are (UTF-8
// encoded), \a \b \f \n \r \t \v for those controls, \xNN for the other
// controls and DEL, \u00NN for the other characters that are not printable.
#pragma once

#include <string>

namespace envfile {

// Renders byte b, read as the Latin-1 character with the same code.
std::string quoteLatin1Byte(unsigned char b);

}  // namespace envfile
