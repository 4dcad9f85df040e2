// Reading a file whole, as a fresh open and read would, for one thread.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "envfile/memory_lease.hpp"

namespace envfile {

// The most an environment file may hold.
inline constexpr std::size_t kMaxEnvFileBytes = std::size_t{16} << 20;

// The whole content of the file at path now, valid until the next call on
// the same thread. Errors, carrying the errno value:
//   "open PATH: TEXT"  the path names nothing that can be opened for reading
//   "read PATH: TEXT"  it opened but reading failed (a directory, say)
// TEXT is the system's error text in lower case. And, carrying no errno
// value (systemError 0):
//   "read PATH: file too large (over 16 MiB)"  more than kMaxEnvFileBytes
//
// Nothing waits: the path is opened without blocking, so a FIFO or a
// device gives what it holds at that moment and no more (a FIFO without a
// writer, or one whose writer has written nothing, reads as empty), and a
// device that never ends (/dev/zero) is refused as too large after
// kMaxEnvFileBytes + 1 bytes.
//
// Each thread keeps the last regular file it read open, and reads it again
// with pread while statx of the path shows the same file with the same
// device, inode, owner, mode and change time; anything else (replaced,
// renamed over, deleted, a directory or a symlink on the path changed,
// made unreadable) opens the path afresh, so the result is always what
// open and read would give now. A change time changes with every such
// change of the file; where the file system stamps times coarsely, a change
// within the same tick as the last shows at the next.
base::Result<std::string_view> readWholeFile(const std::string& path);

// What one reader keeps between reads: its buffer, and the regular file it
// read last, open. For one thread at a time.
struct FileReader {
    std::unique_ptr<char[]> buffer;
    std::size_t capacity = 0;
    std::string path;
    int fd = -1;
    struct statx seen {};

    FileReader() = default;
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    ~FileReader();
};

// readWholeFile with the reader's own buffer and kept file; the content is
// valid until the next call with the same reader. Whatever the reader comes
// to hold (its buffer, the kept path) is taken from held before it is held
// and given back to it once let go (held may be nullptr: uncounted): for a
// regular file, room for the size statx gives, before reading; for a FIFO
// or a device, room in pieces as it reads. One more error, carrying ENOMEM:
//   "read PATH: cannot allocate memory"  held refused room for the bytes
base::Result<std::string_view> readWholeFile(const std::string& path, FileReader& reader, HeldMemory* held);

// Frees what the reader holds, given back to held, and closes its kept file.
void releaseReader(FileReader& reader, HeldMemory* held);

}  // namespace envfile
