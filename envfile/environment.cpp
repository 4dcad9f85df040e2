#include "envfile/environment.hpp"

#include "base/system_error.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

extern char** environ;

namespace envfile {
namespace {

// The value of the entry whose name is `name`, or nullptr. An entry's name is
// its text before the first "=", so a name holding "=" or NUL matches none.
// The caller holds the lock.
const char* findValue(std::string_view name) {
    if (name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return nullptr;
    if (name.empty()) return nullptr;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* text = *entry;
        // Most names differ at their first byte; strncmp stops at the end of
        // a shorter entry.
        if (text[0] == name[0] && std::strncmp(text, name.data(), name.size()) == 0 && text[name.size()] == '=')
            return text + name.size() + 1;
    }
    return nullptr;
}

std::shared_mutex& environmentLock() {
    static std::shared_mutex lock;
    return lock;
}

// The environment array once settings have been added in bulk, with room
// to grow, and the entries' texts. Nothing is ever freed: a reader outside
// the lock (the C library's own getenv) may still hold an old array, and
// every text stays the value of its variable for the life of the process.
// The arrays given up add up to at most the size of the current one.
struct OwnedEnvironment {
    std::vector<char*>* entries = nullptr;  // ends in nullptr; environ points into it
    std::vector<std::vector<char*>*> retired;
    std::vector<std::unique_ptr<char[]>> texts;
};

// Never destroyed: the environment is read until the process is gone.
OwnedEnvironment& owned() {
    static OwnedEnvironment& environment = *new OwnedEnvironment;
    return environment;
}

char* entryText(std::string_view name, std::string_view value) {
    auto text = std::make_unique<char[]>(name.size() + value.size() + 2);
    std::memcpy(text.get(), name.data(), name.size());
    text[name.size()] = '=';
    std::memcpy(text.get() + name.size() + 1, value.data(), value.size());
    text[name.size() + value.size() + 1] = '\0';
    owned().texts.push_back(std::move(text));
    return owned().texts.back().get();
}

}  // namespace

namespace {

// The environment's fingerprint, entry by entry in environ's order: a
// multiply and a rotate mix each address into every bit, and the order
// counts.
struct Fingerprint {
    std::uint64_t print = 0x6a09e667f3bcc908ull;
    std::size_t count = 0;
    void add(const char* entry) {
        print = (print ^ reinterpret_cast<std::uintptr_t>(entry)) * 0x9e3779b97f4a7c15ull;
        print = (print << 29) | (print >> 35);
        ++count;
    }
    std::uint64_t value() const {
        const std::uint64_t v = print ^ count;
        return v == 0 ? 1 : v;
    }
};

}  // namespace

std::uint64_t forEachEnvironmentName(const std::function<void(std::string_view)>& fn) {
    std::shared_lock lock(environmentLock());
    Fingerprint walked;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* text = *entry;
        walked.add(text);
        if (const char* equals = std::strchr(text, '=')) fn(std::string_view(text, equals - text));
    }
    return walked.value();
}

std::uint64_t environmentFingerprint() {
    std::shared_lock lock(environmentLock());
    Fingerprint now;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) now.add(*entry);
    return now.value();
}

void readEnvironmentVariable(std::string_view name, std::string& out) {
    std::shared_lock lock(environmentLock());
    const char* value = findValue(name);
    if (value == nullptr)
        out.clear();
    else
        out.assign(value);
}

bool isSettableEnvironmentVariable(std::string_view name, std::string_view value) {
    return !name.empty() && name.find('=') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos && value.find('\0') == std::string_view::npos;
}

base::Result<base::Ok> setEnvironmentVariable(std::string_view name, std::string_view value) {
    if (!isSettableEnvironmentVariable(name, value)) return base::Error{"setenv: refused", EINVAL};
    const std::string n(name);
    const std::string v(value);
    std::unique_lock lock(environmentLock());
    if (::setenv(n.c_str(), v.c_str(), 1) != 0) {
        const int error = errno;
        return base::Error{"setenv: " + base::systemErrorText(error), error};
    }
    return base::Ok{};
}

namespace {

// Both bulk settings in one: with `replace`, a name present has its entry
// replaced in place; without, it keeps it, and nothing changes when every
// name is present. Whether a name is present is decided under the same
// exclusive hold as the setting.
void mergeSettings(const std::vector<Setting>& settings, bool replace) {
    if (settings.empty()) return;
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(settings.size());
    for (std::size_t i = 0; i < settings.size(); ++i) index.emplace(settings[i].name, i);
    constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);
    std::vector<std::size_t> at(settings.size(), kAbsent);

    std::unique_lock lock(environmentLock());
    std::size_t count = 0;
    std::size_t absent = settings.size();
    for (; environ != nullptr && environ[count] != nullptr; ++count) {
        const char* text = environ[count];
        const char* equals = std::strchr(text, '=');
        if (equals == nullptr) continue;
        const auto found = index.find(std::string_view(text, std::size_t(equals - text)));
        if (found == index.end() || at[found->second] != kAbsent) continue;
        at[found->second] = count;
        --absent;
    }
    if (absent == 0 && !replace) return;

    OwnedEnvironment& environment = owned();
    std::vector<char*>* entries = environment.entries;
    const std::size_t room = 2 * (count + absent) + 1;
    if (entries == nullptr || environ != entries->data()) {
        // Taken over from the C library (or given back to it by a setenv
        // since): a copy of its array.
        entries = new std::vector<char*>();
        entries->reserve(room);
        entries->assign(environ, environ + count);
    } else {
        // unsetenv closes gaps in place, so the array may end earlier.
        entries->resize(count);
        if (entries->capacity() < count + absent + 1) {
            auto* larger = new std::vector<char*>();
            larger->reserve(room);
            larger->assign(entries->begin(), entries->end());
            entries = larger;
        }
    }
    for (std::size_t i = 0; i < settings.size(); ++i) {
        if (at[i] == kAbsent)
            entries->push_back(entryText(settings[i].name, settings[i].value));
        else if (replace)
            (*entries)[at[i]] = entryText(settings[i].name, settings[i].value);
    }
    entries->push_back(nullptr);
    if (entries != environment.entries && environment.entries != nullptr) environment.retired.push_back(environment.entries);
    environment.entries = entries;
    environ = entries->data();
}

}  // namespace

void setEnvironmentVariables(const std::vector<Setting>& settings) { mergeSettings(settings, true); }

void addMissingEnvironmentVariables(const std::vector<Setting>& settings) { mergeSettings(settings, false); }

}  // namespace envfile
