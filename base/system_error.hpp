// The system's text for an errno value, as this service writes it in its
// messages: lower case, e.g. "no such file or directory" for ENOENT.
#pragma once

#include <string>

namespace base {

std::string systemErrorText(int error);

}  // namespace base
