// authorize-redirect-check [--show] [--user NAME] [FILE]: tells, before a
// file is put in place, whether the service would accept it as its
// environment file. FILE defaults to ../music/explore/.env, the file the
// service reads from the same working directory.
//
// The file goes through the service's own loader, so the verdict and the
// message are the service's:
//   status 0, no output   the service accepts the file (with --show, the
//                         Location it would answer with, on standard output);
//   status 1              it would refuse it: standard error gets the line
//                         the service would log before ending,
//                         "YYYY/MM/DD HH:MM:SS Error loading .env file: TEXT";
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
// Run as root, it reads the file as the unprivileged user the service runs
// as (nobody, or NAME), and a refusal's line says so.
// --version prints the version and the hosts the build has compiled in.
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include "envfile/load.hpp"
#include "event/memory_budget.hpp"
#include "http/redirect_response.hpp"
#include "http/status.hpp"
#include "site_hosts.hpp"

namespace {

constexpr const char* kProgram = "authorize-redirect-check";
constexpr const char* kUsage = "usage: authorize-redirect-check [--show] [--user NAME] [FILE] | --version | --help\n";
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
    "  --user NAME   as root, read FILE as user NAME; by default as nobody, the\n"
    "                unprivileged user the service runs as (without root: as\n"
    "                oneself, and NAME must be oneself)\n"
    "  --version     print the version and the hosts built in, one per line\n"
    "  -h, --help    print this help\n"
    "\n"
    "Exit status:\n"
    "  0  the service would accept FILE: nothing is printed (but the Location,\n"
    "     with --show)\n"
    "  1  the service would refuse FILE: standard error gets the line the\n"
    "     service would log, and the user it was read as when not oneself\n"
    "  2  no verdict: a wrong command line, a user FILE cannot be read as, or\n"
    "     a load that failed for want of descriptors or memory\n"
    "  3  the service would accept FILE but cannot load it within the memory\n"
    "     it may use under the limits here: it would answer 503 to every\n"
    "     request, which one line on standard error says\n";
constexpr const char* kUnprivilegedUser = "nobody";
// Where the system has no such user: the id it has by convention.
constexpr uid_t kNobodyId = 65534;

struct Options {
    const char* path = kEnvFilePath.c_str();
    const char* user = nullptr;  // --user NAME; nullptr: nobody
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
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

#if CHECK_USERS_FROM_PASSWD_FILE
std::optional<Reader> lookUpUser(const char* name) {
    std::FILE* users = std::fopen("/etc/passwd", "re");
    if (users == nullptr) return std::nullopt;
    std::optional<Reader> found;
    while (const passwd* entry = ::fgetpwent(users)) {
        if (std::strcmp(entry->pw_name, name) == 0) {
            found = Reader{name, entry->pw_uid, entry->pw_gid, {entry->pw_gid}};
            break;
        }
    }
    std::fclose(users);
    return found;
}
#else
std::optional<Reader> lookUpUser(const char* name) {
    const passwd* entry = ::getpwnam(name);
    if (entry == nullptr) return std::nullopt;
    Reader reader{name, entry->pw_uid, entry->pw_gid, {}};
    int count = 16;
    reader.groups.resize(count);
    while (::getgrouplist(name, reader.gid, reader.groups.data(), &count) < 0)
        reader.groups.resize(count = std::max(count, int(reader.groups.size()) * 2));
    reader.groups.resize(count);
    return reader;
}
#endif

// The user named, or nobody when name is nullptr (its conventional ids
// where the system lacks it); an error for a named user the system lacks.
base::Result<Reader> readerNamed(const char* name) {
    if (const std::optional<Reader> found = lookUpUser(name != nullptr ? name : kUnprivilegedUser)) return *found;
    if (name != nullptr) return base::Error{std::string("no user ") + name};
    return Reader{kUnprivilegedUser, kNobodyId, kNobodyId, {kNobodyId}};
}

struct Ids {
    uid_t euid;
    gid_t egid;
    std::vector<gid_t> groups;
};

base::Result<Ids> currentIds() {
    Ids ids{::geteuid(), ::getegid(), {}};
    const int count = ::getgroups(0, nullptr);
    ids.groups.resize(count > 0 ? count : 0);
    if (count < 0 || ::getgroups(count, ids.groups.data()) != count)
        return base::Error{"getgroups: " + base::systemErrorText(errno), errno};
    return ids;
}

// The user first, since only it may set the groups.
bool restoreIds(const Ids& ids) {
    return ::seteuid(ids.euid) == 0 && ::setegid(ids.egid) == 0 &&
           ::setgroups(ids.groups.size(), ids.groups.data()) == 0;
}

// Calls fn with the effective ids of reader (the groups first, while this
// process may still set them) and this process's own again once it
// returns; fn is not called when reader's ids cannot be taken, which the
// error says. Ends the process with status 2 when its own ids cannot be
// had back, so that nothing after fn runs as reader by accident.
base::Result<base::Ok> asReader(const Reader& reader, const std::function<void()>& fn) {
    const base::Result<Ids> own = currentIds();
    if (!own) return own.error();
    const char* step = "setgroups";
    bool taken = ::setgroups(reader.groups.size(), reader.groups.data()) == 0;
    if (taken) taken = (step = "setegid", ::setegid(reader.gid) == 0);
    if (taken) taken = (step = "seteuid", ::seteuid(reader.uid) == 0);
    const int error = errno;
    if (taken) fn();
    if (!restoreIds(own.value())) {
        std::fprintf(stderr, "%s: cannot take back its own ids after reading as user %s: %s\n", kProgram,
                     reader.name.c_str(), base::systemErrorText(errno).c_str());
        std::fflush(stderr);
        ::_exit(2);
    }
    if (!taken) return base::Error{std::string(step) + ": " + base::systemErrorText(error), error};
    return base::Ok{};
}

double mib(std::size_t bytes) { return double(bytes) / double(1 << 20); }

// The line for a file whose loads would not fit the memory the service
// may hold here (event::loadFits, the rule the service answers by); empty
// when they fit.
std::string beyondMemory(const char* path, const event::MemoryPlan& plan, std::size_t loadBytes) {
    if (event::loadFits(plan, loadBytes)) return {};
    char line[1024];
    std::snprintf(line, sizeof line,
                  "%s: one load of %s holds %s%.1f MiB at its peak, the environment's copies included; "
                  "beside %zu loop%s the service may hold %.1f MiB for its clients and its file under the "
                  "memory limit here (%.1f MiB), so it would answer %s to every request\n",
                  kProgram, path, loadBytes > plan.poolBytes ? "over " : "", mib(std::min(loadBytes, plan.poolBytes)),
                  plan.loops, plan.loops == 1 ? "" : "s", mib(plan.poolBytes), mib(event::usableMemoryBytes()),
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

    // The service runs unprivileged, so root reads as its user; anyone else
    // reads as it always can, as itself.
    std::optional<Reader> reader;
    if (::geteuid() == 0 || options.user != nullptr) {
        const base::Result<Reader> named = readerNamed(options.user);
        if (!named) return commandLineFault(named.error().text);
        if (named.value().uid != ::geteuid() || named.value().gid != ::getegid()) {
            if (::geteuid() != 0)
                return commandLineFault("only root can read as user " + named.value().name);
            reader = named.value();
        }
    }

    // The service's own environment never sets the client ID under its
    // packaged unit: the Location shown is the one the file gives.
    if (options.show) ::unsetenv(kClientIdVariable);

    // Merging into this process's environment changes nothing the verdict
    // depends on: the loader refuses a file for its reading and its format
    // alone.
    const char* path = options.path;
    std::optional<base::Result<std::size_t>> loaded;
    // Stopped where it passes what the service may hold: the check runs
    // within the service's limits, and a load past them would end it.
    const event::MemoryPlan plan = event::processMemoryPlan();
    const auto load = [&] { loaded = envfile::loadPeakBytes(path, plan.poolBytes); };
    if (reader) {
        const base::Result<base::Ok> read = asReader(*reader, load);
        if (!read) {
            std::fprintf(stderr, "%s: cannot read %s as user %s: %s\n", kProgram, path, reader->name.c_str(),
                         read.error().text.c_str());
            return 2;
        }
    } else {
        load();
    }

    if (!*loaded) {
        std::string line = loadErrorLine(loaded->error().text);
        if (reader)
            line += options.user != nullptr ? " (read as user " + reader->name + ")"
                                            : " (read as user " + reader->name +
                                                  ", as the service runs unprivileged; --user NAME reads as another)";
        base::logLine(line);
        return isPassingLoadFailure(loaded->error()) ? 2 : 1;
    }
    if (options.show) {
        std::string clientId;
        envfile::readEnvironmentVariable(kClientIdVariable, clientId);
        httpd::RedirectForm form;
        renderAuthorizeRedirect(clientId, form);
        const std::string line = std::string(locationOf(form)) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
    const std::string beyond = beyondMemory(path, plan, loaded->value());
    if (!beyond.empty()) {
        std::fputs(beyond.c_str(), stderr);
        return 3;
    }
    return 0;
}
