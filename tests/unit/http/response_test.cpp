#include <gtest/gtest.h>

#include <string>

#include "http/redirect_response.hpp"
#include "http/response.hpp"
#include "responses.hpp"
#include "table.hpp"

namespace {

using testing_support::withNul;
using testing_support::withoutDates;
using Connection = httpd::ResponseWriter::Connection;

// The head flag and connection mode are fixed when the writer is built, so one callback can be
// replayed under several settings. The returned text is what reached out, after withoutDates.
std::string written(bool head, Connection connection, const std::function<void(httpd::ResponseWriter&)>& write) {
    std::string out;
    httpd::ResponseWriter writer(out, head, connection);
    write(writer);
    return withoutDates(out);
}

TEST(ResponseWriter, Forms) {
    const auto plain = [](httpd::ResponseWriter& w) {
        w.start(200);
        w.header("X", "a\r\nb\nc\rd");
        w.finish("body");
    };
    EXPECT_EQ(written(false, Connection::kKeepAlive, plain),
              "HTTP/1.1 200 OK\r\nX: a  b c d\r\nDate: *\r\nContent-Length: 4\r\n\r\nbody");
    EXPECT_EQ(written(true, Connection::kKeepAlive, plain), "HTTP/1.1 200 OK\r\nX: a  b c d\r\nDate: *\r\n\r\n");
    EXPECT_EQ(written(false, Connection::kClose, plain),
              "HTTP/1.1 200 OK\r\nX: a  b c d\r\nDate: *\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody");
    EXPECT_EQ(written(false, Connection::kKeepAliveHttp10, plain),
              "HTTP/1.1 200 OK\r\nX: a  b c d\r\nDate: *\r\nContent-Length: 4\r\nConnection: keep-alive\r\n\r\nbody");
    const auto closing = [](httpd::ResponseWriter& w) {
        w.closeConnection();
        w.start(503);
        w.finish({});
    };
    EXPECT_EQ(written(false, Connection::kKeepAlive, closing),
              "HTTP/1.1 503 Service Unavailable\r\nDate: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(Redirect, Renderings) {
    httpd::RedirectForm form;
    // One target is encoded two ways: the header line percent-escapes the high bytes and blanks CR
    // and LF, while the body HTML-escapes markup characters and keeps the other bytes raw.
    httpd::renderRedirect("/a?x=<&>\"'\xc3\xa9\r\n", 301, form);
    EXPECT_EQ(form.location, "Location: /a?x=<&>\"'%c3%a9  \r\n");
    EXPECT_EQ(form.body, "<a href=\"/a?x=&lt;&amp;&gt;&#34;&#39;\xc3\xa9\r\n\">Moved Permanently</a>.\n\n");
    const auto forMethod = [&](std::string_view method) {
        // The head flag must agree with the request's method, since the writer is told of HEAD
        // separately from writeRedirect.
        return written(method == "HEAD", Connection::kKeepAlive, [&](httpd::ResponseWriter& w) {
            httpd::writeRedirect(w, httpd::Request{method, "/", 11}, form);
        });
    };
    EXPECT_EQ(forMethod("GET"), "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n" +
                                    form.location + "Date: *\r\nContent-Length: " + std::to_string(form.body.size()) +
                                    "\r\n\r\n" + form.body);
    EXPECT_EQ(forMethod("HEAD"), "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n" +
                                     form.location + "Date: *\r\n\r\n");
    // POST gets neither the HTML body nor its Content-Type, only the location and a zero length.
    EXPECT_EQ(forMethod("POST"),
              "HTTP/1.1 301 Moved Permanently\r\n" + form.location + "Date: *\r\nContent-Length: 0\r\n\r\n");
}

// What a browser could read as leaving the path is escaped in it; the
// query stays as sent but for bytes no field value may hold.
TEST(Redirect, MovedTargets) {
    struct Row {
        const char* name;
        std::string path, query, want;
    };
    // Percent signs in a path pass through, even in the malformed "%zz", so existing escapes are
    // not encoded twice.
    const Row rows[] = {
        {"plain", "/b", "x=1", "/b?x=1"},
        {"no query", "/b", "", "/b"},
        {"backslash read as a slash", "/\\evil.com", "", "/%5Cevil.com"},
        {"backslashes further on", "/a\\b/\\\\c\\", "", "/a%5Cb/%5C%5Cc%5C"},
        {"tab dropped by browsers", "/\t/evil.com", "", "/%09/evil.com"},
        {"line ends dropped by browsers", "/\n\r/evil.com", "", "/%0A%0D/evil.com"},
        {"other controls, space, DEL", withNul("/\0\x01\x1f \x7f"), "", "/%00%01%1F%20%7F"},
        {"space trimmed at the end", "/a ", "", "/a%20"},
        {"fragment sign", "/a#b", "", "/a%23b"},
        {"bytes valid in a path kept", "/a-._~!$&'()*+,;=:@%2F%5c%zz/|^[]{}\"<>`", "",
         "/a-._~!$&'()*+,;=:@%2F%5c%zz/|^[]{}\"<>`"},
        {"high bytes kept for the Location field", "/\xc3\xa9", "", "/\xc3\xa9"},
        {"query kept as sent", "/b", "a=\\&b=#c/?d=//e%2F\xc3\xa9", "/b?a=\\&b=#c/?d=//e%2F\xc3\xa9"},
        {"controls and space in the query", "/b", withNul("a\0\t\r\n \x7f"), "/b?a%00%09%0D%0A%20%7F"},
    };
    for (const Row& r : rows) EXPECT_EQ(httpd::movedTarget(r.path, r.query), r.want) << r.name;

    httpd::RedirectForm form;
    // The hex case shows which stage escaped a byte: movedTarget writes "%5C" in upper case,
    // renderRedirect writes "%c3%a9" in lower case. The query's backslash passes both stages
    // unchanged.
    httpd::renderRedirect(httpd::movedTarget("/\\evil.com/\xc3\xa9", "q=\\\xc3\xa9"), 301, form);
    EXPECT_EQ(form.location, "Location: /%5Cevil.com/%c3%a9?q=\\%c3%a9\r\n");
    EXPECT_EQ(form.body, "<a href=\"/%5Cevil.com/\xc3\xa9?q=\\\xc3\xa9\">Moved Permanently</a>.\n\n");
}

}  // namespace
