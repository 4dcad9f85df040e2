// Renders a parse result for table tests: entries sorted by name as
// "NAME=[VALUE]" joined by spaces, or "error: TEXT".
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "envfile/parse.hpp"

inline std::string dump(const base::Result<envfile::EnvEntries>& result) {
    if (!result) return "error: " + result.error().text;
    std::vector<std::string> parts;
    for (const auto& [name, value] : result.value()) parts.push_back(name + "=[" + value + "]");
    std::sort(parts.begin(), parts.end());
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : " ") + part;
    return out;
}
