// measurement-peer: the loopback measurement server of the speed-test tests, run on its own.

#include <nlohmann/json.hpp>

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "peers/MeasurementPeer.h"
#include "peers/TestCertificates.h"

using tervane::testing::MeasurementPeer;
using tervane::testing::TestCertificates;
using tervane::testing::TlsIdentity;

namespace {

constexpr const char* usage = R"(usage: measurement-peer [options]

Serves the speed-test protocol on a loopback address until SIGINT or SIGTERM: one TCP port
(plain TCP, TLS, WebSocket or WebSocket over TLS) and one UDP port for round-trip echoes.
At start it prints {"tcp": N, "udp": M} on one line of standard output.

options:
  --listen ADDRESS          loopback address (default 127.0.0.1; ::1 for IPv6)
  --port N                  TCP port (default 0: the system picks one)
  --udp-port N              UDP port (default 0: the system picks one)
  --port-file FILE          also write the {"tcp": N, "udp": M} line to FILE
  --tls --cert FILE --key FILE
                            TLS with this certificate chain and private key (PEM)
  --generate-tls DIR        make a test CA and a certificate for localhost/127.0.0.1/::1 in
                            the new directory DIR, keep them there and serve TLS with them;
                            clients trust DIR/ca.pem (e.g. SSL_CERT_FILE=DIR/ca.pem)
  --ws                      WebSocket (over TLS with --tls or --generate-tls)
  --chunk-size N            chunk size announced at initialisation, flag byte included
                            (default 65536)
  --max-rtt-payload N       largest RTT TCP payload announced; a larger request gets ERROR
                            (default 1024)
  --secret KEY              check access tokens with this key (HMAC-SHA3-256); without a key
                            every token is taken
  --secret-file FILE        the key from the first line of FILE (keeps it off the command line)
  --token-max-age SECONDS   freshness window of a token's time (default 300)
  --threads N               worker threads (default 4)
  --refuse-token            answer every initialisation with INVALID_TOKEN
  --fault [REQUEST[@data]=]FAULT
                            put FAULT in place of the answer to REQUEST (with @data: in place
                            of the first chunk or pong after the OK answer; for the uplink, in
                            place of reading the data); without REQUEST: every request. May be
                            repeated.
  --error-description TEXT  description of the error-answer fault (default "refused by the
                            test server")
  --downlink-rate BPS       pace the downlink to BPS bits per second
  --uplink-never-completes  no uplink notification says completed; they go on until the next
                            request
  --uplink-no-notifications the uplink test reads the data but sends no notification at all
  --udp-drop LIST           leave these UDP identifiers unanswered (comma-separated)
  --udp-drop-all            answer no UDP request
  --udp-delay LIST          hold the answers to these identifiers back until the next answer
                            has gone out (they arrive swapped)
  --record FILE             append every event to FILE as one JSON object per line
  --print                   print every event to standard output as well
  --help                    this text

requests: init, downlink-pretest, downlink-test, uplink-pretest, uplink-test, rtt-tcp, quit
faults:   close-in-length, close-in-message, close-in-chunk, close-before-flag, empty-message,
          long-chunk, short-chunk, empty-chunk, ws-close, ws-ping, ws-text, wrong-message,
          error-answer, stall, ws-close-open, ws-masked, ws-reserved-bits, ws-huge-length,
          ws-bad-utf8
)";

[[noreturn]] void fail(const std::string& message) {
    std::cerr << "measurement-peer: " << message << "\n(see --help)\n";
    std::exit(2);
}

unsigned long number(const std::string& option, const std::string& text, unsigned long max) {
    try {
        std::size_t used = 0;
        const unsigned long value = std::stoul(text, &used);
        if (used != text.size() || value > max) {
            throw std::out_of_range(text);
        }
        return value;
    } catch (const std::exception&) {
        fail(option + ": not a number up to " + std::to_string(max) + ": " + text);
    }
}

std::set<std::uint32_t> identifiers(const std::string& option, const std::string& text) {
    std::set<std::uint32_t> values;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) {
        values.insert(static_cast<std::uint32_t>(number(option, item, 0xFFFFFFFFul)));
    }
    return values;
}

void addFault(std::vector<MeasurementPeer::FaultRule>& rules, const std::string& text, const std::string& description) {
    const auto equals = text.find('=');
    const std::string faultText = equals == std::string::npos ? text : text.substr(equals + 1);
    const auto fault = MeasurementPeer::faultFromName(faultText);
    if (!fault) {
        fail("unknown fault '" + faultText + "'");
    }
    std::vector<MeasurementPeer::Request> requests;
    bool onData = false;
    if (equals == std::string::npos) {
        requests = {MeasurementPeer::Request::Init,        MeasurementPeer::Request::DownlinkPretest,
                    MeasurementPeer::Request::DownlinkTest, MeasurementPeer::Request::UplinkPretest,
                    MeasurementPeer::Request::UplinkTest,   MeasurementPeer::Request::RttTcp,
                    MeasurementPeer::Request::Quit};
    } else {
        std::string name = text.substr(0, equals);
        if (const auto at = name.find('@'); at != std::string::npos) {
            if (name.substr(at) != "@data") {
                fail("'" + name + "': only @data may follow a request");
            }
            onData = true;
            name = name.substr(0, at);
        }
        const auto request = MeasurementPeer::requestFromName(name);
        if (!request) {
            fail("unknown request '" + name + "'");
        }
        requests = {*request};
    }
    for (auto request : requests) {
        rules.push_back({request, onData, *fault, description});
    }
}

}  // namespace

int main(int argc, char** argv) {
    MeasurementPeer::Options options;
    bool tls = false;
    bool ws = false;
    std::optional<std::string> certFile, keyFile, generateTlsDir, portFile, recordFile;
    std::vector<std::string> faults;
    std::string errorDescription = "refused by the test server";
    bool print = false;

    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) {
                fail(arg + " needs a value");
            }
            return args[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << usage;
            return 0;
        } else if (arg == "--listen") {
            options.listenAddress = value();
        } else if (arg == "--port") {
            options.port = static_cast<std::uint16_t>(number(arg, value(), 65535));
        } else if (arg == "--udp-port") {
            options.udpPort = static_cast<std::uint16_t>(number(arg, value(), 65535));
        } else if (arg == "--port-file") {
            portFile = value();
        } else if (arg == "--tls") {
            tls = true;
        } else if (arg == "--cert") {
            certFile = value();
        } else if (arg == "--key") {
            keyFile = value();
        } else if (arg == "--generate-tls") {
            generateTlsDir = value();
        } else if (arg == "--ws") {
            ws = true;
        } else if (arg == "--chunk-size") {
            options.chunkSize = static_cast<std::uint32_t>(number(arg, value(), 64ul * 1024 * 1024));
        } else if (arg == "--max-rtt-payload") {
            options.maxRttPayload = static_cast<std::uint32_t>(number(arg, value(), 0xFFFFFFFFul));
        } else if (arg == "--secret") {
            options.secret = value();
        } else if (arg == "--secret-file") {
            const std::string path = value();
            std::ifstream in(path);
            std::string key;
            if (!in || !std::getline(in, key)) {
                fail("cannot read a key from " + path);
            }
            options.secret = key;
        } else if (arg == "--token-max-age") {
            options.tokenMaxAge = std::chrono::seconds(number(arg, value(), 1ul << 40));
        } else if (arg == "--threads") {
            options.threads = number(arg, value(), 256);
        } else if (arg == "--refuse-token") {
            options.knobs.refuseToken = true;
        } else if (arg == "--fault") {
            faults.push_back(value());
        } else if (arg == "--error-description") {
            errorDescription = value();
        } else if (arg == "--downlink-rate") {
            const std::string text = value();
            try {
                options.knobs.downlinkRateBps = std::stod(text);
            } catch (const std::exception&) {
                fail("--downlink-rate: not a rate: " + text);
            }
        } else if (arg == "--uplink-never-completes") {
            options.knobs.uplinkNeverCompletes = true;
        } else if (arg == "--uplink-no-notifications") {
            options.knobs.uplinkNoNotifications = true;
        } else if (arg == "--udp-drop") {
            options.knobs.udpDrop = identifiers(arg, value());
        } else if (arg == "--udp-drop-all") {
            options.knobs.udpDropAll = true;
        } else if (arg == "--udp-delay") {
            options.knobs.udpDelay = identifiers(arg, value());
        } else if (arg == "--record") {
            recordFile = value();
        } else if (arg == "--print") {
            print = true;
        } else {
            fail("unknown option " + arg);
        }
    }
    if (tls && (!certFile || !keyFile)) {
        fail("--tls needs --cert FILE and --key FILE");
    }
    if (!tls && (certFile || keyFile)) {
        fail("--cert and --key belong to --tls");
    }
    if (tls && generateTlsDir) {
        fail("--tls and --generate-tls exclude each other");
    }
    for (const auto& fault : faults) {
        addFault(options.knobs.faults, fault, errorDescription);
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A client that hangs up in the middle of a write must not end the server.
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<TestCertificates> certificates;
    try {
        if (generateTlsDir) {
            certificates = std::make_unique<TestCertificates>(*generateTlsDir, TestCertificates::KeepFiles{});
            options.tls = certificates->server();
        } else if (tls) {
            options.tls = TlsIdentity{*certFile, *keyFile};
        }
    } catch (const std::exception& error) {
        std::cerr << "measurement-peer: " << error.what() << "\n";
        return 1;
    }
    const bool secure = options.tls.has_value();
    options.transport = ws ? (secure ? MeasurementPeer::Transport::Wss : MeasurementPeer::Transport::Ws)
                           : (secure ? MeasurementPeer::Transport::Tls : MeasurementPeer::Transport::Tcp);

    std::ofstream record;
    if (recordFile) {
        record.open(*recordFile, std::ios::app);
        if (!record) {
            std::cerr << "measurement-peer: cannot write " << *recordFile << "\n";
            return 1;
        }
    }

    std::unique_ptr<MeasurementPeer> peer;
    try {
        peer = std::make_unique<MeasurementPeer>(options);
    } catch (const std::exception& error) {
        std::cerr << "measurement-peer: " << error.what() << "\n";
        return 1;
    }
    std::mutex outputMutex;
    peer->setObserver([&](const nlohmann::json& event) {
        std::lock_guard lock(outputMutex);
        const std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (record.is_open()) {
            record << line << '\n';
            record.flush();
        }
        if (print) {
            std::cout << line << std::endl;
        }
    });

    const std::string ports =
        "{\"tcp\": " + std::to_string(peer->port()) + ", \"udp\": " + std::to_string(peer->udpPort()) + "}";
    if (portFile) {
        std::ofstream out(*portFile, std::ios::trunc);
        out << ports << '\n';
    }
    {
        std::lock_guard lock(outputMutex);
        std::cout << ports << std::endl;
        if (certificates) {
            std::cerr << "measurement-peer: clients trust SSL_CERT_FILE=" << certificates->caFile() << "\n";
        }
    }

    int received = 0;
    sigwait(&stopSignals, &received);
    peer->stop();
    return 0;
}
