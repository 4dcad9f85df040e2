#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "envfile/environment.hpp"
#include "envfile/load.hpp"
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

TEST_F(LoadEnvFile, RefusedSettingsSkipped) {
    const std::string path =
        write("env", withNul("LOAD_NUL_VALUE=\"a\0b\"\nLOAD.ODD NAME=1\nlast"));
    ASSERT_TRUE(loadEnvFile(path).ok());
    EXPECT_EQ(std::getenv("LOAD_NUL_VALUE"), nullptr);
    EXPECT_EQ(env("LOAD.ODD NAME"), "1");
}

TEST_F(LoadEnvFile, LargeFile) {
    std::string text;
    for (int i = 0; text.size() < 3 * 1024 * 1024; ++i) text += "LOAD_BIG=" + std::to_string(i) + "\n";
    text += "LOAD_BIG_LAST=yes\n";
    ASSERT_TRUE(loadEnvFile(write("big", text)).ok());
    EXPECT_EQ(env("LOAD_BIG_LAST"), "yes");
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

}  // namespace
