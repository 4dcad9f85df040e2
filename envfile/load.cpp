#include "envfile/load.hpp"

#include <string_view>
#include <vector>

#include "envfile/environment.hpp"
#include "envfile/file_read.hpp"
#include "envfile/parse.hpp"

namespace envfile {
namespace {

using base::Ok;
using base::Result;

constexpr std::size_t kKeptEntries = 4096;

}  // namespace

Result<Ok> loadEnvFile(const std::string& path) {
    const Result<std::string_view> text = readWholeFile(path);
    if (!text) return text.error();

    thread_local EnvEntries entries;
    const Result<Ok> parsed = parseEnvTextInto(text.value(), entries);
    if (!parsed) return parsed.error();

    thread_local std::vector<const EnvEntries::Entry*> missing;
    missing.clear();
    withEnvironmentNames([&](const EnvironmentNames& names) {
        for (const EnvEntries::Entry& entry : entries)
            if (isSettableEnvironmentVariable(entry.name, entry.value) && !names.holds(entry.name))
                missing.push_back(&entry);
    });
    // A setting the system refuses is skipped without a word.
    for (const EnvEntries::Entry* entry : missing) (void)setEnvironmentVariable(entry->name, entry->value);
    if (entries.size() > kKeptEntries) entries = EnvEntries{};
    return Ok{};
}

}  // namespace envfile
