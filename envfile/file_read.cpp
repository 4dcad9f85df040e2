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
// One byte past the limit tells a file at the limit from a larger one;
// a device that never ends (/dev/zero) stops there too.
constexpr std::size_t kMostBytes = kMaxEnvFileBytes + 1;

// Grows the reader's buffer to n bytes, keeping its content; the new block
// is taken before it is held. False when held refuses.
bool reserve(FileReader& reader, std::size_t n, HeldMemory* held) {
    if (n <= reader.capacity) return true;
    if (held != nullptr && !held->take(blockBytes(n))) return false;
    auto grown = std::make_unique_for_overwrite<char[]>(n);
    if (reader.capacity != 0) std::memcpy(grown.get(), reader.buffer.get(), reader.capacity);
    if (held != nullptr) held->give(blockBytes(reader.capacity));
    reader.buffer = std::move(grown);
    reader.capacity = n;
    return true;
}

void releaseBuffer(FileReader& reader, HeldMemory* held) {
    if (held != nullptr) held->give(blockBytes(reader.capacity));
    reader.buffer.reset();
    reader.capacity = 0;
}

// What identifies a file and its permissions, and its size (from the same
// inode, so no dearer); statx is asked for no more, which makes it cheaper
// than stat.
constexpr unsigned kIdentity =
    STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_INO | STATX_CTIME | STATX_SIZE;

// statx of path (or of fd when path is empty); returns 0 or the errno value.
int identify(int fd, const char* path, struct statx& out) {
    const int flags = (*path == '\0' ? AT_EMPTY_PATH : 0) | AT_STATX_DONT_SYNC;
    return ::statx(fd, path, flags, kIdentity, &out) == 0 ? 0 : errno;
}

void forget(FileReader& reader) {
    if (reader.fd >= 0) ::close(reader.fd);
    reader.fd = -1;
}

// Whether now describes the file that was opened, unchanged in any way
// that could make opening it fail or give another file.
bool stillIs(const struct statx& seen, const struct statx& now) {
    return now.stx_dev_major == seen.stx_dev_major && now.stx_dev_minor == seen.stx_dev_minor &&
           now.stx_ino == seen.stx_ino && now.stx_mode == seen.stx_mode && now.stx_uid == seen.stx_uid &&
           now.stx_gid == seen.stx_gid && now.stx_ctime.tv_sec == seen.stx_ctime.tv_sec &&
           now.stx_ctime.tv_nsec == seen.stx_ctime.tv_nsec;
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

// Known from its size at once, or once read past the limit: the same
// refusal either way.
Error tooLarge(const std::string& path) { return Error{"read " + path + ": file too large (over 16 MiB)"}; }

// Reads fd to its end into the reader's buffer: from offset 0 with pread
// when the file was read before, with read when it was just opened (a pipe
// has no offset). sizeHint is the size of a regular file as statx gave it,
// or 0. A failure is the "read" error for path.
Result<std::string_view> readAll(int fd, bool regular, bool fromStart, std::size_t sizeHint, const std::string& path,
                                 FileReader& reader, HeldMemory* held) {
    std::size_t size = 0;
    if (reader.capacity > kKeptBufferBytes) releaseBuffer(reader, held);
    // Refused for its size before any room is asked for it.
    if (sizeHint > kMaxEnvFileBytes) return tooLarge(path);
    // A regular file gets room for all of it and the byte that shows its
    // end at once: it is taken before a byte is read.
    const std::size_t first = std::min(std::max(kFirstReadBytes, sizeHint + 1), kMostBytes);
    if (!reserve(reader, first, held)) return systemError("read", path, ENOMEM);
    for (;;) {
        if (size == kMostBytes) return tooLarge(path);
        if (size == reader.capacity && !reserve(reader, std::min(reader.capacity * 2, kMostBytes), held))
            return systemError("read", path, ENOMEM);
        char* at = reader.buffer.get() + size;
        const std::size_t room = reader.capacity - size;
        const ssize_t n = fromStart ? ::pread(fd, at, room, off_t(size)) : ::read(fd, at, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Opened without blocking: a pipe or a device whose writer has
            // nothing more now has given all there is.
            if (errno == EAGAIN) return std::string_view(reader.buffer.get(), size);
            return systemError("read", path, errno);
        }
        size += static_cast<std::size_t>(n);
        // A read from a regular file that returns less than asked for has
        // reached the end; asking again would only cost a system call. A
        // device returns less whenever the thread has work pending for it
        // (an io_uring completion is some), so only its end or EAGAIN says
        // all is read.
        if (n == 0 || (regular && size < reader.capacity)) return std::string_view(reader.buffer.get(), size);
    }
}

}  // namespace

FileReader::~FileReader() { forget(*this); }

void releaseReader(FileReader& reader, HeldMemory* held) {
    releaseBuffer(reader, held);
    forget(reader);
    releaseHeld(reader.path, held);
}

Result<std::string_view> readWholeFile(const std::string& path, FileReader& reader, HeldMemory* held) {
    if (reader.fd >= 0 && reader.path == path) {
        struct statx now {};
        // statx walks the path as open would, and fails as open would.
        if (const int error = identify(AT_FDCWD, path.c_str(), now); error != 0) {
            forget(reader);
            return systemError("open", path, error);
        }
        if (stillIs(reader.seen, now)) return readAll(reader.fd, true, true, now.stx_size, path, reader, held);
        forget(reader);
    }

    // Without O_NONBLOCK, opening a FIFO waits for a writer and reading it
    // waits for data, and the loop thread that asked would wait with it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return systemError("open", path, errno);
    // Only a regular file reads the same through pread; anything else
    // (a directory, a pipe) is opened afresh every time. Seen before the
    // read, so that a change during the read shows at the next.
    struct statx opened {};
    const bool regular = identify(fd, "", opened) == 0 && S_ISREG(opened.stx_mode);
    Result<std::string_view> content = readAll(fd, regular, false, regular ? opened.stx_size : 0, path, reader, held);
    if (content && regular && reserveHeld(reader.path, path.size(), held)) {
        reader.fd = fd;
        reader.path = path;
        reader.seen = opened;
    } else {
        ::close(fd);
    }
    return content;
}

Result<std::string_view> readWholeFile(const std::string& path) {
    thread_local FileReader reader;
    return readWholeFile(path, reader, nullptr);
}

}  // namespace envfile
