// A load that fails for want of descriptors or memory is answered 503 and
// closes the connection; any other failure stays the handler's fatal one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "api/load_failure.hpp"
#include "http/connection_input.hpp"
#include "http/router.hpp"
#include "responses.hpp"

namespace {

using namespace testing_support;

const base::Error kShortage{"open ../music/explore/.env: too many open files in system", ENFILE};

TEST(LoadFailure, PassingShortagesOnly) {
    for (const int error : {EMFILE, ENFILE, ENOMEM, ENOBUFS, EINTR})
        EXPECT_TRUE(isPassingLoadFailure(base::Error{"x", error})) << error;
    for (const int error : {0, ENOENT, EACCES, EISDIR, EIO, ENOTDIR, ELOOP})
        EXPECT_FALSE(isPassingLoadFailure(base::Error{"x", error})) << error;
}

void unavailable(httpd::ResponseWriter& writer, const httpd::Request&) { answerUnavailable(writer, kShortage); }

TEST(LoadFailure, AnsweredUnavailableAndClosed) {
    httpd::handle("/unavailable", unavailable);
    // The log goes to standard error: catch it in a file meanwhile.
    std::FILE* log = std::tmpfile();
    const int savedError = ::dup(STDERR_FILENO);
    ::dup2(::fileno(log), STDERR_FILENO);
    httpd::ConnectionInput connection;
    std::string out;
    connection.serve("GET /unavailable HTTP/1.1\r\nHost: h\r\n\r\nGET /unavailable HTTP/1.1\r\nHost: h\r\n\r\n", out);
    for (int i = 0; i < 100; ++i) {
        httpd::ConnectionInput other;
        std::string ignored;
        other.serve("HEAD /unavailable HTTP/1.1\r\nHost: h\r\n\r\n", ignored);
    }
    ::dup2(savedError, STDERR_FILENO);
    ::close(savedError);

    EXPECT_EQ(withoutDates(out),
              "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nRetry-After: 1\r\n"
              "Date: *\r\nContent-Length: 23\r\nConnection: close\r\n\r\n503 Service Unavailable");
    EXPECT_TRUE(connection.closeAfterOutput());

    std::rewind(log);
    std::string logged;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, log)) > 0;) logged.append(buffer, n);
    std::fclose(log);
    std::size_t lines = 0;
    for (const char c : logged) lines += c == '\n';
    // 101 answers within far less than a second: one line, or two where a
    // second began in between.
    EXPECT_GE(lines, 1u) << logged;
    EXPECT_LE(lines, 2u) << logged;
    EXPECT_NE(logged.find(" Error loading .env file: " + kShortage.text + "; answering 503 Service Unavailable\n"),
              std::string::npos)
        << logged;
}

}  // namespace
