#include "http/request_stream.hpp"

#include <algorithm>

#include "http/beast.hpp"
#include "http/kept_answer.hpp"
#include "http/request_parser.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "http/status.hpp"

namespace httpd {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Responses gathered before they are written; bounds memory per connection
// when a client pipelines without reading.
constexpr std::size_t kOutputBatchBytes = 64 * 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

RequestStream::RequestStream() = default;
RequestStream::~RequestStream() = default;
RequestStream::RequestStream(RequestStream&&) noexcept = default;
RequestStream& RequestStream::operator=(RequestStream&&) noexcept = default;

std::size_t RequestStream::serve(std::string_view input, std::string& out, ServeContext& context) {
    context_ = &context;
    inputPending_ = false;
    std::size_t at = 0;
    while (at < input.size() && !closeAfterOutput_) {
        if (out.size() >= kOutputBatchBytes) {
            inputPending_ = true;
            break;
        }
        if (!parser_) {
            if (scanned_ == 0) {
                // Empty lines before a request line are ignored, but
                // count toward the limit.
                const std::size_t first = std::min(input.find_first_not_of("\r\n", at), input.size());
                skipped_ += first - at;
                at = first;
                if (skipped_ > kMaxHeadBytes) {
                    refuse(431, out);
                    break;
                }
                if (at == input.size()) break;
            }
            // Nothing past the limit is looked at.
            const std::string_view rest = input.substr(at);
            // A kept head is within the limit whatever was skipped before it.
            const bool keptFits = skipped_ + kKeptHeadBytes <= kMaxHeadBytes;
            if (const std::size_t again =
                    keptFits ? answerAgain(context.keptAnswer(), context.currentTurn(), rest, context.keepingAlive(),
                                           kOutputBatchBytes, out, context.sharedAnswers())
                             : 0) {
                // As after a head found and parsed: a search or check of
                // its first part, begun in an earlier arrival, is over.
                skipped_ = 0;
                scanned_ = 0;
                check_ = HeadCheck();
                at += again;
                continue;
            }
            const std::size_t room = kMaxHeadBytes - skipped_;
            const Head head = findHead(rest.substr(0, room));
            if (head.state != Head::kComplete) {
                // A head that has not ended is checked as far as it has
                // come, so that one that can never become valid is refused
                // without waiting for a rest that may never come.
                const HeadCheck::Verdict early = check_.scan(rest.substr(0, head.state == Head::kMisframed ? head.size : room));
                if (early.state == HeadCheck::Verdict::kRefused || head.state == Head::kMisframed) {
                    refuse(early.state == HeadCheck::Verdict::kRefused ? early.status : 400, out);
                } else if (rest.size() > room) {
                    refuse(431, out);
                }
                break;
            }
            check_ = HeadCheck();
            at += head.size;
            startRequest(rest.substr(0, head.size), at < input.size(), out);
            if (closeAfterOutput_ || !parser_) continue;
        }
        const std::string_view rest = input.substr(at);
        if (trailerAt_ != 0) {
            // The trailer section is read here as it arrives, each byte
            // once, and given to the parser once it is whole.
            const HeadCheck::Verdict trailer = check_.scan(rest.substr(trailerAt_, trailerRoom_));
            if (trailer.state == HeadCheck::Verdict::kRefused) {
                refuse(trailer.status, out);
                break;
            }
            if (trailer.state == HeadCheck::Verdict::kUnfinished) {
                if (rest.size() - trailerAt_ > trailerRoom_) refuse(431, out);
                break;
            }
        }
        error_code ec;
        parser_->willPut(rest);
        const std::size_t used = parser_->put(asio::buffer(rest.data(), rest.size()), ec);
        at += used;
        // The parser takes a chunk line, with the CRLF after the data before
        // it, only once the line has ended: once it has taken bytes, what it
        // leaves is read anew.
        if (used != 0) chunk_ = ChunkCheck(parser_->chunkDataEnded());
        if (ec == boost::beast::http::error::need_more) {
            // A chunk line or trailer section that has not ended: refused
            // at once when it never can.
            if (!parser_->chunked() || trailerAt_ != 0) break;
            const ChunkCheck::Verdict chunk = chunk_.scan(input.substr(at));
            if (chunk.state == ChunkCheck::Verdict::kRefused) {
                refuse(400, out);
                break;
            }
            if (chunk.state != ChunkCheck::Verdict::kComplete || !chunk.last) break;
            trailerAt_ = chunk.size;
            trailerRoom_ = kMaxHeadBytes - chunk.size;
            check_ = HeadCheck(HeadCheck::Section::kTrailer);
            continue;
        }
        if (ec) {
            refuse(parser_->refusalStatus(ec, {}), out);
            break;
        }
        if (parser_->is_done()) finishRequest(out, at < input.size());
    }
    return at;
}

// The head that starts input: complete, up to and including the empty line
// that ends it; unfinished; or misframed, up to and including a bare LF or
// the first byte of a folded line, which no rest can make valid. Searching
// resumes where the last search of the same head stopped. A head that ends
// within one arrival, the common case, is left to the parser, whose verdict
// HeadCheck's keeps to, so that it costs no more than finding its end.
RequestStream::Head RequestStream::findHead(std::string_view input) {
    for (std::size_t lf = input.find('\n', scanned_); lf != std::string_view::npos; lf = input.find('\n', lf + 1)) {
        if (lf == 0 || input[lf - 1] != '\r') return {Head::kMisframed, lf + 1};
        if (lf >= 3 && input.substr(lf - 3, 2) == "\r\n") {
            scanned_ = 0;
            return {Head::kComplete, lf + 1};
        }
        if (lf + 1 == input.size()) {
            // The next byte tells whether the next line is folded.
            scanned_ = lf;
            return {Head::kUnfinished, 0};
        }
        if (input[lf + 1] == ' ' || input[lf + 1] == '\t') return {Head::kMisframed, lf + 2};
    }
    scanned_ = input.size();
    return {Head::kUnfinished, 0};
}

// Parses a complete head. Answers at once a request that has no body or
// is refused.
void RequestStream::startRequest(std::string_view head, bool more, std::string& out) {
    skipped_ = 0;
    parser_ = std::make_unique<RequestParser>();
    error_code ec;
    parser_->willPut(head);
    const std::size_t used = parser_->put(asio::buffer(head.data(), head.size()), ec);
    if (ec || used != head.size()) return refuse(ec ? parser_->refusalStatus(ec, head) : 400, out);
    parser_->eager(true);
    if (parser_->is_done()) return finishRequest(out, more, head);
    chunk_ = ChunkCheck();
    if (parser_->expectsContinue() && parser_->version() == 11) out.append(kContinue);
}

void RequestStream::finishRequest(std::string& out, bool more, std::string_view head) {
    // While the process stops, the last request a client has sent is the
    // last it is answered on this connection.
    const bool clientCloses = !parser_->keep_alive();
    const bool keepAlive = !clientCloses && (more || context_->keepingAlive());
    const Request request{parser_->method(), parser_->target(), parser_->version(), context_};
    using Connection = ResponseWriter::Connection;
    const Connection connection = !keepAlive                 ? Connection::kClose
                                  : request.version == 10 ? Connection::kKeepAliveHttp10
                                                          : Connection::kKeepAlive;
    ResponseWriter writer(out, request.method == "HEAD", connection);
    const std::size_t answerAt = out.size();
    if (request.method == "OPTIONS" && request.target == "*") {
        // A question about the server as a whole.
        writer.start(200);
        writer.finish({});
    } else if (const Router* router = context_->router()) {
        router->route(writer, request);
    } else {
        route(writer, request);
    }
    endRequest();
    if (writer.closesConnection()) {
        closeAfterOutput_ = true;
        closeAskedByClient_ = clientCloses;
    } else if (!head.empty() && writer.keptForTheTurn() && context_->currentTurn() != 0) {
        keepAnswer(context_->keptAnswer(), context_->currentTurn(), writer.dateSecond(), writer.status(), head,
                   std::string_view(out).substr(answerAt));
    }
}

void RequestStream::refuse(int status, std::string& out) {
    ResponseWriter writer(out, false, ResponseWriter::Connection::kClose);
    writer.start(status);
    writer.header("Content-Type", "text/plain; charset=utf-8");
    writer.finish(statusText(status));
    endRequest();
    closeAfterOutput_ = true;
}

void RequestStream::endRequest() {
    parser_.reset();
    scanned_ = 0;
    check_ = HeadCheck();
    trailerAt_ = 0;
    trailerRoom_ = 0;
}

}  // namespace httpd
