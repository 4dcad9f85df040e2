/*
 * Checks, from tables of input and wanted text, how a request target is split into path and query
 * and how a path is reduced to its clean form. Both work on the bytes as sent: percent-escapes
 * stay encoded and a backslash is an ordinary byte.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/clean_path.hpp"
#include "table.hpp"

namespace {

using testing_support::Case;

TEST(CleanPath, Cases) {
    // A trailing slash survives the removal of segments, so /a/b/../ becomes /a/, but the root
    // never gets a second one. In /a/..\/b the segment is the name "..\", not a step up.
    const Case cases[] = {
        {"root", "/", "/"},
        {"empty", "", "/"},
        {"no leading slash", "a/b", "/a/b"},
        {"clean", "/a/b", "/a/b"},
        {"trailing slash kept", "/a/b/", "/a/b/"},
        {"repeated slashes", "//a///b", "/a/b"},
        {"dot", "/a/./b", "/a/b"},
        {"dot-dot", "/a/../b", "/b"},
        {"dot-dot at the root", "/../a", "/a"},
        {"only dot-dot", "/..", "/"},
        {"dot-dot then trailing slash", "/a/b/../", "/a/"},
        {"trailing slash dropped for the root", "/a/../", "/"},
        {"escapes not decoded", "/%2e%2e/a", "/%2e%2e/a"},
        {"dots inside names", "/a..b/.c", "/a..b/.c"},
        {"backslash a byte of a name", "/./\\evil.com", "/\\evil.com"},
        {"backslashes not read as slashes", "/a\\..\\b\\.\\", "/a\\..\\b\\.\\"},
        {"dot-dot before a backslash", "/a/..\\/b", "/a/..\\/b"},
    };
    for (const Case& c : cases) EXPECT_EQ(httpd::cleanPath(c.input), c.want) << c.name;
}

TEST(SplitTarget, Cases) {
    const Case cases[] = {
        {"origin-form", "/a?b=1", "/a|b=1"},
        {"no query", "/a", "/a|"},
        {"empty query", "/a?", "/a|"},
        {"absolute-form", "http://h:80/p?q", "/p|q"},
        {"absolute-form without path", "http://h", "|"},
        {"absolute-form with query only", "http://h?q", "|q"},
        {"asterisk", "*", "|"},
        {"authority-form", "h:443", "|"},
    };
    for (const Case& c : cases) {
        const httpd::TargetParts parts = httpd::splitTarget(c.input);
        // The bar joins both parts into one wanted string; an empty query and none look alike in
        // it.
        EXPECT_EQ(std::string(parts.path) + "|" + std::string(parts.query), c.want) << c.name;
    }
}

}  // namespace
