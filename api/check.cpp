// authorize-redirect-check [--show] [--user NAME|UID[:GID]] [FILE]: tells,
// before a file is put in place, whether the service would accept it as its
// environment file. FILE defaults to ../music/explore/.env, the file the
// service reads from the same working directory.
//
// The file goes through the service's own loader, so the verdict and the
// message are the service's:
//   status 0, no output   the service accepts the file (with --show, the
//                         Location it would answer with, on standard output);
//   status 1              it would refuse it: standard error gets the line
//                         the service would log before ending,
//                         "YYYY/MM/DD HH:MM:SS Error loading .env file: TEXT",
//                         then, for a fault of the format, "FILE:LINE: WHAT"
//                         (where, as a compiler says it), or for a file that
//                         could not be read as another user than the one
//                         running the check, "FILE: read as WHOM";
//   status 2              no verdict: a wrong command line, a user the file
//                         cannot be read as, or the load failed for want of
//                         descriptors or memory (the service answers 503
//                         then, whatever the file holds).
//   status 3              the service accepts the file, but its load would
//                         not fit the memory the service may hold under the
//                         limits here (the cgroup's memory, the loops its
//                         CPUs and quota give): it would answer 503 to
//                         every request; one line on standard error says
//                         so. The rule is the service's own
//                         (event::loadFits), so run inside the service's
//                         limits (as its readiness probe) the verdict is
//                         what the service answers.
// The file is read as the user the service runs as: run as root, as a
// dynamic user of the packaged unit would be (an unused uid and gid, no
// groups), or as the user --user names; otherwise as oneself, which is the
// service's user in its image. Another user's ids are taken for good by a
// child that reads and judges the file, so that nothing the check does
// while it holds them can act as root, and the parent is left to tell how
// the child ended.
// --version prints the version and the hosts the build has compiled in.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/env_file.hpp"
#include "api/load_failure.hpp"
#include "api/redirect.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/system_error.hpp"
#include "envfile/environment.hpp"
#include "envfile/file_read.hpp"
#include "envfile/parse.hpp"
#include "envfile/load.hpp"
#include "event/memory_budget.hpp"
#include "http/redirect_response.hpp"
#include "http/status.hpp"
#include "site_hosts.hpp"

namespace {

constexpr const char* kProgram = "authorize-redirect-check";
constexpr const char* kUsage =
    "usage: authorize-redirect-check [--show] [--user NAME|UID[:GID]] [FILE] | --version | --help\n";
// The help, either side of the service's path.
constexpr const char* kHelpToPath =
    "\n"
    "Tells whether authorize-redirect would accept FILE as its environment file,\n"
    "through the service's own loader. FILE defaults to ";
constexpr const char* kHelp =
    ", the\n"
    "service's file from its working directory.\n"
    "\n"
    "  --show        print the Location the service would answer with for FILE\n"
    "  --user NAME|UID[:GID]\n"
    "                read FILE as that user: NAME with its group and its\n"
    "                supplementary groups; UID with GID (without GID, the group\n"
    "                the system gives UID, or the same number) and no other\n"
    "                groups; without root, only oneself may be named\n"
    "  --version     print the version and the hosts built in, one per line\n"
    "  -h, --help    print this help\n"
    "\n"
    "FILE is read as the user the service runs as:\n"
    "  as root       an unused uid and gid of systemd's dynamic range\n"
    "                (61184-65519) that no user or group has, with no groups:\n"
    "                a dynamic user, as the packaged unit (DynamicUser=yes)\n"
    "                runs the service; a file only a named user can read fails\n"
    "  with --user   that user\n"
    "  otherwise     oneself: the image runs the service as 65534, and so its\n"
    "                check\n"
    "\n"
    "Exit status:\n"
    "  0  the service would accept FILE: nothing is printed (but the Location,\n"
    "     with --show)\n"
    "  1  the service would refuse FILE: standard error gets the line the\n"
    "     service would log, then FILE:LINE: and what is wrong there for a\n"
    "     fault of its format, or whom it was read as when it could not be\n"
    "     read as another user\n"
    "  2  no verdict: a wrong command line, a user FILE cannot be read as, or\n"
    "     a load that failed for want of descriptors or memory\n"
    "  3  the service would accept FILE but cannot load it within the memory\n"
    "     it may use under the limits here: it would answer 503 to every\n"
    "     request, which one line on standard error says\n";
// The ids systemd gives its dynamic users, a uid and a gid of one number.
constexpr uid_t kFirstDynamicId = 61184;
constexpr uid_t kLastDynamicId = 65519;

struct Options {
    const char* path = kEnvFilePath.c_str();
    const char* user = nullptr;  // --user NAME|UID[:GID]; nullptr: none given
    bool show = false;
    bool version = false;
    bool help = false;
};

// The options, or the line saying what is wrong with them.
base::Result<Options> parseOptions(int argc, char** argv) {
    Options options;
    bool havePath = false;
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!optionsEnd && arg.size() > 1 && arg[0] == '-') {
            if (arg == "--") {
                optionsEnd = true;
            } else if (arg == "--show") {
                options.show = true;
            } else if (arg == "--version") {
                options.version = true;
            } else if (arg == "--help" || arg == "-h") {
                options.help = true;
            } else if (arg == "--user") {
                if (i + 1 == argc) return base::Error{"--user needs a user name"};
                options.user = argv[++i];
            } else if (arg.starts_with("--user=")) {
                options.user = argv[i] + std::strlen("--user=");
            } else {
                return base::Error{"unknown option " + std::string(arg)};
            }
            continue;
        }
        if (havePath) return base::Error{"one FILE at most"};
        options.path = argv[i];
        havePath = true;
    }
    if (options.user != nullptr && *options.user == '\0') return base::Error{"--user needs a user name"};
    return options;
}

// Whom a file is read as: a user's ids and its group list, as a service
// started as that user would have them.
struct Reader {
    std::string said;  // how a line names it: "user nobody (uid 65534, gid 65534)"
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    bool dynamic = false;  // chosen as the packaged unit would, not named
};

std::string idsSaid(uid_t uid, gid_t gid) { return "uid " + std::to_string(uid) + ", gid " + std::to_string(gid); }

#if CHECK_USERS_FROM_PASSWD_FILE
// A static C library cannot ask the name service: the files alone, read as
// the name service's "files" source would.
template <class Entry, class Found>
bool findEntry(const char* file, Entry* (*next)(std::FILE*), const Found& found) {
    std::FILE* entries = std::fopen(file, "re");
    if (entries == nullptr) return false;
    bool any = false;
    while (const Entry* entry = next(entries))
        if ((any = found(*entry))) break;
    std::fclose(entries);
    return any;
}

std::optional<Reader> lookUpUser(const char* name) {
    std::optional<Reader> reader;
    findEntry<passwd>("/etc/passwd", ::fgetpwent, [&](const passwd& entry) {
        if (std::strcmp(entry.pw_name, name) != 0) return false;
        reader = Reader{"", entry.pw_uid, entry.pw_gid, {entry.pw_gid}, false};
        return true;
    });
    if (!reader) return std::nullopt;
    findEntry<group>("/etc/group", ::fgetgrent, [&](const group& entry) {
        for (char** member = entry.gr_mem; *member != nullptr; ++member)
            if (std::strcmp(*member, name) == 0 && entry.gr_gid != reader->gid) reader->groups.push_back(entry.gr_gid);
        return false;
    });
    return reader;
}

std::optional<gid_t> groupOfUser(uid_t uid) {
    std::optional<gid_t> gid;
    findEntry<passwd>("/etc/passwd", ::fgetpwent, [&](const passwd& entry) {
        if (entry.pw_uid == uid) gid = entry.pw_gid;
        return entry.pw_uid == uid;
    });
    return gid;
}

bool groupNamed(gid_t gid) {
    return findEntry<group>("/etc/group", ::fgetgrent, [&](const group& entry) { return entry.gr_gid == gid; });
}
#else
std::optional<Reader> lookUpUser(const char* name) {
    const passwd* entry = ::getpwnam(name);
    if (entry == nullptr) return std::nullopt;
    Reader reader{"", entry->pw_uid, entry->pw_gid, {}, false};
    int count = 16;
    reader.groups.resize(count);
    while (::getgrouplist(name, reader.gid, reader.groups.data(), &count) < 0)
        reader.groups.resize(count = std::max(count, int(reader.groups.size()) * 2));
    reader.groups.resize(count);
    return reader;
}

std::optional<gid_t> groupOfUser(uid_t uid) {
    const passwd* entry = ::getpwuid(uid);
    if (entry == nullptr) return std::nullopt;
    return entry->pw_gid;
}

bool groupNamed(gid_t gid) { return ::getgrgid(gid) != nullptr; }
#endif

bool userNamed(uid_t uid) { return groupOfUser(uid).has_value(); }

// An id as --user gives it: decimal digits, and never -1, which the
// calls that set ids read as "leave it".
std::optional<std::uint32_t> parseId(std::string_view digits) {
    std::uint32_t id = 0;
    const auto [end, fault] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (digits.empty() || fault != std::errc{} || end != digits.data() + digits.size() || id == std::uint32_t(-1))
        return std::nullopt;
    return id;
}

// The user --user names: a name the system knows, with the groups it gives
// a session of that user, or ids with no other groups.
base::Result<Reader> namedReader(const char* user) {
    const std::string_view who = user;
    const std::size_t colon = who.find(':');
    const std::optional<std::uint32_t> uid = parseId(who.substr(0, colon));
    if (uid) {
        std::optional<std::uint32_t> gid;
        if (colon == std::string_view::npos) {
            gid = groupOfUser(*uid).value_or(*uid);
        } else if (!(gid = parseId(who.substr(colon + 1)))) {
            return base::Error{"--user takes NAME or UID[:GID], not " + std::string(who)};
        }
        return Reader{idsSaid(*uid, *gid) + " and no other groups", *uid, *gid, {}, false};
    }
    if (colon != std::string_view::npos) return base::Error{"--user takes NAME or UID[:GID], not " + std::string(who)};
    std::optional<Reader> found = lookUpUser(user);
    if (!found) return base::Error{std::string("no user ") + user};
    found->said = "user " + std::string(who) + " (" + idsSaid(found->uid, found->gid) + ")";
    return *found;
}

// A user as the packaged unit's DynamicUser=yes makes one: an id of its
// range that no user and no group has, as uid and gid, with no groups. Nor
// the file's owner or group: a dynamic user reads the file as any other
// user, never as the one it belongs to.
base::Result<Reader> dynamicReader(const char* path) {
    struct stat file {};
    const bool known = ::stat(path, &file) == 0;
    for (uid_t id = kFirstDynamicId; id <= kLastDynamicId; ++id) {
        if (known && (id == file.st_uid || id == file.st_gid)) continue;
        if (userNamed(id) || groupNamed(id)) continue;
        return Reader{idsSaid(id, id) + " and no groups", id, id, {}, true};
    }
    return base::Error{"every id from " + std::to_string(kFirstDynamicId) + " to " + std::to_string(kLastDynamicId) +
                       " is taken: no dynamic user to read as"};
}

// Whom the file is read as, as the service runs: nullopt for this process
// as it is.
base::Result<std::optional<Reader>> readerOf(const Options& options) {
    const bool root = ::geteuid() == 0;
    if (options.user == nullptr) {
        if (!root) return std::optional<Reader>{};
        base::Result<Reader> dynamic = dynamicReader(options.path);
        if (!dynamic) return dynamic.error();
        return std::optional<Reader>{std::move(dynamic.value())};
    }
    base::Result<Reader> named = namedReader(options.user);
    if (!named) return named.error();
    if (named.value().uid == ::geteuid() && named.value().gid == ::getegid()) return std::optional<Reader>{};
    if (!root) return base::Error{"only root can read as " + named.value().said};
    return std::optional<Reader>{std::move(named.value())};
}

double mib(std::size_t bytes) { return double(bytes) / double(1 << 20); }

// The line for a file whose loads would not fit the memory the service
// may hold here (event::loadFits, the rule the service answers by); empty
// when they fit.
std::string beyondMemory(const char* path, const event::MemoryPlan& plan, std::size_t usableBytes,
                         std::size_t loadBytes) {
    if (event::loadFits(plan, loadBytes)) return {};
    char line[1024];
    std::snprintf(line, sizeof line,
                  "%s: one load of %s holds %s%.1f MiB at its peak, the environment's copies included; "
                  "beside %zu loop%s the service may hold %.1f MiB for its clients and its file under the "
                  "memory limit here (%.1f MiB), so it would answer %s to every request\n",
                  kProgram, path, loadBytes > plan.poolBytes ? "over " : "", mib(std::min(loadBytes, plan.poolBytes)),
                  plan.loops, plan.loops == 1 ? "" : "s", mib(plan.poolBytes), mib(usableBytes),
                  httpd::statusText(503).c_str());
    return line;
}

// The Location field's value in a rendered form: after "Location: ",
// before the CRLF.
std::string_view locationOf(const httpd::RedirectForm& form) {
    std::string_view field = form.location;
    field.remove_prefix(std::min(field.size(), std::strlen("Location: ")));
    if (field.ends_with("\r\n")) field.remove_suffix(2);
    return field;
}

// The line saying where the format fault of the load's error is in the
// file, as a compiler's would; empty where the file, read again, has not
// that fault (it has changed since, or the error was not of its format).
std::string faultPlace(const char* path, const base::Error& error) {
    const base::Result<std::string_view> text = envfile::readWholeFile(path);
    if (!text) return {};
    const std::optional<envfile::EnvFault> fault = envfile::findEnvFault(text.value());
    if (!fault || fault->text != error.text) return {};
    return std::string(path) + ":" + std::to_string(fault->line) + ": " + fault->what + "\n";
}

// What the check finds of the file, read as this process is now; reader
// is whom it reads as where that is not the user who ran the check. The
// memory it judges by is measured before: a child that has taken another
// user's ids may not read what its parent could.
int checkFile(const Options& options, const event::MemoryPlan& plan, std::size_t usableBytes, const Reader* reader) {
    const char* path = options.path;
    // Merging into this process's environment changes nothing the verdict
    // depends on: the loader refuses a file for its reading and its format
    // alone. Stopped where it passes what the service may hold: the check
    // runs within the service's limits, and a load past them would end it.
    const base::Result<std::size_t> loaded = envfile::loadPeakBytes(path, plan.poolBytes);
    if (!loaded) {
        base::logLine(loadErrorLine(loaded.error().text));
        // Kept apart from the service's line, which stays the very one the
        // service logs.
        std::string more;
        if (loaded.error().systemError == 0)
            more = faultPlace(path, loaded.error());
        else if (reader != nullptr)
            more = std::string(path) + ": read as " + reader->said +
                   (reader->dynamic ? ": an unused user, as the packaged unit's DynamicUser=yes runs the service; "
                                      "--user names another\n"
                                    : "\n");
        std::fputs(more.c_str(), stderr);
        return isPassingLoadFailure(loaded.error()) ? 2 : 1;
    }
    if (options.show) {
        std::string clientId;
        envfile::readEnvironmentVariable(kClientIdVariable, clientId);
        httpd::RedirectForm form;
        renderAuthorizeRedirect(clientId, form);
        const std::string line = std::string(locationOf(form)) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
    const std::string beyond = beyondMemory(path, plan, usableBytes, loaded.value());
    if (!beyond.empty()) {
        std::fputs(beyond.c_str(), stderr);
        return 3;
    }
    return 0;
}

// check's status from a child that has taken reader's ids for good: its
// groups while it may still set them, then its group, then its user, real,
// effective and saved alike. Status 2, said, where the ids cannot be taken
// or the child ends without a status.
int statusAs(const Reader& reader, const char* path, const std::function<int()>& check) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        std::fprintf(stderr, "%s: cannot read %s as %s: fork: %s\n", kProgram, path, reader.said.c_str(),
                     base::systemErrorText(errno).c_str());
        return 2;
    }
    if (child == 0) {
        const char* step = "setgroups";
        bool taken = ::setgroups(reader.groups.size(), reader.groups.data()) == 0;
        if (taken) taken = (step = "setresgid", ::setresgid(reader.gid, reader.gid, reader.gid) == 0);
        if (taken) taken = (step = "setresuid", ::setresuid(reader.uid, reader.uid, reader.uid) == 0);
        int status = 2;
        if (taken)
            status = check();
        else
            std::fprintf(stderr, "%s: cannot read %s as %s: %s: %s\n", kProgram, path, reader.said.c_str(), step,
                         base::systemErrorText(errno).c_str());
        std::fflush(nullptr);
        ::_exit(status);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return 2;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    std::fprintf(stderr, "%s: the read of %s as %s ended by signal %d (%s)\n", kProgram, path, reader.said.c_str(),
                 WTERMSIG(status), ::strsignal(WTERMSIG(status)));
    return 2;
}

int commandLineFault(const std::string& fault) {
    std::fprintf(stderr, "%s: %s\n%s", kProgram, fault.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const base::Result<Options> parsed = parseOptions(argc, argv);
    if (!parsed) return commandLineFault(parsed.error().text);
    const Options& options = parsed.value();
    if (options.help) {
        std::printf("%s%s%s%s", kUsage, kHelpToPath, kEnvFilePath.c_str(), kHelp);
        return 0;
    }
    if (options.version) {
        std::fputs("authorize-redirect " AUTHORIZE_REDIRECT_VERSION "\n"
                   "AUTHORIZE_HOST=" AUTHORIZE_HOST "\n"
                   "SITE_HOST=" SITE_HOST "\n",
                   stdout);
        return 0;
    }

    const base::Result<std::optional<Reader>> reader = readerOf(options);
    if (!reader) return commandLineFault(reader.error().text);

    // The service's own environment never sets the client ID under its
    // packaged unit: the Location shown is the one the file gives.
    if (options.show) ::unsetenv(kClientIdVariable);

    const event::MemoryPlan plan = event::processMemoryPlan();
    const std::size_t usableBytes = event::usableMemoryBytes();
    if (!reader.value()) return checkFile(options, plan, usableBytes, nullptr);
    const Reader& as = *reader.value();
    return statusAs(as, options.path, [&] { return checkFile(options, plan, usableBytes, &as); });
}
