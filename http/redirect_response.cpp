#include "http/redirect_response.hpp"

#include "base/hex.hpp"

namespace httpd {
namespace {

// As a field value: bytes of 0x80 and above hex-escaped, and a line break
// written as a space so that it never splits the head.
void appendFieldValue(std::string_view url, std::string& out) {
    for (const char c : url) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80) {
            out += '%';
            base::appendHexByte(b, out);
        } else {
            out += c == '\r' || c == '\n' ? ' ' : c;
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

std::string_view reasonFor(int status) { return status == 301 ? "Moved Permanently" : "Found"; }

}  // namespace

void renderRedirect(std::string_view url, int status, RedirectForm& form) {
    form.status = status;
    form.location.assign("Location: ");
    appendFieldValue(url, form.location);
    form.location.append("\r\n");
    form.typeAndLocation.assign("Content-Type: text/html; charset=utf-8\r\n");
    form.typeAndLocation.append(form.location);
    form.body.assign("<a href=\"");
    appendHtmlEscaped(url, form.body);
    form.body += "\">";
    form.body += reasonFor(status);
    form.body += "</a>.\n\n";
}

void writeRedirect(ResponseWriter& writer, const Request& request, const RedirectForm& form) {
    writer.start(form.status, reasonFor(form.status));
    const bool get = request.method == "GET";
    writer.renderedHeaders(get || request.method == "HEAD" ? form.typeAndLocation : form.location);
    writer.finish(get ? std::string_view(form.body) : std::string_view());
}

}  // namespace httpd
