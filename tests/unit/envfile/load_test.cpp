#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "envfile/environment.hpp"
#include "envfile/load.hpp"
#include "child.hpp"
#include "table.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using envfile::loadEnvFile;

std::string env(const char* name) {
    std::string value;
    envfile::readEnvironmentVariable(name, value);
    return value;
}

using testing_support::withNul;

class LoadEnvFile : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/loadenv-XXXXXX";
        dir_ = ::mkdtemp(pattern);
    }
    void TearDown() override {
        fs::permissions(dir_, fs::perms::owner_all);
        fs::remove_all(dir_);
        // Every variable these tests set is named LOAD_ or LOAD. and more:
        // none outlives its test.
        std::vector<std::string> set;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            if (text.substr(0, 5) == "LOAD_" || text.substr(0, 5) == "LOAD.")
                set.emplace_back(*entry, std::strcspn(*entry, "="));
        }
        for (const std::string& name : set) ::unsetenv(name.c_str());
    }
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string dir_;
};

TEST_F(LoadEnvFile, FileErrors) {
    const std::string missing = dir_ + "/missing";
    EXPECT_EQ(loadEnvFile(missing).error().text, "open " + missing + ": no such file or directory");
    EXPECT_EQ(loadEnvFile(dir_).error().text, "read " + dir_ + ": is a directory");
}

TEST_F(LoadEnvFile, UnreadableFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    const std::string path = write("locked", "A=1\n");
    ::chmod(path.c_str(), 0);
    EXPECT_EQ(loadEnvFile(path).error().text, "open " + path + ": permission denied");
}

TEST_F(LoadEnvFile, FormatErrorMergesNothing) {
    const std::string path = write("bad", "LOAD_BEFORE_FAULT=1\nFOO\nBAR=2\n");
    EXPECT_EQ(loadEnvFile(path).error().text, "unexpected character \"\\n\" in variable name");
    EXPECT_EQ(std::getenv("LOAD_BEFORE_FAULT"), nullptr);
}

TEST_F(LoadEnvFile, NeverReplacesAVariable) {
    ::setenv("LOAD_PRESET", "", 1);
    ::setenv("LOAD_PRESET_VALUE", "old", 1);
    const std::string path =
        write("env", "LOAD_PRESET=file\nLOAD_PRESET_VALUE=file\nLOAD_NEW=new\n");
    ASSERT_TRUE(loadEnvFile(path).ok());
    EXPECT_EQ(env("LOAD_PRESET"), "");
    EXPECT_NE(std::getenv("LOAD_PRESET"), nullptr);
    EXPECT_EQ(env("LOAD_PRESET_VALUE"), "old");
    EXPECT_EQ(env("LOAD_NEW"), "new");

    // The first load fixed LOAD_NEW; a changed file adds only what is new.
    write("env", "LOAD_NEW=changed\nLOAD_LATER=later\n");
    ASSERT_TRUE(loadEnvFile(path).ok());
    EXPECT_EQ(env("LOAD_NEW"), "new");
    EXPECT_EQ(env("LOAD_LATER"), "later");
}

// A file read again unchanged is merged again: a variable gone from the
// environment since the last load is set anew.
TEST_F(LoadEnvFile, UnchangedFileMergedAgain) {
    const std::string path = write("env", "LOAD_AGAIN=1\n");
    ASSERT_TRUE(loadEnvFile(path).ok());
    ::unsetenv("LOAD_AGAIN");
    ASSERT_TRUE(loadEnvFile(path).ok());
    EXPECT_EQ(env("LOAD_AGAIN"), "1");
}

TEST_F(LoadEnvFile, RefusedSettingsSkipped) {
    const std::string path =
        write("env", withNul("LOAD_NUL_VALUE=\"a\0b\"\nLOAD.ODD NAME=1\nlast"));
    ASSERT_TRUE(loadEnvFile(path).ok());
    EXPECT_EQ(std::getenv("LOAD_NUL_VALUE"), nullptr);
    EXPECT_EQ(env("LOAD.ODD NAME"), "1");
}

// Many new names at once, beside settings the C library makes and takes
// away itself: every variable reads as set, through the lock and getenv.
TEST_F(LoadEnvFile, ManyNewVariablesBesideTheLibrarysOwn) {
    auto fileOf = [](const std::string& prefix) {
        std::string text;
        for (int i = 0; i < 3000; ++i) text += prefix + std::to_string(i) + "=" + prefix + "v" + std::to_string(i) + "\n";
        return text;
    };
    ASSERT_TRUE(loadEnvFile(write("first", fileOf("LOAD_MANY_A_"))).ok());
    ::setenv("LOAD_BY_LIBRARY", "x", 1);
    ::unsetenv("LOAD_MANY_A_7");
    ASSERT_TRUE(loadEnvFile(write("second", fileOf("LOAD_MANY_B_") + "LOAD_MANY_A_7=again\n")).ok());
    for (const std::string prefix : {"LOAD_MANY_A_", "LOAD_MANY_B_"})
        for (const int i : {0, 6, 8, 2999}) {
            const std::string name = prefix + std::to_string(i);
            EXPECT_EQ(env(name.c_str()), prefix + "v" + std::to_string(i)) << name;
            EXPECT_STREQ(std::getenv(name.c_str()), (prefix + "v" + std::to_string(i)).c_str()) << name;
        }
    EXPECT_EQ(env("LOAD_MANY_A_7"), "again");
    EXPECT_EQ(env("LOAD_BY_LIBRARY"), "x");
}

TEST_F(LoadEnvFile, LargeFile) {
    std::string text;
    for (int i = 0; text.size() < 3 * 1024 * 1024; ++i) text += "LOAD_BIG=" + std::to_string(i) + "\n";
    text += "LOAD_BIG_LAST=yes\n";
    ASSERT_TRUE(loadEnvFile(write("big", text)).ok());
    EXPECT_EQ(env("LOAD_BIG_LAST"), "yes");
}

// What a load in a child process gives: "ok LOAD_SPECIAL=VALUE" or
// "error: TEXT", with " (errno N)" when the error carries one; the second
// load's result after " then " when it differs from the first. A load that
// has not finished within five seconds (thirty under a sanitizer; waiting
// on a FIFO, say) ends the child, so a fault shows as "killed by signal 14"
// rather than a hang.
std::string loadInChild(const std::string& path) {
    const testing_support::ChildReport child = testing_support::reportFromChild([&] {
        ::alarm(std::getenv("SANITIZED_BUILD") != nullptr ? 30 : 5);
        const auto once = [&] {
            const base::Result<base::Ok> loaded = loadEnvFile(path);
            if (loaded) return "ok LOAD_SPECIAL=" + env("LOAD_SPECIAL");
            const int error = loaded.error().systemError;
            return "error: " + loaded.error().text + (error != 0 ? " (errno " + std::to_string(error) + ")" : "");
        };
        const std::string first = once();
        const std::string second = once();
        return first == second ? first : first + " then " + second;
    });
    if (WIFSIGNALED(child.status)) return "killed by signal " + std::to_string(WTERMSIG(child.status));
    return child.text;
}

// A file of exactly `bytes` bytes that sets LOAD_SPECIAL to 1; the rest is a
// comment.
void writeSized(const std::string& path, std::size_t bytes) {
    const std::string head = "LOAD_SPECIAL=1\n#";
    std::ofstream(path, std::ios::binary) << head << std::string(bytes - head.size() - 1, 'x') << '\n';
}

// Nothing a path can name makes a load wait or read without end. In each
// row's want, PATH stands for the row's path.
TEST_F(LoadEnvFile, NeverWaitsAndStaysBounded) {
    constexpr std::size_t kLimit = 16 * 1024 * 1024;
    const std::string tooLarge = "error: read PATH: file too large (over 16 MiB)";
    int writer = -1;  // the write end a row keeps open during its load
    struct Row {
        const char* name;
        std::function<void(const std::string& path)> make;
        std::string want;
    };
    const Row rows[] = {
        {"FIFO without a writer", [](const std::string& path) { ::mkfifo(path.c_str(), 0600); },
         "ok LOAD_SPECIAL="},
        {"FIFO whose writer stays open",
         [&](const std::string& path) {
             ::mkfifo(path.c_str(), 0600);
             writer = ::open(path.c_str(), O_RDWR);
             EXPECT_EQ(::write(writer, "LOAD_SPECIAL=1\n", 15), 15);
         },
         "ok LOAD_SPECIAL=1"},
        {"link to /dev/zero", [](const std::string& path) { fs::create_symlink("/dev/zero", path); }, tooLarge},
        {"16 MiB", [&](const std::string& path) { writeSized(path, kLimit); }, "ok LOAD_SPECIAL=1"},
        {"16 MiB and one byte", [&](const std::string& path) { writeSized(path, kLimit + 1); }, tooLarge},
    };
    for (const Row& row : rows) {
        const std::string path = dir_ + "/special";
        row.make(path);
        std::string want = row.want;
        if (const std::size_t at = want.find("PATH"); at != std::string::npos) want.replace(at, 4, path);
        EXPECT_EQ(loadInChild(path), want) << row.name;
        if (writer >= 0) ::close(writer);
        writer = -1;
        fs::remove(path);
    }
}

// Run under ThreadSanitizer: overlapping loads and reads share the lock.
TEST_F(LoadEnvFile, ConcurrentLoads) {
    std::vector<std::string> paths;
    for (int t = 0; t < 4; ++t)
        paths.push_back(write("env" + std::to_string(t),
                              "LOAD_SHARED=x\nLOAD_OWN_" + std::to_string(t) + "=y\n"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                EXPECT_TRUE(loadEnvFile(paths[t]).ok());
                EXPECT_EQ(env("LOAD_SHARED"), "x");
            }
        });
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(env(("LOAD_OWN_" + std::to_string(t)).c_str()), "y");
}

// Loads that overlap, each offering its own value for one name the
// environment lacks: the first to set it fixes it, and every load reads that
// value once it returns. Many other names keep each load long enough to
// overlap the others.
TEST_F(LoadEnvFile, OverlappingLoadsAgreeOnTheFirstValue) {
    constexpr int kThreads = 8;
    std::string others;
    for (int i = 0; i < 2000; ++i) others += "LOAD_RACE_" + std::to_string(i) + "=x\n";
    std::vector<std::string> paths;
    for (int t = 0; t < kThreads; ++t)
        paths.push_back(write("env" + std::to_string(t), others + "LOAD_RACE_ID=" + std::to_string(t) + "\n"));
    for (int round = 0; round < 20; ++round) {
        ::unsetenv("LOAD_RACE_ID");
        for (int i = 0; i < 2000; ++i) ::unsetenv(("LOAD_RACE_" + std::to_string(i)).c_str());
        std::atomic<int> ready{0};
        std::vector<std::string> seen(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                ++ready;
                while (ready.load() < kThreads) std::this_thread::yield();
                EXPECT_TRUE(loadEnvFile(paths[t]).ok());
                seen[t] = env("LOAD_RACE_ID");
            });
        for (auto& thread : threads) thread.join();
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]) << "round " << round << ", thread " << t;
    }
}

}  // namespace
