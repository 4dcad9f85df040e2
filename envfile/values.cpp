#include "envfile/values.hpp"

#include <re2/re2.h>

namespace envfile {
namespace {

// Byte mode: every input, invalid UTF-8 included, is matched byte by byte,
// which gives the same results as matching UTF-8 characters here because
// every pattern is anchored on an ASCII byte.
RE2::Options latin1Options() {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return options;
}

const RE2 kEscapePair("\\\\.", latin1Options());
const RE2 kPlainEscape("\\\\([^$])", latin1Options());
const RE2 kReference("(\\\\)?(\\$)(\\()?\\{?([A-Z0-9_]+)?\\}?", latin1Options());

re2::StringPiece piece(std::string_view s) { return {s.data(), s.size()}; }
std::string_view view(re2::StringPiece s) { return {s.data(), s.size()}; }

}  // namespace

std::string unescapeDoubleQuoted(std::string_view text) {
    if (text.find('\\') == std::string_view::npos) return std::string(text);

    // First pass: only \n and \r change; every other pair is kept whole, so
    // that the second pass sees it unchanged.
    std::string first;
    first.reserve(text.size());
    const re2::StringPiece input = piece(text);
    re2::StringPiece pair;
    std::size_t at = 0;
    while (at < text.size() &&
           kEscapePair.Match(input, at, text.size(), RE2::UNANCHORED, &pair, 1)) {
        const std::size_t start = pair.data() - text.data();
        first.append(text.substr(at, start - at));
        if (pair[1] == 'n')
            first += '\n';
        else if (pair[1] == 'r')
            first += '\r';
        else
            first.append(view(pair));
        at = start + pair.size();
    }
    first.append(text.substr(at));

    RE2::GlobalReplace(&first, kPlainEscape, "\\1");
    return first;
}

std::string expandReferences(std::string_view text, const EnvEntries& entries) {
    if (text.find('$') == std::string_view::npos) return std::string(text);

    std::string out;
    out.reserve(text.size());
    const re2::StringPiece input = piece(text);
    re2::StringPiece groups[5];
    std::size_t at = 0;
    while (at < text.size() &&
           kReference.Match(input, at, text.size(), RE2::UNANCHORED, groups, 5)) {
        const std::string_view match = view(groups[0]);
        const std::size_t start = match.data() - text.data();
        out.append(text.substr(at, start - at));
        const bool shielded = groups[1].data() != nullptr;
        const bool parenthesis = groups[3].data() != nullptr;
        const bool named = groups[4].data() != nullptr;
        if (shielded || parenthesis) {
            out.append(match.substr(1));
        } else if (!named) {
            out.append(match);
        } else {
            const auto found = entries.find(view(groups[4]));
            if (found != entries.end()) out.append(found->second);
        }
        at = start + match.size();
    }
    out.append(text.substr(at));
    return out;
}

}  // namespace envfile
