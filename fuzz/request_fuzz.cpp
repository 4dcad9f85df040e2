// The request path without sockets: bytes in through a connection's input,
// head finding, the parser's checks, routing and the real handler,
// responses out. The first byte chooses how the rest is cut into arrivals. Checked on every input:
// every response is 100 (before its request's own), 200 (OPTIONS *), 301,
// 302, or a 4xx/5xx refusal that closes and comes last; no head holds a NUL
// or a stray CR or LF; the 302's Location is always the same URL; the
// 301's path can be read as no other host; the bytes
// kept between arrivals stay bounded; the answers are those to the input
// arriving whole; and the early verdict on the first head keeps to the
// parser's on the whole head (tests/unit/http).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "api/redirect.hpp"
#include "site_hosts.hpp"
#include "tests/unit/http/head_verdicts.hpp"
#include "http/connection_input.hpp"
#include "http/router.hpp"

namespace {

const std::string kUrl = "https://" AUTHORIZE_HOST "/authorize?response_type=code&client_id=fuzz%c3%a9&scope=user-top-read"
                         "&redirect_uri=https://" SITE_HOST "/music/explore";

void check(bool ok) {
    if (!ok) std::abort();
}

// Checks the responses in out; closed: whether the connection is to close
// after them, which only the last may ask for.
void checkResponses(std::string_view out, bool closed) {
    bool sawRefusal = false;
    while (!out.empty()) {
        check(!sawRefusal);  // nothing after a refusal
        const std::size_t end = out.find("\r\n\r\n");
        check(end != std::string_view::npos);
        const std::string_view head = out.substr(0, end + 2);
        out.remove_prefix(end + 4);
        check(head.substr(0, 9) == "HTTP/1.1 " && head.size() >= 12);
        const int status = std::atoi(std::string(head.substr(9, 3)).c_str());
        check(status == 100 || status == 200 || status == 301 || status == 302 ||
              (status >= 400 && status <= 599 && status != 404));
        std::size_t contentLength = 0;
        bool closes = false;
        std::size_t at = head.find("\r\n") + 2;
        while (at < head.size()) {
            const std::size_t lineEnd = head.find("\r\n", at);
            const std::string_view line = head.substr(at, lineEnd - at);
            at = lineEnd + 2;
            check(line.find('\r') == std::string_view::npos && line.find('\n') == std::string_view::npos &&
                  line.find('\0') == std::string_view::npos);
            if (line.substr(0, 10) == "Location: " && status == 302) check(line.substr(10) == kUrl);
            if (line.substr(0, 10) == "Location: " && status == 301) {
                // A browser reads it as a path on this host: one "/", and
                // in the path no byte it would read as "/", drop or trim.
                const std::string_view path = line.substr(10, line.find('?') - 10);
                check(path.substr(0, 1) == "/" && path.substr(1, 1) != "/");
                for (const char c : path) check(static_cast<unsigned char>(c) > ' ' && c != 0x7f && c != '\\' && c != '#');
            }
            if (line.substr(0, 16) == "Content-Length: ") contentLength = std::stoul(std::string(line.substr(16)));
            if (line == "Connection: close") closes = true;
        }
        check(contentLength <= out.size());
        out.remove_prefix(contentLength);
        if (status >= 400) {
            check(closes);
            sawRefusal = true;
        }
        if (closes) check(out.empty() && closed);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A site layout of its own, with a client ID holding a non-ASCII byte.
    const std::filesystem::path site = std::filesystem::temp_directory_path() / ("request-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(site / "api");
    std::filesystem::create_directories(site / "music" / "explore");
    std::ofstream(site / "music" / "explore" / ".env") << "SPOTIFY_CLIENT_ID=\"fuzz\xc3\xa9\"\n";
    std::filesystem::current_path(site / "api");
    ::unsetenv("SPOTIFY_CLIENT_ID");
    httpd::handle("/", redirectToAuthorize);
    return 0;
}

// Serves input arriving in pieces of `piece` bytes as a loop feeds it: each
// arrival, then what a full batch left behind. Returns whether the
// connection is to close.
bool serveInPieces(std::string_view input, std::size_t piece, std::string& out) {
    httpd::ConnectionInput connection;
    for (std::size_t at = 0; at < input.size() && !connection.closeAfterOutput(); at += piece) {
        connection.serve(input.substr(at, piece), out);
        for (std::size_t before = 0; before != out.size() && !connection.closeAfterOutput();) {
            before = out.size();
            connection.serve({}, out);
        }
        check(connection.keptBytes() <= httpd::kMaxHeadBytes + piece);
    }
    return connection.closeAfterOutput();
}

// Responses with the time in their Date fields masked.
std::string withoutDates(std::string responses) {
    constexpr std::string_view kDate = "\r\nDate: ";
    constexpr std::size_t kDateBytes = 29;  // "Sun, 06 Nov 1994 08:49:37 GMT"
    for (std::size_t at = responses.find(kDate); at != std::string::npos; at = responses.find(kDate, at + 1))
        responses.replace(at + kDate.size(), kDateBytes, kDateBytes, '*');
    return responses;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::string out;
    const bool closed = serveInPieces(input, piece, out);
    checkResponses(out, closed);
    // However the bytes arrive, the answers are the same.
    std::string whole;
    check(serveInPieces(input, input.size() + 1, whole) == closed && withoutDates(whole) == withoutDates(out));

    // Empty lines before a head are the stream's.
    check(head_verdicts::disagreement(input.substr(std::min(input.find_first_not_of("\r\n"), input.size()))).empty());
    return 0;
}
