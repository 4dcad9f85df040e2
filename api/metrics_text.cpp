/*
 * Turns one set of readings into the text of the metrics page, appending to a single string from
 * top to bottom. renderMetrics fills a Page and takes the string out at the end. Plain figures go
 * through counter or gauge, which write a family's two header lines and its one sample; families
 * with labels worked out here call family once and then sample for each line. The figures come
 * from the two arguments, so the order of the calls below is the order of the page.
 */
#include "api/metrics_text.hpp"

#include <charconv>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "http/status.hpp"
#include "site_hosts.hpp"

namespace {

using base::metrics::Counter;

// Nothing here checks the order of calls: family must come once before its samples, and a family's
// samples must follow each other, since the format wants each family in one group.
class Page {
public:
    // Name, type and help are written as they stand, so a line feed in the help would split its
    // line in two.
    void family(std::string_view name, std::string_view type, std::string_view help) {
        text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
        text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    }
    // labels: rendered already, e.g. code="302", or empty.
    void sample(std::string_view name, std::string_view labels, double value) {
        text_.append(name);
        // Without labels the braces go too: "name 5" as against "name{code="302"} 5".
        if (!labels.empty()) text_.append("{").append(labels).append("}");
        // The shortest form that reads back as the same double takes at most 24 characters, so 32
        // always suffice and the error code needs no look. It may be an exponent: 100000 comes out
        // as 1e+05, which the format accepts.
        char digits[32];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        // to_chars writes no terminating zero, so the digits are bounded by end.
        text_.append(" ").append(digits, end).append("\n");
    }
    void counter(std::string_view name, std::string_view help, double value) {
        family(name, "counter", help);
        sample(name, {}, value);
    }
    void gauge(std::string_view name, std::string_view help, double value) {
        family(name, "gauge", help);
        sample(name, {}, value);
    }
    // A counter split by one label: a sample for each of its values.
    void counterBy(std::string_view name, std::string_view help, std::string_view label,
                   std::initializer_list<std::pair<std::string_view, double>> samples) {
        // One header serves all the samples. The values are put between quotes unescaped, unlike
        // in quoted, so they must be free of quotes, backslashes and line feeds.
        family(name, "counter", help);
        for (const auto& [value, count] : samples)
            sample(name, std::string(label).append("=\"").append(value).append("\""), count);
    }
    // Moves the text out, so call it last and once: what the page holds afterwards is unspecified.
    std::string take() { return std::move(text_); }

private:
    std::string text_;
};

// A label's value as the format quotes it.
std::string quoted(std::string_view value) {
    std::string out = "\"";
    for (const char c : value) {
        // The backslash goes in first and the character itself follows below: a"b becomes "a\"b".
        if (c == '\\' || c == '"') out += '\\';
        // A line feed becomes a backslash and an n; the continue keeps the raw one, which would
        // end the sample's line, from being added as well.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// The statuses the service answers with are listed from the start, so
// that a rate of each can be had before the first.
bool alwaysListed(int status) {
    for (const httpd::StatusLine& listed : httpd::kStatusLines)
        if (listed.status == status) return true;
    return false;
}

}  // namespace

std::string renderMetrics(const ServiceReadings& service, const std::optional<ProcessReadings>& process) {
    const base::metrics::Totals& totals = service.totals;
    Page page;
    page.family("authorize_redirect_responses_total", "counter", "Responses written, by status code.");
    // Both bounds are inclusive and match the array behind ofStatus, which checks no range: 302
    // reads index 202, and a status past 599 would read beyond the end. A status outside the list
    // appears only once its count is above zero.
    for (int status = base::metrics::kFirstStatus; status <= base::metrics::kLastStatus; ++status)
        if (alwaysListed(status) || totals.ofStatus(status) != 0)
            page.sample("authorize_redirect_responses_total", "code=\"" + std::to_string(status) + "\"",
                        double(totals.ofStatus(status)));
    page.counter("authorize_redirect_connections_accepted_total", "Connections accepted on the service's port.",
                 double(totals.of(Counter::kConnectionsAccepted)));
    page.gauge("authorize_redirect_connections_open", "Connections open now on the service's port.",
               double(service.openConnections));
    // Both reasons are written even at zero, so each series exists before its first event.
    page.counterBy("authorize_redirect_connections_shed_total",
                   "Connections closed to make room: for descriptors, or to keep within the memory budget.", "reason",
                   {{"descriptors", double(totals.of(Counter::kShedForDescriptors))},
                    {"memory", double(totals.of(Counter::kShedForMemory))}});
    page.counter("authorize_redirect_accept_backoffs_total", "Pauses in accepting after a passing failure.",
                 double(totals.of(Counter::kAcceptBackoffs)));
    page.counter("authorize_redirect_file_loads_total", "Loads of the environment file.",
                 double(totals.of(Counter::kFileLoads)));
    page.counterBy("authorize_redirect_unavailable_total",
                   "Requests answered 503 for a passing shortage, by what was short.", "cause",
                   {{"memory", double(totals.of(Counter::kUnavailableMemory))},
                    {"descriptors", double(totals.of(Counter::kUnavailableDescriptors))}});
    page.gauge("authorize_redirect_memory_budget_held_bytes", "Memory held for clients now, of the budget.",
               double(service.memoryHeldBytes));
    page.gauge("authorize_redirect_memory_budget_limit_bytes", "The memory budget for clients.",
               double(service.memoryLimitBytes));
    page.gauge("authorize_redirect_loops", "Event loops serving the port.", double(service.loops));
    page.family("authorize_redirect_event_loop_info", "gauge", "The kind of the event loops: io_uring or epoll.");
    // The fact is carried by the label, as a sample holds only a number; the value is a constant
    // 1.
    page.sample("authorize_redirect_event_loop_info", "kind=" + quoted(service.loopKind), 1);
    page.gauge("authorize_redirect_event_loops_stalled",
               "Event loops that have neither waited for events nor begun a turn for 10 seconds.",
               double(service.stalledLoops));
    page.family("authorize_redirect_connections", "gauge",
                "Connections of the service's port by state: idle (kept alive, no request begun), busy (a "
                "request or its answer under way), closing (answered, the close under way).");
    page.sample("authorize_redirect_connections", "state=\"idle\"", double(service.idleConnections));
    page.sample("authorize_redirect_connections", "state=\"busy\"", double(service.busyConnections));
    page.sample("authorize_redirect_connections", "state=\"closing\"", double(service.closingConnections));
    page.gauge("authorize_redirect_ready",
               "1 while the service would serve its file (what /readyz answers 200 for), 0 otherwise, "
               "draining included.",
               service.ready ? 1 : 0);
    page.gauge("authorize_redirect_client_id_restart_pending",
               "1 when the environment file's SPOTIFY_CLIENT_ID differs from the one in force, which the "
               "first load fixed: only a new process takes the file's up.",
               service.clientIdRestartPending ? 1 : 0);
    // Until a load has succeeded the family is left out whole, since a 0 would read as a load in
    // 1970.
    if (service.lastLoadSuccessSeconds)
        page.gauge("authorize_redirect_last_load_success_timestamp_seconds",
                   "When the last load of the environment file that succeeded ended, in seconds since the epoch.",
                   *service.lastLoadSuccessSeconds);
    page.family("authorize_redirect_build_info", "gauge", "The build: its version and the hosts compiled in.");
    // quoted supplies the quotes and escapes, so the pieces here add only label names and commas.
    page.sample("authorize_redirect_build_info",
                "version=" + quoted(AUTHORIZE_REDIRECT_VERSION) + ",authorize_host=" + quoted(AUTHORIZE_HOST) +
                    ",site_host=" + quoted(SITE_HOST),
                1);
    // Without process readings these families are absent rather than zero, which would pass for
    // real measurements.
    if (process) {
        page.gauge("process_resident_memory_bytes", "Resident memory size in bytes.", process->residentBytes);
        page.gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", process->virtualBytes);
        page.counter("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                     process->cpuSeconds);
        page.gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                   process->startTimeSeconds);
        page.gauge("process_open_fds", "Number of open file descriptors.", process->openFds);
        // Zero, also the field's default, gives no limit to show, so header and sample are both
        // left out.
        if (process->maxFds > 0)
            page.gauge("process_max_fds", "Maximum number of open file descriptors.", process->maxFds);
    }
    return page.take();
}
