#include "envfile/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/system_error.hpp"

namespace envfile {
namespace {

using base::Error;
using base::Result;

constexpr std::size_t kFirstReadBytes = 16 * 1024;
// A buffer grown for an unusually large file is given back afterwards.
constexpr std::size_t kKeptBufferBytes = 1024 * 1024;

// A buffer that keeps its capacity between reads.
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

// The file a thread read last, open, and what stat said of it then.
struct KeptFile {
    std::string path;
    int fd = -1;
    struct stat seen {};

    void forget() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Whether now describes the file that was opened, unchanged in any way
    // that could make opening it fail or give another file.
    bool stillIs(const struct stat& now) const {
        return now.st_dev == seen.st_dev && now.st_ino == seen.st_ino && now.st_mode == seen.st_mode &&
               now.st_uid == seen.st_uid && now.st_gid == seen.st_gid &&
               now.st_ctim.tv_sec == seen.st_ctim.tv_sec && now.st_ctim.tv_nsec == seen.st_ctim.tv_nsec;
    }
};

struct ThreadState {
    ReadBuffer buffer;
    KeptFile kept;
};

// Reads fd from offset 0 to its end into buffer; returns the size or -errno.
long readAll(int fd, ReadBuffer& buffer) {
    std::size_t size = 0;
    if (buffer.capacity > kKeptBufferBytes) buffer = ReadBuffer{};
    buffer.reserve(kFirstReadBytes);
    for (;;) {
        if (size == buffer.capacity) buffer.reserve(buffer.capacity * 2);
        const ssize_t n = ::pread(fd, buffer.data.get() + size, buffer.capacity - size, off_t(size));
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

// "open PATH: no such file or directory", carrying the errno value.
Error systemError(std::string_view operation, const std::string& path, int error) {
    std::string text(operation);
    text += ' ';
    text += path;
    text += ": ";
    text += base::systemErrorText(error);
    return Error{std::move(text), error};
}

Result<std::string_view> contentOf(long size, const std::string& path, const ReadBuffer& buffer) {
    if (size < 0) return systemError("read", path, static_cast<int>(-size));
    return std::string_view(buffer.data.get(), static_cast<std::size_t>(size));
}

}  // namespace

Result<std::string_view> readWholeFile(const std::string& path) {
    thread_local ThreadState state;
    KeptFile& kept = state.kept;
    if (kept.fd >= 0 && kept.path == path) {
        struct stat now {};
        // stat walks the path as open would, and fails as open would.
        if (::stat(path.c_str(), &now) != 0) {
            const int error = errno;
            kept.forget();
            return systemError("open", path, error);
        }
        if (kept.stillIs(now)) return contentOf(readAll(kept.fd, state.buffer), path, state.buffer);
        kept.forget();
    }

    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return systemError("open", path, errno);
    const long size = readAll(fd, state.buffer);
    // Only a regular file reads the same through pread; anything else
    // (a directory, a pipe) is opened afresh every time.
    struct stat opened {};
    if (size >= 0 && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
        kept.fd = fd;
        kept.path = path;
        kept.seen = opened;
    } else {
        ::close(fd);
    }
    return contentOf(size, path, state.buffer);
}

}  // namespace envfile
