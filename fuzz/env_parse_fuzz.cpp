// parseEnvText on any bytes: never crashes, fails only with one of its four
// messages, reads carriage-return-line-feed pairs as line feeds, and
// findEnvFault places exactly the faults it reports, on a line the text has.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "envfile/parse.hpp"

namespace {

bool isKnownMessage(const std::string& text) {
    static const std::string kPrefix = "unexpected character \"";
    static const std::string kSuffix = "\" in variable name";
    return text == "zero length string" || text == "unterminated quoted value" ||
           text == "values too large after expansion (over 16 MiB)" ||
           (text.size() > kPrefix.size() + kSuffix.size() && text.compare(0, kPrefix.size(), kPrefix) == 0 &&
            text.compare(text.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0);
}

std::string summary(const base::Result<envfile::EnvEntries>& result) {
    if (!result) return "error: " + result.error().text;
    std::string out;
    for (const auto& entry : result.value()) out += entry.name + '\0' + entry.value + '\0';
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const base::Result<envfile::EnvEntries> result = envfile::parseEnvText(text);
    if (!result && !isKnownMessage(result.error().text)) std::abort();
    const std::optional<envfile::EnvFault> fault = envfile::findEnvFault(text);
    if (fault.has_value() == result.ok()) std::abort();
    if (fault && (fault->text != result.error().text || fault->line < 1 ||
                  fault->line > 1 + std::size_t(std::count(text.begin(), text.end(), '\n') +
                                                std::count(text.begin(), text.end(), '\r'))))
        std::abort();

    std::string joined;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) joined += text[i];
    // Joining is one pass ("\r\r\n" leaves "\r\n"), so the texts compare
    // only when no pair is left.
    if (joined.find("\r\n") == std::string::npos && summary(envfile::parseEnvText(joined)) != summary(result))
        std::abort();
    return 0;
}
