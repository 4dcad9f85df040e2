#include "envfile/parse.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "envfile/quote.hpp"
#include "envfile/utf8.hpp"
#include "envfile/values.hpp"

namespace envfile {

using base::Error;
using base::Ok;
using base::Result;
namespace {

// How the name scan judges one byte, read as the Latin-1 character.
enum class NameByte : unsigned char { kRefused, kAccepted, kSeparator };

constexpr std::array<NameByte, 256> makeNameBytes() {
    std::array<NameByte, 256> table{};
    // Blanks are passed over and stay part of the name, as accepted bytes do.
    for (int b : {0x09, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0}) table[b] = NameByte::kAccepted;
    table['='] = table[':'] = NameByte::kSeparator;
    table['_'] = table['.'] = NameByte::kAccepted;
    for (int b = '0'; b <= '9'; ++b) table[b] = NameByte::kAccepted;
    for (int b = 'A'; b <= 'Z'; ++b) table[b] = table[b + 32] = NameByte::kAccepted;
    // Latin-1 letters and numbers.
    for (int b : {0xAA, 0xB2, 0xB3, 0xB5, 0xB9, 0xBA, 0xBC, 0xBD, 0xBE}) table[b] = NameByte::kAccepted;
    for (int b = 0xC0; b <= 0xFF; ++b)
        if (b != 0xD7 && b != 0xF7) table[b] = NameByte::kAccepted;
    return table;
}

constexpr std::array<NameByte, 256> kNameBytes = makeNameBytes();

// The classes as types, so that the scans below are compiled with the test
// in place rather than a call per character.
constexpr auto kBlank = [](char32_t c) { return isEnvBlank(c); };
constexpr auto kWhiteSpace = [](char32_t c) { return isEnvWhiteSpace(c); };

// Skips characters of the class starting at `at`.
template <class Pred>
std::size_t skipChars(std::string_view text, std::size_t at, Pred inClass) {
    while (at < text.size()) {
        const auto b = static_cast<unsigned char>(text[at]);
        if (b < 0x80) {
            if (!inClass(b)) break;
            ++at;
            continue;
        }
        const Utf8Char c = decodeUtf8(text, at);
        if (!inClass(c.code)) break;
        at += c.size;
    }
    return at;
}

// The text without the characters of the class at its end.
template <class Pred>
std::string_view trimEnd(std::string_view text, Pred inClass) {
    // Only the end matters unless non-ASCII bytes make it ambiguous.
    std::size_t end = text.size();
    while (end > 0 && static_cast<unsigned char>(text[end - 1]) < 0x80 && inClass(text[end - 1])) --end;
    if (end == 0 || static_cast<unsigned char>(text[end - 1]) < 0x80) return text.substr(0, end);
    std::size_t keep = 0;
    std::size_t at = 0;
    while (at < end) {
        const Utf8Char c = decodeUtf8(text, at);
        at += c.size;
        if (!inClass(c.code)) keep = at;
    }
    return text.substr(0, keep);
}

// Valid UTF-8 text: whether the character that ends right before `at` is a blank.
bool blankBefore(std::string_view valid, std::size_t at) {
    const unsigned char last = valid[at - 1];
    if (last < 0x80) return isEnvBlank(last);
    return at >= 2 && valid[at - 2] == '\xC2' && (last == 0x85 || last == 0xA0);
}

// Carriage-return-line-feed pairs become line feeds; lone carriage returns
// stay. Empty, with held refused, when held refuses room.
std::string_view joinLineEnds(std::string_view text, std::string& storage, HeldMemory* held) {
    if (std::memchr(text.data(), '\r', text.size()) == nullptr) return text;
    if (!reserveHeld(storage, text.size(), held)) return {};
    storage.resize(text.size());
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        storage[n++] = text[i];
    }
    storage.resize(n);
    return storage;
}

// The position of the closing quote for the quote at `open`, or npos.
std::size_t findClosingQuote(std::string_view text, std::size_t open) {
    const char quote = text[open];
    std::size_t at = open + 1;
    while (at < text.size()) {
        const void* hit = std::memchr(text.data() + at, quote, text.size() - at);
        if (hit == nullptr) return std::string_view::npos;
        at = static_cast<const char*>(hit) - text.data();
        if (text[at - 1] != '\\') return at;
        ++at;
    }
    return std::string_view::npos;
}

using Scratch = ParseScratch;

// An unquoted value, from `at` to the first line end or the end of the
// text: read as UTF-8, cut at its inline comment, trimmed; references are
// left for the caller to expand. lineEnd receives the position of the line
// end. The result may lie in buffers.replaced. Empty, with held refused,
// when held refuses room.
std::string_view unquotedText(std::string_view text, std::size_t at, Scratch& buffers, HeldMemory* held,
                              std::size_t& lineEnd) {
    // One pass finds the line end, whether all is ASCII, and the last "#"
    // after an ASCII blank (the cut when all is ASCII).
    const std::size_t start = at;
    unsigned char any = 0;
    std::size_t cut = std::string_view::npos;
    for (; at < text.size(); ++at) {
        const auto b = static_cast<unsigned char>(text[at]);
        if (b == '\n' || b == '\r') break;
        any |= b;
        if (b == '#' && at > start && isEnvBlank(static_cast<unsigned char>(text[at - 1]))) cut = at;
    }
    std::string_view valid = text.substr(start, at - start);
    if (any >= 0x80) {
        buffers.replaced.clear();
        // Each byte replaced becomes three.
        if (!reserveHeld(buffers.replaced, 3 * valid.size(), held)) return {};
        appendValidUtf8(valid, buffers.replaced);
        valid = buffers.replaced;
        cut = std::string_view::npos;
        for (std::size_t i = valid.size(); i-- > 1;) {
            if (valid[i] == '#' && blankBefore(valid, i)) {
                cut = i;
                break;
            }
        }
    } else if (cut != std::string_view::npos) {
        cut -= start;
    }
    if (cut != std::string_view::npos) valid = valid.substr(0, cut);
    valid = valid.substr(skipChars(valid, 0, kBlank));
    lineEnd = at;
    return trimEnd(valid, kBlank);
}

// Where a parse met a format fault: at in text, the text with its line
// ends joined.
enum class FaultKind { kExportAlone, kNameByte, kOpenQuote, kValuesTooLarge };
struct FaultMark {
    std::string_view text;
    std::size_t at = 0;
    FaultKind kind = FaultKind::kExportAlone;
};

// Out of line and cold, so that the parse's loop keeps the shape it has
// without it.
[[gnu::cold, gnu::noinline]] void markFault(FaultMark& mark, std::string_view text, std::size_t at, FaultKind kind) {
    mark = FaultMark{text, at, kind};
}

Error valuesTooLarge() { return Error{"values too large after expansion (over 16 MiB)"}; }
Error noMemory() { return Error{"cannot allocate memory", ENOMEM}; }

// unescapeDoubleQuotedInto into out, its growth counted: room for the
// content first, and for the copy its last pass may make (appended to
// piece by piece, so at most twice the content), settled to what out
// holds afterwards.
bool unescapeHeld(std::string_view content, std::string& out, HeldMemory* held) {
    if (!reserveHeld(out, content.size(), held)) return false;
    if (held == nullptr || content.find('\\') == std::string_view::npos) {
        unescapeDoubleQuotedInto(content, out);
        return true;
    }
    const std::size_t before = heldBy(out);
    const std::size_t copy = blockBytes(2 * content.size() + 1);
    if (!held->take(copy)) return false;
    unescapeDoubleQuotedInto(content, out);
    held->give(before + copy - std::min(before + copy, heldBy(out)));
    return true;
}

// The parse, which also tells mark, unless it is nullptr, where a format
// fault lies before returning it. mark is looked at on the way out of a
// failed parse only; one function serves both callers, since a second copy
// would call the helpers twice and have them no longer inlined.
Result<Ok> parseMarkingFault(std::string_view original, EnvEntries& entries, ParseScratch& buffers,
                             HeldMemory* held, FaultMark* mark) {
    buffers.joined.clear();
    const std::string_view text = joinLineEnds(original, buffers.joined, held);
    if (held != nullptr && held->refused) return noMemory();
    constexpr auto npos = std::string_view::npos;
    std::string& value = buffers.value;
    // Every value a statement assigns counts, a name assigned again
    // included, so the bound holds the time spent copying as well as the
    // memory kept.
    std::size_t valueBytes = 0;
    const auto room = [&] { return valueBytes < kMaxValueBytes ? kMaxValueBytes - valueBytes : 0; };
    // False when held refuses the entry's room.
    const auto assign = [&](std::string_view name) {
        valueBytes += value.size();
        return entries.assign(name, value, held);
    };
    const auto marked = [&](std::size_t where, FaultKind kind) {
        if (mark != nullptr) markFault(*mark, text, where, kind);
    };
    // An expansion that failed: held refused, or the values outgrew their bound.
    const auto expansionFailed = [&](std::size_t valueStart) {
        if (held != nullptr && held->refused) return noMemory();
        marked(valueStart, FaultKind::kValuesTooLarge);
        return valuesTooLarge();
    };

    entries.clear();
    std::size_t at = 0;
    for (;;) {
        at = skipChars(text, at, kWhiteSpace);
        if (at == text.size()) return Ok{};

        if (text[at] == '#') {
            at = text.find('\n', at);
            if (at == npos) return Ok{};
            continue;
        }

        std::size_t start = at;
        if (text[start] == 'e' && text.compare(start, 6, "export") == 0 && start + 6 < text.size() &&
            isEnvBlank(decodeUtf8(text, start + 6).code)) {
            start = skipChars(text, start + 6, kBlank);
            if (start == text.size()) {
                marked(at, FaultKind::kExportAlone);
                return Error{"zero length string"};
            }
        }

        std::size_t separator = npos;
        for (std::size_t i = start; i < text.size(); ++i) {
            const auto b = static_cast<unsigned char>(text[i]);
            const NameByte kind = kNameBytes[b];
            if (kind == NameByte::kSeparator) {
                separator = i;
                break;
            }
            if (kind == NameByte::kRefused) {
                marked(i, FaultKind::kNameByte);
                return Error{"unexpected character " + quoteLatin1Byte(b) + " in variable name"};
            }
        }

        std::string_view name;
        std::size_t valueStart = start;
        if (separator != npos) {
            name = trimEnd(text.substr(start, separator - start), kWhiteSpace);
            valueStart = skipChars(text, separator + 1, kBlank);
        }

        if (valueStart == text.size()) {
            value.clear();
            if (!assign(name)) return noMemory();
            return Ok{};
        }

        const char first = text[valueStart];
        if (first == '"' || first == '\'') {
            const std::size_t close = findClosingQuote(text, valueStart);
            if (close == npos) {
                marked(valueStart, FaultKind::kOpenQuote);
                return Error{"unterminated quoted value"};
            }
            std::string_view content = text.substr(valueStart, close - valueStart);
            while (!content.empty() && content.front() == first) content.remove_prefix(1);
            while (!content.empty() && content.back() == first) content.remove_suffix(1);
            if (first == '"') {
                if (!unescapeHeld(content, buffers.unescaped, held)) return noMemory();
                if (!expandReferencesInto(buffers.unescaped, entries, room(), value, held))
                    return expansionFailed(valueStart);
            } else {
                if (!reserveHeld(value, content.size(), held)) return noMemory();
                value.assign(content);
            }
            if (!assign(name)) return noMemory();
            at = close + 1;
            continue;
        }

        const std::string_view unquoted = unquotedText(text, valueStart, buffers, held, at);
        if (held != nullptr && held->refused) return noMemory();
        if (!expandReferencesInto(unquoted, entries, room(), value, held)) return expansionFailed(valueStart);
        if (!assign(name)) return noMemory();
    }
}

}  // namespace

bool isEnvBlank(char32_t c) {
    return c == 0x09 || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x20 || c == 0x85 ||
           c == 0xA0;
}

bool isEnvWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::size_t ParseScratch::heldBytes() const {
    return heldBy(joined) + heldBy(replaced) + heldBy(unescaped) + heldBy(value);
}

Result<Ok> parseEnvTextInto(std::string_view original, EnvEntries& entries) {
    thread_local ParseScratch buffers;
    return parseEnvTextInto(original, entries, buffers, nullptr);
}

Result<Ok> parseEnvTextInto(std::string_view original, EnvEntries& entries, ParseScratch& buffers,
                            HeldMemory* held) {
    return parseMarkingFault(original, entries, buffers, held, nullptr);
}

Result<EnvEntries> parseEnvText(std::string_view text) {
    EnvEntries entries;
    Result<Ok> parsed = parseEnvTextInto(text, entries);
    if (!parsed) return parsed.error();
    return entries;
}

std::optional<EnvFault> findEnvFault(std::string_view original) {
    EnvEntries entries;
    ParseScratch buffers;
    FaultMark mark;
    const Result<Ok> parsed = parseMarkingFault(original, entries, buffers, nullptr, &mark);
    if (parsed) return std::nullopt;
    const std::string_view text = mark.text;
    // Pairs are joined in text, so every carriage return left was a lone
    // one in the original.
    const auto lineEnd = [](char c) { return c == '\n' || c == '\r'; };
    const std::size_t line = 1 + std::size_t(std::count_if(text.begin(), text.begin() + mark.at, lineEnd));
    std::string what;
    switch (mark.kind) {
    case FaultKind::kExportAlone:
        what = "\"export\" with no name after it";
        break;
    case FaultKind::kNameByte:
        what = text[mark.at] == '\n'
                   ? "the line ends before its name has \"=\" or \":\""
                   : quoteLatin1Byte(static_cast<unsigned char>(text[mark.at])) + " cannot be part of a name";
        break;
    case FaultKind::kOpenQuote:
        what = "the quoted value that begins here is never closed";
        break;
    case FaultKind::kValuesTooLarge:
        what = "the references in this value take the values past 16 MiB";
        break;
    }
    return EnvFault{parsed.error().text, line, std::move(what)};
}

}  // namespace envfile
