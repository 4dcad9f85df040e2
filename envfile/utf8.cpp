/*
 * Decodes by the range of the lead byte, which fixes the sequence length and, for some leads, a
 * narrower range for the second byte. After a failed sequence the bytes behind the first are tried
 * again as starts. The copying function runs on the decoder and moves valid stretches in one
 * append.
 */
#include "envfile/utf8.hpp"

namespace envfile {
namespace {

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Utf8Char decodeUtf8(std::string_view text, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
    const std::size_t left = text.size() - at;
    const unsigned char b0 = p[0];
    if (b0 < 0x80) return {b0, 1};

    constexpr Utf8Char kInvalid{kReplacementChar, 1};
    // C0 and C1 could only begin overlong forms, so they fall through to the last return, as do
    // stray continuation bytes. C3 A9 gives 3 << 6 | 0x29, which is 0xE9.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        // The length is tested first, since p[1] may lie past the end of the view.
        if (left < 2 || !isContinuation(p[1])) return kInvalid;
        return {char32_t(b0 & 0x1F) << 6 | (p[1] & 0x3F), 2};
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        // The second byte's range excludes overlong forms (E0) and surrogates (ED).
        const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
        if (left < 3 || p[1] < lo || p[1] > hi || !isContinuation(p[2])) return kInvalid;
        return {char32_t(b0 & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F), 3};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        // Excludes overlong forms (F0) and values above U+10FFFF (F4).
        const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
        if (left < 4 || p[1] < lo || p[1] > hi || !isContinuation(p[2]) ||
            !isContinuation(p[3]))
            return kInvalid;
        return {char32_t(b0 & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 |
                    char32_t(p[2] & 0x3F) << 6 | (p[3] & 0x3F),
                4};
    }
    return kInvalid;
}

void appendValidUtf8(std::string_view text, std::string& out) {
    std::size_t run = 0;  // start of the pending run of valid bytes
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const Utf8Char c = decodeUtf8(text, i);
        // A U+FFFD written out in the text has size 3, so the size tells it from an invalid byte
        // and it stays in the run.
        if (c.code == kReplacementChar && c.size == 1) {
            out.append(text.substr(run, i - run));
            out.append("\xEF\xBF\xBD");
            run = i + 1;
        }
        i += c.size;
    }
    out.append(text.substr(run));
}

}  // namespace envfile
