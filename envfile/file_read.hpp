// Reading a file whole, as a fresh open and read would, for one thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace envfile {

// The whole content of the file at path now, valid until the next call on
// the same thread. Errors, carrying the errno value:
//   "open PATH: TEXT"  the path names nothing that can be opened for reading
//   "read PATH: TEXT"  it opened but reading failed (a directory, say)
// TEXT is the system's error text in lower case.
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
