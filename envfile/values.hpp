// The two transformations of value text. Their patterns are compiled once,
// when the program starts, and only read afterwards, so any thread may call
// these at any time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "envfile/entries.hpp"
#include "envfile/memory_lease.hpp"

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

// expandReferences into out, bounded: before each substitution, checks
// that it would leave out no longer than maxBytes, and returns false (out
// then holds a part to ignore) when it would not, so no byte of a refused
// substitution is copied. Only substitutions are checked: the rest of out
// is copied from text, so it never outgrows text. out's storage grows
// through held (reserveHeld; nullptr: uncounted): before a substitution
// makes it grow, room for it and the rest of text is taken; when held
// refuses, false as well, with held->refused set.
bool expandReferencesInto(std::string_view text, const EnvEntries& entries, std::size_t maxBytes,
                          std::string& out, HeldMemory* held = nullptr);

}  // namespace envfile
