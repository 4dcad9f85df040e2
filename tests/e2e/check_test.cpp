// authorize-redirect-check beside the service it speaks for: for every file,
// its verdict and its line must be the ones the running service gives.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "large_files.hpp"
#include "responses.hpp"

namespace {

using namespace e2e;
using namespace testing_support;

// The service's fatal line: its time stamp, then the message captured;
// then any lines the check adds.
const std::regex kLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Error loading \.env file: (.*)\n((?:.*\n)*))");

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The message of a fatal line and any lines after it, the last line end
// left off; or what was written instead, marked.
std::string messageOf(const std::string& err) {
    std::smatch m;
    if (!std::regex_match(err, m, kLine)) return "not the line: " + err;
    std::string more = m[2].str();
    if (!more.empty()) more.pop_back();
    return m[1].str() + (more.empty() ? "" : "\n" + more);
}

// Runs the checker in site.apiDir() with args, as an operator would there;
// with runAs, as that uid and gid with no groups.
Exit runCheck(const Site& site, std::vector<std::string> args, const Launch& limits = {},
              std::optional<uid_t> runAs = std::nullopt) {
    const char* binary = std::getenv("CHECK_BINARY");
    const std::string outPath = site.root() + "/check.out";
    const std::string errPath = site.root() + "/check.err";
    // Made before the fork: the child only makes system calls.
    const std::string apiDir = site.apiDir();
    std::vector<char*> argv{const_cast<char*>(binary != nullptr ? binary : "authorize-redirect-check")};
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(apiDir.c_str()) != 0) ::_exit(127);
        ::dup2(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        ::dup2(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        applyLimits(limits);
        if (runAs && (::setgroups(0, nullptr) != 0 || ::setgid(*runAs) != 0 || ::setuid(*runAs) != 0)) ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(outPath), slurp(errPath)};
}

// The checker reading as the user the test's servers run as: as root it
// would read as a dynamic user otherwise, to whom a scratch site is closed.
Exit checkAsTheServer(const Site& site, std::vector<std::string> args, const Launch& limits = {}) {
    const passwd* self = ::getpwuid(::geteuid());
    args.insert(args.begin(), {"--user", self != nullptr ? self->pw_name : "root"});
    return runCheck(site, std::move(args), limits);
}

struct FileCase {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file; "/": a directory
    std::string message;              // empty: the service accepts it
    std::string where;                // the check's line after the service's; empty: none
};

// The default path, as the service reads it: the checker says exactly what
// the service does at its first request, and for a fault of the format the
// line it is on.
TEST(Check, VerdictIsTheServices) {
    const FileCase cases[] = {
        {"accepted", "SPOTIFY_CLIENT_ID=id42\nexport B=\"${SPOTIFY_CLIENT_ID}\\n\" # note\nC: 'x y'\n", "", ""},
        {"empty", "", "", ""},
        {"missing", std::nullopt, "open ../music/explore/.env: no such file or directory", ""},
        {"directory", "/", "read ../music/explore/.env: is a directory", ""},
        {"name without separator", "A=1\nFOO\n", "unexpected character \"\\n\" in variable name",
         "../music/explore/.env:2: the line ends before its name has \"=\" or \":\""},
        {"byte in a name, crlf", "A=1\r\nB=2\r\nC-D=3\r\n", "unexpected character \"-\" in variable name",
         "../music/explore/.env:3: \"-\" cannot be part of a name"},
        {"unterminated", "A=\"x\n", "unterminated quoted value",
         "../music/explore/.env:1: the quoted value that begins here is never closed"},
        {"export alone", "A=1\nexport ", "zero length string",
         "../music/explore/.env:2: \"export\" with no name after it"},
        {"too large", "A=" + std::string(16 << 20, 'x') + "\n",
         "read ../music/explore/.env: file too large (over 16 MiB)", ""},
        // 4 KiB of A, then lines of a quarter of a megabyte each from line 3:
        // the 64th passes 16 MiB.
        {"values too large", expandingFile(70), "values too large after expansion (over 16 MiB)",
         "../music/explore/.env:66: the references in this value take the values past 16 MiB"},
    };
    for (const FileCase& c : cases) {
        Site site;
        if (c.file == "/")
            std::filesystem::create_directory(site.envPath());
        else if (c.file)
            site.writeEnv(*c.file);

        const Exit checked = checkAsTheServer(site, {});
        EXPECT_EQ(checked.out, "") << c.name;
        if (c.message.empty()) {
            EXPECT_EQ(checked.status, 0) << c.name;
            EXPECT_EQ(checked.err, "") << c.name;
        } else {
            EXPECT_EQ(checked.status, 1) << c.name;
            EXPECT_EQ(messageOf(checked.err), c.message + (c.where.empty() ? "" : "\n" + c.where)) << c.name;
        }

        Server server(site);
        const std::string answer = summary(exchange("GET /" + kHead));
        if (c.message.empty()) {
            EXPECT_EQ(answer.substr(0, 4), "302 ") << c.name << ": " << answer;
        } else {
            const Exit served = server.wait();
            EXPECT_EQ(served.status, 1) << c.name;
            EXPECT_EQ(messageOf(served.err), c.message) << c.name;
        }
    }
}

struct ArgumentCase {
    const char* name;
    std::vector<std::string> args;  // "SITE" stands for the site's folder
    int status;
    std::string out;
    std::string err;  // a fatal line's message, or the text itself
};

// A file named on the command line, as in the replace-atomically recipe;
// the line names it as given.
TEST(Check, Arguments) {
    Site site;
    site.writeEnv("SPOTIFY_CLIENT_ID=id42\n");
    std::ofstream(site.root() + "/music/explore/.env.new") << "SPOTIFY_CLIENT_ID='new\n";
    const std::string usage =
        "usage: authorize-redirect-check [--show] [--user NAME|UID[:GID]] [FILE] | --version | --help\n";
    const std::string unterminated =
        "unterminated quoted value\nSITE/music/explore/.env.new:1: the quoted value that begins here is never closed";
    const std::string location = urlFor("id42") + "\n";
    const ArgumentCase cases[] = {
        {"the file in place", {"SITE/music/explore/.env"}, 0, "", ""},
        {"relative", {"../music/explore/.env"}, 0, "", ""},
        {"the new file", {"SITE/music/explore/.env.new"}, 1, "", unterminated},
        {"missing", {"SITE/none"}, 1, "", "open SITE/none: no such file or directory"},
        {"a file named like an option", {"--", "--show"}, 1, "", "open --show: no such file or directory"},
        {"two files", {"a", "b"}, 2, "", "authorize-redirect-check: one FILE at most\n" + usage},
        {"unknown option", {"--shows"}, 2, "", "authorize-redirect-check: unknown option --shows\n" + usage},
        {"user without a name", {"--user"}, 2, "", "authorize-redirect-check: --user needs a user name\n" + usage},
        {"unknown user", {"--user", "no-such-user-here"}, 2, "",
         "authorize-redirect-check: no user no-such-user-here\n" + usage},
        {"user name with a group", {"--user=nobody:0"}, 2, "",
         "authorize-redirect-check: --user takes NAME or UID[:GID], not nobody:0\n" + usage},
        {"group not a number", {"--user", "0:x"}, 2, "",
         "authorize-redirect-check: --user takes NAME or UID[:GID], not 0:x\n" + usage},
        {"show", {"--show"}, 0, location, ""},
        {"show the file named", {"SITE/music/explore/.env", "--show"}, 0, location, ""},
        {"show a refused file", {"--show", "SITE/music/explore/.env.new"}, 1, "", unterminated},
        {"version", {"--version"}, 0,
         "authorize-redirect " AUTHORIZE_REDIRECT_VERSION "\nAUTHORIZE_HOST=" AUTHORIZE_HOST "\nSITE_HOST=" SITE_HOST "\n",
         ""},
    };
    const std::string& root = site.root();
    const auto inSite = [&](std::string text) {
        for (std::size_t at = text.find("SITE"); at != std::string::npos; at = text.find("SITE", at + root.size()))
            text.replace(at, 4, root);
        return text;
    };
    for (const ArgumentCase& c : cases) {
        std::vector<std::string> args;
        for (const std::string& arg : c.args) args.push_back(inSite(arg));
        const Exit checked = checkAsTheServer(site, args);
        EXPECT_EQ(checked.status, c.status) << c.name;
        EXPECT_EQ(checked.out, c.out) << c.name;
        EXPECT_EQ(c.status == 1 ? messageOf(checked.err) : checked.err, inSite(c.err)) << c.name;
    }
}

// The help tells every option and every exit status, after the usage line.
TEST(Check, HelpTellsEveryOptionAndStatus) {
    Site site;
    for (const char* option : {"--help", "-h"}) {
        const Exit helped = runCheck(site, {option});
        EXPECT_EQ(helped.status, 0) << option;
        EXPECT_EQ(helped.err, "") << option;
        EXPECT_TRUE(helped.out.starts_with("usage: authorize-redirect-check [--show] [--user NAME|UID[:GID]] [FILE]"))
            << option;
        for (const char* told : {"--show", "--user NAME|UID[:GID]", "--version", "-h, --help", "as root",
                                 "DynamicUser=yes", "with --user", "oneself", "\n  0  ", "\n  1  ", "\n  2  ",
                                 "\n  3  "})
            EXPECT_NE(helped.out.find(told), std::string::npos) << option << " tells " << told << ":\n" << helped.out;
    }
}

// What --show prints is the Location the running service answers with for
// the same file, bytes the field escapes included; for a file it would
// refuse, the refusal instead (a row of Check.Arguments). A client ID in
// the checker's own environment, where the operator may have one, is not
// the service's, and is not shown.
TEST(Check, ShowIsTheServicesLocation) {
    const Case cases[] = {
        {"an id", "SPOTIFY_CLIENT_ID=id42\n", urlFor("id42")},
        {"no id", "A=1\n", urlFor("")},
        {"bytes the field escapes", "SPOTIFY_CLIENT_ID=\"\xc3\xa9 x\"\n", urlFor("%c3%a9 x")},
        {"an id from a reference", "B=ref\nSPOTIFY_CLIENT_ID=${B}9\n", urlFor("ref9")},
    };
    for (const Case& c : cases) {
        Site site;
        site.writeEnv(c.input);
        ::setenv("SPOTIFY_CLIENT_ID", "the-operators", 1);
        const Exit shown = checkAsTheServer(site, {"--show"});
        ::unsetenv("SPOTIFY_CLIENT_ID");
        EXPECT_EQ(shown.status, 0) << c.name << ": " << shown.err;
        EXPECT_EQ(shown.out, c.want + "\n") << c.name;
        EXPECT_EQ(shown.err, "") << c.name;

        Server server(site);
        EXPECT_EQ(summary(exchange("GET /" + kHead)), "302 " + c.want) << c.name;
    }
}

// Whom the file is read as, as the service runs: as root, a user that no
// entry names with no groups, as the packaged unit's DynamicUser=yes gives,
// so that only what the file grants anyone lets it through; with --user,
// the user named; without root, oneself, as in the image. A refusal of the
// read is the service's line, then whom it was read as.
TEST(Check, ReadsAsTheServicesUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to read as other users and to run as one";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || nobody->pw_uid != 65534) GTEST_SKIP() << "needs user nobody, uid 65534";
    const uid_t nobodyId = nobody->pw_uid;
    const std::string asNobody = "user nobody (uid 65534, gid " + std::to_string(nobody->pw_gid) + ")";
    const std::string denied = "open ../music/explore/.env: permission denied";
    // The dynamic user's ids are the check's choice: the test asks that no
    // entry names them and that they are of the range, below.
    const std::string asDynamic = "DYNAMIC";
    constexpr uid_t kRoot = 0;
    constexpr gid_t kOtherGroup = 12345;
    struct Row {
        const char* name;
        uid_t runAs;
        uid_t owner;
        gid_t group;
        mode_t mode;
        std::vector<std::string> args;
        int status;
        std::string out;
        // The fatal line's message and the lines after it (messageOf), or
        // for status 2 all of standard error; empty: silent.
        std::string message;
    };
    const std::string url = urlFor("id42") + "\n";
    const Row rows[] = {
        {"nobody's own, as root", kRoot, nobodyId, nobody->pw_gid, 0600, {}, 1, "", asDynamic},
        {"nobody's own, shown as root", kRoot, nobodyId, nobody->pw_gid, 0600, {"--show"}, 1, "", asDynamic},
        {"nobody's own, as nobody", kRoot, nobodyId, nobody->pw_gid, 0600, {"--user", "nobody"}, 0, "", ""},
        {"nobody's own, as its uid", kRoot, nobodyId, nobody->pw_gid, 0600, {"--user=65534"}, 0, "", ""},
        {"nobody's own, as nobody itself", nobodyId, nobodyId, nobody->pw_gid, 0600, {}, 0, "", ""},
        {"owned by the first dynamic id", kRoot, 61184, 61184, 0600, {}, 1, "", asDynamic},
        {"root's own, as nobody", kRoot, kRoot, kRoot, 0600, {"--user", "nobody"}, 1, "",
         denied + "\n../music/explore/.env: read as " + asNobody},
        {"root's own, as nobody itself", nobodyId, kRoot, kRoot, 0600, {}, 1, "", denied},
        {"root's own, as root", kRoot, kRoot, kRoot, 0600, {"--user", "root"}, 0, "", ""},
        {"shown as root", kRoot, kRoot, kRoot, 0600, {"--show", "--user=root"}, 0, url, ""},
        {"a group's, as its gid", kRoot, kRoot, kOtherGroup, 0640, {"--user", "65534:12345"}, 0, "", ""},
        {"a group's, as another gid", kRoot, kRoot, kOtherGroup, 0640, {"--user", "65534:65534"}, 1, "",
         denied + "\n../music/explore/.env: read as uid 65534, gid 65534 and no other groups"},
        {"anyone's, as root", kRoot, kRoot, kRoot, 0644, {}, 0, "", ""},
        {"anyone's, shown as root", kRoot, kRoot, kRoot, 0644, {"--show"}, 0, url, ""},
        {"anyone's and nobody's, as root", kRoot, nobodyId, nobody->pw_gid, 0644, {}, 0, "", ""},
        {"as root without root", nobodyId, kRoot, kRoot, 0644, {"--user", "root"}, 2, "",
         "authorize-redirect-check: only root can read as user root (uid 0, gid 0)\n"
         "usage: authorize-redirect-check [--show] [--user NAME|UID[:GID]] [FILE] | --version | --help\n"},
        {"oneself named without root", nobodyId, nobodyId, nobody->pw_gid, 0600, {"--user", "nobody"}, 0, "", ""},
    };
    const std::regex dynamicLine(R"(open \.\./music/explore/\.env: permission denied\n)"
                                 R"(\.\./music/explore/\.env: read as uid (\d+), gid (\d+) and no groups: .*)");
    for (const Row& row : rows) {
        Site site;
        site.writeEnv("SPOTIFY_CLIENT_ID=id42\n");
        // Only the file's own owner and mode may keep the reader out.
        ASSERT_EQ(::chmod(site.root().c_str(), 0755), 0);
        ASSERT_EQ(::chown(site.envPath().c_str(), row.owner, row.group), 0);
        ASSERT_EQ(::chmod(site.envPath().c_str(), row.mode), 0);
        const Exit checked = runCheck(site, row.args, {}, row.runAs);
        EXPECT_EQ(checked.status, row.status) << row.name;
        EXPECT_EQ(checked.out, row.out) << row.name;
        if (row.message != asDynamic) {
            EXPECT_EQ(row.message.empty() || row.status == 2 ? checked.err : messageOf(checked.err), row.message)
                << row.name;
            continue;
        }
        std::smatch m;
        const std::string message = messageOf(checked.err);
        ASSERT_TRUE(std::regex_match(message, m, dynamicLine)) << row.name << ": " << message;
        const unsigned long uid = std::stoul(m[1].str());
        EXPECT_EQ(m[2].str(), m[1].str()) << row.name;
        EXPECT_GE(uid, 61184u) << row.name;
        EXPECT_LE(uid, 65519u) << row.name;
        EXPECT_EQ(::getpwuid(uid_t(uid)), nullptr) << row.name << ": uid " << uid << " is a user's";
        EXPECT_EQ(::getgrgid(gid_t(uid)), nullptr) << row.name << ": gid " << uid << " is a group's";
        EXPECT_NE(uid, row.owner) << row.name << ": read as the file's owner";
    }
}

// A file whose loads would not fit the memory the service may use: the
// check says so and exits 3 exactly where the service, under the same
// limits (a memory group and the loops its CPUs give), answers 503 to
// every request; where the check is silent with 0, the service answers
// 302.
TEST(Check, SaysWhereTheServiceCannotLoadTheFile) {
    if (std::getenv("SANITIZED_BUILD") != nullptr)
        GTEST_SKIP() << "a sanitizer's bookkeeping dominates the memory these limits leave";
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2)
        GTEST_SKIP() << "needs two CPUs";
    if (!MemoryGroup(64).made()) GTEST_SKIP() << "no memory group can be made here";
    const std::string over = R"(authorize-redirect-check: one load of \.\./music/explore/\.env holds (over )?[0-9.]+ MiB at )"
                             R"(its peak, the environment's copies included; beside [12] loops? the service may hold )"
                             R"([0-9.]+ MiB for its clients and its file under the memory limit here \([0-9.]+ MiB\), )"
                             R"(so it would answer 503 Service Unavailable to every request\n)";
    struct File {
        const char* name;
        std::string text;
    };
    const File files[] = {
        {"small", "SPOTIFY_CLIENT_ID=id42\n"},
        {"values of 4 MiB", expandingFile(16)},
        {"values of 15.5 MiB", expandingFile(62)},
    };
    for (const File& file : files) {
        for (const long limitMib : {24L, 40L, 64L}) {
            for (const int cpus : {1, 2}) {
                const std::string name =
                    std::string(file.name) + ", " + std::to_string(limitMib) + " MiB, " + std::to_string(cpus) + " loops";
                Site site;
                site.writeEnv(file.text);
                MemoryGroup group(limitMib);
                ASSERT_TRUE(group.made());
                Launch limits{.cpus = cpus, .cgroup = group.path()};
                const Exit checked = checkAsTheServer(site, {}, limits);
                EXPECT_TRUE(checked.status == 0 || checked.status == 3) << name << ": " << checked.err;
                if (checked.status == 3) {
                    EXPECT_TRUE(std::regex_match(checked.err, std::regex(over))) << name << ": " << checked.err;
                } else {
                    EXPECT_EQ(checked.err, "") << name;
                }
                Server server(site, std::nullopt, {}, true, limits);
                std::string answers;
                for (int i = 0; i < 3; ++i) answers += summary(exchange("GET /" + kHead)).substr(0, 4);
                EXPECT_EQ(answers, checked.status == 0 ? "302 302 302 " : "503 503 503 ") << name;
                EXPECT_TRUE(server.running()) << name << ": " << server.errSoFar();
                std::printf("%s: check %d, service %s\n", name.c_str(), checked.status, answers.c_str());
            }
        }
    }
}

}  // namespace
