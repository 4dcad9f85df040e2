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

void forEachEnvironmentName(const std::function<void(std::string_view)>& fn) {
    std::shared_lock lock(environmentLock());
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* text = *entry;
        if (const char* equals = std::strchr(text, '=')) fn(std::string_view(text, equals - text));
    }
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

void setEnvironmentVariables(const std::vector<Setting>& settings) {
    if (settings.empty()) return;
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(settings.size());
    for (std::size_t i = 0; i < settings.size(); ++i) index.emplace(settings[i].name, i);
    std::vector<bool> placed(settings.size(), false);

    std::unique_lock lock(environmentLock());
    OwnedEnvironment& environment = owned();
    std::size_t count = 0;
    while (environ != nullptr && environ[count] != nullptr) ++count;
    std::vector<char*>* entries = environment.entries;
    const std::size_t room = 2 * (count + settings.size()) + 1;
    if (entries == nullptr || environ != entries->data()) {
        // Taken over from the C library (or given back to it by a setenv
        // since): a copy of its array.
        entries = new std::vector<char*>();
        entries->reserve(room);
        entries->assign(environ, environ + count);
    } else {
        // unsetenv closes gaps in place, so the array may end earlier.
        entries->resize(count);
        if (entries->capacity() < count + settings.size() + 1) {
            auto* larger = new std::vector<char*>();
            larger->reserve(room);
            larger->assign(entries->begin(), entries->end());
            entries = larger;
        }
    }
    // A name present already has its entry replaced in place.
    for (std::size_t i = 0; i < count; ++i) {
        const char* equals = std::strchr((*entries)[i], '=');
        if (equals == nullptr) continue;
        const auto found = index.find(std::string_view((*entries)[i], std::size_t(equals - (*entries)[i])));
        if (found == index.end() || placed[found->second]) continue;
        (*entries)[i] = entryText(settings[found->second].name, settings[found->second].value);
        placed[found->second] = true;
    }
    for (std::size_t i = 0; i < settings.size(); ++i)
        if (!placed[i]) entries->push_back(entryText(settings[i].name, settings[i].value));
    entries->push_back(nullptr);
    if (entries != environment.entries && environment.entries != nullptr) environment.retired.push_back(environment.entries);
    environment.entries = entries;
    environ = entries->data();
}

}  // namespace envfile
