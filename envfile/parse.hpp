// The environment-file format: statements of NAME=VALUE (or NAME: VALUE),
// optionally after "export", with "#" comments, quoted and unquoted values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "envfile/entries.hpp"
#include "envfile/memory_lease.hpp"
#include "base/result.hpp"

namespace envfile {

// The most that the values of one file may hold in total once references
// are expanded: nested references grow exponentially with the text.
inline constexpr std::size_t kMaxValueBytes = std::size_t{16} << 20;

// The seven blanks: tab, vertical tab, form feed, carriage return, space,
// U+0085 and U+00A0. Line feed is not a blank.
bool isEnvBlank(char32_t c);

// Unicode White_Space.
bool isEnvWhiteSpace(char32_t c);

// Parses a whole file text. On success, the entries (the last assignment of
// a name wins; an entry with an empty name stands for a trailing statement
// without a separator and is never merged). On a format fault, an error whose
// text is exactly one of:
//   "zero length string"
//   "unexpected character QUOTED in variable name", where QUOTED is the
//       offending byte as quoteLatin1Byte renders it; for a line feed the
//       text reads: unexpected character "\n" in variable name
//   "unterminated quoted value"
//   "values too large after expansion (over 16 MiB)": a reference would
//       take the values assigned so far past kMaxValueBytes in total
//       (each assignment counts, a repeated name's included); refused
//       before the reference's bytes are copied
// Runs in time linear in the text; safe on any thread.
base::Result<EnvEntries> parseEnvText(std::string_view text);

// The same into `entries`, which is cleared first and keeps its storage, so
// that a caller parsing repeatedly on one thread allocates nothing once its
// buffers have grown. On error `entries` holds a partial result to ignore.
base::Result<base::Ok> parseEnvTextInto(std::string_view text, EnvEntries& entries);

// Buffers a parse reuses, so that parsing again allocates nothing.
struct ParseScratch {
    std::string joined;    // the text with line ends joined
    std::string replaced;  // an unquoted line with invalid bytes replaced
    std::string unescaped;
    std::string value;

    std::size_t heldBytes() const;
};

// The same with the caller's scratch buffers, every byte that they and
// `entries` come to hold taken from held before it is held (the values as
// they are expanded among them); held may be nullptr: uncounted. One more
// error, carrying ENOMEM (systemError), when held refuses:
//   "cannot allocate memory"
base::Result<base::Ok> parseEnvTextInto(std::string_view text, EnvEntries& entries, ParseScratch& scratch,
                                        HeldMemory* held);

// A format fault, placed for a person to find and mend it.
struct EnvFault {
    std::string text;  // the error text parseEnvText gives for the same text
    std::size_t line;  // 1-based
    std::string what;  // what is wrong on that line, in a few plain words
};

// The format fault parseEnvText reports for text and the line it is on, or
// nullopt when text parses. Lines end at a line feed, a carriage return
// and line feed pair, or a lone carriage return (which ends an unquoted
// value as a line feed does). The line is the one holding:
//   "zero length string"         the "export" with nothing after it
//   "unexpected character ..."   that character; a line feed is on the
//                                line it ends
//   "unterminated quoted value"  the quote that opens the value
//   "values too large ..."       the start of the value whose references
//                                would take the values past the bound
// Meant for a text known to fail: it parses the text again, at the cost
// and with the allocations of parseEnvText, so that the parse the service
// makes pays nothing for it. Safe on any thread.
std::optional<EnvFault> findEnvFault(std::string_view text);

}  // namespace envfile
