#include "envfile/parse.hpp"

#include <array>
#include <cstring>
#include <string>

#include "envfile/quote.hpp"
#include "envfile/utf8.hpp"
#include "envfile/values.hpp"

namespace envfile {
namespace {

// How the name scan judges one byte, read as the Latin-1 character.
enum class NameByte : unsigned char { kRefused, kBlank, kAccepted, kSeparator };

constexpr std::array<NameByte, 256> makeNameBytes() {
    std::array<NameByte, 256> table{};
    for (int b : {0x09, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0}) table[b] = NameByte::kBlank;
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

// Skips characters of the class starting at `at`.
template <class Pred>
std::size_t skipChars(std::string_view text, std::size_t at, Pred inClass) {
    while (at < text.size()) {
        const Utf8Char c = decodeUtf8(text, at);
        if (!inClass(c.code)) break;
        at += c.size;
    }
    return at;
}

// The text without the characters of the class at its end.
template <class Pred>
std::string_view trimEnd(std::string_view text, Pred inClass) {
    std::size_t keep = 0;
    std::size_t at = 0;
    while (at < text.size()) {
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

// Carriage-return-line-feed pairs become line feeds; lone carriage returns stay.
std::string_view joinLineEnds(std::string_view text, std::string& storage) {
    if (text.find("\r\n") == std::string_view::npos) return text;
    storage.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        storage += text[i];
    }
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

// An unquoted value: the line read as UTF-8, cut at its inline comment, trimmed.
std::string unquotedValue(std::string_view line, const EnvEntries& entries) {
    std::string valid;
    appendValidUtf8(line, valid);
    for (std::size_t at = valid.size(); at-- > 1;) {
        if (valid[at] == '#' && blankBefore(valid, at)) {
            valid.resize(at);
            break;
        }
    }
    std::string_view trimmed = valid;
    trimmed = trimmed.substr(skipChars(trimmed, 0, isEnvBlank));
    trimmed = trimEnd(trimmed, isEnvBlank);
    return expandReferences(trimmed, entries);
}

void assign(EnvEntries& entries, std::string_view name, std::string value) {
    const auto found = entries.find(name);
    if (found != entries.end())
        found->second = std::move(value);
    else
        entries.emplace(std::string(name), std::move(value));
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

Result<EnvEntries> parseEnvText(std::string_view original) {
    std::string joined;
    const std::string_view text = joinLineEnds(original, joined);
    constexpr auto npos = std::string_view::npos;

    EnvEntries entries;
    std::size_t at = 0;
    for (;;) {
        at = skipChars(text, at, isEnvWhiteSpace);
        if (at == text.size()) return entries;

        if (text[at] == '#') {
            at = text.find('\n', at);
            if (at == npos) return entries;
            continue;
        }

        std::size_t start = at;
        if (text.compare(start, 6, "export") == 0 && start + 6 < text.size() &&
            isEnvBlank(decodeUtf8(text, start + 6).code)) {
            start = skipChars(text, start + 6, isEnvBlank);
            if (start == text.size()) return Error{"zero length string"};
        }

        std::size_t separator = npos;
        for (std::size_t i = start; i < text.size(); ++i) {
            const auto b = static_cast<unsigned char>(text[i]);
            const NameByte kind = kNameBytes[b];
            if (kind == NameByte::kSeparator) {
                separator = i;
                break;
            }
            if (kind == NameByte::kRefused)
                return Error{"unexpected character " + quoteLatin1Byte(b) + " in variable name"};
        }

        std::string_view name;
        std::size_t valueStart = start;
        if (separator != npos) {
            name = trimEnd(text.substr(start, separator - start), isEnvWhiteSpace);
            valueStart = skipChars(text, separator + 1, isEnvBlank);
        }

        if (valueStart == text.size()) {
            assign(entries, name, std::string());
            return entries;
        }

        const char first = text[valueStart];
        if (first == '"' || first == '\'') {
            const std::size_t close = findClosingQuote(text, valueStart);
            if (close == npos) return Error{"unterminated quoted value"};
            std::string_view content = text.substr(valueStart, close - valueStart);
            const std::size_t lead = content.find_first_not_of(first);
            content = lead == npos ? std::string_view() : content.substr(lead);
            content = content.substr(0, content.find_last_not_of(first) + 1);
            if (first == '"')
                assign(entries, name, expandReferences(unescapeDoubleQuoted(content), entries));
            else
                assign(entries, name, std::string(content));
            at = close + 1;
            continue;
        }

        std::size_t lineEnd = text.find_first_of("\n\r", valueStart);
        if (lineEnd == npos) lineEnd = text.size();
        assign(entries, name, unquotedValue(text.substr(valueStart, lineEnd - valueStart), entries));
        at = lineEnd;
    }
}

}  // namespace envfile
