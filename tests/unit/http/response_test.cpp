#include <gtest/gtest.h>

#include <string>

#include "http/redirect_response.hpp"
#include "http/response.hpp"
#include "responses.hpp"

namespace {

using testing_support::withoutDates;
using Connection = httpd::ResponseWriter::Connection;

std::string written(bool head, Connection connection, const std::function<void(httpd::ResponseWriter&)>& write) {
    std::string out;
    httpd::ResponseWriter writer(out, head, connection);
    write(writer);
    return withoutDates(out);
}

TEST(ResponseWriter, Forms) {
    const auto plain = [](httpd::ResponseWriter& w) {
        w.start(200, "OK");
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
        w.start(503, "Service Unavailable");
        w.finish({});
    };
    EXPECT_EQ(written(false, Connection::kKeepAlive, closing),
              "HTTP/1.1 503 Service Unavailable\r\nDate: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(Redirect, Renderings) {
    httpd::RedirectForm form;
    httpd::renderRedirect("/a?x=<&>\"'\xc3\xa9\r\n", 301, form);
    EXPECT_EQ(form.location, "Location: /a?x=<&>\"'%c3%a9  \r\n");
    EXPECT_EQ(form.body, "<a href=\"/a?x=&lt;&amp;&gt;&#34;&#39;\xc3\xa9\r\n\">Moved Permanently</a>.\n\n");
    const auto forMethod = [&](std::string_view method) {
        return written(method == "HEAD", Connection::kKeepAlive, [&](httpd::ResponseWriter& w) {
            httpd::writeRedirect(w, httpd::Request{method, "/", 11}, form);
        });
    };
    EXPECT_EQ(forMethod("GET"), "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n" +
                                    form.location + "Date: *\r\nContent-Length: " + std::to_string(form.body.size()) +
                                    "\r\n\r\n" + form.body);
    EXPECT_EQ(forMethod("HEAD"), "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n" +
                                     form.location + "Date: *\r\n\r\n");
    EXPECT_EQ(forMethod("POST"),
              "HTTP/1.1 301 Moved Permanently\r\n" + form.location + "Date: *\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
