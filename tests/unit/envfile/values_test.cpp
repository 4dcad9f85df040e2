#include <gtest/gtest.h>

#include <string>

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
    EnvEntries entries;
    for (std::string pair : {"A=x", "A_Y=long", "1=one"}) {
        std::string value = pair.substr(pair.find('=') + 1);
        entries.assign(pair.substr(0, pair.find('=')), value);
    }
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

TEST(ValuesInFile, ProcessEnvironmentNeverConsulted) {
    ::setenv("ONLY_IN_PROCESS", "p", 1);
    EXPECT_EQ(dump(parseEnvText("B=$ONLY_IN_PROCESS")), "B=[]");
}

}  // namespace
