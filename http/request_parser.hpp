// A request parser on Beast's basic_parser that keeps only what the server
// uses: method, target, version, and the framing and connection facts. No
// field is stored, so no field size can make it allocate or throw; bodies are
// passed over as they arrive.
//
// It also refuses what the server must refuse (RFC 9112): a version other
// than 1.0 and 1.1 (505, or 400 for one no version may be, as
// versionRefusal tells), an HTTP/1.1 request without exactly one Host field,
// more than one Host field, an invalid Host value, a Transfer-Encoding whose
// final coding is not chunked or that repeats chunked, a Transfer-Encoding
// together with a Content-Length or in HTTP/1.0, a Content-Length that is
// not one run of digits, chunked with parameters, a chunk line or the CRLF
// after chunk data that ChunkCheck refuses (400), an unknown transfer
// coding (501), a trailer section that HeadCheck refuses (a folded line
// among others, 400) or that takes more than kMaxHeadBytes with the last
// chunk's line (431). A refusal surfaces as a parse error; refusalStatus()
// tells the status to answer with.
#pragma once

#include <string>
#include <string_view>

#include "http/beast.hpp"

namespace httpd {

class RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    RequestParser();

    // Most requests take a parser for one head and end it at once: each
    // thread keeps the storage of one ended parser for its next, warm in
    // the cache, where the allocator's would not be.
    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size) noexcept;

    const std::string& method() const { return method_; }
    const std::string& target() const { return target_; }
    int version() const { return version_; }
    // Whether the client waits for "100 Continue" before sending a body.
    bool expectsContinue() const { return expectContinue_; }
    // The bytes the next put() is given, so that a chunk line can be read
    // from its start as ChunkCheck reads it, and the trailer section whole.
    // A chunk line outside them is refused.
    void willPut(std::string_view bytes) { putBytes_ = bytes; }
    // In a chunked body: the last chunk's data has all been passed, so its
    // CRLF comes next.
    bool chunkDataEnded() const { return chunkDataEnded_; }
    // The status for a parse error: the refusal's own status (400, 431,
    // 501, 505), or 505 for a version in the complete head `head` that
    // versionRefusal refuses so, or 400.
    int refusalStatus(boost::beast::error_code ec, std::string_view head) const;

private:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;

    void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                         int version, error_code& ec) override;
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(boost::beast::http::field name, string_view, string_view value,
                       error_code& ec) override;
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code&) override {
        chunkDataEnded_ = body.size() == remain;
        return body.size();
    }
    void on_finish_impl(error_code&) override {}

    // Fails the parse, remembering the status to answer with.
    void failWith(int status, error_code& ec);
    void addCodings(std::string_view value);

    std::string method_;
    std::string target_;
    int version_ = 0;
    int refusal_ = 0;
    int hostFields_ = 0;
    bool hostInvalid_ = false;
    bool contentLength_ = false;
    bool contentLengthInvalid_ = false;
    bool transferEncoding_ = false;
    bool lastCodingChunked_ = false;
    bool codingInvalid_ = false;
    bool codingUnknown_ = false;
    bool expectContinue_ = false;
    bool chunkDataEnded_ = false;
    std::string_view putBytes_;
};

}  // namespace httpd
