// The request path in process: bytes in through a connection's input, the
// head finding, the parser's checks, the router and the real handler,
// responses out. Every row is also fed in pieces, and must be answered the
// same however its bytes arrive.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "api/redirect.hpp"
#include "http/serve_context.hpp"
#include "http/connection_input.hpp"
#include "http/router.hpp"
#include "responses.hpp"
#include "table.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// A site whose file holds the client ID id42, as the working directory's
// parent; the route the program registers.
class Requests : public ::testing::Test {
protected:
    // The fixture is built once for the suite, and the working directory, the environment and the
    // route it sets belong to the whole process, so the tests of this class share them and none
    // may change them. The variable is unset so that the ID in the answers, id42, is the one from
    // the file and not one from the shell that runs the tests.
    static void SetUpTestSuite() {
        // mkdtemp writes the name it picks over the six X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/requests-XXXXXX";
        site_ = new fs::path(::mkdtemp(pattern));
        fs::create_directories(*site_ / "api");
        fs::create_directories(*site_ / "music" / "explore");
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before any request can read it.
        std::ofstream(*site_ / "music" / "explore" / ".env") << "SPOTIFY_CLIENT_ID=id42\n";
        previousDir_ = new fs::path(fs::current_path());
        fs::current_path(*site_ / "api");
        ::unsetenv("SPOTIFY_CLIENT_ID");
        // Registered without a router of its own, this route serves the contexts that were never
        // given one through routeWith(). Tests that need other handlers build a Router and a
        // context for themselves and leave this route alone.
        httpd::handle("/", redirectToAuthorize);
    }
    // The working directory is left before the tree is removed: the process stands in api below
    // the site, and tests that run later in the same program need a directory that still exists.
    static void TearDownTestSuite() {
        fs::current_path(*previousDir_);
        fs::remove_all(*site_);
        ::unsetenv("SPOTIFY_CLIENT_ID");
    }

    // What a connection answers to input arriving in pieces of `piece`
    // bytes, its output taken at once, until it is to close; served where
    // no loop runs, or in one turn of a loop, which answers a head it has
    // answered in the turn already with the answer it kept.
    static std::string serveInPieces(const std::string& input, std::size_t piece,
                                     httpd::ServeContext& context = httpd::ServeContext::noLoop()) {
        // noLoop() returns the same object at each call, so comparing addresses tells whether the
        // caller passed a loop's context. For such a context a new turn starts here, once for the
        // whole input, so that an answer kept by an earlier call cannot serve this one, while all
        // pieces of this input share a turn.
        if (&context != &httpd::ServeContext::noLoop()) context.freshInput();
        httpd::ConnectionInput connection;
        std::string out;
        // As a loop serves: each call into an output of its own, sent
        // before the next, and what it answered from a shared run taken
        // after it.
        const auto serve = [&](std::string_view arrival) {
            // The output starts empty at each call, which is what lets the code below tell an
            // answer written into it from one left in the context as a shared run.
            std::string part;
            connection.serve(arrival, part, context);
            // Shared answers must be taken after the call that made them and before the next one.
            // The run may hold more answers than this call is due, so only its first shared.bytes
            // bytes are appended. The check on part holds the rule that one call answers either by
            // copying or by sharing: with both, the order of the answers on the wire would be
            // lost.
            if (context.answeredShared()) {
                const httpd::SharedAnswers shared = context.takeSharedAnswers();
                EXPECT_EQ(part, "") << "answers both shared and copied";
                part.assign(*shared.run, 0, shared.bytes);
            }
            out += part;
            // Whether the call produced output tells the loop below if it is worth asking again
            // for input still held back.
            return !part.empty();
        };
        // The last piece is shorter when the size does not divide, as substr stops at the end: 12
        // bytes in pieces of 5 arrive as 5, 5 and 2. Once the connection is to close, the
        // remaining pieces are never handed over, as a server would read no more. The inner loop
        // passes empty arrivals until one yields nothing, so requests beyond a full batch are
        // answered before new bytes come.
        for (std::size_t at = 0; at < input.size() && !connection.closeAfterOutput(); at += piece) {
            // Input left behind a full batch is served once output is gone.
            if (serve(std::string_view(input).substr(at, piece)))
                while (!connection.closeAfterOutput() && serve({})) {
                }
        }
        return out;
    }
    // Runs without a loop's context, so no answer kept for a turn takes part.
    static std::string exchangeInPieces(const std::string& input, std::size_t piece) {
        return serveInPieces(input, piece);
    }
    // What a connection answers to input arriving in two pieces, the first
    // of `split` bytes.
    static std::string exchangeSplit(const std::string& input, std::size_t split) {
        // One connection sees both parts, so whatever it learned from the first must carry over to
        // the second. The second part is withheld when the first already ended the connection.
        // Output is not drained as in serveInPieces(), so this suits short inputs that hold a
        // single request, and split may not exceed the input's size, or substr throws.
        httpd::ConnectionInput connection;
        std::string out;
        connection.serve(std::string_view(input).substr(0, split), out);
        if (!connection.closeAfterOutput()) connection.serve(std::string_view(input).substr(split), out);
        return out;
    }
    // The answer to input arriving whole; checks that it is the same when
    // the input arrives in small pieces, and that a loop's turn answers
    // the input sent three times as it is answered where no loop runs.
    static std::string exchange(const std::string& input) {
        // A piece one byte longer than the input hands all of it over in a single call. This
        // answer is the one returned, so callers compare it with the wanted text, while the calls
        // below only check that other ways of arrival agree with it.
        const std::string whole = serveInPieces(input, input.size() + 1);
        // The tripled input needs a reference of its own, since its answer is not always three
        // times the single one. A refusal ends the connection after one answer, and a head without
        // its end, which alone gets no answer, runs on into the next copy and may then be refused.
        const std::string thrice = input + input + input;
        // Dates are masked before comparing, because the clock may pass to the next second between
        // two runs.
        const std::string wholeThrice = withoutDates(serveInPieces(thrice, thrice.size() + 1));
        for (const std::size_t piece : {1, 5, 7, 18, 40, 1024}) {
            // Single bytes are skipped for inputs above 65,536 bytes for the sake of time: a head
            // at the limit used in HeadLimit would take more than a million calls, and three times
            // that for the tripled input. The larger pieces still run for such inputs.
            if (piece == 1 && input.size() > 64 * 1024) continue;
            EXPECT_EQ(withoutDates(serveInPieces(input, piece)), withoutDates(whole)) << "in pieces of " << piece;
            EXPECT_EQ(withoutDates(serveInPieces(thrice, piece, loop_)), wholeThrice)
                << "sent three times in a loop's turn, in pieces of " << piece;
        }
        // Returned with its dates, so a caller that compares text exactly has to mask them itself.
        return whole;
    }

    // A loop's context, which keeps answers for its turn.
    static inline httpd::ServeContext loop_{nullptr, nullptr, nullptr, nullptr, nullptr};
    // One that shares them.
    static httpd::ServeContext& makeSharing() {
        // A static local gives one context that lives as long as the program and is switched to
        // sharing before anyone can use it, which the plain initializer of loop_ has no place for.
        // The reference below is bound to it during static initialization, and tests that use it
        // rely on serveInPieces() to start a new turn.
        static httpd::ServeContext context{nullptr, nullptr, nullptr, nullptr, nullptr};
        context.shareKeptAnswers();
        return context;
    }
    static inline httpd::ServeContext& sharing_ = makeSharing();

    // Both are null until SetUpTestSuite() fills them. The saved directory is what
    // TearDownTestSuite() returns to.
    static fs::path* site_;
    static fs::path* previousDir_;
};

fs::path* Requests::site_ = nullptr;
fs::path* Requests::previousDir_ = nullptr;

// Compares whole responses byte for byte, the order of the fields included, with only the date
// masked as an asterisk. The other tests compare the short form that summary() makes, so a change
// in a field's name, order or spelling shows here.
TEST_F(Requests, ResponseFormsExactly) {
    const std::string url = urlFor("id42");
    // In the page each ampersand of the address is written as &amp;, while the Location field
    // carries the address as it is. The length is therefore taken from this text and not from the
    // address.
    const std::string body = "<a href=\"" + kEndpoint +
                             "?response_type=code&amp;client_id=id42&amp;scope=user-top-read&amp;redirect_uri=" +
                             kRedirectUri + "\">Found</a>.\n\n";
    // The rows show which fields go with which answer. GET has a type, a length and a page; HEAD
    // has the type but neither length nor page; POST has a length of 0 and no type. The fixed
    // lengths count the page with its two line ends: for /b?x=1 that is 9 for the opening of the
    // tag, 6 for the target, 2 to close the tag, 17 for the text, 4 for the end tag, 1 for the
    // full stop and 2 line feeds, 41 in all.
    const Case cases[] = {
        {"GET", "GET /" + kHead,
         "HTTP/1.1 302 Found\r\nContent-Type: text/html; charset=utf-8\r\nLocation: " + url +
             "\r\nDate: *\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
        {"HEAD", "HEAD /x" + kHead,
         "HTTP/1.1 302 Found\r\nContent-Type: text/html; charset=utf-8\r\nLocation: " + url +
             "\r\nDate: *\r\n\r\n"},
        {"POST with body", "POST /anything HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
         "HTTP/1.1 302 Found\r\nLocation: " + url + "\r\nDate: *\r\nContent-Length: 0\r\n\r\n"},
        {"301", "GET /a/../b?x=1" + kHead,
         "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /b?x=1\r\n"
         "Date: *\r\nContent-Length: 41\r\n\r\n<a href=\"/b?x=1\">Moved Permanently</a>.\n\n"},
        {"301 with a backslash", "GET /./\\evil.com?q=\\" + kHead,
         "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /%5Cevil.com?q=\\\r\n"
         "Date: *\r\nContent-Length: 51\r\n\r\n<a href=\"/%5Cevil.com?q=\\\">Moved Permanently</a>.\n\n"},
        {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n"},
        {"refusal", "GET / HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nDate: *\r\nContent-Length: 15\r\n"
         "Connection: close\r\n\r\n400 Bad Request"},
    };
    for (const Case& c : cases) EXPECT_EQ(withoutDates(exchange(c.input)), c.want) << c.name;
}

// A path that cleaning would change is answered 301 with the cleaned path, and any other path goes
// to the handler, which answers 302 for each method listed. The wanted text is the status and the
// Location, with no close mark where the connection stays open.
TEST_F(Requests, MethodsAndPaths) {
    const std::string r = "302 " + urlFor("id42");
    // Cleaning works on the path as sent, so percent-escapes are neither decoded nor resolved:
    // /%2e%2e/a reaches the handler. In a 301 a backslash becomes %5C, because browsers read a
    // backslash in an http address as a slash, and /\evil.com would lead to another host. A # in
    // the path becomes %23, or it would start a fragment. The query is passed on untouched, except
    // that an empty one loses its question mark.
    const Case cases[] = {
        {"PUT with query", "PUT /a/b?x=1" + std::string(" HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"), r},
        {"DELETE", "DELETE /z" + kHead, r},
        {"OPTIONS", "OPTIONS /" + kHead, r},
        {"unknown method", "FROB /" + kHead, r},
        {"CONNECT not cleaned", "CONNECT example.org:443" + kHead, r},
        {"percent-escapes kept", "GET /%2e%2e/a" + kHead, r},
        {"absolute-form", "GET http://h/a?q" + kHead, r},
        {"parent", "GET /a/../b?x=1" + kHead, "301 /b?x=1"},
        {"double slash", "GET //" + kHead, "301 /"},
        {"dot", "GET /./a" + kHead, "301 /a"},
        {"repeated slashes keep trailing", "GET /a//b/" + kHead, "301 /a/b/"},
        {"parent at root", "GET /.." + kHead, "301 /"},
        {"dot-dot then trailing", "GET /a/b/../" + kHead, "301 /a/"},
        {"empty query dropped", "GET /a/./b?" + kHead, "301 /a/b"},
        {"absolute-form without path", "GET http://h" + kHead, "301 /"},
        {"absolute-form needing cleaning", "GET http://h/a/../b?y=2" + kHead, "301 /b?y=2"},
        {"POST cleaned", "POST /a/./b HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", "301 /a/b"},
        {"HEAD cleaned", "HEAD //x" + kHead, "301 /x"},
        {"backslash after cleaning", "GET /./\\evil.com" + kHead, "301 /%5Cevil.com"},
        {"backslash after repeated slashes", "GET //\\evil.com" + kHead, "301 /%5Cevil.com"},
        {"backslash after dot-dot", "GET /a/../\\\\evil.com/" + kHead, "301 /%5C%5Cevil.com/"},
        {"backslash in absolute-form", "GET http://h//\\evil.com" + kHead, "301 /%5Cevil.com"},
        {"backslash left in a clean path", "GET /\\evil.com" + kHead, r},
        {"fragment sign in the path", "GET /./#/evil.com" + kHead, "301 /%23/evil.com"},
        {"escaped slashes kept", "GET /.//%2F/evil.com" + kHead, "301 /%2F/evil.com"},
        {"query kept as sent", "GET /./a?x=\\\\evil.com&y=#z" + kHead, "301 /a?x=\\\\evil.com&y=#z"},
        {"follow-up of 301", "GET /b?x=1" + kHead, r},
    };
    for (const Case& c : cases) EXPECT_EQ(summary(exchange(c.input)), c.want) << c.name;
}

// Separates three kinds of refusal: 400 for bytes or fields that break the rules, 501 for a
// transfer coding the server does not know, and 505 for a version it does not speak. Each one
// closes the connection, since after a fault in the head nobody can say where the next request
// would begin.
TEST_F(Requests, ProtocolFaults) {
    const std::string r = "302 " + urlFor("id42");
    // Some rows are there to be accepted and mark where the rule ends. Two equal Content-Length
    // fields agree on the body and pass, while 1 and 2 do not. With gzip, chunked the last coding
    // still shows where the body ends; with chunked, gzip nothing does. HTTP/1.0 may leave out the
    // Host but may not send two, and its 302 closes because that version closes by default, not
    // because of a fault.
    const Case cases[] = {
        {"no Host in 1.1", "GET / HTTP/1.1\r\n\r\n", "400 [close]"},
        {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400 [close]"},
        {"invalid Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "400 [close]"},
        {"1.0 without Host", "GET / HTTP/1.0\r\n\r\n", r + " [close]"},
        {"two Hosts in 1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", "400 [close]"},
        {"conflicting Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "400 [close]"},
        {"Content-Length list", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1, 2\r\n\r\nab", "400 [close]"},
        {"equal Content-Lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\na", r},
        {"invalid Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: abc\r\n\r\n", "400 [close]"},
        {"negative Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", "400 [close]"},
        {"final coding not chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", "400 [close]"},
        {"chunked then gzip", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", "400 [close]"},
        {"chunked twice", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400 [close]"},
        {"gzip then chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", r},
        {"unknown coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: frob, chunked\r\n\r\n0\r\n\r\n", "501 [close]"},
        {"chunked with Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400 [close]"},
        {"Content-Length after chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", "400 [close]"},
        {"Transfer-Encoding in 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400 [close]"},
        {"bad chunk size", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", "400 [close]"},
        {"huge chunk size", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\n", "400 [close]"},
        {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", "505 [close]"},
        {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", "505 [close]"},
        {"HTTP/0.9", "GET / HTTP/0.9\r\nHost: h\r\n\r\n", "505 [close]"},
        {"lowercase version", "GET / http/1.1\r\nHost: h\r\n\r\n", "400 [close]"},
        {"relative target", "GET foo HTTP/1.1\r\nHost: h\r\n\r\n", "400 [close]"},
        {"asterisk for GET", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", "400 [close]"},
        {"garbage", "\x01\x02\x03\r\n\r\n", "400 [close]"},
        {"space in target", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", "400 [close]"},
        {"NUL in field", withNul("GET / HTTP/1.1\r\nHost: h\r\nX: a\0b\r\n\r\n"), "400 [close]"},
        {"empty lines before request", "\r\n\r\nGET /" + kHead, r},
    };
    for (const Case& c : cases) EXPECT_EQ(summary(exchange(c.input)), c.want) << c.name;
}

// A bar in the wanted text separates the responses of one connection, so each row shows how many
// requests were answered as well as how.
TEST_F(Requests, KeepAliveAndPipelining) {
    const std::string r = "302 " + urlFor("id42");
    const std::string get = "GET /" + kHead;
    // In the second row the chunk of three bytes, its extension and the trailer field must be
    // consumed to the last byte, or the GET behind them would not be read as a request. Where a
    // response closes, the GET behind it stays unanswered. A 1.0 request that asks to keep the
    // connection gets that stated in its answer, as the version's default is the opposite, and the
    // 1.1 request after it does not.
    const Case cases[] = {
        {"three pipelined", get + "HEAD /" + kHead + "GET /a/../b" + kHead, r + "|" + r + "|301 /b"},
        {"body between", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\nT: v\r\n\r\n" + get,
         r + "|" + r},
        {"Connection: close ends it", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n" + get, r + " [close]"},
        {"1.0 closes by default", "GET / HTTP/1.0\r\n\r\n" + get, r + " [close]"},
        {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + get, r + " [keep-alive]|" + r},
        {"refusal ends it", "GET / HTTP/1.1\r\n\r\n" + get, "400 [close]"},
        {"expect continue", "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab", "100|" + r},
    };
    for (const Case& c : cases) EXPECT_EQ(summary(exchange(c.input)), c.want) << c.name;

}

TEST_F(Requests, HeadLimit) {
    const std::string r = "302 " + urlFor("id42");
    // The limit for a head, 1,052,672 bytes, holds for a trailer section as well, as the rows
    // below show. It counts every byte up to and including the final empty line.
    constexpr std::size_t kLimit = 1048576 + 4096;
    // A head of exactly n bytes: request line, Host, one padding field, end.
    auto headOf = [](std::size_t n) {
        // The start takes 28 bytes and the two line ends 4, so a head of 1,052,672 bytes carries
        // 1,052,640 bytes of padding. Asking for fewer than 32 bytes would make the unsigned
        // subtraction wrap round.
        const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
        return start + std::string(n - start.size() - 4, 'a') + "\r\n\r\n";
    };
    // Guards the arithmetic above: if the start of the head were changed without the count, the
    // rows at the limit and one over it would no longer test the edge.
    ASSERT_EQ(headOf(kLimit).size(), kLimit);
    // A chunked body whose last chunk's line, trailer fields and empty line
    // take n bytes with the CRLF after the data before them.
    auto trailerOf = [](std::size_t n) {
        // The 12 bytes besides the padding are the CRLF after hello, the line of the last chunk
        // with its CRLF (3), the field name with colon and space (3), and the final two CRLFs (4).
        // The 5 before hello and hello itself do not count towards n.
        return "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX: " +
               std::string(n - 12, 'a') + "\r\n\r\n";
    };
    // Each limit is tested from both sides, one byte apart. In the row of empty lines they alone
    // stay 20 bytes below the limit, and the request behind them, valid by itself, takes the total
    // over it: bytes skipped before a request count as part of its head.
    const Case cases[] = {
        {"70 kB field", headOf(70000), r},
        {"at the limit", headOf(kLimit), r},
        {"one over", headOf(kLimit + 1), "431 [close]"},
        {"far over", headOf(3 * kLimit), "431 [close]"},
        {"empty lines count", std::string(kLimit - 20, '\n') + "GET /" + kHead, "431 [close]"},
        {"trailer section at the limit", trailerOf(kLimit), r},
        {"trailer section one over", trailerOf(kLimit + 1), "431 [close]"},
    };
    // In pieces of 1024 a head at the limit fills exactly 1028 pieces, and the head one byte
    // longer leaves its last byte alone in a piece of its own, so the limit is also met right at
    // the border between two arrivals.
    for (const Case& c : cases) {
        EXPECT_EQ(summary(exchange(c.input)), c.want) << c.name;
        EXPECT_EQ(summary(exchangeInPieces(c.input, 1024)), c.want) << c.name << " in pieces";
    }
}

// Requests written to smuggle, confuse or crash: each is served correctly or
// refused and closed, and the thread goes on serving the next connection.
TEST_F(Requests, AdversarialRequests) {
    const std::string r = "302 " + urlFor("id42");
    // Ends after the Host line with the head still open: each row adds its own fields and the
    // empty line, and a row that added none would be waited on.
    const std::string post = "POST / HTTP/1.1\r\nHost: h\r\n";
    // Versions are judged by the first character that settles them: 22.0 is 505 at its first 2,
    // while 12.0 begins like a 1 without its dot and is 400. In the row with a request inside a
    // body, the 27 bytes end after the CR of its last field line, and the LF and CRLF left over
    // pass as empty lines before a next request. Reading that body as a request would show as an
    // extra 301 to /c.
    const Case cases[] = {
        {"obs-fold", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n", "400 [close]"},
        {"obs-fold with a tab", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n\tb\r\n\r\n", "400 [close]"},
        {"obs-fold of an empty value", "GET / HTTP/1.1\r\nHost: h\r\nX:\r\n b\r\n\r\n", "400 [close]"},
        {"obs-fold read as a Content-Length by a front end", post + "X: a\r\n Content-Length: 5\r\n\r\nhello", "400 [close]"},
        {"obs-fold in a trailer", post + "Transfer-Encoding: chunked\r\n\r\n0\r\nX: 1\r\n 2\r\n\r\n", "400 [close]"},
        {"bare LF lines", "GET / HTTP/1.1\nHost: h\n\n\r\n\r\n", "400 [close]"},
        {"CR inside field", "GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n", "400 [close]"},
        {"NUL in target", withNul("GET /a\0b HTTP/1.1\r\nHost: h\r\n\r\n"), "400 [close]"},
        {"CR in target", "GET /a\rb HTTP/1.1\r\nHost: h\r\n\r\n", "400 [close]"},
        {"tab in target", "GET /a\tb HTTP/1.1\r\nHost: h\r\n\r\n", "400 [close]"},
        {"space before colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", "400 [close]"},
        {"field without colon", "GET / HTTP/1.1\r\nHost: h\r\nJunk\r\n\r\n", "400 [close]"},
        {"empty field name", "GET / HTTP/1.1\r\nHost: h\r\n: v\r\n\r\n", "400 [close]"},
        {"double space in request line", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", "400 [close]"},
        {"method with slash", "G/T / HTTP/1.1\r\nHost: h\r\n\r\n", "400 [close]"},
        {"lowercase method", "get /" + kHead, r},
        {"long method", std::string(5000, 'M') + " /" + kHead, r},
        {"missing version", "GET /\r\nHost: h\r\n\r\n", "400 [close]"},
        {"version HTTP/1.10", "GET / HTTP/1.10\r\nHost: h\r\n\r\n", "400 [close]"},
        {"version HTTP/9.9", "GET / HTTP/9.9\r\nHost: h\r\n\r\n", "505 [close]"},
        {"version HTTP/12.0", "GET / HTTP/12.0\r\nHost: h\r\n\r\n", "400 [close]"},
        {"version HTTP/x", "GET / HTTP/x\r\nHost: h\r\n\r\n", "400 [close]"},
        {"version HTTP/1.x", "GET / HTTP/1.x\r\nHost: h\r\n\r\n", "400 [close]"},
        {"version HTTP/1", "GET / HTTP/1\r\nHost: h\r\n\r\n", "400 [close]"},
        {"version HTTP/1.1x", "GET / HTTP/1.1x\r\nHost: h\r\n\r\n", "400 [close]"},
        {"version HTTP/5", "GET / HTTP/5\r\nHost: h\r\n\r\n", "505 [close]"},
        {"version HTTP/22.0", "GET / HTTP/22.0\r\nHost: h\r\n\r\n", "505 [close]"},
        {"version HTTP/2.0x", "GET / HTTP/2.0x\r\nHost: h\r\n\r\n", "505 [close]"},
        {"version HTTP/1.2 then a space", "GET / HTTP/1.2 \r\nHost: h\r\n\r\n", "505 [close]"},
        {"version HTTP/2.0 ended by a bare LF", "GET / HTTP/2.0\nHost: h\r\n\r\n", "505 [close]"},
        {"version HTTP/2.0 ended by a CR alone", "GET / HTTP/2.0\rHost: h\r\n\r\n", "505 [close]"},
        {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", r},
        {"Host with port", "GET / HTTP/1.1\r\nHost: h:80\r\n\r\n", r},
        {"Host IPv6 literal", "GET / HTTP/1.1\r\nHost: [::1]:9753\r\n\r\n", r},
        {"Host with userinfo", "GET / HTTP/1.1\r\nHost: u@h\r\n\r\n", "400 [close]"},
        {"Host with slash", "GET / HTTP/1.1\r\nHost: h/x\r\n\r\n", "400 [close]"},
        {"absolute-form https", "GET https://h/a/../b HTTP/1.1\r\nHost: h\r\n\r\n", "301 /b"},
        {"absolute-form other host", "GET http://evil.example/ HTTP/1.1\r\nHost: h\r\n\r\n", r},
        {"escaped NUL in path", "GET /%00" + kHead, r},
        {"escaped slash", "GET /a%2F..%2Fb" + kHead, r},
        {"escaped dots not resolved", "GET /%2e%2e/%2e" + kHead, r},
        {"fragment in target", "GET /a#b" + kHead, r},
        {"query with dot-dot", "GET /a?../../x" + kHead, r},
        {"Content-Length plus sign", post + "Content-Length: +1\r\n\r\na", "400 [close]"},
        {"Content-Length leading zeros", post + "Content-Length: 001\r\n\r\na", r},
        {"Content-Length huge", post + "Content-Length: 99999999999999999999999\r\n\r\n", "400 [close]"},
        {"Content-Length empty", post + "Content-Length:\r\n\r\n", "400 [close]"},
        {"Content-Length hex", post + "Content-Length: 0x10\r\n\r\n", "400 [close]"},
        {"TE uppercase chunked", post + "Transfer-Encoding: CHUNKED\r\n\r\n0\r\n\r\n", r},
        {"TE identity", post + "Transfer-Encoding: identity\r\n\r\n", "400 [close]"},
        {"TE empty", post + "Transfer-Encoding: \r\n\r\n", "400 [close]"},
        {"TE with parameter", post + "Transfer-Encoding: gzip;q=1, chunked\r\n\r\n0\r\n\r\n", "400 [close]"},
        {"TE parameter on chunked", post + "Transfer-Encoding: chunked;x=1\r\n\r\n0\r\n\r\n", "400 [close]"},
        {"TE split over fields", post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", r},
        {"TE chunked then CL then smuggled", post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\nGET /x", "400 [close]"},
        {"CL then smuggled request in body", post + "Content-Length: 27\r\n\r\nGET /b/../c HTTP/1.1\r\nH: h\r\n\r\n", r},
        {"chunk size with 0x", post + "Transfer-Encoding: chunked\r\n\r\n0x3\r\nabc\r\n0\r\n\r\n", "400 [close]"},
        {"chunk size negative", post + "Transfer-Encoding: chunked\r\n\r\n-1\r\n\r\n", "400 [close]"},
        {"chunk size overflow", post + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", "400 [close]"},
        {"chunk data too long", post + "Transfer-Encoding: chunked\r\n\r\n1\r\nabc\r\n0\r\n\r\n", "400 [close]"},
        {"chunk without CRLF after data", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcX0\r\n\r\n", "400 [close]"},
        {"chunk extension", post + "Transfer-Encoding: chunked\r\n\r\n3;a=b;c\r\nabc\r\n0\r\n\r\n", r},
        {"trailer field", post + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n\r\n", r},
        {"bad trailer", post + "Transfer-Encoding: chunked\r\n\r\n0\r\nBad Trailer\r\n\r\n", "400 [close]"},
        {"Connection close uppercase", "GET / HTTP/1.1\r\nHost: h\r\nConnection: CLOSE\r\n\r\nGET /" + kHead, r + " [close]"},
        {"Connection list", "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, close\r\n\r\nGET /" + kHead, r + " [close]"},
        {"Upgrade request", "GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", r},
        {"Expect unknown", "GET / HTTP/1.1\r\nHost: h\r\nExpect: magic\r\n\r\n", r},
        {"high bytes in field value", "GET / HTTP/1.1\r\nHost: h\r\nX: \xff\xfe\r\n\r\n", r},
        {"high bytes in target", "GET /\xc3\xa9" + kHead, r},
        {"high bytes in path needing cleaning", "GET //\xc3\xa9" + kHead, "301 /%c3%a9"},
        {"NUL request", withNul("\0\0\0\0\r\n\r\n"), "400 [close]"},
        {"only CRLFs", "\r\n\r\n\r\n", ""},
        {"HTTP/0.9 simple request", "GET /\r\n\r\n", "400 [close]"},
        {"request line then close", "GET / HTTP/1.1\r\n", ""},
        {"many small fields", "GET / HTTP/1.1\r\nHost: h\r\n" + [] {
             // Builds 20,000 fields named X0 to X19999, 208,890 bytes together. That is well below
             // the limit for a head, so the row tests the number of fields and not their size: no
             // smaller limit on the count may refuse it. The function is called on the spot, and
             // the empty line that ends the head is added after it.
             std::string f;
             for (int i = 0; i < 20000; ++i) {
                 f += 'X';
                 f += std::to_string(i);
                 f += ": v\r\n";
             }
             return f;
         }() + "\r\n", r},
        {"PRI preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "505 [close]"},
        {"TRACE", "TRACE /" + kHead, r},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(summary(exchange(c.input)), c.want) << c.name;
        // A plain request on a new connection follows each row. It fails if the row left something
        // behind outside its own connection, for instance in the routes or in the loop's context,
        // which all the rows share.
        EXPECT_EQ(summary(exchange("GET /" + kHead)), r) << "after " << c.name;
    }
}

// Heads and chunked framing that could never finish, and framing that
// another server could read differently: refused at once, with nothing
// more to wait for.
TEST_F(Requests, RefusedWithoutWaiting) {
    const std::string r = "302 " + urlFor("id42");
    const std::string post = "POST / HTTP/1.1\r\nHost: h\r\n";
    const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
    // The argument is the length of the chunk's line without its CRLF: 4 bytes for the size, the
    // semicolon, the name and the equals sign, and padding for the rest. With 4096 there are 4092
    // letters, and the line is accepted; one letter more is refused. It must be at least 4.
    auto chunkLine = [](std::size_t bytes) { return "1;x=" + std::string(bytes - 4, 'a') + "\r\nz\r\n0\r\n\r\n"; };
    // An empty wanted text means that no answer comes yet, because the bytes so far can still
    // become valid: an open quote may be closed, and HTTP/1 may go on to 1.1. An unfinished chunk
    // line is waited on at 4004 bytes but refused at 5004, so a client that never ends its line
    // cannot make the server hold ever more of it. The size 00aA is 170 in either case of letters,
    // and its leading zeros change nothing.
    const Case cases[] = {
        {"bare LF line ends", "GET / HTTP/1.1\nHost: a\n\n", "400 [close]"},
        {"one bare LF among CRLFs", "GET / HTTP/1.1\r\nHost: a\nX: b\r\n\r\n", "400 [close]"},
        {"bare LF before the head ends", "GET / HTTP/1.1\r\nHost: a\r\nX: b\n", "400 [close]"},
        {"bare LF ending the head", "GET / HTTP/1.1\r\nHost: a\r\n\n", "400 [close]"},
        {"unclosed quote in chunk extension", chunked + "5;x=\"y\r\nhello\r\n0\r\n\r\n", "400 [close]"},
        {"quote still open, line not ended", chunked + "5;x=\"y", ""},
        {"version HTTP/ still waited on", "GET / HTTP/", ""},
        {"version HTTP/1 still waited on", "GET / HTTP/1", ""},
        {"version HTTP/1. still waited on", "GET / HTTP/1.", ""},
        {"version HTTP/1.1 still waited on", "GET / HTTP/1.1", ""},
        {"quoted extension", chunked + "5;x=\"a;\\\"b\"\r\nhello\r\n0\r\n\r\n", r},
        // A front end that ends the line at the LF reads another body.
        {"bare LF inside a quoted chunk extension", chunked + "3;e=\"a\nb\"\r\nabc\r\n0\r\n\r\n", "400 [close]"},
        {"bare LF after a backslash in a quoted chunk extension", chunked + "3;e=\"a\\\nb\"\r\nabc\r\n0\r\n\r\n", "400 [close]"},
        {"bare LF inside a quoted extension of the last chunk", chunked + "0;e=\"a\nb\"\r\n\r\n", "400 [close]"},
        {"CRLF inside a quoted chunk extension", chunked + "3;e=\"a\r\nb\"\r\nabc\r\n0\r\n\r\n", "400 [close]"},
        {"control byte inside a quoted chunk extension", chunked + "3;e=\"a\x01\"\r\nabc\r\n0\r\n\r\n", "400 [close]"},
        {"NUL inside a quoted chunk extension", chunked + withNul("3;e=\"\0\"\r\nabc\r\n0\r\n\r\n"), "400 [close]"},
        {"DEL inside a quoted chunk extension", chunked + "3;e=\"\x7f\"\r\nabc\r\n0\r\n\r\n", "400 [close]"},
        {"tab, obs-text and escapes in a quoted chunk extension", chunked + "3;e=\"\t\x80\xff\\\t\\\xff\\\\\"\r\nabc\r\n0\r\n\r\n", r},
        {"whitespace around chunk extension marks", chunked + "3 ;\ta = b\t; c ;d=\"e\"\r\nabc\r\n0\r\n\r\n", r},
        {"whitespace before a chunk line's CRLF", chunked + "3 \r\nabc\r\n0\r\n\r\n", "400 [close]"},
        {"whitespace after a chunk extension's value", chunked + "3;a=b \r\nabc\r\n0\r\n\r\n", "400 [close]"},
        {"whitespace after a chunk extension's name", chunked + "3;a \r\nabc\r\n0\r\n\r\n", "400 [close]"},
        {"chunk extension without a value after =", chunked + "3;a=\r\nabc\r\n0\r\n\r\n", "400 [close]"},
        {"chunk size in upper and lower case", chunked + "00aA\r\n" + std::string(0xaa, 'x') + "\r\n0\r\n\r\n", r},
        {"bare LF in chunk line", chunked + "3\nabc\r\n0\r\n\r\n", "400 [close]"},
        {"bare LF after chunk data", chunked + "3\r\nabc\r\n0\n\r\n", "400 [close]"},
        {"bare LF in trailer", chunked + "0\r\nX: 1\n\n", "400 [close]"},
        {"chunk line at the limit", chunked + chunkLine(4096), r},
        {"chunk line one over", chunked + chunkLine(4097), "400 [close]"},
        {"chunk line of 70,000 bytes", chunked + chunkLine(70000), "400 [close]"},
        {"chunk line without end, over the limit", chunked + "1;x=" + std::string(5000, 'a'), "400 [close]"},
        {"chunk line without end, within the limit", chunked + "1;x=" + std::string(4000, 'a'), ""},
        {"Content-Length list", post + "Content-Length: 5,5\r\n\r\nhello", "400 [close]"},
        {"Content-Length list with space", post + "Content-Length: 5, 5\r\n\r\nhello", "400 [close]"},
        {"Content-Length with spaces around", post + "Content-Length:  5 \r\n\r\nhello", r},
        {"Content-Length twice, equal", post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", r},
        {"chunked with a parameter", post + "Transfer-Encoding: chunked;a=b\r\n\r\n0\r\n\r\n", "400 [close]"},
        {"chunked with a bare parameter", post + "Transfer-Encoding: chunked;a\r\n\r\n0\r\n\r\n", "400 [close]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(summary(exchange(c.input)), c.want) << c.name;
        EXPECT_EQ(summary(exchange("GET /" + kHead)), r) << "after " << c.name;
    }
}

// Heads and chunked bodies refused at the byte after which they can never
// become valid, without their rest: each row ends at that byte, and is
// answered the same however its bytes arrive, while the row less its last
// byte is still waited on.
TEST_F(Requests, RefusedAtTheHopelessByte) {
    const std::string r = "302 " + urlFor("id42");
    const std::string post = "POST / HTTP/1.1\r\nHost: h\r\n";
    // Every row that starts with this has a complete and valid head, so its refusal can only come
    // from the chunk framing behind it.
    const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
    // The last byte of a row has to be the first that rules out every valid ending. After a
    // Content-Length of 5, a second that reads 50 differs at its 0. After 50, a second that reads
    // 5 could still become 50, so only the CR or the space that ends it decides.
    // 18446744073709551616 is 2 to the 64th and leaves range at its last digit, as a chunk size of
    // 1 and sixteen zeros does in hex. A chunk line with 4093 letters is 4097 bytes, one above the
    // longest.
    const Case cases[] = {
        {"CR without LF in the request line", "GET / HTTP/1.1\rX", "400 [close]"},
        {"CR in the target", "GET /a\r", "400 [close]"},
        {"CR without LF in a field line", "GET / HTTP/1.1\r\nHost: h\rX", "400 [close]"},
        {"CR without LF for the empty line", "GET / HTTP/1.1\r\nHost: h\r\n\rX", "400 [close]"},
        {"space before the first field", "GET / HTTP/1.1\r\n ", "400 [close]"},
        {"tab before the first field", "GET / HTTP/1.1\r\n\t", "400 [close]"},
        {"folded field line", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n ", "400 [close]"},
        {"field line folded with a tab", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n\t", "400 [close]"},
        {"second Content-Length larger", post + "Content-Length: 5\r\nContent-Length: 6", "400 [close]"},
        {"second Content-Length longer", post + "Content-Length: 5\r\nContent-Length: 50", "400 [close]"},
        {"second Content-Length shorter", post + "Content-Length: 50\r\nContent-Length: 5\r", "400 [close]"},
        {"second Content-Length shorter, then space", post + "content-length: 50\r\nCONTENT-LENGTH: 5 ", "400 [close]"},
        {"Content-Length over 64 bits", post + "Content-Length: 18446744073709551616", "400 [close]"},
        {"Content-Length with a letter", post + "Content-Length: 5a", "400 [close]"},
        {"Content-Length list", post + "Content-Length: 5,", "400 [close]"},
        {"Content-Length of two runs", post + "Content-Length: 5 5", "400 [close]"},
        {"Content-Length empty", post + "Content-Length: \r", "400 [close]"},
        {"major version 5", "GET / HTTP/5", "505 [close]"},
        {"major version 0", "GET / HTTP/0", "505 [close]"},
        {"major version 2", "PRI * HTTP/2", "505 [close]"},
        {"version 1.2", "GET / HTTP/1.2", "505 [close]"},
        {"version 1.9", "GET / HTTP/1.9", "505 [close]"},
        {"version 1.1 not ending its line", "GET / HTTP/1.1 ", "400 [close]"},
        {"letter for the major version", "GET / HTTP/x", "400 [close]"},
        {"two-digit major version", "GET / HTTP/12", "400 [close]"},
        {"version without its dot", "GET / HTTP/1\r", "400 [close]"},
        {"letter for the minor version", "GET / HTTP/1.x", "400 [close]"},
        {"version 1.10", "GET / HTTP/1.10", "400 [close]"},
        {"lowercase version", "GET / h", "400 [close]"},
        {"version without its minor digit", "GET / HTTP/1.\r", "400 [close]"},
        {"byte not allowed in a field name", "GET / HTTP/1.1\r\nHo(", "400 [close]"},
        {"space before the colon", "GET / HTTP/1.1\r\nHost ", "400 [close]"},
        {"empty field name", "GET / HTTP/1.1\r\n:", "400 [close]"},
        {"control byte in a value", "GET / HTTP/1.1\r\nX: a\x01", "400 [close]"},
        {"DEL in a value", "GET / HTTP/1.1\r\nX: a\x7f", "400 [close]"},
        {"NUL in the target", withNul("GET /a\0"), "400 [close]"},
        {"DEL in the target", "GET /a\x7f", "400 [close]"},
        {"empty target", "GET  ", "400 [close]"},
        {"byte not allowed in the method", "G(", "400 [close]"},
        {"space for a method", " ", "400 [close]"},
        {"bare LF inside a quoted chunk extension", chunked + "3;e=\"a\n", "400 [close]"},
        {"bare LF after a backslash in a quoted chunk extension", chunked + "3;e=\"a\\\n", "400 [close]"},
        {"CR inside a quoted chunk extension", chunked + "3;e=\"a\r", "400 [close]"},
        {"control byte inside a quoted chunk extension", chunked + "3;e=\"\x1f", "400 [close]"},
        {"text right after a quoted chunk extension", chunked + "3;e=\"a\"b", "400 [close]"},
        {"byte not allowed in a chunk extension name", chunked + "3;a(", "400 [close]"},
        {"byte not allowed in a chunk extension value", chunked + "3;a=b@", "400 [close]"},
        {"chunk extension without a name", chunked + "3;=", "400 [close]"},
        {"whitespace before a chunk line's CRLF", chunked + "3;a=b \r", "400 [close]"},
        {"chunk size not a hex digit", chunked + "g", "400 [close]"},
        {"chunk size over 64 bits", chunked + "10000000000000000", "400 [close]"},
        {"chunk line one byte over the longest", chunked + "1;x=" + std::string(4093, 'a'), "400 [close]"},
        {"bare LF ending a chunk line", chunked + "5;a=b\n", "400 [close]"},
        {"chunk data not followed by CRLF", chunked + "3\r\nabcX", "400 [close]"},
        {"chunk data followed by a CR alone", chunked + "3\r\nabc\rX", "400 [close]"},
        {"chunk data followed by a bare LF", chunked + "3\r\nabc\n", "400 [close]"},
        {"folded trailer field line", chunked + "0\r\nX: 1\r\n ", "400 [close]"},
        {"space before the first trailer field", chunked + "0\r\n ", "400 [close]"},
        {"CR without LF in a trailer field line", chunked + "0\r\nX: 1\rY", "400 [close]"},
        {"byte not allowed in a trailer field name", chunked + "5\r\nhello\r\n0\r\nX(", "400 [close]"},
    };
    // Three checks pin the byte down: the whole row is refused, it is refused alike for each
    // split, and without its last byte it gets no answer. If a refusal came a byte too early, the
    // third would fail; if it came later, the first would.
    for (const Case& c : cases) {
        EXPECT_EQ(summary(exchange(c.input)), c.want) << c.name;
        // Both parts hold at least one byte, and the final split delivers the deciding byte alone,
        // when the verdict rests on state kept from the call before. The whole row is fed again
        // for each split, so the work grows with the square of its length, and long inputs belong
        // in other tests.
        for (std::size_t split = 1; split < c.input.size(); ++split)
            EXPECT_EQ(summary(exchangeSplit(c.input, split)), c.want) << c.name << " split at " << split;
        // For the row that is a single space nothing is left to send, and the empty answer then
        // holds by itself.
        EXPECT_EQ(summary(exchange(c.input.substr(0, c.input.size() - 1))), "") << c.name << " less its last byte";
        EXPECT_EQ(summary(exchange("GET /" + kHead)), r) << "after " << c.name;
    }
}

// Trailer sections, read as they arrive and handed to the parser whole:
// where each ends, the request after it is read.
TEST_F(Requests, TrailerSections) {
    const std::string r = "302 " + urlFor("id42");
    const std::string chunked = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Answered 301 where the POST before it is answered 302, so the wanted text shows that this
    // request was read from its own first byte and not taken for part of the trailer.
    const std::string next = "GET /a/../b" + kHead;
    std::string manyFields;
    // Adds whole fields until the section has at least 100,000 bytes, each with its own number in
    // the name. That is far more than fits in any of the pieces exchange() feeds, so the section
    // has to be gathered over many arrivals, yet it stays below the limit for a trailer section.
    for (int i = 0; manyFields.size() < 100000; ++i) manyFields += "X-" + std::to_string(i) + ": v\r\n";
    // Accepted rows end in the 301 of the next request. Refused rows give a single 400, since the
    // connection closes and the request behind is dropped. The last chunk may be written 000 and
    // carry extensions, and the trailer begins only after that line.
    const Case cases[] = {
        {"none", chunked + "5\r\nhello\r\n0\r\n\r\n" + next, r + "|301 /b"},
        {"several fields", chunked + "5\r\nhello\r\n0\r\nA: 1\r\nB-c: two words\r\nD:\r\n\r\n" + next, r + "|301 /b"},
        {"tab, obs-text and colons in a value", chunked + "0\r\nX: a\tb \xff http://x:1 \r\n\r\n" + next, r + "|301 /b"},
        {"last chunk with extensions", chunked + "000;a=\"b c\";d\r\nX: 1\r\n\r\n" + next, r + "|301 /b"},
        {"100 kB of fields", chunked + "0\r\n" + manyFields + "\r\n" + next, r + "|301 /b"},
        {"field without colon", chunked + "0\r\nX\r\n\r\n" + next, "400 [close]"},
        {"Content-Length among them", chunked + "0\r\nContent-Length: 5\r\n\r\n" + next, "400 [close]"},
        {"bare LF ending it", chunked + "0\r\nX: 1\r\n\n" + next, "400 [close]"},
        {"NUL in a value", withNul("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: \0\r\n\r\n"),
         "400 [close]"},
    };
    for (const Case& c : cases) EXPECT_EQ(summary(exchange(c.input)), c.want) << c.name;
}

// Chunked bodies, each byte of which is dropped, or replaced or preceded by
// a byte of each kind the chunk framing tells apart: whatever the verdict,
// the same however the bytes arrive.
TEST_F(Requests, ChunkedBodiesAnsweredAlikeHoweverTheyArrive) {
    const std::string chunked = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Both bodies are valid before they are changed, and between them they hold names, values,
    // quotes, escapes, spaces, a trailer field and sizes in several spellings. The size 1F stands
    // for the 31 bytes of data after it, so the data must be kept at that length if it is edited.
    const std::string bodies[] = {
        "5;a=b;c=\"q\\\"d e\"\r\nhello\r\n0\r\nX: 1\r\n\r\n",
        "3 ; n = \"x\ty\\\x80\" ;m\r\nabc\r\n1F\r\n0123456789abcdef0123456789abcde\r\n000;z=\"\xff\"\r\n\r\n",
    };
    // The list starts with a NUL, so the string is built with an explicit length. Built from the
    // pointer alone it would be empty, and the loops below would only test dropped bytes. The 1
    // taken off is the literal's own terminator.
    constexpr char kByteList[] = "\0\x01\t\n\r \"(),/:;=@[\\]{}!#-._|~019AFafgz\x7f\x80\xff";
    const std::string bytes(kByteList, sizeof kByteList - 1);
    const std::string next = "GET /a/../b" + kHead;
    for (const std::string& body : bodies) {
        // The position runs one past the last byte, where a byte can be added but none dropped or
        // replaced. For a body ab at position 1 and the byte x, the inputs are a, axb and ax.
        for (std::size_t at = 0; at <= body.size(); ++at) {
            std::vector<std::string> changed;
            if (at < body.size()) changed.push_back(body.substr(0, at) + body.substr(at + 1));
            for (const char byte : bytes) {
                changed.push_back(body.substr(0, at) + byte + body.substr(at));
                if (at < body.size()) changed.push_back(body.substr(0, at) + byte + body.substr(at + 1));
            }
            for (const std::string& input : changed) {
                // The checks inside exchange() report the size of the pieces but not the input, so
                // the trace adds it, printed with escapes as it may hold control bytes.
                SCOPED_TRACE(testing::PrintToString(input));
                // The answer is dropped on purpose: no verdict is known for a changed body, and
                // the test lies in the comparisons exchange() makes. The request behind the body
                // makes a difference over where the body ends visible as another response.
                exchange(chunked + input + next);
            }
        }
    }
}

// Within one turn of a loop, a head answered already by a handler that
// says its answer stays the same for the turn is answered with the same
// bytes, the handler not asked again; a new turn, another head, a handler
// that does not say so, or a connection the stop ends, asks it.
TEST_F(Requests, AnswersKeptForTheTurn) {
    // Static, so that the handlers below can count in it without capturing anything. It is set to
    // 0 before each row and then holds how often a handler ran for that row alone.
    static int asked;
    httpd::Router router;
    router.handle("/same", [](httpd::ResponseWriter& writer, const httpd::Request& request) {
        // As a handler that reads its file once a turn.
        (void)request.context->inputTurn();
        ++asked;
        writer.start(204);
        // This call is what allows the answer to be kept. The handler for /each is the same but
        // for it and the use of the turn, so the difference in the counts comes from here.
        writer.sameForTheTurn();
        writer.finish({});
    });
    router.handle("/each", [](httpd::ResponseWriter& writer, const httpd::Request&) {
        ++asked;
        writer.start(204);
        writer.finish({});
    });
    std::atomic<bool> stopping{false};
    // The context reads the flag through the pointer, so setting it between rows is seen by the
    // next call. The flag has to outlive the context and is declared before it for that reason.
    httpd::ServeContext context(nullptr, nullptr, nullptr, nullptr, &stopping);
    context.routeWith(&router);
    const std::string same = "GET /same" + kHead;
    const std::string each = "GET /each" + kHead;
    const std::string other = "GET /same HTTP/1.1\r\nHost: other\r\n\r\n";
    struct Row {
        std::string name;
        std::string input;
        bool newTurn;
        bool stop;
        int asked;
        std::string want;
    };
    // The order of the rows matters, as they share one context and each begins with what the one
    // before left kept. In the fourth, /same is kept from earlier: the other head is asked and
    // takes its place, /same is asked again, its second copy is answered from what was kept, and
    // the other head is asked once more, 3 in all. In the last, the closing answer differs from
    // the one before it, so neither may come from a kept answer, and the handler runs twice.
    const Row rows[] = {
        {"kept within the turn", same + same + same, true, false, 1, "204|204|204"},
        {"and in a later arrival of it", same, false, false, 0, "204"},
        {"asked again in a new turn", same + same, true, false, 1, "204|204"},
        {"the last head only", other + same + same + other, false, false, 3, "204|204|204|204"},
        {"a handler that does not say so", each + each, false, false, 2, "204|204"},
        {"the stop closes the last", same + same, false, true, 2, "204|204 [close]"},
    };
    for (const Row& row : rows) {
        if (row.newTurn) context.freshInput();
        stopping = row.stop;
        asked = 0;
        // Each row has a connection of its own, so an answer given without asking the handler, as
        // in the second row, must come from the context and not from the connection.
        httpd::ConnectionInput connection;
        std::string out;
        connection.serve(row.input, out, context);
        EXPECT_EQ(asked, row.asked) << row.name;
        EXPECT_EQ(summary(out), row.want) << row.name;
    }
}

// A pipelining client's long stream of one head, in pieces of any size, is
// answered in a loop's turn, where most are answered with the kept answer,
// as where no loop runs; heads split between pieces among them.
TEST_F(Requests, KeptAnswersInPiecesOfAnySize) {
    const std::string one = "GET /" + kHead;
    // The answer to a single head, without its date, is the unit from which the wanted text for
    // the long stream is built.
    const std::string answer = withoutDates(serveInPieces(one, one.size()));
    std::string many;
    std::string all;  // an answer for each
    // Heads and answers grow together, so the wanted text has exactly one answer for each head,
    // and a lost or doubled answer changes its length.
    while (many.size() < 300000) {
        many += one;
        all += answer;
    }
    // Those of whole heads are answered from the shared run.
    for (const std::size_t piece : {5ul, 7ul, 18ul, 40ul, 1024ul, 4096ul, 65536ul, one.size(), 16 * one.size()}) {
        const std::string want = withoutDates(serveInPieces(many, piece));
        // Checked against text built independently of the pieces first, since the two comparisons
        // after it use this result as their reference and would pass if all three went wrong
        // alike.
        EXPECT_EQ(want, all) << "where no loop runs, in pieces of " << piece;
        EXPECT_EQ(withoutDates(serveInPieces(many, piece, loop_)), want) << "in pieces of " << piece;
        EXPECT_EQ(withoutDates(serveInPieces(many, piece, sharing_)), want) << "shared, in pieces of " << piece;
    }
}

// Answers shared from the kept answer's run stay as they were sent while
// the loop keeps another answer, and while the run grows for a longer run
// of heads; what is not a whole run of the kept head is copied.
TEST_F(Requests, SharedAnswersOutliveTheKeptAnswer) {
    httpd::Router router;
    // The two handlers differ in status, so an answer taken from the wrong run shows in the
    // summary and in the bytes.
    router.handle("/a", [](httpd::ResponseWriter& writer, const httpd::Request&) {
        writer.start(204);
        writer.sameForTheTurn();
        writer.finish({});
    });
    router.handle("/b", [](httpd::ResponseWriter& writer, const httpd::Request&) {
        writer.start(200);
        writer.sameForTheTurn();
        writer.finish({});
    });
    httpd::ServeContext context(nullptr, nullptr, nullptr, nullptr, nullptr);
    context.shareKeptAnswers();
    context.routeWith(&router);
    // A single turn covers all the rows, so what is kept changes only because another head is
    // answered, never because a new turn begins.
    context.freshInput();
    const std::string a = "GET /a" + kHead;
    const std::string b = "GET /b" + kHead;
    const auto repeat = [](const std::string& head, int times) {
        std::string all;
        for (int i = 0; i < times; ++i) all += head;
        return all;
    };
    struct Row {
        std::string name;
        std::string input;
        std::string copied;
        int shared;  // answers
    };
    // A head that is not the kept one is answered by its handler and copied, and from then on
    // input made up only of that head is shared. Forty heads after three call for a longer run
    // while the run of three is still held, and the answer for b replaces the kept one while both
    // are. In the last two rows the kept head is followed by something else, part of a head or
    // another head, and then everything is copied, the repeated answers too.
    const Row rows[] = {
        {"first answered", a, "204", 0},
        {"then shared", repeat(a, 3), "", 3},
        {"from a longer run", repeat(a, 40), "", 40},
        {"another kept", b, "200", 0},
        {"shared from its run", repeat(b, 2), "", 2},
        {"the first again", a, "204", 0},
        {"not the whole input", a + a + "GET /", "204|204", 0},
        {"another head behind", a + b, "204|200", 0},
    };
    httpd::ServeContext apart;  // no loop's: every answer made anew
    apart.routeWith(&router);
    // Keeps each shared run in use to the end of the test, as a loop with slow clients would,
    // together with the bytes it must still hold.
    struct Held {
        std::string want;
        httpd::SharedAnswers shared;
        const char* sentFrom;  // where a send in flight reads them
    };
    std::vector<Held> held;
    for (const Row& row : rows) {
        httpd::ConnectionInput connection;
        std::string out;
        connection.serve(row.input, out, context);
        EXPECT_EQ(summary(out), row.copied) << row.name;
        httpd::SharedAnswers shared = context.takeSharedAnswers();
        // A row is either shared or copied as a whole. The number of answers is not read from
        // row.shared here but follows from the comparison below with the answers made one by one
        // for the same input.
        EXPECT_EQ(shared.run != nullptr, row.shared != 0) << row.name;
        if (!shared.run) continue;
        httpd::ConnectionInput alone;
        std::string each;
        alone.serve(row.input, each, apart);
        EXPECT_EQ(withoutDates(std::string(*shared.run, 0, shared.bytes)), withoutDates(each)) << row.name;
        // The address is read before the run is handed over in the next statement, since shared
        // may no longer point to it after the move.
        const char* from = shared.run->data();
        held.push_back({std::move(each), std::move(shared), from});
    }
    // Runs only after all the rows, when the context has kept other answers and made longer runs.
    // A run still held may be neither moved nor rewritten: a send in flight reads from the old
    // address, so growth has to happen in another string. Address and bytes are both checked, as
    // either could change without the other.
    for (const Held& h : held) {
        EXPECT_EQ(h.shared.run->data(), h.sentFrom) << "moved since";
        EXPECT_EQ(withoutDates(std::string(h.sentFrom, h.shared.bytes)), withoutDates(h.want)) << "changed since";
    }
}

// A large answer asks for its room before it is built: refused, the
// request is answered 503 and its connection closed; small answers never ask.
TEST_F(Requests, LargeAnswerWithoutRoom) {
    std::size_t asked = 0;
    // The context calls this function with the pointer given beside it and the number of bytes it
    // wants room for; false means there is none. It captures nothing and writes through its first
    // parameter, which hides the counter of the same name outside.
    httpd::ServeContext refusing(
        [](void* asked, std::size_t bytes) {
            *static_cast<std::size_t*>(asked) = bytes;
            return false;
        },
        &asked, nullptr, nullptr, nullptr);
    const auto answer = [](const std::string& input, httpd::ServeContext& context) {
        httpd::ConnectionInput connection;
        std::string out;
        connection.serve(input, out, context);
        return out;
    };
    // The doubled slash forces a 301, and that answer repeats the cleaned path both in Location
    // and in the link of its page. A path of 200,000 letters therefore needs at least 400,000
    // bytes, the lower bound checked below.
    const std::string longPath = "GET //" + std::string(200000, 'a') + kHead;
    EXPECT_EQ(summary(answer("GET //a" + kHead, refusing)), "301 /a");
    // Checked before the long request is sent, since that one overwrites the counter, and a 0
    // afterwards could no longer show that the small answer went without asking.
    EXPECT_EQ(asked, 0u) << "a small 301 asked";
    EXPECT_EQ(summary(answer(longPath, refusing)), "503 [close]");
    EXPECT_GE(asked, 2 * 200000u) << "asked too little for a 301 that holds its path twice at least";
    // Where no room has to be asked for, the same request gets its 301, so the 503 above comes
    // from the refusal and not from the length of the path. Only the 30 characters of the status
    // line are compared.
    EXPECT_EQ(answer(longPath, httpd::ServeContext::noLoop()).substr(0, 30), "HTTP/1.1 301 Moved Permanently");
}

}  // namespace
