// measurement-peer: the loopback measurement server of the speed-test tests, run on its own.

#include <nlohmann/json.hpp>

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
#include "peers/PeerProgram.h"

using tervane::testing::MeasurementPeer;
using tervane::testing::PeerProgram;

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
  --background              return once the server listens, leaving it running in the
                            background (it prints its process number; kill it to stop it)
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
  --udp-answer-delay MS     send every UDP answer MS milliseconds after its request arrived
  --record FILE             append every event to FILE as one JSON object per line
  --print                   print every event to standard output as well
  --version                 the program's version
  --help                    this text

requests: init, downlink-pretest, downlink-test, uplink-pretest, uplink-test, rtt-tcp, quit,
          rtt-udp
faults:   close-in-length, close-in-message, close-in-chunk, close-before-flag, empty-message,
          long-chunk, short-chunk, empty-chunk, ws-close, ws-ping, ws-text, wrong-message,
          error-answer, stall, duplicate, answer-ahead, altered-payload, overclaim, backwards,
          port-overflow, ws-close-open, ws-masked, ws-reserved-bits, ws-huge-length, ws-bad-utf8
)";

std::set<std::uint32_t> identifiers(const PeerProgram& program, const std::string& option, const std::string& text) {
    std::set<std::uint32_t> values;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) {
        values.insert(static_cast<std::uint32_t>(program.number(option, item, 0xFFFFFFFFul)));
    }
    return values;
}

void addFault(const PeerProgram& program, std::vector<MeasurementPeer::FaultRule>& rules, const std::string& text, const std::string& description) {
    const auto equals = text.find('=');
    const std::string faultText = equals == std::string::npos ? text : text.substr(equals + 1);
    const auto fault = MeasurementPeer::faultFromName(faultText);
    if (!fault) {
        program.fail("unknown fault '" + faultText + "'");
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
                program.fail("'" + name + "': only @data may follow a request");
            }
            onData = true;
            name = name.substr(0, at);
        }
        const auto request = MeasurementPeer::requestFromName(name);
        if (!request) {
            program.fail("unknown request '" + name + "'");
        }
        requests = {*request};
    }
    for (auto request : requests) {
        rules.push_back({request, onData, *fault, description});
    }
}

}  // namespace

struct Settings {
    MeasurementPeer::Options options;
    bool ws = false;
    std::vector<std::string> faults;
    std::string errorDescription = "refused by the test server";
};

void addOptions(PeerProgram& program, Settings& settings) {
    MeasurementPeer::Options& options = settings.options;
    using V = const std::string&;
    program.options()
        .value("udp-port", [&](V v) { options.udpPort = program.port("--udp-port", v); })
        .flag("ws", [&] { settings.ws = true; })
        .value("chunk-size", [&](V v) {
            options.chunkSize = static_cast<std::uint32_t>(program.number("--chunk-size", v, 64ul * 1024 * 1024));
        })
        .value("max-rtt-payload", [&](V v) {
            options.maxRttPayload = static_cast<std::uint32_t>(program.number("--max-rtt-payload", v, 0xFFFFFFFFul));
        })
        .value("secret", [&](V v) { options.secret = v; })
        .value("secret-file", [&](V v) { options.secret = program.keyFromFile("--secret-file", v); })
        .value("token-max-age", [&](V v) {
            options.tokenMaxAge = std::chrono::seconds(program.number("--token-max-age", v, 1ul << 40));
        })
        .value("threads", [&](V v) { options.threads = program.number("--threads", v, 256); })
        .flag("refuse-token", [&] { options.knobs.refuseToken = true; })
        .value("fault", [&](V v) { settings.faults.push_back(v); })
        .value("error-description", [&](V v) { settings.errorDescription = v; })
        .value("downlink-rate", [&](V v) {
            try {
                options.knobs.downlinkRateBps = std::stod(v);
            } catch (const std::exception&) {
                program.fail("--downlink-rate: not a rate: " + v);
            }
        })
        .flag("uplink-never-completes", [&] { options.knobs.uplinkNeverCompletes = true; })
        .flag("uplink-no-notifications", [&] { options.knobs.uplinkNoNotifications = true; })
        .value("udp-drop", [&](V v) { options.knobs.udpDrop = identifiers(program, "--udp-drop", v); })
        .flag("udp-drop-all", [&] { options.knobs.udpDropAll = true; })
        .value("udp-delay", [&](V v) { options.knobs.udpDelay = identifiers(program, "--udp-delay", v); })
        .value("udp-answer-delay", [&](V v) {
            options.knobs.udpAnswerDelay = std::chrono::milliseconds(program.number("--udp-answer-delay", v, 3'600'000ul));
        });
}

int main(int argc, char** argv) {
    PeerProgram program("measurement-peer", usage);
    Settings settings;
    addOptions(program, settings);
    program.parse(argc, argv);
    MeasurementPeer::Options& options = settings.options;
    options.listenAddress = program.listenAddress();
    options.port = program.portNumber();
    for (const auto& fault : settings.faults) {
        addFault(program, options.knobs.faults, fault, settings.errorDescription);
    }

    program.blockStopSignals();
    options.tls = program.tls();
    const bool secure = options.tls.has_value();
    options.transport = settings.ws ? (secure ? MeasurementPeer::Transport::Wss : MeasurementPeer::Transport::Ws)
                           : (secure ? MeasurementPeer::Transport::Tls : MeasurementPeer::Transport::Tcp);

    std::ofstream& record = program.record();

    std::unique_ptr<MeasurementPeer> peer;
    try {
        peer = std::make_unique<MeasurementPeer>(options);
    } catch (const std::exception& error) {
        return program.startFailed(error.what());
    }
    std::mutex outputMutex;
    peer->setObserver([&](const nlohmann::json& event) {
        // Without a record file or --print nothing is written: the line is not even made (the
        // UDP thread records every datagram).
        if (!record.is_open() && !program.printEvents()) {
            return;
        }
        std::lock_guard lock(outputMutex);
        const std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (record.is_open()) {
            record << line << '\n';
            record.flush();
        }
        if (program.printEvents()) {
            std::cout << line << std::endl;
        }
    });

    const std::string ports =
        "{\"tcp\": " + std::to_string(peer->port()) + ", \"udp\": " + std::to_string(peer->udpPort()) + "}";
    program.writePortFile(ports);
    {
        std::lock_guard lock(outputMutex);
        std::cout << ports << std::endl;
        if (const auto* certificates = program.certificates()) {
            std::cerr << "measurement-peer: clients trust SSL_CERT_FILE=" << certificates->caFile() << "\n";
        }
    }

    program.listening();
    program.waitForStop();
    peer->stop();
    return 0;
}
