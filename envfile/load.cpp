#include "envfile/load.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "envfile/environment.hpp"
#include "envfile/parse.hpp"

namespace envfile {
namespace {

// A per-thread buffer that keeps its capacity between loads.
struct ReadBuffer {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;

    void reserve(std::size_t n) {
        if (n <= capacity) return;
        auto grown = std::make_unique<char[]>(n);
        if (capacity != 0) std::memcpy(grown.get(), data.get(), capacity);
        data = std::move(grown);
        capacity = n;
    }
};

constexpr std::size_t kFirstReadBytes = 16 * 1024;
// A buffer grown for an unusually large file is given back afterwards.
constexpr std::size_t kKeptBufferBytes = 1024 * 1024;
constexpr std::size_t kKeptEntries = 4096;

// Reads fd to its end into buffer; returns the size or -errno.
long readAll(int fd, ReadBuffer& buffer) {
    std::size_t size = 0;
    buffer.reserve(kFirstReadBytes);
    for (;;) {
        if (size == buffer.capacity) buffer.reserve(buffer.capacity * 2);
        const ssize_t n = ::read(fd, buffer.data.get() + size, buffer.capacity - size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (n == 0) return static_cast<long>(size);
        size += static_cast<std::size_t>(n);
        // A read from a regular file that returns less than asked for has
        // reached the end; asking again would only cost a system call.
        if (size < buffer.capacity) return static_cast<long>(size);
    }
}

// The system's text for an errno value, in lower case.
std::string systemErrorText(int error) {
    const char* text = ::strerrordesc_np(error);
    std::string out = text != nullptr ? text : "errno " + std::to_string(error);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

}  // namespace

Result<Ok> loadEnvFile(const std::string& path) {
    thread_local ReadBuffer buffer;

    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error{"open " + path + ": " + systemErrorText(errno)};
    const long size = readAll(fd, buffer);
    ::close(fd);
    if (size < 0) return Error{"read " + path + ": " + systemErrorText(static_cast<int>(-size))};

    thread_local EnvEntries entries;
    const Result<Ok> parsed = parseEnvTextInto({buffer.data.get(), static_cast<std::size_t>(size)}, entries);
    if (buffer.capacity > kKeptBufferBytes) buffer = ReadBuffer{};
    if (!parsed) return parsed.error();

    thread_local std::vector<const EnvEntries::Entry*> missing;
    missing.clear();
    withEnvironmentNames([&](const EnvironmentNames& names) {
        for (const EnvEntries::Entry& entry : entries)
            if (isSettableEnvironmentVariable(entry.name, entry.value) && !names.holds(entry.name))
                missing.push_back(&entry);
    });
    for (const EnvEntries::Entry* entry : missing) setEnvironmentVariable(entry->name, entry->value);
    if (entries.size() > kKeptEntries) entries = EnvEntries{};
    return Ok{};
}

}  // namespace envfile
