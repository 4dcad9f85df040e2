// Expected URLs and compact views of response streams, for the tables of
// the in-process and the end-to-end tests.
#pragma once

#include <regex>
#include <string>

#include "site_hosts.hpp"
#include "table.hpp"

namespace testing_support {

inline const std::string kEndpoint = "https://" AUTHORIZE_HOST "/authorize";
inline const std::string kRedirectUri = "https://" SITE_HOST "/music/explore";
inline const std::string kHead = " HTTP/1.1\r\nHost: h\r\n\r\n";

inline std::string urlFor(const std::string& clientId) {
    return kEndpoint + "?response_type=code&client_id=" + clientId + "&scope=user-top-read&redirect_uri=" + kRedirectUri;
}

// One line per response: status, then Location and Connection when present.
// Bodies are skipped by Content-Length.
inline std::string summary(const std::string& responses) {
    std::string out;
    std::size_t at = 0;
    while (at < responses.size()) {
        const std::size_t end = responses.find("\r\n\r\n", at);
        if (end == std::string::npos) return out + "(partial: " + responses.substr(at) + ")";
        const std::string head = responses.substr(at, end + 4 - at);
        at = end + 4;
        std::smatch m;
        out += out.empty() ? "" : "|";
        out += head.substr(9, 3);
        // Appended piece by piece: GCC 12 warns falsely on "text" + string.
        if (std::regex_search(head, m, std::regex("\r\nLocation: ([^\r]*)"))) out.append(" ").append(m[1].str());
        if (std::regex_search(head, m, std::regex("\r\nConnection: ([^\r]*)")))
            out.append(" [").append(m[1].str()).append("]");
        if (std::regex_search(head, m, std::regex("\r\nContent-Length: ([0-9]+)"))) at += std::stoul(m[1].str());
    }
    return out;
}

// Replaces each Date value by "*" so responses compare as exact bytes.
inline std::string withoutDates(const std::string& responses) {
    static const std::regex date("Date: [^\r]*\r\n");
    return std::regex_replace(responses, date, "Date: *\r\n");
}

}  // namespace testing_support
