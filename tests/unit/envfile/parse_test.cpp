/*
 * Feeds env texts to parseEnvText and compares what comes back, turned into one string by dump,
 * with the string wanted. That string is either the entries as NAME=[value], in order of their
 * names and not of the text, or "error: " and the error's text, so one table covers both outcomes.
 * Two further tests build inputs of several megabytes, one of many short statements and one of
 * single huge values, and check that these still parse.
 */
#include <gtest/gtest.h>

#include <string>

#include "entries_dump.hpp"
#include "envfile/parse.hpp"
#include "table.hpp"

namespace {

using envfile::parseEnvText;

using testing_support::Case;

const Case kCases[] = {
    // Statements, comments, white space.
    {"empty file", "", ""},
    {"blank lines and comments", "\n  \n# one\n\t# two\n", ""},
    {"comment without line end", "A=1\n# last", "A=[1]"},
    {"simple", "A=1\nB=two\n", "A=[1] B=[two]"},
    {"unicode white space before statement", "\u3000\u2028A=1", "A=[1]"},
    {"later assignment wins", "A=1\nA=2\n", "A=[2]"},
    {"crlf same as lf", "A=1\r\nB='x\r\ny'\r\n", "A=[1] B=[x\ny]"},
    {"lone cr ends unquoted value", "A=1\rB=2", "A=[1] B=[2]"},

    // export.
    {"export", "export FOO=bar\n", "FOO=[bar]"},
    {"export with tab", "export\tFOO=bar\n", "FOO=[bar]"},
    {"export with U+00A0", "export\u00a0FOO=bar\n", "FOO=[bar]"},
    {"export glued is a name", "exportFOO=1", "exportFOO=[1]"},
    {"export as name", "export=1", "export=[1]"},
    {"export alone", "export   ", "error: zero length string"},
    {"export then line feed", "export \n", "error: unexpected character \"\\n\" in variable name"},

    // Names.
    {"colon separator", "FOO : bar\n", "FOO=[bar]"},
    {"blank inside name", "MY KEY=1", "MY KEY=[1]"},
    {"dot and underscore", "a.b_c=1", "a.b_c=[1]"},
    {"trailing U+00A0 trimmed from name", "A\u00a0=1", "A=[1]"},
    {"latin-1 blank byte stays in name", "A\xa0=1", "A\xa0=[1]"},
    {"no separator then more lines", "FOO\nBAR=1", "error: unexpected character \"\\n\" in variable name"},
    {"last line without separator", "A=1\nFOO", "=[FOO] A=[1]"},
    {"utf-8 letter in name", "CAF\xc3\xa9=1", "error: unexpected character \"\xc2\xa9\" in variable name"},
    {"byte order mark", "\xef\xbb\xbf" "A=1", "error: unexpected character \"\xc2\xbb\" in variable name"},
    {"dash", "A-B=1", "error: unexpected character \"-\" in variable name"},
    {"quote in name", "A\"=1", "error: unexpected character \"\\\"\" in variable name"},
    {"control byte", "A\x01=1", "error: unexpected character \"\\x01\" in variable name"},
    {"c1 control byte", "A\x9f=1", "error: unexpected character \"\\u009f\" in variable name"},
    {"soft hyphen", "A\xad=1", "error: unexpected character \"\\u00ad\" in variable name"},
    {"multiplication sign", "A\xd7=1", "error: unexpected character \"\xc3\x97\" in variable name"},

    // Unquoted values.
    {"inline comment", "FOO=bar # note", "FOO=[bar]"},
    {"hash without blank", "FOO=bar#note", "FOO=[bar#note]"},
    {"last comment cut", "FOO=a # b # c", "FOO=[a # b]"},
    {"hash first in value", "FOO= # note", "FOO=[# note]"},
    {"hash after U+00A0", "FOO=a\u00a0#b", "FOO=[a]"},
    {"empty at line end", "FOO=\nBAR=1", "BAR=[1] FOO=[]"},
    {"empty at end of text", "FOO=", "FOO=[]"},
    {"blanks trimmed", "FOO=  a b \t\n", "FOO=[a b]"},
    {"quote later in value", "FOO=x BAR=2", "FOO=[x BAR=2]"},
    {"invalid byte replaced", "FOO=\xff", "FOO=[\xef\xbf\xbd]"},
    {"overlong and surrogate replaced", "A=\xc0\xaf\xed\xa0\x80", "A=[\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd]"},
    {"valid utf-8 kept", "A=\xc3\xa9\xf0\x9f\x8e\xb5", "A=[\xc3\xa9\xf0\x9f\x8e\xb5]"},
    {"no escapes unquoted", "A=a\\nb", "A=[a\\nb]"},

    // Quoted values.
    {"apostrophes", "FOO='a b'", "FOO=[a b]"},
    {"apostrophes verbatim", "FOO='a\\nb'", "FOO=[a\\nb]"},
    {"escaped apostrophe", "FOO='it\\'s'", "FOO=[it\\'s]"},
    {"statement after quote", "FOO=\"x\" BAR=2", "BAR=[2] FOO=[x]"},
    {"multi-line", "A=\"1\n2\"\nB=3", "A=[1\n2] B=[3]"},
    {"empty quotes", "A=\"\"", "A=[]"},
    {"escaped quote at end lost", "A=\"a\\\"\"", "A=[a\\]"},
    {"quote run after escaped quote", "A='\\''", "A=[\\]"},
    {"unterminated", "FOO=\"abc", "error: unterminated quoted value"},
    {"unterminated after escape", "FOO='abc\\'", "error: unterminated quoted value"},
    {"invalid byte kept in quotes", "FOO=\"\xff\"", "FOO=[\xff]"},
    {"junk after quote is a statement", "A='x'y", "=[y] A=[x]"},
};

// A mismatch doesn't stop the loop, so one run reports each failing case by its name.
TEST(ParseEnvText, Cases) {
    for (const Case& c : kCases) EXPECT_EQ(dump(parseEnvText(c.input)), c.want) << c.name;
}

// Each line is about 36 bytes, so 10 MiB takes some 290,000 statements. Their values come to 18
// bytes each, about 5 MB in all, which stays below the 16 MiB that a file's values may hold even
// though each assignment counts.
TEST(ParseEnvText, LargeFileOfManyStatements) {
    std::string file = "A=1\n";
    std::size_t lines = 0;
    // The number wraps at 1000, so the names repeat and later lines replace earlier values.
    for (; file.size() < 10 * 1024 * 1024; ++lines)
        file += "NAME_" + std::to_string(lines % 1000) + "=\"value with $A and \\n\" # c\n";
    const auto result = parseEnvText(file);
    ASSERT_TRUE(result.ok());
    // NAME_0 to NAME_999, and A.
    EXPECT_EQ(result.value().size(), 1001u);
    ASSERT_NE(result.value().find("NAME_7"), nullptr);
    // $A has become the 1 set on the first line, the backslash and n have become a line feed, and
    // the comment after the closing quote is gone.
    EXPECT_EQ(*result.value().find("NAME_7"), "value with 1 and \n");
}

TEST(ParseEnvText, LargeSingleValues) {
    // One long line each: unquoted with many blank-hash pairs and references,
    // and a long quoted value with many escapes.
    std::string unquoted = "A=";
    // The quote opened here is closed only in the call below, once the loop has filled the value.
    std::string quoted = "B=\"";
    for (int i = 0; i < 500000; ++i) {
        // A is still unassigned while its own value is read, so each $A expands to nothing. With
        // 500,000 blank-hash pairs, a search that began again at each pair would make this test
        // very slow.
        unquoted += "x #$A";
        quoted += "\\\"\\n$Z";
    }
    EXPECT_TRUE(parseEnvText(unquoted).ok());
    // The text ends in $Z, not in a backslash, so the quote added here closes the value.
    EXPECT_TRUE(parseEnvText(quoted + "\"").ok());
}

}  // namespace
