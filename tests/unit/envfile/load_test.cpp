#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
// environment since the last load is set anew, whether that load set it or
// found it set (the steady state), and whoever took it away.
TEST_F(LoadEnvFile, UnchangedFileMergedAgain) {
    const std::string path = write("env", "LOAD_AGAIN=1\nLOAD_AGAIN_TOO=2\n");
    for (const int loadsBefore : {1, 2, 3}) {
        for (int i = 0; i < loadsBefore; ++i) ASSERT_TRUE(loadEnvFile(path).ok());
        ::unsetenv("LOAD_AGAIN");
        ASSERT_TRUE(loadEnvFile(path).ok());
        EXPECT_EQ(env("LOAD_AGAIN"), "1") << loadsBefore;
        // The C library may put an entry back where it was: the same
        // number of entries, with one other than before.
        ::unsetenv("LOAD_AGAIN_TOO");
        ::setenv("LOAD_AGAIN_OTHER", "3", 1);
        ASSERT_TRUE(loadEnvFile(path).ok());
        EXPECT_EQ(env("LOAD_AGAIN_TOO"), "2") << loadsBefore;
        ::unsetenv("LOAD_AGAIN_OTHER");
    }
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

// The heap this process holds now.
std::size_t heapInUse() { return ::mallinfo2().uordblks; }

// A lease that counts what is out, and its peak, and refuses a take that
// would put more than `limit` bytes out. It checks at each take that the
// heap has not grown past what was out before it, beyond `slack`: a load
// asks before it holds.
// A sanitizer's allocator tells the heap's size no more; what the lease
// is asked is checked all the same.
bool heapMeasured() { return std::getenv("SANITIZED_BUILD") == nullptr; }

struct CountingLease {
    explicit CountingLease(std::size_t limit = SIZE_MAX) : limit_(limit) {
        lease.take = [this](std::size_t bytes) {
            const std::size_t heap = heapMeasured() ? heapInUse() : 0;
            if (heap > base_ + out_ + kSlackBytes) heldBeforeTaken = std::max(heldBeforeTaken, heap - base_ - out_);
            if (out_ + bytes > limit_) return false;
            out_ += bytes;
            peak = std::max(peak, out_);
            return true;
        };
        lease.give = [this](std::size_t bytes) { out_ -= bytes; };
    }
    // Measures the heap from here on, nothing of the loader's held.
    void start() {
        envfile::releaseEnvFileMemory();
        base_ = heapInUse();
    }
    std::size_t out() const { return out_; }
    // The heap grown since start, less what is out; 0 where the heap
    // cannot be measured.
    long heldBeyondOut() const {
        return heapMeasured() ? long(heapInUse()) - long(base_) - long(out_) : 0;
    }

    static constexpr std::size_t kSlackBytes = 4096;
    envfile::MemoryLease lease;
    std::size_t peak = 0;
    std::size_t heldBeforeTaken = 0;  // the most the heap outgrew what was out, past the slack

private:
    std::size_t limit_;
    std::size_t base_ = 0;
    std::size_t out_ = 0;
};

// Files the lease tests load; each sets LOAD_LEASE_LAST=yes when loaded.
std::string manyNames() {
    std::string text;
    const std::string filler(500, 'v');
    for (int i = 0; text.size() < 1536 * 1024; ++i)
        text += "LOAD_LEASE_NAME_" + std::to_string(i) + "=\"" + filler + " \\\"" + std::to_string(i) + "\\\"\"\r\n";
    return text + "LOAD_LEASE_LAST=yes\n";
}
// A few hundred bytes whose references expand to 4 MiB of values.
std::string expanding() {
    std::string text = "LOAD_LEASE_X0=" + std::string(64, 'x') + "\n";
    for (int i = 1; i <= 16; ++i)
        text += "LOAD_LEASE_X" + std::to_string(i) + "=${LOAD_LEASE_X" + std::to_string(i - 1) + "}$LOAD_LEASE_X" +
                std::to_string(i - 1) + "\n";
    return text + "LOAD_LEASE_LAST=yes\n";
}
constexpr std::size_t kExpandedBytes = std::size_t{64} << 16;  // LOAD_LEASE_X16 alone

struct LeaseFile {
    const char* name;
    std::string text;
    std::size_t atLeast;  // what the peak must reach
};

// What a load holds is what it took: at every take, and after the load
// (what the thread keeps between loads); after a release, nothing is out
// and the heap is back where it was.
TEST_F(LoadEnvFile, LeaseTakesWhatIsHeld) {
    const LeaseFile files[] = {
        {"small", "LOAD_LEASE_A=1\nLOAD_LEASE_LAST=yes\n", 0},
        {"many names, quoted, CRLF", manyNames(), 1536 * 1024},
        {"invalid UTF-8", "LOAD_LEASE_U=" + std::string(100000, '\xff') + "\nLOAD_LEASE_LAST=yes\n", 300000},
        {"expanding", expanding(), kExpandedBytes},
    };
    for (const LeaseFile& file : files) {
        const std::string path = write("env", file.text);
        // The variables are set first, so that the load measured adds
        // nothing to the environment, which is not the loader's to count.
        ASSERT_TRUE(loadEnvFile(path).ok()) << file.name;
        CountingLease counting;
        std::size_t firstPeak = 0;
        for (int load = 0; load < 2; ++load) {
            counting.start();
            counting.peak = 0;
            ASSERT_TRUE(loadEnvFile(path, &counting.lease).ok()) << file.name;
            firstPeak = counting.peak;
            // What the thread keeps, and the same again when it loads the
            // same file again.
            EXPECT_LE(std::abs(counting.heldBeyondOut()), long(counting.out() / 50 + CountingLease::kSlackBytes))
                << file.name << " load " << load << ": out " << counting.out();
            ASSERT_TRUE(loadEnvFile(path, &counting.lease).ok()) << file.name;
            EXPECT_LE(std::abs(counting.heldBeyondOut()), long(counting.out() / 50 + CountingLease::kSlackBytes))
                << file.name << " load " << load << " again: out " << counting.out();
            EXPECT_EQ(counting.heldBeforeTaken, 0u) << file.name;
            EXPECT_GE(counting.peak, file.atLeast) << file.name;
            envfile::releaseEnvFileMemory();
            EXPECT_EQ(counting.out(), 0u) << file.name;
            EXPECT_LE(counting.heldBeyondOut(), long(CountingLease::kSlackBytes)) << file.name;
        }
        const base::Result<std::size_t> peak = envfile::loadPeakBytes(path);
        ASSERT_TRUE(peak.ok()) << file.name;
        EXPECT_EQ(peak.value(), firstPeak) << file.name;
    }
}

// A lease that refuses past 1 MiB: a file that needs more fails for
// memory, merging nothing and keeping nothing, and a small one loads; a file
// the loader refuses fails as it would without a lease.
TEST_F(LoadEnvFile, RefusingLeaseFailsWhatItCannotHold) {
    struct Row {
        const char* name;
        std::string text;
        std::string want;  // "ok" or the error, with PATH for the path, and " (errno N)"
    };
    const std::string noMemory = "read PATH: cannot allocate memory (errno " + std::to_string(ENOMEM) + ")";
    const Row rows[] = {
        {"small", "LOAD_LEASE_A=1\nLOAD_LEASE_LAST=yes\n", "ok"},
        {"many names", manyNames(), noMemory},
        {"expanding", expanding(), noMemory},
        {"malformed", "LOAD_LEASE_A=1\nFOO\n", "unexpected character \"\\n\" in variable name"},
        {"too large", "LOAD_LEASE_LAST=" + std::string(16 << 20, 'x') + "\n", "read PATH: file too large (over 16 MiB)"},
    };
    for (const Row& row : rows) {
        const std::string path = write("env", row.text);
        CountingLease counting(1 << 20);
        counting.start();
        const base::Result<base::Ok> loaded = loadEnvFile(path, &counting.lease);
        std::string got = "ok";
        if (!loaded) {
            got = loaded.error().text;
            if (loaded.error().systemError != 0) got += " (errno " + std::to_string(loaded.error().systemError) + ")";
        }
        std::string want = row.want;
        if (const std::size_t at = want.find("PATH"); at != std::string::npos) want.replace(at, 4, path);
        EXPECT_EQ(got, want) << row.name;
        EXPECT_EQ(env("LOAD_LEASE_LAST"), row.want == "ok" ? "yes" : "") << row.name;
        if (row.want == noMemory) {
            EXPECT_EQ(counting.out(), 0u) << row.name;
        }
        EXPECT_LE(counting.out(), std::size_t{256} << 10) << row.name;
        envfile::releaseEnvFileMemory();
        ::unsetenv("LOAD_LEASE_LAST");
    }
}

// A FIFO's bytes are not known before they are read: they are taken in
// pieces as the buffer grows, never more than the lease gives.
TEST_F(LoadEnvFile, LeaseTakesAFifoInPieces) {
    const std::string path = dir_ + "/fifo";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const int writer = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
    std::string text = "LOAD_LEASE_LAST=yes\n#" + std::string(40000, 'x') + "\n";
    ASSERT_EQ(::write(writer, text.data(), text.size()), ssize_t(text.size()));
    CountingLease counting;
    counting.start();
    ASSERT_TRUE(loadEnvFile(path, &counting.lease).ok());
    EXPECT_EQ(env("LOAD_LEASE_LAST"), "yes");
    EXPECT_EQ(counting.heldBeforeTaken, 0u);
    EXPECT_LE(std::abs(counting.heldBeyondOut()), long(CountingLease::kSlackBytes));
    envfile::releaseEnvFileMemory();
    ::close(writer);
}

}  // namespace
