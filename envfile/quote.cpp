/*
 * Renders one byte, read as a Latin-1 character, as double-quoted UTF-8 text for error messages,
 * escaping what would be invisible or ambiguous between the quotes.
 */
#include "envfile/quote.hpp"

#include "base/hex.hpp"

namespace envfile {

std::string quoteLatin1Byte(unsigned char b) {
    std::string out = "\"";
    switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
            // Controls without a short escape above; 0x7F joins them though it follows the
            // printable range.
            if (b < 0x20 || b == 0x7F) {
                out += "\\x";
                base::appendHexByte(b, out);
            } else if (b < 0x7F) {
                out += char(b);
            } else if (b <= 0xA0 || b == 0xAD) {
                // C1 controls, the no-break space and the soft hyphen.
                out += "\\u00";
                base::appendHexByte(b, out);
            } else {
                // 0xA1 to 0xFF need two UTF-8 bytes: 0xE9 becomes 0xC3 0xA9.
                out += char(0xC0 | (b >> 6));
                out += char(0x80 | (b & 0x3F));
            }
    }
    out += '"';
    return out;
}

}  // namespace envfile
