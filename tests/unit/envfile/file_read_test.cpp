// Reading the file again after it changed gives what a fresh open and read
// would, however it changed. Each case runs in a child process as an
// unprivileged user, so that permissions count as they do for the service.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "child.hpp"
#include "envfile/file_read.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPath = "../music/explore/.env";  // from api/, as the service reads it

void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The site: api/ (the working directory) beside music/explore/.env.
struct Site {
    fs::path root;
    fs::path explore() const { return root / "music" / "explore"; }
    fs::path env() const { return explore() / ".env"; }
};

std::string readNow() {
    const base::Result<std::string_view> got = envfile::readWholeFile(kPath);
    return got ? std::string(got.value()) : "error: " + got.error().text;
}

struct FileCase {
    const char* name;
    std::function<void(const Site&)> change;
    std::string want;
    // Lays out the site beyond api/ and music/explore/; by default a plain
    // file holding A=1.
    std::function<void(const Site&)> layout = [](const Site& site) { write(site.env(), "A=1\n"); };
};

// The config-map layout: .env is a link through ..data, a link to the
// current version's folder; an update swaps ..data in one rename.
void versionedLayout(const Site& site) {
    fs::create_directory(site.explore() / "v1");
    write(site.explore() / "v1" / ".env", "A=1\n");
    fs::create_directory_symlink("v1", site.explore() / "..data");
    fs::create_symlink("..data/.env", site.env());
}

const FileCase kCases[] = {
    {"unchanged", [](const Site&) {}, "A=1\n"},
    {"edited in place", [](const Site& s) { write(s.env(), "A=2\n"); }, "A=2\n"},
    {"grown in place", [](const Site& s) { std::ofstream(s.env(), std::ios::app) << "B=2\n"; }, "A=1\nB=2\n"},
    {"truncated", [](const Site& s) { write(s.env(), ""); }, ""},
    {"replaced by rename",
     [](const Site& s) {
         write(s.explore() / "next", "B=1\n");
         fs::rename(s.explore() / "next", s.env());
     },
     "B=1\n"},
    {"deleted", [](const Site& s) { fs::remove(s.env()); }, "error: open ../music/explore/.env: no such file or directory"},
    {"deleted and written again",
     [](const Site& s) {
         fs::remove(s.env());
         write(s.env(), "B=1\n");
     },
     "B=1\n"},
    {"made unreadable", [](const Site& s) { fs::permissions(s.env(), fs::perms::none); },
     "error: open ../music/explore/.env: permission denied"},
    {"folder on the path replaced",
     [](const Site& s) {
         fs::rename(s.root / "music", s.root / "old");
         fs::create_directories(s.explore());
         write(s.env(), "B=1\n");
     },
     "B=1\n"},
    {"folder on the path removed", [](const Site& s) { fs::rename(s.root / "music", s.root / "old"); },
     "error: open ../music/explore/.env: no such file or directory"},
    {"folder made unsearchable", [](const Site& s) { fs::permissions(s.explore(), fs::perms::none); },
     "error: open ../music/explore/.env: permission denied"},
    {"link on the path swapped",
     [](const Site& s) {
         fs::create_directory(s.explore() / "v2");
         write(s.explore() / "v2" / ".env", "B=1\n");
         fs::create_directory_symlink("v2", s.explore() / "..tmp");
         fs::rename(s.explore() / "..tmp", s.explore() / "..data");
     },
     "B=1\n", versionedLayout},
    {"link left dangling", [](const Site& s) { fs::remove_all(s.explore() / "v1"); },
     "error: open ../music/explore/.env: no such file or directory", versionedLayout},
    {"replaced by a directory",
     [](const Site& s) {
         fs::remove(s.env());
         fs::create_directory(s.env());
     },
     "error: read ../music/explore/.env: is a directory"},
};

// Runs every case in one unprivileged child, the same thread reading
// throughout as a loop thread does; returns each case's second read.
std::map<std::string, std::string> runCases() {
    const testing_support::ChildReport child = testing_support::reportFromChild([] {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(2);
        std::string report;
        for (const FileCase& c : kCases) {
            char pattern[] = "/tmp/file-read-XXXXXX";
            const Site site{::mkdtemp(pattern)};
            fs::create_directories(site.root / "api");
            fs::create_directories(site.explore());
            c.layout(site);
            fs::current_path(site.root / "api");
            const std::string first = readNow();
            c.change(site);
            const std::string second = first == "A=1\n" ? readNow() : "first read: " + first;
            report += std::string(c.name) + '\t' + second + '\0';
            fs::current_path("/");
            std::error_code ignored;
            fs::permissions(site.explore(), fs::perms::owner_all, ignored);
            fs::remove_all(site.root, ignored);
        }
        return report;
    });
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << "child status " << child.status;
    const std::string& report = child.text;
    std::map<std::string, std::string> results;
    for (std::size_t at = 0; at < report.size();) {
        const std::size_t end = report.find('\0', at);
        const std::string row = report.substr(at, end - at);
        const std::size_t tab = row.find('\t');
        results[row.substr(0, tab)] = row.substr(tab + 1);
        at = end + 1;
    }
    return results;
}

TEST(ReadWholeFile, SeesEveryChangeAsAFreshOpenWould) {
    const std::map<std::string, std::string> results = runCases();
    for (const FileCase& c : kCases) {
        const auto got = results.find(c.name);
        EXPECT_EQ(got == results.end() ? "(not run)" : got->second, c.want) << c.name;
    }
}

}  // namespace
