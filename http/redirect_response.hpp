// Redirect responses, shared by the router's 301 and the handler's 302.
#pragma once

#include <string>
#include <string_view>

#include "http/response.hpp"

namespace httpd {

// The parts of a redirect that depend on its target alone, rendered once
// and written as often as wanted.
struct RedirectForm {
    int status = 302;  // 301 or 302
    // The Location field: the target with every byte of 0x80 and above
    // written as "%" and two lowercase hex digits ("/é", C3 A9, gives
    // "Location: /%c3%a9"), a CR or LF as a space, and CRLF at the end;
    // after the Content-Type field for GET and HEAD.
    std::string location;
    std::string typeAndLocation;
    // <a href="TARGET">Reason</a>. and two line feeds, the target
    // HTML-escaped ("&" as "&amp;", "<" "&lt;", ">" "&gt;", '"' "&#34;",
    // "'" "&#39;") and its bytes of 0x80 and above unchanged.
    std::string body;
};

// The target of the router's 301 to path (a cleaned one) with query: path,
// then "?" and query when query is not empty. Browsers read "\" as "/",
// drop every tab, LF and CR, trim C0 controls and spaces at either end and
// start the fragment at "#", so that "/\evil.com" or "/" TAB "/evil.com"
// would take them to another host. In path these bytes, the other C0
// controls and DEL are written as "%" and two uppercase hex digits
// ("/\evil.com" gives "/%5Cevil.com"); in query, which no browser reads as
// another host, only the C0 controls, space and DEL, which no field value
// holds raw. Every other byte stays as it is, "%" included.
std::string movedTarget(std::string_view path, std::string_view query);

// Renders the form for url into form, reusing its storage.
void renderRedirect(std::string_view url, int status, RedirectForm& form);

// The most that rendering url's form and writing it hold at once: the form
// and the answer, for any method.
std::size_t redirectHeldBytes(std::string_view url);

// Answers with form's status and Location. GET and HEAD also get
// Content-Type "text/html; charset=utf-8", and GET the body; other methods
// get the status and Location only.
void writeRedirect(ResponseWriter& writer, const Request& request, const RedirectForm& form);

}  // namespace httpd
