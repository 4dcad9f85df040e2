/*
 * Checks the two steps that turn a raw value into its final one, first each alone and then as
 * parseEnvText applies them. Double-quoted values are unescaped and then expanded, unquoted ones
 * are only expanded, and those in apostrophes get neither. The order matters for a shielded
 * dollar: unescaping leaves its backslash in place, and expansion then removes it and keeps the
 * dollar. The last tests cover the limit on the size of expanded values and where references look
 * for names.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "entries_dump.hpp"
#include "envfile/parse.hpp"
#include "envfile/values.hpp"
#include "table.hpp"

namespace {

using envfile::EnvEntries;
using envfile::expandReferences;
using envfile::parseEnvText;
using envfile::unescapeDoubleQuoted;

using testing_support::Case;

// Only n and r after a backslash become control characters; before other characters the backslash
// is just dropped, so \t gives t. Two exceptions keep it: before a dollar, where expansion still
// needs it, and at the end of the value. Pairs are taken from the left, so two backslashes and an
// n give one backslash and an n, not a line feed.
const Case kUnescapeCases[] = {
    {"line feed", "a\\nb", "a\nb"},
    {"carriage return", "a\\rb", "a\rb"},
    {"no tab escape", "a\\tb", "atb"},
    {"quote", "a\\\"b", "a\"b"},
    {"two backslashes", "a\\\\b", "a\\b"},
    {"two backslashes then n", "\\\\n", "\\n"},
    {"dollar shielded stays", "\\$A", "\\$A"},
    {"backslash before line feed", "a\\\nb", "a\nb"},
    {"multi-byte after backslash", "\\\xc3\xa9", "\xc3\xa9"},
    {"invalid byte after backslash", "\\\xff", "\xff"},
    {"trailing backslash", "a\\", "a\\"},
};

TEST(UnescapeDoubleQuoted, Cases) {
    for (const Case& c : kUnescapeCases) EXPECT_EQ(unescapeDoubleQuoted(c.input), c.want) << c.name;
}

TEST(ExpandReferences, Cases) {
    // A and A_Y share a beginning, so $A_Y can show that the longest name is taken. B is left out
    // on purpose for the unknown name.
    EnvEntries entries;
    for (std::string pair : {"A=x", "A_Y=long", "1=one"}) {
        std::string value = pair.substr(pair.find('=') + 1);
        entries.assign(pair.substr(0, pair.find('=')), value);
    }
    // Each brace is optional by itself: "$A}" swallows the closing one and "${A" the opening one.
    // A dollar with no name after it stays, so "$$A" gives "$x", but before a parenthesis it is
    // dropped and the rest is kept as text. A name here is made of capitals, digits and
    // underscores, which is why "$a" is left alone.
    const Case cases[] = {
        {"braces", "${A}y", "xy"},
        {"longest name", "$A_Y", "long"},
        {"closing brace consumed", "$A}", "x"},
        {"opening brace alone", "${A", "x"},
        {"lowercase stays", "$a", "$a"},
        {"lone dollar", "$", "$"},
        {"empty braces stay", "${}", "${}"},
        {"double dollar", "$$A", "$x"},
        {"digit name", "$1", "one"},
        {"unknown name", "[$B]", "[]"},
        {"parenthesis", "$(whoami)", "(whoami)"},
        {"parenthesis before name", "$(A)", "(A)"},
        {"shielded", "\\$A", "$A"},
        {"shielded braces", "\\${A}", "${A}"},
        {"backslash pair then reference", "\\\\$A", "\\$A"},
    };
    for (const Case& c : cases) EXPECT_EQ(expandReferences(c.input, entries), c.want) << c.name;
}

// The transformations as a file applies them: which value kinds get which,
// and which entries a reference sees.
TEST(ValuesInFile, Cases) {
    // A reference sees the entries as they stand when its statement is reached, so FOO=${FOO}b
    // after FOO=a gives ab. Text brought in by a reference isn't unescaped again: the backslash
    // and n from A arrive in B unchanged.
    const Case cases[] = {
        {"earlier entry", "A=x\nB=${A}y", "A=[x] B=[xy]"},
        {"later entry not seen", "B=$A\nA=x", "A=[x] B=[]"},
        {"own name not yet assigned", "FOO=$FOO", "FOO=[]"},
        {"own earlier value", "FOO=a\nFOO=${FOO}b", "FOO=[ab]"},
        {"double quotes unescape", "A=\"a\\nb\"", "A=[a\nb]"},
        {"double quotes expand", "A=x\nB=\"<$A>\"", "A=[x] B=[<x>]"},
        {"apostrophes neither", "A=x\nB='$A\\n'", "A=[x] B=[$A\\n]"},
        {"shielded in double quotes", "B=\"\\$A\"", "B=[$A]"},
        {"shielded unquoted", "B=\\$A", "B=[$A]"},
        {"escaped quote inside", "A=\"a\\\"b\"", "A=[a\"b]"},
        {"expanded value not unescaped again", "A='\\n'\nB=\"$A\"", "A=[\\n] B=[\\n]"},
    };
    for (const Case& c : cases) EXPECT_EQ(dump(parseEnvText(c.input)), c.want) << c.name;
}

// Nested references grow a value tenfold a level. The values of a file may
// hold 16 MiB in all, each assignment counted, and a reference that would
// take them past that is refused before it is copied.
TEST(ValuesInFile, ExpansionBounded) {
    // A holds 10 bytes and each further letter is ten references to the one before. With nine
    // levels, A to G add up to 11,111,110 bytes, and the first reference in H would add 10,000,000
    // more, past the 16,777,216 allowed.
    const auto nested = [](int levels) {
        std::string file = "A=xxxxxxxxxx\n";
        for (char name = 'B'; name < 'A' + levels; ++name) {
            file += std::string(1, name) + "=";
            for (int i = 0; i < 10; ++i) file += std::string("$") + char(name - 1);
            file += "\n";
        }
        return file;
    };
    // One MiB in A and fifteen references to it in B make exactly 16 MiB, the largest total
    // accepted. A single y in front of them is one byte too many.
    const std::string mib(1024 * 1024, 'x');
    std::string fifteen;
    for (int i = 0; i < 15; ++i) fifteen += "$A";
    const std::string tooLarge = "error: values too large after expansion (over 16 MiB)";
    // Where B is assigned twice the final values would be small, but the replaced 15 MiB still
    // count, so the last $A is refused.
    const struct {
        const char* name;
        std::string file;
        std::string want;  // the sizes of the values, in order of their names, or the error
    } cases[] = {
        {"five levels", nested(5), "10 100 1000 10000 100000"},
        {"nine levels", nested(9), tooLarge},
        {"16 MiB in all", "A='" + mib + "'\nB=" + fifteen, "1048576 15728640"},
        {"one byte more", "A='" + mib + "'\nB=y" + fifteen, tooLarge},
        {"a name assigned again counts again", "A='" + mib + "'\nB=" + fifteen + "\nB=$A", tooLarge},
        {"in double quotes", "A='" + mib + "'\nB=\"y" + fifteen + "\"", tooLarge},
    };
    for (const auto& c : cases) {
        const auto result = parseEnvText(c.file);
        std::string got;
        if (!result) {
            got = "error: " + result.error().text;
        } else {
            // Sorting the pairs puts them in order of name, so the sizes don't depend on the order
            // in which the entries are iterated.
            std::vector<std::pair<std::string, std::size_t>> sizes;
            for (const auto& entry : result.value()) sizes.emplace_back(entry.name, entry.value.size());
            std::sort(sizes.begin(), sizes.end());
            for (const auto& [name, size] : sizes) {
                if (!got.empty()) got += ' ';
                got += std::to_string(size);
            }
        }
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST(ValuesInFile, ProcessEnvironmentNeverConsulted) {
    ::setenv("ONLY_IN_PROCESS", "p", 1);
    // The name is set in the process but not in the text, so it expands to nothing, like any
    // unknown name.
    EXPECT_EQ(dump(parseEnvText("B=$ONLY_IN_PROCESS")), "B=[]");
}

}  // namespace
