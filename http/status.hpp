// The statuses this server answers with and the reason phrase each status
// line carries: the one table for every writer of a status line (the
// service's answers and its metrics port's) and for the metrics of answers
// by status, which list every status here from the start.
#pragma once

#include <string>
#include <string_view>

namespace httpd {

struct StatusLine {
    int status;
    std::string_view reason;  // as the status line and the bodies that name it write it
};

// A status the server comes to answer with is a new row.
inline constexpr StatusLine kStatusLines[] = {
    {200, "OK"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {400, "Bad Request"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {431, "Request Header Fields Too Large"},
    {501, "Not Implemented"},
    {503, "Service Unavailable"},
    {505, "HTTP Version Not Supported"},
};

// status's reason phrase, or "Error" for a status the table lacks. Folded
// where status is a constant; otherwise a scan of a few integers, with no
// allocation.
constexpr std::string_view reasonPhrase(int status) {
    for (const StatusLine& line : kStatusLines)
        if (line.status == status) return line.reason;
    return "Error";
}

// "NNN Reason": the status as a status line names it, for the bodies of
// plain-text answers. Allocates; not for the path of a redirect.
inline std::string statusText(int status) { return std::to_string(status) + " " + std::string(reasonPhrase(status)); }

}  // namespace httpd
