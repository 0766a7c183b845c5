// zept-speedtest: one speed test against a measurement server, from a shell.
//
// Progress goes to standard error (a live bar on a terminal, one line per record otherwise),
// a short summary to standard output (unless the result document goes there). Exit status 0
// when every enabled phase gave its figures; 1 with the error text when the run failed or a
// phase gave none (the failed phases are named); 2 for a bad command line; 128 plus the
// signal's number when Ctrl-C (or SIGTERM) stopped the run. With --json the document is
// written in every case but a bad command line, with an "error" member when the status is
// not 0.

#include <signal.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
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
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform_command_line/CommandLine.h"
#include "client/ZeptClient.h"
#include "shared/ControlEscape.h"
#include "shared/Log.h"

namespace {

using shared::client::config::ClientConfig;
using shared::client::result::MeasurementResult;
using shared::client::status::MeasurementStatus;
using tervane::command_line::UsageError;

constexpr const char* usage = R"(usage: zept-speedtest --host HOST [options]
Options take their value as --option VALUE or --option=VALUE.

  --host HOST             the measurement server (name or address)
  --port N                its TCP port, 1 to 65535 (default 6142)
  --udp-port N            its UDP port, 1 to 65535 (default 6142)
  --tls                   TLS; the server's chain and host name are verified
  --ws                    WebSocket (over TLS with --tls)
  --ca FILE               trust the CA certificates of FILE (PEM) in place of the system's
  --insecure              skip certificate validation (warns; for test servers only)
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
  --verbose               the client's log lines on standard error
  --version               the program's version
  --help                  this text

Exit status: 0 with the figures of every enabled phase; 1 when the run failed or a phase
gave no figures (the error names it); 2 for a bad command line; 130 after Ctrl-C.
)";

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

std::string mbps(double bps) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f Mbit/s", bps / 1e6);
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

// A credential from a file: its first line, without the line break.
std::string read_credential(const std::string& option, const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw UsageError{"--" + option + ": cannot read " + path + ": " + std::strerror(errno)};
    }
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (line.empty()) {
        throw UsageError{"--" + option + ": " + path + " is empty"};
    }
    return line;
}

struct Settings {
    ClientConfig config;
    bool insecure = false;
    bool verbose = false;
    std::optional<std::string> json_target;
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
    if (auto v = text("ca")) {
        if (!std::ifstream(*v)) {
            throw UsageError{"--ca: cannot read " + *v + ": " + std::strerror(errno)};
        }
        // The client's TLS context reads its trust store from here.
        ::setenv("SSL_CERT_FILE", v->c_str(), 1);
    }
    settings.insecure = has("insecure");
    if (settings.insecure && !config.use_tls) {
        throw UsageError{"--insecure needs --tls"};
    }
    config.rtt_tcp_enabled = !has("no-rtt-tcp");
    config.rtt_udp_enabled = !has("no-rtt-udp");
    config.downlink_enabled = !has("no-download");
    config.uplink_enabled = !has("no-upload");
    if (!config.rtt_tcp_enabled && !config.rtt_udp_enabled && !config.downlink_enabled && !config.uplink_enabled) {
        throw UsageError{"every phase is left out: nothing to measure"};
    }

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

void print_progress(const MeasurementStatus& s, bool terminal) {
    std::ostringstream line;
    char head[96];
    std::snprintf(head, sizeof head, "%-16s %5.1f %%  total %5.1f %%", phase_name(s.phase), s.phase_progress,
                  s.total_progress);
    line << head;
    if (s.downlink_bps) {
        line << "  " << mbps(*s.downlink_bps);
    }
    if (s.uplink_bps) {
        line << "  " << mbps(*s.uplink_bps);
    }
    if (s.rtt_tcp_avg_ns) {
        line << "  RTT TCP mean " << millis(std::chrono::nanoseconds(*s.rtt_tcp_avg_ns));
    }
    if (s.rtt_udp_avg_ns) {
        line << "  RTT UDP mean " << millis(std::chrono::nanoseconds(*s.rtt_udp_avg_ns));
    }
    if (terminal) {
        const int width = 20;
        const int filled = static_cast<int>(s.total_progress / 100.0f * width + 0.5f);
        std::string bar(static_cast<std::size_t>(std::clamp(filled, 0, width)), '#');
        bar.resize(width, '.');
        std::fprintf(stderr, "\r\033[K[%s] %s", bar.c_str(), line.str().c_str());
    } else {
        std::fprintf(stderr, "%s\n", line.str().c_str());
    }
    std::fflush(stderr);
}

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

void print_figures(const MeasurementResult& r, std::ostream& out) {
    if (r.rtt_tcp && r.rtt_tcp->rtt_result && r.rtt_tcp->rtt_result->rtt_stats &&
        r.rtt_tcp->rtt_result->rtt_stats->med_ns) {
        out << "RTT TCP median: " << millis(*r.rtt_tcp->rtt_result->rtt_stats->med_ns) << "\n";
    }
    if (r.rtt_udp && r.rtt_udp->rtt_result) {
        if (r.rtt_udp->rtt_result->rtt_stats && r.rtt_udp->rtt_result->rtt_stats->med_ns) {
            out << "RTT UDP median: " << millis(*r.rtt_udp->rtt_result->rtt_stats->med_ns) << "\n";
        }
        char loss[64];
        std::snprintf(loss, sizeof loss, "%.1f %% (%u of %u)", r.rtt_udp->packet_loss.value_or(0.0f) * 100.0,
                      r.rtt_udp->num_lost.value_or(0), r.rtt_udp->rtt_result->num_sent.value_or(0));
        out << "UDP loss:       " << loss << "\n";
    }
    if (r.dl && r.dl->bps) {
        out << "Download:       " << mbps(static_cast<double>(*r.dl->bps)) << "\n";
    }
    if (r.ul && r.ul->bps) {
        out << "Upload:         " << mbps(static_cast<double>(*r.ul->bps)) << "\n";
    }
}

// A phase of the result document: its key there and its name for the user.
struct PhasePart {
    const char* key;
    const char* name;
};
constexpr PhasePart phaseParts[] = {
    {"dl_pretest", "download pretest"}, {"rtt_tcp", "RTT TCP"}, {"rtt_udp", "RTT UDP"},
    {"dl", "download"},                 {"ul_pretest", "upload pretest"}, {"ul", "upload"},
};

// The enabled phases that gave no part, each with its failure's text when the document
// carries one (its "errors" member), in the order the phases run.
std::vector<std::string> failed_phases(const ClientConfig& config, const MeasurementResult& result,
                                       const std::string& json) {
    std::map<std::string, std::string> texts;
    boost::system::error_code ec;
    const boost::json::value doc = boost::json::parse(json, ec);
    if (!ec && doc.is_object()) {
        if (const auto* errors = doc.as_object().if_contains("errors"); errors != nullptr && errors->is_object()) {
            for (const auto& [key, text] : errors->as_object()) {
                if (text.is_string()) {
                    texts[std::string(key)] = std::string(text.as_string());
                }
            }
        }
    }
    // A UDP exchange without a single answer has a loss figure but no round-trip time.
    const bool udp_unanswered =
        result.rtt_udp && (!result.rtt_udp->rtt_result ||
                           result.rtt_udp->num_lost.value_or(0) >= result.rtt_udp->rtt_result->num_sent.value_or(0));
    const std::map<std::string, const char*> missing = {
        {"rtt_tcp", config.rtt_tcp_enabled && !result.rtt_tcp ? "no result" : nullptr},
        {"rtt_udp", !config.rtt_udp_enabled ? nullptr
                    : !result.rtt_udp       ? "no result"
                    : udp_unanswered        ? "no ping answered"
                                            : nullptr},
        {"dl", config.downlink_enabled && !result.dl ? "no result" : nullptr},
        {"ul", config.uplink_enabled && !result.ul ? "no result" : nullptr},
    };
    std::vector<std::string> failed;
    for (const auto& part : phaseParts) {
        const auto text = texts.find(part.key);
        const auto absent = missing.find(part.key);
        if (text != texts.end()) {
            failed.push_back(std::string(part.name) + " (" + printable(text->second) + ")");
        } else if (absent != missing.end() && absent->second != nullptr) {
            failed.push_back(std::string(part.name) + " (" + absent->second + ")");
        }
    }
    return failed;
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
            file_.open(*target, std::ios::trunc);
            if (!file_) {
                throw UsageError{"--json: cannot write " + *target + ": " + std::strerror(errno)};
            }
        }
    }
    bool to_stdout() const { return target_ == "-"; }
    // False (with the reason on standard error) when the file could not be written.
    bool write(const std::string& json) {
        if (!target_) {
            return true;
        }
        if (to_stdout()) {
            std::cout << json << "\n" << std::flush;
            return true;
        }
        file_ << json << "\n";
        file_.flush();
        if (!file_) {
            std::cerr << "zept-speedtest: cannot write " << *target_ << "\n";
            return false;
        }
        return true;
    }

private:
    std::optional<std::string> target_;
    std::ofstream file_;
};

int run(Settings settings) {
    JsonOutput json_out(settings.json_target);
    ClientConfig& config = settings.config;
    const auto fail = [&json_out](const std::string& why, int status) {
        std::cerr << "zept-speedtest: " << why << "\n";
        json_out.write(with_error("{}", why));
        return status;
    };
    if (settings.insecure) {
        std::cerr << "zept-speedtest: warning: --insecure: the server's certificate is not checked; "
                     "anyone on the path can read and change the measurement\n";
        config.skip_certificate_validation = true;
    }
    if (settings.verbose) {
        shared::log::set_sink([](shared::log::Level, std::string_view target, std::string_view text) {
            std::cerr << "\n" << target << ": " << printable(text) << "\n";
        });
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

    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    const auto started = std::chrono::system_clock::now();
    auto outcome = speedtest.run([terminal](const MeasurementStatus& s) { print_progress(s, terminal); });
    if (terminal) {
        std::fprintf(stderr, "\n");
    }
    stop_flag = nullptr;
    if (caught_signal != 0) {
        std::string why = "interrupted";
        if (!outcome) {
            why += " (" + printable(outcome.error()) + ")";
        }
        return fail(why, 128 + caught_signal);
    }
    if (!outcome) {
        return fail(printable(outcome.error()), exitFailed);
    }
    const std::string json = shared::client::result::to_json(*outcome);
    const auto failed = failed_phases(config, *outcome, json);
    std::string error;
    if (!failed.empty()) {
        error = "failed phases: ";
        for (std::size_t i = 0; i < failed.size(); ++i) {
            error += (i == 0 ? "" : "; ") + failed[i];
        }
    }
    const bool written = json_out.write(error.empty() ? json : with_error(json, error));
    if (!json_out.to_stdout()) {
        print_run(config, started, std::cout);
        print_figures(*outcome, std::cout);
    }
    if (!error.empty()) {
        std::cerr << "zept-speedtest: " << error << "\n";
        return exitFailed;
    }
    return written ? 0 : exitFailed;
}

}  // namespace

int main(int argc, char** argv) {
    // A command line that cannot run: the reason, then the usage text, exit status 2.
    tervane::command_line::Options options("zept-speedtest", usage);
    try {
        auto settings = parse(options, argc, argv);
        if (!settings) {
            return 0;
        }
        return run(std::move(*settings));
    } catch (const UsageError& error) {
        options.fail(error.what());
    }
}
