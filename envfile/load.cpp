#include "envfile/load.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "envfile/environment.hpp"
#include "envfile/file_read.hpp"
#include "envfile/parse.hpp"

namespace envfile {
namespace {

using base::Ok;
using base::Result;

// What a thread keeps between loads, at most: enough for files of tens of
// thousands of variables, a few megabytes in all.
constexpr std::size_t kKeptTextBytes = 1024 * 1024;
constexpr std::size_t kKeptEntries = 65536;

// The last text this thread parsed without error, with its entries. The
// same bytes always parse to the same entries, so a file that has not
// changed since (the service's steady state) is compared, not parsed again.
struct LastParse {
    bool valid = false;
    std::string text;
    EnvEntries entries;
};

}  // namespace

Result<Ok> loadEnvFile(const std::string& path) {
    const Result<std::string_view> text = readWholeFile(path);
    if (!text) return text.error();

    thread_local LastParse last;
    EnvEntries& entries = last.entries;
    if (!last.valid || last.text != text.value()) {
        last.valid = false;
        const Result<Ok> parsed = parseEnvTextInto(text.value(), entries);
        if (!parsed) return parsed.error();
        if (text.value().size() <= kKeptTextBytes && entries.size() <= kKeptEntries) {
            last.text.assign(text.value());
            last.valid = true;
        }
    }

    // One pass over the environment, each name looked up in the file's map:
    // asking the environment for each of the file's names would cost the
    // product of the two sizes.
    thread_local std::vector<unsigned char> present;
    present.assign(entries.size(), 0);
    forEachEnvironmentName([&](std::string_view name) {
        if (const EnvEntries::Entry* entry = entries.findEntry(name)) present[entry - entries.begin()] = 1;
    });
    // A setting the system refuses is skipped without a word. A name found
    // set stays set; one found missing may have been set by another thread
    // since, so the addition looks again under its exclusive hold.
    thread_local std::vector<Setting> missing;
    missing.clear();
    for (const EnvEntries::Entry& entry : entries)
        if (present[&entry - entries.begin()] == 0 && isSettableEnvironmentVariable(entry.name, entry.value))
            missing.push_back({entry.name, entry.value});
    addMissingEnvironmentVariables(missing);
    if (!last.valid && entries.size() > kKeptEntries) entries = EnvEntries{};
    return Ok{};
}

}  // namespace envfile
