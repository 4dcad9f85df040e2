// Error values shared by every module: an operation returns its value or an
// Error carrying one line of text. Nothing is thrown across modules.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace base {

struct Error {
    std::string text;
    // The errno value behind a failed system call, or 0 when the error is
    // not one (a format fault, say). Lets a caller tell a passing shortage
    // of resources from a fault of its input.
    int systemError = 0;
};

// Stands for "no value" in Result<Ok>.
struct Ok {};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

}  // namespace base
