// Reading a file whole, as a fresh open and read would, for one thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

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

}  // namespace envfile
