// The early verdict on a request head, from HeadCheck fed as it arrives,
// against the verdict of RequestParser reading the whole head: the property
// that the unit tests and the request fuzzer check on many heads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "http/head_check.hpp"
#include "http/request_parser.hpp"

namespace head_verdicts {

struct Verdict {
    enum Kind { kWaits, kEnds, kRefused } kind;
    int status;        // kRefused
    std::size_t size;  // kEnds: of the head
};

inline std::string render(const Verdict& v) {
    if (v.kind == Verdict::kWaits) return "waits";
    if (v.kind == Verdict::kEnds) return "ends at " + std::to_string(v.size);
    return "refused " + std::to_string(v.status);
}

// HeadCheck on input arriving in pieces of `piece` bytes.
inline Verdict early(std::string_view input, std::size_t piece) {
    httpd::HeadCheck check;
    for (std::size_t arrived = 0; arrived < input.size();) {
        arrived = std::min(input.size(), arrived + piece);
        const httpd::HeadCheck::Verdict v = check.scan(input.substr(0, arrived));
        if (v.state == httpd::HeadCheck::Verdict::kRefused) return {Verdict::kRefused, v.status, 0};
        if (v.state == httpd::HeadCheck::Verdict::kComplete) return {Verdict::kEnds, 0, v.size};
    }
    return {Verdict::kWaits, 0, 0};
}

// Beast's parser alone, without the server's checks of what fields mean:
// an error from it is one in the bytes, which HeadCheck must find too.
class SyntaxParser final : public boost::beast::http::basic_parser<true> {
public:
    SyntaxParser() { header_limit(std::numeric_limits<std::uint32_t>::max()); }

private:
    using string_view = boost::beast::string_view;
    using error_code = boost::beast::error_code;
    void on_request_impl(boost::beast::http::verb, string_view, string_view, int, error_code&) override {}
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(boost::beast::http::field, string_view, string_view, error_code&) override {}
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override { return body.size(); }
    void on_finish_impl(error_code&) override {}
};

struct Parsed {
    Verdict verdict;
    bool inTheBytes;  // refused for its bytes, not for what a field means
};

// The parsers on the whole input, as the server hands it a whole head.
// They read a folded field line as part of the one before, which the
// server refuses; so they read up to the first fold only, and a head that
// is fine up to there is refused 400 for the fold.
inline Parsed whole(std::string_view input) {
    namespace http = boost::beast::http;
    const std::size_t end = input.find("\r\n\r\n");
    std::size_t fold = std::string_view::npos;
    for (std::size_t at = input.find("\r\n"); at != std::string_view::npos && at < end; at = input.find("\r\n", at + 2))
        if (at + 2 < input.size() && (input[at + 2] == ' ' || input[at + 2] == '\t')) {
            fold = at + 2;
            break;
        }
    const std::string_view read = input.substr(0, fold);
    const auto buffer = boost::asio::buffer(read.data(), read.size());
    boost::beast::error_code ec;
    SyntaxParser syntax;
    const std::size_t lineAt = syntax.put(buffer, ec);
    // Beast refuses a Connection field that is no list with bad_value too,
    // from the line where that field starts.
    const std::string_view line = read.substr(lineAt);
    const auto named = [&](std::string_view name) {
        return line.size() > name.size() && line[name.size()] == ':' &&
               boost::beast::iequals(boost::beast::string_view(line.data(), name.size()),
                                     boost::beast::string_view(name.data(), name.size()));
    };
    const bool listRefused = ec == http::error::bad_value && (named("connection") || named("proxy-connection"));
    const bool inTheBytes = !listRefused && (ec == http::error::bad_method || ec == http::error::bad_target ||
                                             ec == http::error::bad_version || ec == http::error::bad_field ||
                                             ec == http::error::bad_value || ec == http::error::bad_line_ending);
    httpd::RequestParser parser;
    parser.willPut(read);
    const std::size_t used = parser.put(buffer, ec);
    if (ec && ec != http::error::need_more) return {{Verdict::kRefused, parser.refusalStatus(ec, read), 0}, inTheBytes};
    if (fold != std::string_view::npos) return {{Verdict::kRefused, 400, 0}, true};
    if (ec) return {{Verdict::kWaits, 0, 0}, false};
    return {{Verdict::kEnds, 0, used}, false};
}

// Empty when the early verdict on a head that starts with `start` (from its
// request line on) keeps to the parser's, whether it arrives whole, byte by
// byte or in pieces: the same end for a head the parser takes, the same
// status where both refuse. A head that the parser refuses only for what a
// field means HeadCheck may pass on to it. start is ended where a head can
// end, so that the parser comes to a verdict too: with the empty line, or,
// where the parser still waits for the rest of a version, with more bytes.
inline std::string disagreement(std::string_view start) {
    std::string input;
    Parsed parsed{};
    for (const std::string_view end : {"\r\n\r\n", "        \r\n\r\n"}) {
        input = std::string(start) + std::string(end);
        parsed = whole(input);
        if (parsed.verdict.kind != Verdict::kWaits) break;
    }
    const Verdict checked = early(input, 1);
    for (const std::size_t piece : {std::size_t(2), std::size_t(5), input.size()}) {
        const Verdict other = early(input, piece);
        if (other.kind != checked.kind || other.status != checked.status || other.size != checked.size)
            return "in pieces of " + std::to_string(piece) + ": " + render(other) + ", byte by byte: " + render(checked);
    }
    const Verdict& p = parsed.verdict;
    const bool passedOn = p.kind == Verdict::kRefused && !parsed.inTheBytes && checked.kind == Verdict::kEnds;
    if (passedOn || (checked.kind == p.kind && checked.status == p.status && checked.size == p.size)) return {};
    return "parser: " + render(p) + (parsed.inTheBytes ? " for its bytes" : "") + ", early: " + render(checked);
}

}  // namespace head_verdicts
