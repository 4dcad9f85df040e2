#include "http/request_parser.hpp"

#include "http/byte_classes.hpp"
#include "http/chunk_line.hpp"
#include "http/head_check.hpp"
#include "http/request_stream.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace httpd {
namespace {

namespace http = boost::beast::http;

std::string_view trimSpaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return boost::beast::iequals(boost::beast::string_view(a.data(), a.size()),
                                 boost::beast::string_view(b.data(), b.size()));
}

// uri-host [ ":" port ], by its characters: reg-name, IPv4, or IP-literal.
bool isValidHost(std::string_view host) {
    for (const char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::string_view("-._~!$&'()*+,;=:[]%").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// A target in one of the forms a server accepts: origin-form, absolute-form
// (scheme "://"), authority-form (CONNECT only), asterisk-form.
bool isAcceptedTarget(std::string_view method, std::string_view target) {
    if (method == "CONNECT") return !target.empty();
    if (target == "*") return method == "OPTIONS";
    if (!target.empty() && target.front() == '/') return true;
    const std::size_t scheme = target.find("://");
    if (scheme == 0 || scheme == std::string_view::npos) return false;
    for (std::size_t i = 0; i < scheme; ++i) {
        const char c = target[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))
            return false;
    }
    return true;
}

bool isDigitRun(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The storage of one ended parser. Plain values, so that they can still be
// read while the thread's other objects are destroyed; a SpareRelease gives
// the storage back when the thread ends, and a parser ended after that is
// given back at once.
thread_local void* spareStorage = nullptr;
thread_local bool spareThreadEnded = false;

struct SpareRelease {
    ~SpareRelease() {
        ::operator delete(spareStorage);
        spareStorage = nullptr;
        spareThreadEnded = true;
    }
};

}  // namespace

void* RequestParser::operator new(std::size_t size) {
    if (size == sizeof(RequestParser) && spareStorage != nullptr) return std::exchange(spareStorage, nullptr);
    return ::operator new(size);
}

void RequestParser::operator delete(void* p, std::size_t size) noexcept {
    if (size == sizeof(RequestParser) && spareStorage == nullptr && !spareThreadEnded) {
        thread_local SpareRelease release;
        spareStorage = p;
        return;
    }
    ::operator delete(p);
}

RequestParser::RequestParser() {
    // The caller enforces its own exact head limit.
    header_limit(std::numeric_limits<std::uint32_t>::max());
    body_limit(boost::none);
    eager(false);
}

int RequestParser::refusalStatus(boost::beast::error_code ec, std::string_view head) const {
    if (refusal_ != 0) return refusal_;
    if (ec == http::error::bad_version || ec == http::error::bad_line_ending) {
        // Beast takes only "HTTP/" digit "." digit and its line's end; a
        // version it refuses is judged as HeadCheck judges it on arrival,
        // so that the answer is the same however the head arrives.
        const std::string_view line = head.substr(0, head.find_first_of("\r\n"));
        const std::size_t method = line.find(' ');
        const std::size_t target = method == std::string_view::npos ? method : line.find(' ', method + 1);
        if (target != std::string_view::npos) {
            const std::string_view version = line.substr(target + 1, 8);  // as long as "HTTP/1.1"
            for (std::size_t at = 0; at < version.size(); ++at)
                if (const int status = versionRefusal(at, version[at]); status != 0) return status;
        }
    }
    return 400;
}

void RequestParser::failWith(int status, error_code& ec) {
    refusal_ = status;
    ec = http::error::bad_value;
}

void RequestParser::on_request_impl(http::verb, string_view method, string_view target,
                                    int version, error_code& ec) {
    method_.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = version;
    if (version != 10 && version != 11) return failWith(505, ec);
    if (!isAcceptedTarget(method_, target_)) return failWith(400, ec);
}

void RequestParser::addCodings(std::string_view value) {
    bool any = false;
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        std::string_view element = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        const bool parameters = element.find(';') != std::string_view::npos;
        element = trimSpaces(element.substr(0, element.find(';')));
        if (element.empty()) continue;
        any = true;
        const bool chunked = equalsIgnoringCase(element, "chunked");
        // chunked takes no parameters.
        if (chunked && parameters) codingInvalid_ = true;
        // chunked must be the final coding, and applied once.
        if (lastCodingChunked_) codingInvalid_ = true;
        lastCodingChunked_ = chunked;
        if (!chunked && !equalsIgnoringCase(element, "gzip") && !equalsIgnoringCase(element, "x-gzip") &&
            !equalsIgnoringCase(element, "deflate") && !equalsIgnoringCase(element, "compress") &&
            !equalsIgnoringCase(element, "x-compress"))
            codingUnknown_ = true;
    }
    if (!any) codingInvalid_ = true;
}

void RequestParser::on_field_impl(http::field name, string_view, string_view value, error_code&) {
    const std::string_view v(value.data(), value.size());
    switch (name) {
        case http::field::host:
            ++hostFields_;
            if (!isValidHost(v)) hostInvalid_ = true;
            break;
        case http::field::content_length:
            contentLength_ = true;
            // A list ("5, 5") is read as one length by some and refused by
            // others: a framing two servers could disagree on.
            if (!isDigitRun(trimSpaces(v))) contentLengthInvalid_ = true;
            break;
        case http::field::transfer_encoding:
            transferEncoding_ = true;
            addCodings(v);
            break;
        case http::field::expect:
            if (equalsIgnoringCase(trimSpaces(v), "100-continue")) expectContinue_ = true;
            break;
        default:
            break;
    }
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) {
    const bool afterData = std::exchange(chunkDataEnded_, false);
    // The line is read again as it is read on arrival, from the CRLF after
    // the data before it, if any: the size's digits stand right before the
    // extensions, after that CRLF or the head's, or at the start of what
    // put() was given; the line's CRLF follows the extensions.
    const char* const put = putBytes_.data();
    const char* start = extensions.data();
    if (put == nullptr || start < put || start > put + putBytes_.size()) return failWith(400, ec);
    while (start > put && isByteOf(start[-1], kHexDigitByte)) --start;
    if (afterData) {
        if (start - put < 2) return failWith(400, ec);
        start -= 2;
    }
    const std::size_t at = std::size_t(start - put);
    const std::size_t lineEnd = std::size_t(extensions.data() + extensions.size() - put) + 2;
    const ChunkCheck::Verdict line = ChunkCheck(afterData).scan(putBytes_.substr(at, lineEnd - at));
    if (line.state != ChunkCheck::Verdict::kComplete) return failWith(400, ec);
    if (size != 0) return;
    // The last chunk: the parser has the whole trailer section, after this
    // line's CRLF, and reads it next; it must pass the checks of a head's
    // fields, and take no more than a head with this line and the CRLF
    // after the last data, if any.
    const HeadCheck::Verdict trailer =
        HeadCheck(HeadCheck::Section::kTrailer).scan(putBytes_.substr(at + line.size, kMaxHeadBytes - line.size));
    if (trailer.state == HeadCheck::Verdict::kRefused) return failWith(trailer.status, ec);
    if (trailer.state == HeadCheck::Verdict::kUnfinished) return failWith(431, ec);
}

void RequestParser::on_header_impl(error_code& ec) {
    if (hostFields_ > 1 || hostInvalid_ || (version_ == 11 && hostFields_ != 1)) return failWith(400, ec);
    if (contentLengthInvalid_) return failWith(400, ec);
    if (transferEncoding_) {
        // Beast frames the body only when it reads chunked as the final
        // coding too; where the two readings differ the framing is unsure.
        if (codingInvalid_ || !lastCodingChunked_ || !chunked() || contentLength_ || version_ == 10)
            return failWith(400, ec);
        if (codingUnknown_) return failWith(501, ec);
    }
}

}  // namespace httpd
