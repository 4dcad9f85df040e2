// Environment files whose loads hold megabytes, for the tests of memory.
#pragma once

#include <string>

namespace testing_support {

// SPOTIFY_CLIENT_ID=id42, then 2 MiB of comment lines.
inline std::string commentedFile() {
    std::string file = "SPOTIFY_CLIENT_ID=id42\n";
    while (file.size() < (2 << 20)) file += "# " + std::string(78, 'c') + "\n";
    return file;
}

// SPOTIFY_CLIENT_ID=id42, a value of 4 KiB, then `lines` lines of 64
// references to it: a quarter of a megabyte of values for each line of
// 260 bytes.
inline std::string expandingFile(int lines) {
    std::string file = "SPOTIFY_CLIENT_ID=id42\nA=" + std::string(4096, 'x') + "\n";
    for (int line = 0; line < lines; ++line) {
        file.append("B").append(std::to_string(line)).append("=");
        for (int i = 0; i < 64; ++i) file.append("${A}");
        file.append("\n");
    }
    return file;
}

}  // namespace testing_support
