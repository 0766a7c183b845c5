// zept-speedtest: one speed test against a measurement server, from a shell.
//
// Progress goes to standard error (a live bar on a terminal, one line per phase otherwise),
// a short summary to standard output (unless the result document goes there). Exit status 0
// when every enabled phase gave its figures; 1 with the error text when the run failed, a
// phase gave none (the failed phases are named) or the summary or the document could not be
// written; 2 for a bad command line; 128 plus the signal's number when Ctrl-C (or SIGTERM)
// stopped the run. A run that fails or is stopped keeps the phases it finished, in the
// summary and in the document. With --json the document is written in every case but a bad
// command line, with an "error" member when the status is not 0.

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <string_view>
#include <vector>

#include "PhaseLines.h"
#include "platform_command_line/CommandLine.h"
#include "platform_command_line/InputFile.h"
#include "client/ZeptClient.h"
#include "shared/ControlEscape.h"
#include "shared/client/result/FailedPhases.h"
#include "shared/Log.h"

namespace {

using shared::client::config::ClientConfig;
using shared::client::result::MeasurementResult;
using shared::client::status::MeasurementStatus;
using tervane::command_line::UsageError;

constexpr const char* usage = R"(usage: zept-speedtest --host HOST [options]
Options take their value as --option VALUE or --option=VALUE. An option of a phase left out
(--upload-seconds with --no-upload, ...) or one another overrules (--ca with --insecure) is
refused.

  --host HOST             the measurement server (name or address)
  --port N                its TCP port, 1 to 65535 (default 6142)
  --udp-port N            its UDP port, 1 to 65535 (default: the TCP port)
  --tls                   TLS; the server's chain and host name are verified
  --ws                    WebSocket (over TLS with --tls)
  --ca FILE               with --tls: trust the CA certificates of FILE (PEM) in place of
                          the system's; a file without one is refused before the run
  --insecure              with --tls: skip certificate validation (warns; for test servers only)
  --token-file FILE       read the access token from FILE
  --secret-file FILE      read the key that signs the access token from FILE
  --token TEXT, --secret KEY
                          the same on the command line, where every local user can read
                          them; without any of the four, ZEPT_TOKEN or ZEPT_SECRET from
                          the environment (one credential only); without any credential
                          the token is signed with an empty key (for servers that check none)
  --download-seconds N    length of the download test, 1 to 3600 (default 10)
  --upload-seconds N      length of the upload test, 1 to 3600 (default 10)
  --connections N         parallel connections of the download and of the upload test,
                          1 to 255 (default 4)
  --download-connections N, --upload-connections N
                          the same for one test alone, over --connections
  --no-rtt-tcp, --no-rtt-udp, --no-download, --no-upload
                          leave that phase out
  --json FILE             write the result document to FILE ('-': standard output)
  --verbose               the client's log lines on standard error, each on a line of its own
  --version               the program's version
  --help                  this text

)";

constexpr const char* usageOutput = R"(
Progress goes to standard error: a live bar on a terminal, else one line per phase. The
summary gives each round-trip time's median and mean, its jitter (the mean rise of the
round-trip time from one ping to the next), the UDP loss, and each test's throughput as the
mean over the test, in bits/sec, Kbits/sec, Mbits/sec or Gbits/sec (units of 1000).

Exit status: 0 with the figures of every enabled phase; 1 when the run failed, a phase gave
no figures (the error names it) or the summary or the document could not be written; 2 for
a bad command line; 128 plus the signal's number when a signal stopped the run (130 after
Ctrl-C, 143 after SIGTERM). Every phase asked for has its line in the summary: its figures, or
why it has none. A run that fails or is stopped keeps the phases it finished in the summary
and in the document.
)";

// The usage text, with what a run takes besides the two tests from the client's own settings.
std::string usage_text() {
    const ClientConfig d;
    const auto s = [](shared::Duration value) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(value).count());
    };
    const auto ms = [](shared::Duration value) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(value).count());
    };
    const auto tcp_pings = d.rtt_tcp_num_pings * d.rtt_tcp_delay;
    const auto udp_pings = d.rtt_udp_num_pings * d.rtt_udp_delay;
    char phases[640];
    std::snprintf(phases, sizeof phases,
                  "A run takes at least %lld s besides the two tests: the connection set-up, a download\n"
                  "pretest of %lld s (ahead of the RTT TCP phase and of the download), the RTT TCP phase\n"
                  "(%u pings %lld ms apart, at most %lld s), the RTT UDP phase (%u pings %lld ms apart,\n"
                  "about %lld s, at most %lld s) and an upload pretest of %lld s ahead of the upload;\n"
                  "the --no-* options leave phases out.\n",
                  s(d.downlink_pretest_duration + tcp_pings + udp_pings + d.uplink_pretest_duration),
                  s(d.downlink_pretest_duration), d.rtt_tcp_num_pings, ms(d.rtt_tcp_delay), s(d.rtt_tcp_timeout),
                  d.rtt_udp_num_pings, ms(d.rtt_udp_delay), s(udp_pings), s(d.rtt_udp_timeout),
                  s(d.uplink_pretest_duration));
    return std::string(usage) + phases + usageOutput;
}

constexpr int exitFailed = 1;

// Set by the signal handler; the client polls the flag.
std::atomic<bool>* stop_flag = nullptr;
volatile sig_atomic_t caught_signal = 0;

void on_signal(int number) {
    caught_signal = number;
    if (stop_flag != nullptr) {
        stop_flag->store(true);
    }
}

// Error texts may hold what a server sent: printed only with their control characters written out.
std::string printable(std::string_view text) { return shared::escape_control(text); }

const char* phase_name(shared::client::status::MeasurementPhase phase) {
    using P = shared::client::status::MeasurementPhase;
    switch (phase) {
        case P::Init: return "init";
        case P::DownlinkPretest: return "download pretest";
        case P::RttTcp: return "RTT TCP";
        case P::RttUdp: return "RTT UDP";
        case P::DownlinkTest: return "download";
        case P::UplinkPretest: return "upload pretest";
        case P::UplinkTest: return "upload";
    }
    return "init";
}

// A rate as iperf3 gives it: bits/sec in steps of 1000 up to Gbits/sec, three digits.
std::string rate(double bps) {
    static constexpr const char* units[] = {"bits/sec", "Kbits/sec", "Mbits/sec", "Gbits/sec", "Tbits/sec"};
    std::size_t unit = 0;
    double value = std::max(bps, 0.0);
    while (value >= 1000.0 && unit + 1 < std::size(units)) {
        value /= 1000.0;
        ++unit;
    }
    char text[48];
    std::snprintf(text, sizeof text, value < 9.995 ? "%.2f %s" : value < 99.95 ? "%.1f %s" : "%.0f %s", value,
                  units[unit]);
    return text;
}

std::string millis(std::chrono::nanoseconds d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(d.count()) / 1e6);
    return text;
}

// A whole decimal number in [min, max]; "6142abc", "-1" and "" are none.
std::uint32_t number(const std::string& option, const std::string& text, std::uint32_t min, std::uint32_t max) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
        throw UsageError{"--" + option + " needs a whole number from " + std::to_string(min) + " to " +
                         std::to_string(max) + ", not '" + printable(text) + "'"};
    }
    return value;
}

// A --ca file the TLS library takes CA certificates from, or a usage error naming it: it is read
// the way the client's trust store reads it, so that a file that would give no trust anchor is
// refused before anything is sent.
void check_ca_file(const std::string& path) {
    if (const auto why = tervane::command_line::unusableInputFile(path, printable(path))) {
        throw UsageError{"--ca: " + *why};
    }
    X509_STORE* store = X509_STORE_new();
    int certificates = 0;
    if (store != nullptr && X509_STORE_load_file(store, path.c_str()) == 1) {
        const STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
        for (int k = 0; k < sk_X509_OBJECT_num(objects); ++k) {
            if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, k)) == X509_LU_X509) {
                ++certificates;
            }
        }
    }
    X509_STORE_free(store);
    ERR_clear_error();
    if (certificates == 0) {
        throw UsageError{"--ca: " + printable(path) + " holds no PEM certificate"};
    }
}

// A credential from a file: its first line, without the line break.
std::string read_credential(const std::string& option, const std::string& path) {
    const std::string shown = printable(path);
    if (const auto why = tervane::command_line::unusableInputFile(path, shown)) {
        throw UsageError{"--" + option + ": " + *why};
    }
    std::ifstream in(path);
    if (!in) {
        throw UsageError{"--" + option + ": cannot read " + shown + ": " + std::strerror(errno)};
    }
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (line.empty()) {
        throw UsageError{"--" + option + ": the first line of " + shown + " is empty"};
    }
    return line;
}

struct Settings {
    ClientConfig config;
    bool insecure = false;
    bool verbose = false;
    std::optional<std::string> json_target;
    std::optional<std::string> ca;  // --ca's file
};

// The options of the usage text: those with a value, then the switches.
constexpr const char* valueOptions[] = {
    "host", "port", "udp-port", "ca", "token", "token-file", "secret", "secret-file",
    "download-seconds", "upload-seconds", "connections", "download-connections", "upload-connections",
    "json",
};
constexpr const char* switchOptions[] = {
    "tls", "ws", "insecure", "no-rtt-tcp", "no-rtt-udp", "no-download", "no-upload", "verbose",
};

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t k = 0; k < names.size(); ++k) {
        text += (k == 0 ? "" : k + 1 == names.size() ? " and " : ", ") + names[k];
    }
    return text;
}

// An option of the phases the run leaves out would be taken without a word: a usage error that
// names the options that leave it without use.
void refuse_unused(const std::map<std::string, std::string>& given, const ClientConfig& config) {
    const auto has = [&given](const char* name) { return given.count(name) != 0; };
    const auto refuse = [](const char* option, const std::vector<std::string>& by, const char* because) {
        throw UsageError{std::string("--") + option + " has no use with " + listed(by) + ": " + because};
    };
    // The download pretest and the TCP pings run over the download connections too.
    const bool download_connections = config.downlink_enabled || config.rtt_tcp_enabled;
    const std::vector<std::string> no_download_connections = {"--no-download", "--no-rtt-tcp"};
    if (has("udp-port") && !config.rtt_udp_enabled) refuse("udp-port", {"--no-rtt-udp"}, "no UDP ping is sent");
    if (has("download-seconds") && !config.downlink_enabled) {
        refuse("download-seconds", {"--no-download"}, "the download test is left out");
    }
    if (has("upload-seconds") && !config.uplink_enabled) {
        refuse("upload-seconds", {"--no-upload"}, "the upload test is left out");
    }
    if (has("download-connections") && !download_connections) {
        refuse("download-connections", no_download_connections, "nothing runs over the download connections");
    }
    if (has("upload-connections") && !config.uplink_enabled) {
        refuse("upload-connections", {"--no-upload"}, "the upload test is left out");
    }
    if (has("connections")) {
        const bool download_takes = download_connections && !has("download-connections");
        const bool upload_takes = config.uplink_enabled && !has("upload-connections");
        if (!download_takes && !upload_takes) {
            std::vector<std::string> by = has("download-connections") ? std::vector<std::string>{"--download-connections"}
                                                                      : no_download_connections;
            by.push_back(has("upload-connections") ? "--upload-connections" : "--no-upload");
            refuse("connections", by, "no connection count is left for it to set");
        }
    }
}

// The settings of the command line, or nullopt after --help or --version (printed already).
// The options are read first and judged together: most rules tie two or more of them.
std::optional<Settings> parse(tervane::command_line::Options& options, int argc, char** argv) {
    std::map<std::string, std::string> given;
    for (const char* name : valueOptions) {
        options.value(name, [&given, name](const std::string& value) { given[name] = value; });
    }
    for (const char* name : switchOptions) {
        options.flag(name, [&given, name] { given[name]; });
    }
    if (!options.eachOnce().parseOrThrow(argc, argv, std::cout)) {
        return std::nullopt;
    }
    const auto text = [&](const char* name) -> std::optional<std::string> {
        const auto found = given.find(name);
        if (found == given.end()) {
            return std::nullopt;
        }
        return found->second;
    };
    const auto has = [&](const char* name) { return given.count(name) != 0; };

    Settings settings;
    ClientConfig& config = settings.config;
    const auto host = text("host");
    if (!host || host->empty()) {
        throw UsageError{"--host is required"};
    }
    config.host = *host;
    if (auto v = text("port")) config.tcp_port = static_cast<std::uint16_t>(number("port", *v, 1, 65535));
    // A server takes its UDP pings on its TCP port's number unless told otherwise.
    config.udp_port = config.tcp_port;
    if (auto v = text("udp-port")) config.udp_port = static_cast<std::uint16_t>(number("udp-port", *v, 1, 65535));
    if (auto v = text("download-seconds")) {
        config.downlink_duration = std::chrono::seconds(number("download-seconds", *v, 1, 3600));
    }
    if (auto v = text("upload-seconds")) {
        config.uplink_duration = std::chrono::seconds(number("upload-seconds", *v, 1, 3600));
    }
    // The one-direction options win over --connections whatever their order.
    for (const char* name : {"connections", "download-connections", "upload-connections"}) {
        const auto v = text(name);
        if (!v) {
            continue;
        }
        const auto count = static_cast<std::uint8_t>(number(name, *v, 1, 255));
        if (std::string_view(name) != "upload-connections") config.downlink_connections = count;
        if (std::string_view(name) != "download-connections") config.uplink_connections = count;
    }
    config.use_tls = has("tls");
    config.use_websocket = has("ws");
    for (const char* name : {"ca", "insecure"}) {
        if (has(name) && !config.use_tls) {
            throw UsageError{std::string("--") + name + " needs --tls"};
        }
    }
    if (has("ca") && has("insecure")) {
        throw UsageError{"--ca and --insecure exclude each other: --insecure checks no certificate"};
    }
    if (auto v = text("ca")) {
        check_ca_file(*v);
        // The client's TLS context reads its trust store from here.
        ::setenv("SSL_CERT_FILE", v->c_str(), 1);
        settings.ca = *v;
    }
    settings.insecure = has("insecure");
    config.rtt_tcp_enabled = !has("no-rtt-tcp");
    config.rtt_udp_enabled = !has("no-rtt-udp");
    config.downlink_enabled = !has("no-download");
    config.uplink_enabled = !has("no-upload");
    if (!config.rtt_tcp_enabled && !config.rtt_udp_enabled && !config.downlink_enabled && !config.uplink_enabled) {
        throw UsageError{"every phase is left out: nothing to measure"};
    }
    refuse_unused(given, config);

    // One credential: a file or the command line, else the environment.
    std::vector<std::string> named;
    for (const char* name : {"token", "token-file", "secret", "secret-file"}) {
        if (has(name)) named.push_back(std::string("--") + name);
    }
    if (named.size() > 1) {
        throw UsageError{named[0] + " and " + named[1] + " exclude each other: give one credential"};
    }
    if (auto v = text("token")) config.token = *v;
    if (auto v = text("secret")) config.secret_key = *v;
    if (auto v = text("token-file")) config.token = read_credential("token-file", *v);
    if (auto v = text("secret-file")) config.secret_key = read_credential("secret-file", *v);
    if (named.empty()) {
        const char* token = std::getenv("ZEPT_TOKEN");
        const char* secret = std::getenv("ZEPT_SECRET");
        if (token != nullptr && *token != '\0' && secret != nullptr && *secret != '\0') {
            throw UsageError{"ZEPT_TOKEN and ZEPT_SECRET are both set: give one credential"};
        }
        if (token != nullptr && *token != '\0') config.token = token;
        if (secret != nullptr && *secret != '\0') config.secret_key = secret;
    }

    settings.json_target = text("json");
    settings.verbose = has("verbose");
    return settings;
}

// The progress on standard error: on a terminal a bar redrawn with every record; otherwise one
// line per phase, written when the next phase begins or the run ends, with the phase's last
// state and the figures it gave. With --verbose the client's log lines go between them.
//
// Threads: records come on a worker thread, log lines on any; finish once the run returned.
class Progress {
public:
    explicit Progress(bool terminal)
        : terminal_(terminal), lines_([](const std::string& line) {
              std::fprintf(stderr, "%s\n", line.c_str());
              std::fflush(stderr);
          }) {}

    // On a worker thread, one record at a time (ZeptClient::run).
    void record(const MeasurementStatus& record) {
        using P = shared::client::status::MeasurementPhase;
        std::lock_guard lock(mutex_);
        // A record carries a figure of its own phase only, and not every record of the phase
        // does (the one that closes a run with failed phases has none): the phase's figure so
        // far stays on its line (PhaseFigure, the rule of both programs' lines).
        MeasurementStatus s = record;
        const auto keep = [this, &s](auto& own) {
            using Figure = typename std::remove_reference_t<decltype(own)>::value_type;
            const auto shown = figure_.take(phase_name(s.phase), own ? std::optional<double>(*own) : std::nullopt);
            own = shown ? std::optional<Figure>(static_cast<Figure>(*shown)) : std::nullopt;
        };
        switch (s.phase) {
            case P::RttTcp: keep(s.rtt_tcp_avg_ns); break;
            case P::RttUdp: keep(s.rtt_udp_avg_ns); break;
            case P::DownlinkTest: keep(s.downlink_bps); break;
            case P::UplinkTest: keep(s.uplink_bps); break;
            default: figure_.take(phase_name(s.phase), std::nullopt); break;
        }
        if (terminal_) {
            draw(s);
            return;
        }
        if (s.phase != P::Init) {
            lines_.record(phase_name(s.phase), line(s));
        }
    }

    // Once the run has returned: the end of the bar, or the last phase's line. The record that
    // closes a run with failed phases stands at 100 %, with the figure its phase gave before: a
    // failed last phase says so instead, on the bar as on its line.
    void finish(const std::vector<std::string>& failed_names) {
        std::lock_guard lock(mutex_);
        if (terminal_) {
            if (std::find(failed_names.begin(), failed_names.end(), bar_phase_) != failed_names.end()) {
                bar_ = bar_fill_ + failed_line(bar_phase_);
                std::fprintf(stderr, "\r\033[K%s", bar_.c_str());
            }
            std::fprintf(stderr, "\n");
            std::fflush(stderr);
            return;
        }
        lines_.finish(failed_names, failed_line);
    }

    // A log line on a line of its own; on a terminal the bar goes out of its way and is drawn
    // again below it.
    void log(const std::string& text) {
        std::lock_guard lock(mutex_);
        if (terminal_) {
            std::fprintf(stderr, "\r\033[K%s\n%s", text.c_str(), bar_.c_str());
        } else {
            std::fprintf(stderr, "%s\n", text.c_str());
        }
        std::fflush(stderr);
    }

private:
    static std::string failed_line(const std::string& phase) {
        char text[32];
        std::snprintf(text, sizeof text, "%-16s failed", phase.c_str());
        return text;
    }

    static std::string line(const MeasurementStatus& s) {
        std::string text;
        char head[96];
        std::snprintf(head, sizeof head, "%-16s %5.1f %%  total %5.1f %%", phase_name(s.phase), s.phase_progress,
                      s.total_progress);
        text = head;
        // The figure of the record's own phase: a test's rate is the mean since its start, over
        // all its connections.
        using P = shared::client::status::MeasurementPhase;
        const auto add_rtt = [&text](const std::optional<std::uint64_t>& ns) {
            if (ns) text += "  mean RTT " + millis(std::chrono::nanoseconds(*ns));
        };
        const auto add_rate = [&text](const std::optional<float>& bps) {
            if (bps) text += "  mean " + rate(*bps);
        };
        switch (s.phase) {
            case P::RttTcp: add_rtt(s.rtt_tcp_avg_ns); break;
            case P::RttUdp: add_rtt(s.rtt_udp_avg_ns); break;
            case P::DownlinkTest: add_rate(s.downlink_bps); break;
            case P::UplinkTest: add_rate(s.uplink_bps); break;
            default: break;
        }
        return text;
    }

    void draw(const MeasurementStatus& s) {
        const int width = 20;
        const int filled = static_cast<int>(s.total_progress / 100.0f * width + 0.5f);
        std::string bar(static_cast<std::size_t>(std::clamp(filled, 0, width)), '#');
        bar.resize(width, '.');
        bar_fill_ = "[" + bar + "] ";
        bar_phase_ = phase_name(s.phase);
        bar_ = bar_fill_ + line(s);
        std::fprintf(stderr, "\r\033[K%s", bar_.c_str());
        std::fflush(stderr);
    }

    bool terminal_;
    std::mutex mutex_;
    std::string bar_;  // the bar as last drawn
    std::string bar_fill_;   // its fill, "[###...] "
    std::string bar_phase_;  // the phase of its record
    tervane::cli::PhaseFigure figure_;
    tervane::cli::PhaseLines lines_;
};

std::string utc_text(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

std::string transport_name(const ClientConfig& config) {
    if (config.use_websocket) {
        return config.use_tls ? "WebSocket over TLS" : "WebSocket";
    }
    return config.use_tls ? "TLS" : "TCP";
}

void print_run(const ClientConfig& config, std::chrono::system_clock::time_point started, std::ostream& out) {
    out << "Server:         " << printable(config.host) << " port " << config.tcp_port;
    if (config.rtt_udp_enabled) {
        out << ", UDP port " << config.udp_port;
    }
    out << "\n";
    out << "Transport:      " << transport_name(config) << "\n";
    std::string durations;
    const auto add = [&durations](const std::string& part) { durations += (durations.empty() ? "" : ", ") + part; };
    if (config.downlink_enabled) {
        add("download " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(config.downlink_duration).count()) +
            " s");
    }
    if (config.uplink_enabled) {
        add("upload " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(config.uplink_duration).count()) +
            " s");
    }
    out << "Durations:      " << (durations.empty() ? "no throughput test" : durations) << "\n";
    std::string connections;
    const auto connection_count = [](const char* test, std::uint8_t count) {
        return std::string(test) + " " + std::to_string(count) + (count == 1 ? " connection" : " connections");
    };
    if (config.downlink_enabled) {
        connections = connection_count("download", config.downlink_connections);
    }
    if (config.uplink_enabled) {
        connections += (connections.empty() ? "" : ", ") + connection_count("upload", config.uplink_connections);
    }
    if (!connections.empty()) {
        out << "Connections:    " << connections << "\n";
    }
    out << "Started:        " << utc_text(started) << "\n";
}

// "median 0.165 ms, mean 0.193 ms over 20 pings; jitter mean 0.075 ms" of what the part has;
// `answered` is the count the figures are over, when not every ping was answered.
std::string rtt_line(const shared::client::result::RttResult& rtt, std::optional<std::uint32_t> answered = {}) {
    std::string text;
    const auto add = [&text](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
    if (rtt.rtt_stats) {
        if (rtt.rtt_stats->med_ns) add("median " + millis(*rtt.rtt_stats->med_ns));
        if (rtt.rtt_stats->avg_ns) add("mean " + millis(*rtt.rtt_stats->avg_ns));
    }
    if (answered && !text.empty()) {
        text += " over " + std::to_string(*answered) + (*answered == 1 ? " answered ping" : " answered pings");
    } else if (rtt.num_sent && !text.empty()) {
        text += " over " + std::to_string(*rtt.num_sent) + (*rtt.num_sent == 1 ? " ping" : " pings");
    }
    if (rtt.jitter_stats && rtt.jitter_stats->avg_ns) {
        text += (text.empty() ? "" : "; ") + std::string("jitter mean ") + millis(*rtt.jitter_stats->avg_ns);
    }
    return text;
}

std::string throughput_line(const shared::client::result::ThroughputResult& t) {
    std::string text = rate(static_cast<double>(*t.bps)) + " (mean over the test";
    if (t.connection_stream_info) {
        const auto count = t.connection_stream_info->size();
        text += ", " + std::to_string(count) + (count == 1 ? " connection" : " connections");
    }
    return text + ")";
}

// The figures of every phase the run was asked for, or why a phase has none: the failure of the
// pretest it needs, which kept it from running, else its own cause under the failed-phase rule;
// for a phase that a stop kept from its end, that it was interrupted.
void print_figures(const MeasurementResult& r, const ClientConfig& config,
                   const std::vector<shared::client::result::FailedPhase>& failed, bool stopped, std::ostream& out) {
    using namespace shared::client::result;
    const auto failure = [&failed](const char* key) {
        return std::find_if(failed.begin(), failed.end(), [key](const auto& f) { return f.key == key; });
    };
    const auto without_figures = [&](const char* key, const char* pretest) {
        const bool named = std::any_of(r.errors.begin(), r.errors.end(), [key](const auto& e) { return e.first == key; });
        if (stopped && !named) {
            return std::string("not measured (interrupted)");
        }
        if (const auto before = pretest ? failure(pretest) : failed.end(); before != failed.end()) {
            return "failed (" + before->name + ": " + printable(before->cause) + ")";
        }
        const auto own = failure(key);
        return "failed (" + (own != failed.end() ? printable(own->cause) : std::string("no figures")) + ")";
    };
    if (config.rtt_tcp_enabled) {
        const auto text = r.rtt_tcp && r.rtt_tcp->rtt_result ? rtt_line(*r.rtt_tcp->rtt_result) : std::string();
        out << "RTT TCP:        " << (text.empty() ? without_figures(phaseKeyRttTcp, phaseKeyDownlinkPretest) : text)
            << "\n";
    }
    if (config.rtt_udp_enabled) {
        const auto* udp = r.rtt_udp && r.rtt_udp->rtt_result ? &*r.rtt_udp : nullptr;
        const std::uint32_t sent = udp ? udp->rtt_result->num_sent.value_or(0) : 0;
        const std::uint32_t lost = udp ? udp->num_lost.value_or(0) : 0;
        // The round-trip figures are of the answered pings only.
        const auto text = udp ? rtt_line(*udp->rtt_result, lost > 0 ? std::optional(sent - std::min(lost, sent))
                                                                    : std::nullopt)
                              : std::string();
        out << "RTT UDP:        " << (text.empty() ? without_figures(phaseKeyRttUdp, nullptr) : text) << "\n";
        if (udp) {
            char loss[64];
            std::snprintf(loss, sizeof loss, "%.1f %% (%u of %u)", udp->packet_loss.value_or(0.0f) * 100.0, lost, sent);
            out << "UDP loss:       " << loss << "\n";
        }
    }
    if (config.downlink_enabled) {
        out << "Download:       "
            << (r.dl && r.dl->bps ? throughput_line(*r.dl) : without_figures(phaseKeyDownlink, phaseKeyDownlinkPretest))
            << "\n";
    }
    if (config.uplink_enabled) {
        out << "Upload:         "
            << (r.ul && r.ul->bps ? throughput_line(*r.ul) : without_figures(phaseKeyUplink, phaseKeyUplinkPretest))
            << "\n";
    }
}

// What to add to the error of a run whose server's certificate no trusted CA signed: where the
// trust comes from. Other refusals of the check (a host name the certificate does not name, an
// expired one) are not mended by another CA and get none.
std::string trust_hint(const std::string& error, const Settings& settings) {
    if (!settings.config.use_tls || error.find("certificate verify failed") == std::string::npos) {
        return {};
    }
    for (const long code : {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT,
                            X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,
                            X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE}) {
        if (error.find(X509_verify_cert_error_string(code)) != std::string::npos) {
            return settings.ca ? " (no CA of --ca " + printable(*settings.ca) + " signed the server's certificate)"
                               : " (no trusted CA signed the server's certificate: --ca FILE trusts the CAs of FILE)";
        }
    }
    return {};
}

// `document` (a JSON object) with a member "error" holding `error`.
std::string with_error(std::string document, const std::string& error) {
    const std::string member = "\"error\":" + boost::json::serialize(boost::json::string(error));
    const auto close = document.find_last_of('}');
    if (close == std::string::npos) {
        return "{" + member + "}";
    }
    const bool empty = document.find_first_not_of(" \t\r\n", document.find('{') + 1) == close;
    document.insert(close, (empty ? "" : ",") + member);
    return document;
}

// Writes `text` to `stream` and flushes it: an empty text, or the system's reason why not.
std::string write_out(std::FILE* stream, const std::string& text) {
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    if (std::fflush(stream) != 0 || !written || std::ferror(stream)) {
        return errno != 0 ? std::strerror(errno) : "write error";
    }
    return {};
}

// Where the document goes; a file is opened before the run, so that a bad path ends the
// program before anything is measured.
class JsonOutput {
public:
    explicit JsonOutput(const std::optional<std::string>& target) {
        if (!target) {
            return;
        }
        target_ = *target;
        if (*target != "-") {
            file_ = std::fopen(target->c_str(), "w");
            if (file_ == nullptr) {
                throw UsageError{"--json: cannot write " + *target + ": " + std::strerror(errno)};
            }
        }
    }
    ~JsonOutput() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    JsonOutput(const JsonOutput&) = delete;
    JsonOutput& operator=(const JsonOutput&) = delete;

    bool to_stdout() const { return target_ == "-"; }
    // False (with the reason on standard error) when the document could not be written whole.
    bool write(const std::string& json) {
        if (!target_) {
            return true;
        }
        std::string why = write_out(to_stdout() ? stdout : file_, json + "\n");
        if (why.empty() && file_ != nullptr) {
            // A full device may take the bytes into the cache and refuse them only now.
            errno = 0;
            const int closed = std::fclose(file_);
            file_ = nullptr;
            if (closed != 0) {
                why = errno != 0 ? std::strerror(errno) : "write error";
            }
        }
        if (!why.empty()) {
            std::cerr << "zept-speedtest: cannot write the result document to "
                      << (to_stdout() ? std::string("standard output") : printable(*target_)) << ": " << why << "\n";
            return false;
        }
        return true;
    }

private:
    std::optional<std::string> target_;
    std::FILE* file_ = nullptr;
};

// Whether the summary went out whole (the reason on standard error if not).
bool write_summary(const std::string& summary) {
    const std::string why = write_out(stdout, summary);
    if (!why.empty()) {
        std::cerr << "zept-speedtest: cannot write the summary to standard output: " << why << "\n";
        return false;
    }
    return true;
}

int run(Settings settings) {
    JsonOutput json_out(settings.json_target);
    ClientConfig& config = settings.config;
    if (settings.insecure) {
        std::cerr << "zept-speedtest: warning: --insecure: the server's certificate is not checked; "
                     "anyone on the path can read and change the measurement\n";
        config.skip_certificate_validation = true;
    }
    auto made = client::ZeptClient::create(config, std::make_shared<std::atomic<bool>>(false));
    if (!made) {
        // The client refuses settings the options let through only in combination.
        throw UsageError{printable(made.error())};
    }
    auto& speedtest = **made;
    const auto flag = speedtest.get_stop_flag();
    stop_flag = flag.get();
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    Progress progress(::isatty(STDERR_FILENO) == 1);
    // Detached before `progress` goes: no client thread logs once the run has returned.
    struct DetachSink {
        ~DetachSink() { shared::log::set_sink({}); }
    } detach_sink;
    if (settings.verbose) {
        shared::log::set_sink([&progress](shared::log::Level, std::string_view target, std::string_view text) {
            progress.log(std::string(target) + ": " + printable(text));
        });
    }
    const auto started = std::chrono::system_clock::now();
    auto outcome = speedtest.run_keeping_finished([&progress](const MeasurementStatus& s) { progress.record(s); });
    stop_flag = nullptr;

    // Why the run is no success, and its status: a stop, a failure before the phases, or
    // phases that gave no figures. The finished phases are kept in every case.
    std::string error;
    int status = 0;
    std::vector<std::string> failed_names;
    // Also of a stopped run: its summary names the phases that failed before the stop.
    const auto verdict = shared::client::result::judge_phases(shared::client::result::PhaseSelection::of(config),
                                                              shared::client::result::PhaseParts::of(outcome.result));
    if (caught_signal != 0) {
        error = "interrupted" + (outcome.error ? " (" + printable(*outcome.error) + ")" : std::string());
        status = 128 + caught_signal;
    } else if (outcome.error) {
        error = printable(*outcome.error) + trust_hint(*outcome.error, settings);
        status = exitFailed;
    } else if (!verdict.failed.empty()) {
        error = "failed phases: " + printable(verdict.describe());
        status = exitFailed;
        for (const auto& phase : verdict.failed) {
            failed_names.push_back(phase.name);
        }
    }
    progress.finish(failed_names);

    const std::string json = shared::client::result::to_json(outcome.result);
    bool written = json_out.write(error.empty() ? json : with_error(json, error));
    // A run that measured nothing has no summary: the error says why.
    const bool measured = outcome.result.rtt_tcp || outcome.result.rtt_udp || outcome.result.dl || outcome.result.ul;
    if (!json_out.to_stdout() && (measured || !outcome.error)) {
        std::ostringstream summary;
        print_run(config, started, summary);
        print_figures(outcome.result, config, verdict.failed, caught_signal != 0, summary);
        written = write_summary(summary.str()) && written;
    }
    if (!error.empty()) {
        std::cerr << "zept-speedtest: " << error << "\n";
    }
    if (!written && status == 0) {
        status = exitFailed;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // A command line that cannot run: the reason and a pointer to --help, exit status 2.
    tervane::command_line::Options options("zept-speedtest", usage_text());
    try {
        auto settings = parse(options, argc, argv);
        if (!settings) {
            // --help or --version, printed: a text that did not go out is an error too.
            if (const std::string why = write_out(stdout, ""); !why.empty()) {
                std::cerr << "zept-speedtest: cannot write to standard output: " << why << "\n";
                return exitFailed;
            }
            return 0;
        }
        return run(std::move(*settings));
    } catch (const UsageError& error) {
        options.fail(error.what());
    }
}
