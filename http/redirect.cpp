/*
 * Renders a redirect in one pass per call: the target is escaped once for the Location field and,
 * for GET, separately for the HTML link, then passed to the writer as start, headers, finish.
 */
#include "http/redirect.hpp"

#include <string>

namespace httpd {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHexEscaped(std::string_view url, std::string& out) {
    for (const char c : url) {
        // Where char is signed, a byte such as 0xC3 would be negative and pass the ASCII test; as
        // unsigned it gives digits 12 and 3, "%c3".
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
}

void appendHtmlEscaped(std::string_view text, std::string& out) {
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
}

}  // namespace

void writeRedirect(ResponseWriter& writer, const Request& request, std::string_view url, int status) {
    const std::string_view reason = status == 301 ? "Moved Permanently" : "Found";
    // Kept per thread so that later redirects reuse the capacity; the old text stays too, hence
    // each clear().
    thread_local std::string location;
    thread_local std::string body;
    location.clear();
    appendHexEscaped(url, location);

    writer.start(status, reason);
    const bool get = request.method == "GET";
    if (get || request.method == "HEAD") writer.header("Content-Type", "text/html; charset=utf-8");
    writer.header("Location", location);
    // Cleared for every method, since finish() gets body even when it must be empty.
    body.clear();
    if (get) {
        body += "<a href=\"";
        appendHtmlEscaped(url, body);
        body += "\">";
        body += reason;
        body += "</a>.\n\n";
    }
    writer.finish(body);
}

}  // namespace httpd
