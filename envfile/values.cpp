#include "envfile/values.hpp"

#include <re2/re2.h>

#include <cstring>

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

void unescapeDoubleQuotedInto(std::string_view text, std::string& out) {
    out.clear();
    if (text.find('\\') == std::string_view::npos) {
        out.append(text);
        return;
    }
    // First pass: only \n and \r change; every other pair is kept whole, so
    // that the second pass sees it unchanged.
    const re2::StringPiece input = piece(text);
    re2::StringPiece pair;
    std::size_t at = 0;
    while (at < text.size() && kEscapePair.Match(input, at, text.size(), RE2::UNANCHORED, &pair, 1)) {
        const std::size_t start = pair.data() - text.data();
        out.append(text.substr(at, start - at));
        if (pair[1] == 'n')
            out += '\n';
        else if (pair[1] == 'r')
            out += '\r';
        else
            out.append(view(pair));
        at = start + pair.size();
    }
    out.append(text.substr(at));
    RE2::GlobalReplace(&out, kPlainEscape, "\\1");
}

bool expandReferencesInto(std::string_view text, const EnvEntries& entries, std::size_t maxBytes,
                          std::string& out, HeldMemory* held) {
    out.clear();
    // The text's own bytes never need more than its size; only
    // substitutions grow out past it.
    if (!reserveHeld(out, text.size(), held)) return false;
    if (text.find('$') == std::string_view::npos) {
        out.append(text);
        return true;
    }
    const re2::StringPiece input = piece(text);
    re2::StringPiece groups[5];
    std::size_t at = 0;
    while (at < text.size()) {
        // Every match holds a "$", starting at it or at a backslash right
        // before it, so the leftmost match starts at the first such place;
        // matching anchored there gives what an unanchored search would.
        const void* dollar = std::memchr(text.data() + at, '$', text.size() - at);
        if (dollar == nullptr) break;
        std::size_t from = static_cast<const char*>(dollar) - text.data();
        if (from > at && text[from - 1] == '\\') --from;
        if (!kReference.Match(input, from, text.size(), RE2::ANCHOR_START, groups, 5)) break;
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
        } else if (const std::string* value = entries.find(view(groups[4]))) {
            // References to references grow a value exponentially with the
            // text; the size is known before any byte is copied.
            if (value->size() > maxBytes || out.size() > maxBytes - value->size()) return false;
            if (!reserveHeld(out, out.size() + value->size() + (text.size() - start - match.size()), held))
                return false;
            out.append(*value);
        }
        at = start + match.size();
    }
    out.append(text.substr(at));
    return true;
}

std::string unescapeDoubleQuoted(std::string_view text) {
    std::string out;
    unescapeDoubleQuotedInto(text, out);
    return out;
}

std::string expandReferences(std::string_view text, const EnvEntries& entries) {
    std::string out;
    (void)expandReferencesInto(text, entries, std::string::npos, out);
    return out;
}

}  // namespace envfile
