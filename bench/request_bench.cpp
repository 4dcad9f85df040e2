// The protocol core without sockets: a keep-alive connection serving a
// browser's GET head per arrival, a load generator's short heads sixteen to
// an arrival (where no loop runs, and in a loop's turn), and a section of
// 1 MB of fields that arrives 16 bytes at a time, once as a request head
// and once as the trailer section of a chunked body. The handler answers
// with a fixed 302, so that the time is the protocol's.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "http/connection_input.hpp"
#include "http/request_stream.hpp"
#include "http/router.hpp"
#include "http/serve_context.hpp"

namespace {

// As a desktop browser sends it, about 700 bytes.
const std::string kBrowserGet =
    "GET /music/explore?from=home HTTP/1.1\r\n"
    "Host: example.com\r\n"
    "Connection: keep-alive\r\n"
    "sec-ch-ua: \"Chromium\";v=\"124\", \"Google Chrome\";v=\"124\", \"Not-A.Brand\";v=\"99\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
    "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-User: ?1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Referer: https://example.com/\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Accept-Language: en-GB,en;q=0.9,de;q=0.8\r\n"
    "Cookie: session=3f8a9c2e7b6d4f1a0e9c8b7a6d5f4e3c; theme=dark; consent=1\r\n"
    "\r\n";

void answer(httpd::ResponseWriter& writer, const httpd::Request&) {
    writer.start(302);
    writer.header("Location", "https://accounts.example/authorize");
    writer.finish({});
}

// As a load generator sends it.
const std::string kShortGet = "GET / HTTP/1.1\r\nHost: 127.0.0.1:9753\r\n\r\n";

// One head per arrival on a kept-alive connection, served as the loops
// serve an idle connection's arrival: where no loop runs, or with `loop`,
// each arrival in a turn of that loop's.
void keepAlive(benchmark::State& state, const std::string& request, httpd::ServeContext* loop = nullptr) {
    httpd::handle("/", answer);
    httpd::ConnectionInput connection;
    std::string out;
    for (auto _ : state) {
        out.clear();
        if (loop != nullptr) {
            loop->freshInput();
            connection.serve(request, out, *loop);
        } else {
            connection.serve(request, out);
        }
        benchmark::DoNotOptimize(out.data());
    }
    if (out.compare(0, 12, "HTTP/1.1 302") != 0) state.SkipWithError("not answered 302");
    state.SetBytesProcessed(state.iterations() * request.size());
}

void BM_KeepAliveBrowserGet(benchmark::State& state) { keepAlive(state, kBrowserGet); }
BENCHMARK(BM_KeepAliveBrowserGet);

void BM_KeepAliveShortGet(benchmark::State& state) { keepAlive(state, kShortGet); }
BENCHMARK(BM_KeepAliveShortGet);

// Sixteen heads in one arrival, as a pipelining load generator sends them.
void BM_PipelinedShortGets(benchmark::State& state) {
    std::string sixteen;
    for (int i = 0; i < 16; ++i) sixteen += kShortGet;
    keepAlive(state, sixteen);
    state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_PipelinedShortGets);

// The same, each arrival in a turn of a loop of its own, whose handler says
// its answer stays the same for the turn, as the service's does: the first
// head is parsed and routed, the other fifteen answered as it was.
void BM_PipelinedShortGetsInATurn(benchmark::State& state) {
    std::string sixteen;
    for (int i = 0; i < 16; ++i) sixteen += kShortGet;
    httpd::Router router;
    router.handle("/", [](httpd::ResponseWriter& writer, const httpd::Request& request) {
        (void)request.context->inputTurn();
        answer(writer, request);
        writer.sameForTheTurn();
    });
    httpd::ServeContext loop(nullptr, nullptr, nullptr, nullptr, nullptr);
    loop.routeWith(&router);
    keepAlive(state, sixteen, &loop);
    state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_PipelinedShortGetsInATurn);

// About 1 MB of fields, within the head limit.
std::string fieldLines() {
    std::string lines;
    for (int i = 0; lines.size() < 1000000; ++i) lines += "X-Field-" + std::to_string(i) + ": some value\r\n";
    return lines;
}

void feedInPieces(benchmark::State& state, const std::string& request) {
    httpd::handle("/", answer);
    constexpr std::size_t kPieceBytes = 16;
    std::string out;
    for (auto _ : state) {
        out.clear();
        httpd::ConnectionInput connection;
        for (std::size_t at = 0; at < request.size(); at += kPieceBytes)
            connection.serve(std::string_view(request).substr(at, kPieceBytes), out);
        benchmark::DoNotOptimize(out.data());
    }
    if (out.compare(0, 12, "HTTP/1.1 302") != 0) state.SkipWithError("not answered 302");
    state.SetBytesProcessed(state.iterations() * request.size());
}

void BM_HeadFieldsInPieces(benchmark::State& state) {
    feedInPieces(state, "GET / HTTP/1.1\r\nHost: h\r\n" + fieldLines() + "\r\n");
}
BENCHMARK(BM_HeadFieldsInPieces)->Unit(benchmark::kMillisecond);

void BM_TrailerFieldsInPieces(benchmark::State& state) {
    feedInPieces(state, "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n" +
                            fieldLines() + "\r\n");
}
BENCHMARK(BM_TrailerFieldsInPieces)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
