// The two transformations of value text. Their patterns are compiled once,
// when the program starts, and only read afterwards, so any thread may call
// these at any time.
#pragma once

#include <string>
#include <string_view>

#include "envfile/entries.hpp"

namespace envfile {

// Resolves the backslash escapes of a double-quoted value: backslash-n gives
// a line feed, backslash-r a carriage return, a backslash before any other
// character except "$" gives that character; a backslash before "$" stays.
std::string unescapeDoubleQuoted(std::string_view text);

// Replaces each $NAME, ${NAME} (NAME of A-Z, 0-9, _) by the value `entries`
// holds for NAME, or by nothing. A backslash in front shields the reference
// (the backslash goes); "$(" loses its "$" and nothing is run; a "$" with no
// name stays as it is.
std::string expandReferences(std::string_view text, const EnvEntries& entries);

// The same, writing the result into out (replacing what it held) so that its
// storage is reused.
void unescapeDoubleQuotedInto(std::string_view text, std::string& out);
void expandReferencesInto(std::string_view text, const EnvEntries& entries, std::string& out);

}  // namespace envfile
