// parseEnvText on a typical file, and loadEnvFile on it once every name is
// already set (the steady state of the service: read, parse, set nothing),
// for the typical file and for files of many variables, where the cost of a
// load must grow with the file and no faster.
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

// The typical file for 0, else that many variables of about 25 bytes a line.
std::string fileOf(long variables) {
    if (variables == 0) return kTypicalFile;
    std::string text;
    for (long i = 0; i < variables; ++i) text += "BENCH_VAR_" + std::to_string(i) + "=value_" + std::to_string(i) + "\n";
    return text;
}

void BM_ParseEnvText(benchmark::State& state) {
    for (auto _ : state) {
        auto result = envfile::parseEnvText(kTypicalFile);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(state.iterations() * kTypicalFile.size());
}
BENCHMARK(BM_ParseEnvText);

// As loadEnvFile parses: into a map reused from the previous parse.
// Argument as for BM_LoadEnvFileAllSet below, of which this is a part.
void BM_ParseEnvTextReused(benchmark::State& state) {
    const std::string text = fileOf(state.range(0));
    envfile::EnvEntries entries;
    for (auto _ : state) {
        auto result = envfile::parseEnvTextInto(text, entries);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_ParseEnvTextReused)->Arg(0)->Arg(10000)->Arg(20000);

// Argument: the number of variables (0: the typical file). The first load
// sets them all; the timed loads find every name set. The variables are
// removed afterwards, so each case meets an environment of its own size.
void BM_LoadEnvFileAllSet(benchmark::State& state) {
    char dir[] = "/tmp/envbench-XXXXXX";
    const std::string path = std::string(::mkdtemp(dir)) + "/.env";
    const std::string text = fileOf(state.range(0));
    std::ofstream(path) << text;
    if (!envfile::loadEnvFile(path).ok()) state.SkipWithError("load failed");
    for (auto _ : state) {
        auto result = envfile::loadEnvFile(path);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(state.iterations() * text.size());
    for (long i = 0; i < state.range(0); ++i) ::unsetenv(("BENCH_VAR_" + std::to_string(i)).c_str());
    ::unlink(path.c_str());
    ::rmdir(dir);
}
BENCHMARK(BM_LoadEnvFileAllSet)->Arg(0)->Arg(10000)->Arg(20000)->Unit(benchmark::kMicrosecond);

// The first load of a file whose names are all new: each timed load sets
// as many variables again, under names no earlier load used.
void BM_LoadEnvFileAllNew(benchmark::State& state) {
    char dir[] = "/tmp/envbench-XXXXXX";
    const std::string path = std::string(::mkdtemp(dir)) + "/.env";
    static long generation = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string text;
        const std::string prefix = "BENCH_NEW_" + std::to_string(++generation) + "_";
        for (long i = 0; i < state.range(0); ++i) text += prefix + std::to_string(i) + "=v\n";
        std::ofstream(path) << text;
        state.ResumeTiming();
        auto result = envfile::loadEnvFile(path);
        benchmark::DoNotOptimize(result);
    }
    ::unlink(path.c_str());
    ::rmdir(dir);
}
BENCHMARK(BM_LoadEnvFileAllNew)->Arg(10000)->Arg(20000)->Arg(40000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
