/*
 * Lower-cases the ASCII letters of strerrordesc_np's text; a number it does not know, say 9999,
 * gives "errno 9999".
 */
#include "base/system_error.hpp"

#include <cstring>

namespace base {

std::string systemErrorText(int error) {
    const char* text = ::strerrordesc_np(error);
    std::string out = text != nullptr ? text : "errno " + std::to_string(error);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

}  // namespace base
