#include "envfile/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
        auto grown = std::make_unique_for_overwrite<char[]>(n);
        if (capacity != 0) std::memcpy(grown.get(), data.get(), capacity);
        data = std::move(grown);
        capacity = n;
    }
};

// What identifies a file and its permissions; statx is asked for no more,
// which makes it cheaper than stat.
constexpr unsigned kIdentity = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_INO | STATX_CTIME;

// statx of path (or of fd when path is empty); returns 0 or the errno value.
int identify(int fd, const char* path, struct statx& out) {
    const int flags = (*path == '\0' ? AT_EMPTY_PATH : 0) | AT_STATX_DONT_SYNC;
    return ::statx(fd, path, flags, kIdentity, &out) == 0 ? 0 : errno;
}

// The file a thread read last, open, and what statx said of it then.
struct KeptFile {
    std::string path;
    int fd = -1;
    struct statx seen {};

    void forget() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Whether now describes the file that was opened, unchanged in any way
    // that could make opening it fail or give another file.
    bool stillIs(const struct statx& now) const {
        return now.stx_dev_major == seen.stx_dev_major && now.stx_dev_minor == seen.stx_dev_minor &&
               now.stx_ino == seen.stx_ino && now.stx_mode == seen.stx_mode && now.stx_uid == seen.stx_uid &&
               now.stx_gid == seen.stx_gid && now.stx_ctime.tv_sec == seen.stx_ctime.tv_sec &&
               now.stx_ctime.tv_nsec == seen.stx_ctime.tv_nsec;
    }
};

struct ThreadState {
    ReadBuffer buffer;
    KeptFile kept;
};

// "open PATH: no such file or directory", carrying the errno value.
Error systemError(std::string_view operation, const std::string& path, int error) {
    std::string text(operation);
    text += ' ';
    text += path;
    text += ": ";
    text += base::systemErrorText(error);
    return Error{std::move(text), error};
}

// Reads fd to its end into buffer: from offset 0 with pread when the file
// was read before, with read when it was just opened (a pipe has no offset).
// A failure is the "read" error for path.
Result<std::string_view> readAll(int fd, bool fromStart, const std::string& path, ReadBuffer& buffer) {
    // One byte past the limit tells a file at the limit from a larger one;
    // a device that never ends (/dev/zero) stops there too.
    constexpr std::size_t kMostBytes = kMaxEnvFileBytes + 1;
    std::size_t size = 0;
    if (buffer.capacity > kKeptBufferBytes) buffer = ReadBuffer{};
    buffer.reserve(kFirstReadBytes);
    for (;;) {
        if (size == kMostBytes) return Error{"read " + path + ": file too large (over 16 MiB)"};
        if (size == buffer.capacity) buffer.reserve(std::min(buffer.capacity * 2, kMostBytes));
        char* at = buffer.data.get() + size;
        const std::size_t room = buffer.capacity - size;
        const ssize_t n = fromStart ? ::pread(fd, at, room, off_t(size)) : ::read(fd, at, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Opened without blocking: a pipe or a device whose writer has
            // nothing more now has given all there is.
            if (errno == EAGAIN) return std::string_view(buffer.data.get(), size);
            return systemError("read", path, errno);
        }
        size += static_cast<std::size_t>(n);
        // A read from a regular file that returns less than asked for has
        // reached the end; asking again would only cost a system call.
        if (n == 0 || size < buffer.capacity) return std::string_view(buffer.data.get(), size);
    }
}

}  // namespace

Result<std::string_view> readWholeFile(const std::string& path) {
    thread_local ThreadState state;
    KeptFile& kept = state.kept;
    if (kept.fd >= 0 && kept.path == path) {
        struct statx now {};
        // statx walks the path as open would, and fails as open would.
        if (const int error = identify(AT_FDCWD, path.c_str(), now); error != 0) {
            kept.forget();
            return systemError("open", path, error);
        }
        if (kept.stillIs(now)) return readAll(kept.fd, true, path, state.buffer);
        kept.forget();
    }

    // Without O_NONBLOCK, opening a FIFO waits for a writer and reading it
    // waits for data, and the loop thread that asked would wait with it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return systemError("open", path, errno);
    Result<std::string_view> content = readAll(fd, false, path, state.buffer);
    // Only a regular file reads the same through pread; anything else
    // (a directory, a pipe) is opened afresh every time.
    struct statx opened {};
    if (content && identify(fd, "", opened) == 0 && S_ISREG(opened.stx_mode)) {
        kept.fd = fd;
        kept.path = path;
        kept.seen = opened;
    } else {
        ::close(fd);
    }
    return content;
}

}  // namespace envfile
