// controller-peer: the loopback controller, collector and IP echo of the
// tests, run on its own for a demo or for poking at it with curl.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peers/ControllerPeer.h"
#include "peers/PeerProgram.h"

using tervane::testing::ControllerPeer;
using tervane::testing::PeerProgram;

namespace {

constexpr const char* usage = R"(usage: controller-peer [options]

Serves on a loopback address until SIGINT or SIGTERM:
  POST .../measurement-agents   registration answer with a new agent identifier
  POST .../measurements         the control document (wire form, kebab-case); by default
                                testing/fixtures/controller-peer-speed.json: a SPEED task against
                                the measurement-peer at --speed-server and --speed-port (2 s per
                                direction, its token signed with --speed-secret-file's key) and
                                five command-line tasks in two concurrency groups
  GET  .../ip                   {"data": {"ip_address": ..., "ip_version": ...}}
  POST /collector               {"data": {"uuid": ..., "open_data_uuid": ..., "certified_measurement_uuid": ...}}
  the SDK facade's resources, from testing/fixtures/rest/:
  GET|DELETE .../measurement-agents/A/measurements[/M], GET .../measurements/M/details   (history)
  GET .../tiles/info, POST .../tiles/markers                                             (map)
  POST .../measurement-agents/A/measurement-count                                        (measurement-count)
  GET .../news                                                                           (news)
  .../measurement-agents/A/certified-measurement[-settings|/measurements],
  .../past-certified-measurements                     (certified-measurement, kept per agent)

options:
  --listen ADDRESS          loopback address to listen on (default 127.0.0.1; ::1 for IPv6)
  --port N                  port (default 0: the system picks one; the chosen port is printed)
  --port-file FILE          also write the chosen port to FILE
  --background              return once the server listens, leaving it running in the
                            background (it prints its process number; kill it to stop it)
  --url-host HOST           host name in the peer's own addresses (e.g. localhost for TLS)
  --tls --cert FILE --key FILE
                            serve HTTPS with this certificate and private key (PEM)
  --generate-tls DIR        make a test CA and a certificate for localhost/127.0.0.1/::1
                            in the new directory DIR, keep them there and serve HTTPS with
                            them; clients trust DIR/ca.pem (e.g. SSL_CERT_FILE=DIR/ca.pem)
  --control-document FILE   control document served by POST .../measurements in place of the
                            default one; {{COLLECTOR_URL}}, {{PEER_URL}}, {{AGENT_UUID}},
                            {{SPEED_SERVER_ADDRESS}}, {{SPEED_SERVER_PORT}},
                            {{SPEED_SERVER_UDP_PORT}} and {{SPEED_TOKEN}} are filled in
  --speed-server ADDRESS    the measurement server of the SPEED tasks (default 127.0.0.1)
  --speed-port N            its TCP port (default 18701)
  --speed-udp-port N        its UDP port (default: the TCP port's number)
  --speed-secret-file FILE  the measurement server's key, the first line of FILE (as
                            measurement-peer --secret-file takes it): every SPEED task served
                            gets an access token signed with it, fresh for each answer; without
                            it {{SPEED_TOKEN}} is signed with an empty key, which only a
                            measurement-peer without a key takes
  --agent-uuid UUID         identifier handed out at registration (default: a fresh one each time)
  --ip-address ADDRESS      address the IP echo reports (default: the client's address)
  --fault MODE              answer every resource with a fault
  --fault RESOURCE=MODE     answer one resource (registration, measurements, ip, collector,
                            history, map, measurement-count, news, certified-measurement,
                            other) with a fault; may be repeated
  --slow-delay MS           delay of the slow fault (default 3000)
  --record FILE             append every request to FILE as one JSON object per line
  --print                   print every request in full to standard output
                            (default: one summary line per request)
  --version                 the program's version
  --help                    this text

fault modes: none, server-error-html, malformed-json, wrong-types, json-array, slow, drop,
             reset, not-found-json, huge-body, huge-length, truncated, stall-body, drip
)";

constexpr std::uint16_t defaultSpeedPort = 18701;

struct Settings {
    ControllerPeer::Options options;
    std::optional<std::string> reportedIp;
    std::vector<std::string> faults;
    std::optional<std::uint16_t> speedUdpPort;
};

void addOptions(PeerProgram& program, Settings& settings) {
    program.options()
        .value("url-host", [&](const std::string& v) { settings.options.urlHost = v; })
        .value("control-document", [&](const std::string& v) {
            // Refused before serving: a folder would be served as an empty answer.
            settings.options.controlDocumentFile = program.inputFile("--control-document", v);
        })
        .value("agent-uuid", [&](const std::string& v) { settings.options.agentUuid = v; })
        .value("ip-address", [&](const std::string& v) { settings.reportedIp = v; })
        .value("fault", [&](const std::string& v) { settings.faults.push_back(v); })
        .value("slow-delay", [&](const std::string& v) {
            settings.options.slowDelay = std::chrono::milliseconds(program.number("--slow-delay", v, 1ul << 40));
        })
        .value("speed-server", [&](const std::string& v) { settings.options.speedServerAddress = v; })
        .value("speed-port", [&](const std::string& v) { settings.options.speedServerPort = program.port("--speed-port", v); })
        .value("speed-udp-port", [&](const std::string& v) { settings.speedUdpPort = program.port("--speed-udp-port", v); })
        .value("speed-secret-file", [&](const std::string& v) {
            settings.options.speedSecret = program.keyFromFile("--speed-secret-file", v);
        });
}

void applyFault(const PeerProgram& program, ControllerPeer& peer, const std::string& text) {
    const auto equals = text.find('=');
    const std::string modeText = equals == std::string::npos ? text : text.substr(equals + 1);
    const auto mode = ControllerPeer::faultFromName(modeText);
    if (!mode) {
        program.fail("unknown fault mode '" + modeText + "'");
    }
    if (equals == std::string::npos) {
        peer.setFault(*mode);
        return;
    }
    const auto resource = ControllerPeer::resourceFromName(text.substr(0, equals));
    if (!resource) {
        program.fail("unknown resource '" + text.substr(0, equals) + "'");
    }
    peer.setFault(*resource, *mode);
}

nlohmann::ordered_json toJson(const ControllerPeer::RecordedRequest& request, const ControllerPeer::Answer& answer) {
    nlohmann::ordered_json headers = nlohmann::ordered_json::array();
    for (const auto& [name, value] : request.headers) {
        headers.push_back({name, value});
    }
    return {{"method", request.method},
            {"target", request.target},
            {"version", request.version},
            {"headers", headers},
            {"body", request.body},
            {"client_address", request.clientAddress},
            {"resource", ControllerPeer::resourceName(request.resource)},
            {"status", answer.status},
            {"fault", ControllerPeer::faultName(answer.fault)}};
}

}  // namespace

int main(int argc, char** argv) {
    PeerProgram program("controller-peer", usage);
    Settings settings;
    settings.options.speedServerPort = defaultSpeedPort;
    addOptions(program, settings);
    program.parse(argc, argv);
    settings.options.speedServerUdpPort = settings.speedUdpPort.value_or(settings.options.speedServerPort);
    if (settings.options.controlDocumentFile.empty()) {
        settings.options.controlDocumentFile = ControllerPeer::fixture("controller-peer-speed.json");
    }
    settings.options.listenAddress = program.listenAddress();
    settings.options.port = program.portNumber();

    program.blockStopSignals();
    settings.options.tls = program.tls();
    std::ofstream& record = program.record();

    std::unique_ptr<ControllerPeer> peer;
    try {
        peer = std::make_unique<ControllerPeer>(settings.options);
    } catch (const std::exception& error) {
        return program.startFailed(error.what());
    }
    for (const auto& fault : settings.faults) {
        applyFault(program, *peer, fault);
    }
    if (settings.reportedIp) {
        peer->setReportedIpAddress(*settings.reportedIp);
    }

    std::mutex outputMutex;
    peer->setObserver([&](const ControllerPeer::RecordedRequest& request, const ControllerPeer::Answer& answer) {
        std::lock_guard lock(outputMutex);
        if (program.printEvents()) {
            std::cout << toJson(request, answer).dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                      << std::endl;
        } else {
            std::cout << request.method << " " << request.target << " -> "
                      << (answer.status == 0 ? std::string("no answer") : std::to_string(answer.status))
                      << (answer.fault == ControllerPeer::Fault::None ? "" : " [" + ControllerPeer::faultName(answer.fault) + "]")
                      << std::endl;
        }
        if (record.is_open()) {
            record << toJson(request, answer).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                   << '\n';
            record.flush();
        }
    });

    program.writePortFile(std::to_string(peer->port()));
    std::cout << "controller-peer listening on " << peer->baseUrl() << " (port " << peer->port() << ")\n"
              << "  controller: " << peer->controllerUrl() << "\n"
              << "  collector:  " << peer->collectorUrl() << "\n"
              << "  ip echo:    " << peer->url("/ip") << "\n"
              << "  document:   " << settings.options.controlDocumentFile.string() << " (SPEED tasks against "
              << settings.options.speedServerAddress << ", TCP port " << settings.options.speedServerPort
              << ", UDP port " << settings.options.speedServerUdpPort << "; tokens "
              << (settings.options.speedSecret ? "signed with the key given" : "signed with an empty key") << ")\n";
    if (const auto* certificates = program.certificates()) {
        std::cout << "  trust:      SSL_CERT_FILE=" << certificates->caFile() << "\n";
    }
    std::cout << std::flush;

    program.listening();
    program.waitForStop();
    std::cout << "controller-peer: stopping\n" << std::flush;
    peer->stop();
    return 0;
}
