// authorize-redirect-check [FILE]: tells, before a file is put in place,
// whether the service would accept it as its environment file. FILE
// defaults to ../music/explore/.env, the file the service reads from the
// same working directory.
//
// The file goes through the service's own loader, so the verdict and the
// message are the service's:
//   status 0, no output   the service accepts the file;
//   status 1              it would refuse it: standard error gets the line
//                         the service would log before ending,
//                         "YYYY/MM/DD HH:MM:SS Error loading .env file: TEXT";
//   status 2              no verdict: a wrong command line, or the load
//                         failed for want of descriptors or memory (the
//                         service answers 503 then, whatever the file holds).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/log.hpp"
#include "envfile/load.hpp"

namespace {

constexpr const char* kDefaultPath = "../music/explore/.env";
constexpr const char* kUsage = "usage: authorize-redirect-check [FILE]\n";

// The shortages the service answers with 503 rather than refusing the file.
bool isShortage(int systemError) {
    switch (systemError) {
        case EMFILE: case ENFILE: case ENOMEM: case ENOBUFS: case EINTR:
            return true;
        default:
            return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc > 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Merging into this process's environment changes nothing the verdict
    // depends on: the loader refuses a file for its reading and its format
    // alone.
    const base::Result<base::Ok> loaded = envfile::loadEnvFile(argc == 2 ? argv[1] : kDefaultPath);
    if (loaded) return 0;
    base::logLine("Error loading .env file: " + loaded.error().text);
    return isShortage(loaded.error().systemError) ? 2 : 1;
}
