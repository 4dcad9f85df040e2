// parseEnvText on a typical file, and loadEnvFile on it once every name is
// already set (the steady state of the service: read, parse, set nothing).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "envfile/load.hpp"
#include "envfile/parse.hpp"

namespace {

// Ten lines, about 300 bytes: comments, export, quotes, a reference.
const std::string kTypicalFile =
    "# Spotify application of the site\n"
    "SPOTIFY_CLIENT_ID=0123456789abcdef0123456789abcdef\n"
    "SPOTIFY_CLIENT_SECRET='fedcba9876543210fedcba98'\n"
    "export SITE_NAME=\"Explore music\"\n"
    "SITE_URL=https://example.com # public address\n"
    "CALLBACK_URL=${SITE_URL}/music/explore\n"
    "LOG_LEVEL=info\n"
    "CACHE_DIR=/var/cache/explore\n"
    "FEATURE_FLAGS=\"top-tracks,top-artists\"\n"
    "TIMEOUT_SECONDS=30\n";

void BM_ParseEnvText(benchmark::State& state) {
    for (auto _ : state) {
        auto result = envfile::parseEnvText(kTypicalFile);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(state.iterations() * kTypicalFile.size());
}
BENCHMARK(BM_ParseEnvText);

// As loadEnvFile parses: into a map reused from the previous parse.
void BM_ParseEnvTextReused(benchmark::State& state) {
    envfile::EnvEntries entries;
    for (auto _ : state) {
        auto result = envfile::parseEnvTextInto(kTypicalFile, entries);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(state.iterations() * kTypicalFile.size());
}
BENCHMARK(BM_ParseEnvTextReused);

void BM_LoadEnvFileAllSet(benchmark::State& state) {
    char dir[] = "/tmp/envbench-XXXXXX";
    const std::string path = std::string(::mkdtemp(dir)) + "/.env";
    std::ofstream(path) << kTypicalFile;
    if (!envfile::loadEnvFile(path).ok()) state.SkipWithError("load failed");
    for (auto _ : state) {
        auto result = envfile::loadEnvFile(path);
        benchmark::DoNotOptimize(result);
    }
    ::unlink(path.c_str());
    ::rmdir(dir);
}
BENCHMARK(BM_LoadEnvFileAllSet);

}  // namespace

BENCHMARK_MAIN();
