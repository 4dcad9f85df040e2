/*
 * Runs tables of NAME=value texts through parseEnvText and findEnvFault and compares the outcome
 * with a string beside each input. Entries and faults alike are turned into text, by dump or
 * placed, so one table can hold inputs that parse and inputs that fail. Two further tests feed
 * megabytes of text. The last test also runs the parser on each of its rows, so that both entry
 * points must agree on whether a text is at fault and on the message.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "entries_dump.hpp"
#include "envfile/parse.hpp"
#include "table.hpp"

namespace {

using envfile::findEnvFault;
using envfile::parseEnvText;

using testing_support::Case;

// Wanted entries stand in order of name, not of the file. Names are judged byte by byte as
// Latin-1: in CAF\xc3\xa9 the byte C3 passes as a letter and A9 is refused, reported as U+00A9 in
// UTF-8. An unquoted value loses only its last comment, so a # b # c leaves a # b, and has invalid
// UTF-8 replaced, while a quoted one keeps such bytes. The byte order mark's literal is split
// because its last hex escape would otherwise take in the A.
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

TEST(ParseEnvText, Cases) {
    for (const Case& c : kCases) EXPECT_EQ(dump(parseEnvText(c.input)), c.want) << c.name;
}

// At no more than 36 bytes a line, 10 MiB takes some 290,000 statements, so each of the 1000 names
// is assigned about 290 times over.
TEST(ParseEnvText, LargeFileOfManyStatements) {
    std::string file = "A=1\n";
    std::size_t lines = 0;
    for (; file.size() < 10 * 1024 * 1024; ++lines)
        file += "NAME_" + std::to_string(lines % 1000) + "=\"value with $A and \\n\" # c\n";
    const auto result = parseEnvText(file);
    ASSERT_TRUE(result.ok());
    // NAME_0 to NAME_999 and A: a repeated assignment replaces its entry and adds none.
    EXPECT_EQ(result.value().size(), 1001u);
    // Asserted, since the next check dereferences the pointer.
    ASSERT_NE(result.value().find("NAME_7"), nullptr);
    // Within double quotes both the reference to A and the escaped line feed take effect; the
    // comment after the closing quote is no part of the value.
    EXPECT_EQ(*result.value().find("NAME_7"), "value with 1 and \n");
}

// No name is set before it is referred to, so ok() also shows that a reference to an unset name is
// no fault. Time is not measured: a parser going back over the whole text at each of 500,000 steps
// would show as a test that hardly ends.
TEST(ParseEnvText, LargeSingleValues) {
    // One long line each: unquoted with many blank-hash pairs and references,
    // and a long quoted value with many escapes.
    std::string unquoted = "A=";
    std::string quoted = "B=\"";
    for (int i = 0; i < 500000; ++i) {
        unquoted += "x #$A";
        // An escaped quote, which must not end the value, an escaped line feed and a reference.
        quoted += "\\\"\\n$Z";
    }
    EXPECT_TRUE(parseEnvText(unquoted).ok());
    // The closing quote is added only here; without it the text would be an unterminated quoted
    // value.
    EXPECT_TRUE(parseEnvText(quoted + "\"").ok());
}

// A fault's place as "LINE: TEXT", or "parses".
std::string placed(std::string_view text) {
    const std::optional<envfile::EnvFault> fault = findEnvFault(text);
    return fault ? std::to_string(fault->line) + ": " + fault->text : "parses";
}

TEST(FindEnvFault, LineOfEachFault) {
    const std::string mib(1 << 20, 'x');
    // A value of 1 MiB, then values of 4 MiB from references to it.
    const std::string fourRefs = "${A}${A}${A}${A}";
    std::string sixteenRefs;
    for (int i = 0; i < 16; ++i) sixteenRefs += "$A";
    const Case cases[] = {
        {"good text", "A=1\nB='x\ny'\n# c \"\n", "parses"},
        {"export alone, first line", "export \t", "1: zero length string"},
        {"export alone, last line", "A=1\n\nB=2\nexport ", "4: zero length string"},
        {"export then line feed", "A=1\nexport \nB=2", "2: unexpected character \"\\n\" in variable name"},
        {"no separator, first line", "FOO\nA=1\n", "1: unexpected character \"\\n\" in variable name"},
        {"byte in a name", "A=1\nB-C=2\nD=3\n", "2: unexpected character \"-\" in variable name"},
        {"utf-8 in a name, last line", "A=1\n# x\nCAF\xc3\xa9=1",
         "3: unexpected character \"\xc2\xa9\" in variable name"},
        {"quote runs to the end", "A=\"x\nB=2\nC=3\n", "1: unterminated quoted value"},
        {"quote opens on the last line", "A=1\nB='x", "2: unterminated quoted value"},
        {"after a value of two lines", "A=\"1\n2\"\nB='x\ny\n", "3: unterminated quoted value"},
        {"after a quote in a comment", "# a\n# b \"\nA=\"x", "3: unterminated quoted value"},
        {"crlf line ends", "A=1\r\nFOO\r\nB=2\r\n", "2: unexpected character \"\\n\" in variable name"},
        {"crlf in a quoted value", "A=1\r\nB='x\r\ny'\r\nC=\"z\r\n", "4: unterminated quoted value"},
        {"lone cr line ends", "A=1\rB=2\rC-D=3", "3: unexpected character \"-\" in variable name"},
        {"lone cr in a quoted value", "A='x\ry'\nB=\"z", "3: unterminated quoted value"},
        {"lone cr before a crlf", "A=1\r\r\nB-C=1", "3: unexpected character \"-\" in variable name"},
        {"values too large",
         "A=" + mib + "\n# c\nB=" + fourRefs + "\nC=" + fourRefs + "\nD=" + fourRefs + "\nE=" + fourRefs + "\n",
         "6: values too large after expansion (over 16 MiB)"},
        {"values too large, quoted over lines", "A=" + mib + "\nB=\"\n\n\n" + sixteenRefs + "\"\n",
         "2: values too large after expansion (over 16 MiB)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(placed(c.input), c.want) << c.name;
        const auto parsed = parseEnvText(c.input);
        const std::optional<envfile::EnvFault> fault = findEnvFault(c.input);
        // The fault placed is the very one the parser reports.
        EXPECT_EQ(parsed.ok(), !fault) << c.name;
        if (fault) {
            // The prefix is what dump puts before a fault's message.
            EXPECT_EQ("error: " + fault->text, dump(parsed)) << c.name;
            // The text from placed leaves this member out, so it is checked here, for being filled
            // in.
            EXPECT_NE(fault->what, "") << c.name;
        }
    }
}

}  // namespace
