#include "http/redirect_response.hpp"

#include "base/hex.hpp"
#include "http/status.hpp"

namespace httpd {
namespace {

// As a field value: bytes of 0x80 and above hex-escaped, and a line break
// written as a space so that it never splits the head. Runs that need no
// change are copied whole: a path can be a megabyte long.
void appendFieldValue(std::string_view url, std::string& out) {
    std::size_t from = 0;
    for (std::size_t i = 0; i < url.size(); ++i) {
        const auto b = static_cast<unsigned char>(url[i]);
        if (b < 0x80 && b != '\r' && b != '\n') continue;
        out.append(url, from, i - from);
        from = i + 1;
        if (b >= 0x80) {
            out += '%';
            base::appendHexByte(b, out);
        } else {
            out += ' ';
        }
    }
    out.append(url, from);
}

void appendHtmlEscaped(std::string_view text, std::string& out) {
    std::size_t escaped = text.size();
    for (const char c : text) {
        switch (c) {
            case '&': escaped += 4; break;
            case '<': case '>': escaped += 3; break;
            case '"': case '\'': escaped += 4; break;
            default: break;
        }
    }
    out.reserve(out.size() + escaped);
    std::size_t from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string_view entity;
        switch (text[i]) {
            case '&': entity = "&amp;"; break;
            case '<': entity = "&lt;"; break;
            case '>': entity = "&gt;"; break;
            case '"': entity = "&#34;"; break;
            case '\'': entity = "&#39;"; break;
            default: continue;
        }
        out.append(text, from, i - from);
        out.append(entity);
        from = i + 1;
    }
    out.append(text, from);
}

// C0 controls, space and DEL: no field value holds them raw, and a browser
// drops or trims some of them.
bool isControlOrSpace(unsigned char b) { return b <= ' ' || b == 0x7f; }

void appendPercentEncoded(std::string_view text, bool inPath, std::string& out) {
    constexpr char kUpperHexDigits[] = "0123456789ABCDEF";
    std::size_t from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (!isControlOrSpace(b) && !(inPath && (b == '\\' || b == '#'))) continue;
        out.append(text, from, i - from);
        from = i + 1;
        out += '%';
        out += kUpperHexDigits[b >> 4];
        out += kUpperHexDigits[b & 0xF];
    }
    out.append(text, from);
}

}  // namespace

std::string movedTarget(std::string_view path, std::string_view query) {
    std::string target;
    target.reserve(path.size() + query.size() + 1);
    appendPercentEncoded(path, true, target);
    if (!query.empty()) {
        target += '?';
        appendPercentEncoded(query, false, target);
    }
    return target;
}

void renderRedirect(std::string_view url, int status, RedirectForm& form) {
    form.status = status;
    form.location.assign("Location: ");
    form.location.reserve(url.size() + 16);
    appendFieldValue(url, form.location);
    form.location.append("\r\n");
    form.typeAndLocation.assign("Content-Type: text/html; charset=utf-8\r\n");
    form.typeAndLocation.append(form.location);
    form.body.assign("<a href=\"");
    appendHtmlEscaped(url, form.body);
    form.body += "\">";
    form.body += reasonPhrase(status);
    form.body += "</a>.\n\n";
}

std::size_t redirectHeldBytes(std::string_view url) {
    // A byte of the Location takes at most three ("%5c"), of the body at
    // most five ("&#39;"); the form holds the Location twice and the body,
    // the answer both once more, with the fields around them.
    std::size_t location = 0;
    std::size_t body = 0;
    for (const char c : url) {
        const auto b = static_cast<unsigned char>(c);
        location += (b > 0x20 && b < 0x7f && b != '\\') ? 1 : 3;
        body += (c == '&' || c == '"' || c == '\'') ? 5 : (c == '<' || c == '>') ? 4 : 1;
    }
    return 3 * location + 2 * body + 1024;
}

void writeRedirect(ResponseWriter& writer, const Request& request, const RedirectForm& form) {
    writer.start(form.status);
    const bool get = request.method == "GET";
    writer.renderedHeaders(get || request.method == "HEAD" ? form.typeAndLocation : form.location);
    writer.finish(get ? std::string_view(form.body) : std::string_view());
}

}  // namespace httpd
