// The redirect writer shared by the router's 301 and the handler's 302.
#pragma once

#include <string_view>

#include "http/response.hpp"

namespace httpd {

// Answers with status (301 or 302) and Location url, in which every byte of
// 0x80 and above is written as "%" and two lowercase hex digits. For GET and
// HEAD also Content-Type "text/html; charset=utf-8", and for GET the body
// <a href="URL">Reason</a>.\n\n with the URL HTML-escaped and unchanged
// otherwise. Other methods get the status and Location only.
void writeRedirect(ResponseWriter& writer, const Request& request, std::string_view url, int status);

}  // namespace httpd
