// zept-speedtest: one speed test against a measurement server, from a shell.
//
// Progress goes to standard error (a live bar on a terminal, one line per record otherwise),
// a short summary to standard output (unless the result document goes there). Exit status 0
// on success, 1 with the error text on failure, 2 for a bad command line. Ctrl-C stops the run.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "client/ZeptClient.h"
#include "shared/Log.h"

namespace {

using shared::client::config::ClientConfig;
using shared::client::status::MeasurementStatus;

constexpr const char* usage = R"(usage: zept-speedtest --host HOST [options]

  --host HOST             the measurement server (name or address)
  --port N                its TCP port (default 6142)
  --udp-port N            its UDP port (default 6142)
  --tls                   TLS; the server's chain and host name are verified
  --ws                    WebSocket (over TLS with --tls)
  --ca FILE               trust the CA certificates of FILE (PEM) in place of the system's
  --insecure              skip certificate validation (warns; for test servers only)
  --token TEXT            the access token
  --secret KEY            make the access token with this key
  --download-seconds N    length of the download test (default 10)
  --upload-seconds N      length of the upload test (default 10)
  --no-rtt-tcp, --no-rtt-udp, --no-download, --no-upload
                          leave that phase out
  --json FILE             write the result document to FILE ('-': standard output)
  --verbose               the client's log lines on standard error
  --help                  this text
)";

// Set by the signal handler; the client polls it.
std::atomic<bool>* stop_flag = nullptr;

void on_signal(int) {
    if (stop_flag != nullptr) {
        stop_flag->store(true);
    }
}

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

std::optional<std::uint32_t> number(std::string_view text, std::uint32_t max) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > max) {
        return std::nullopt;
    }
    return value;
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
        line << "  rtt " << millis(std::chrono::nanoseconds(*s.rtt_tcp_avg_ns));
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

void print_summary(const shared::client::result::MeasurementResult& r, std::ostream& out) {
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

}  // namespace

int main(int argc, char** argv) {
    ClientConfig config;
    bool host_given = false;
    bool insecure = false;
    std::optional<std::string> json_target;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) {
                return std::nullopt;
            }
            return std::string(argv[++i]);
        };
        auto bad = [&](std::string_view why) {
            std::cerr << "zept-speedtest: " << why << " (" << arg << ")\n" << usage;
            return 2;
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << usage;
            return 0;
        } else if (arg == "--host") {
            auto v = value();
            if (!v) return bad("missing value");
            config.host = *v;
            host_given = true;
        } else if (arg == "--port" || arg == "--udp-port") {
            auto v = value();
            auto n = v ? number(*v, 65535) : std::nullopt;
            if (!n) return bad("needs a port number");
            (arg == "--port" ? config.tcp_port : config.udp_port) = static_cast<std::uint16_t>(*n);
        } else if (arg == "--download-seconds" || arg == "--upload-seconds") {
            auto v = value();
            auto n = v ? number(*v, 3600) : std::nullopt;
            if (!n) return bad("needs a number of seconds");
            (arg == "--download-seconds" ? config.downlink_duration : config.uplink_duration) = std::chrono::seconds(*n);
        } else if (arg == "--tls") {
            config.use_tls = true;
        } else if (arg == "--ws") {
            config.use_websocket = true;
        } else if (arg == "--ca") {
            auto v = value();
            if (!v) return bad("missing file");
            if (!std::ifstream(*v)) return bad("cannot read the CA file");
            // The client's TLS context reads its trust store from here.
            ::setenv("SSL_CERT_FILE", v->c_str(), 1);
        } else if (arg == "--insecure") {
            insecure = true;
        } else if (arg == "--token") {
            auto v = value();
            if (!v) return bad("missing value");
            config.token = *v;
        } else if (arg == "--secret") {
            auto v = value();
            if (!v) return bad("missing value");
            config.secret_key = *v;
        } else if (arg == "--no-rtt-tcp") {
            config.rtt_tcp_enabled = false;
        } else if (arg == "--no-rtt-udp") {
            config.rtt_udp_enabled = false;
        } else if (arg == "--no-download") {
            config.downlink_enabled = false;
        } else if (arg == "--no-upload") {
            config.uplink_enabled = false;
        } else if (arg == "--json") {
            json_target = value();
            if (!json_target) return bad("missing file");
        } else if (arg == "--verbose") {
            verbose = true;
        } else {
            return bad("unknown option");
        }
    }
    if (!host_given) {
        std::cerr << "zept-speedtest: --host is required\n" << usage;
        return 2;
    }
    if (insecure) {
        std::cerr << "zept-speedtest: warning: --insecure: the server's certificate is not checked; "
                     "anyone on the path can read and change the measurement\n";
        config.skip_certificate_validation = true;
    }
    if (verbose) {
        shared::log::set_sink([](shared::log::Level, std::string_view target, std::string_view text) {
            std::cerr << "\n" << target << ": " << text << "\n";
        });
    }

    auto made = client::ZeptClient::create(config, std::make_shared<std::atomic<bool>>(false));
    if (!made) {
        std::cerr << "zept-speedtest: " << made.error() << "\n";
        return 1;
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
    auto outcome = speedtest.run([terminal](const MeasurementStatus& s) { print_progress(s, terminal); });
    if (terminal) {
        std::fprintf(stderr, "\n");
    }
    stop_flag = nullptr;
    if (!outcome) {
        std::cerr << "zept-speedtest: " << outcome.error() << "\n";
        return 1;
    }
    const std::string json = shared::client::result::to_json(*outcome);
    if (json_target) {
        if (*json_target == "-") {
            std::cout << json << "\n";
        } else {
            std::ofstream out(*json_target, std::ios::trunc);
            out << json << "\n";
            if (!out) {
                std::cerr << "zept-speedtest: cannot write " << *json_target << "\n";
                return 1;
            }
        }
    }
    if (!json_target || *json_target != "-") {
        print_summary(*outcome, std::cout);
    }
    return 0;
}
