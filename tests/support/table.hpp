// What the table-driven tests share: one row shape, and byte strings that
// hold NUL.
#pragma once

#include <cstddef>
#include <string>

namespace testing_support {

// One row: what goes in, and what must come out, in the rendering of the
// table's test.
struct Case {
    const char* name;
    std::string input;
    std::string want;
};

// A literal holding NUL bytes, whole.
template <std::size_t N>
std::string withNul(const char (&text)[N]) {
    return std::string(text, N - 1);
}

}  // namespace testing_support
