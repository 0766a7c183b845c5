// controller-peer: the loopback controller, collector and IP echo of the
// tests, run on its own for a demo or for poking at it with curl.

#include <nlohmann/json.hpp>

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peers/ControllerPeer.h"
#include "peers/TestCertificates.h"

using tervane::testing::ControllerPeer;
using tervane::testing::TestCertificates;
using tervane::testing::TlsIdentity;

namespace {

constexpr const char* usage = R"(usage: controller-peer [options]

Serves on a loopback address until SIGINT or SIGTERM:
  POST .../measurement-agents   registration answer with a new agent identifier
  POST .../measurements         the control document (wire form, kebab-case)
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
  --url-host HOST           host name in the peer's own addresses (e.g. localhost for TLS)
  --tls --cert FILE --key FILE
                            serve HTTPS with this certificate and private key (PEM)
  --generate-tls DIR        make a test CA and a certificate for localhost/127.0.0.1/::1
                            in the new directory DIR, keep them there and serve HTTPS with
                            them; clients trust DIR/ca.pem (e.g. SSL_CERT_FILE=DIR/ca.pem)
  --control-document FILE   control document served by POST .../measurements;
                            {{COLLECTOR_URL}}, {{PEER_URL}} and {{AGENT_UUID}} are filled in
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
  --help                    this text

fault modes: none, server-error-html, malformed-json, wrong-types, json-array, slow, drop,
             reset, not-found-json, huge-body, huge-length, truncated, stall-body, drip
)";

[[noreturn]] void fail(const std::string& message) {
    std::cerr << "controller-peer: " << message << "\n(see --help)\n";
    std::exit(2);
}

struct Settings {
    ControllerPeer::Options options;
    std::optional<std::string> certFile;
    std::optional<std::string> keyFile;
    bool tls = false;
    std::optional<std::string> generateTlsDir;
    std::optional<std::string> reportedIp;
    std::vector<std::string> faults;
    std::optional<std::string> recordFile;
    std::optional<std::string> portFile;
    bool printFull = false;
};

Settings parse(int argc, char** argv) {
    Settings settings;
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
            std::exit(0);
        } else if (arg == "--listen") {
            settings.options.listenAddress = value();
        } else if (arg == "--port") {
            const std::string text = value();
            try {
                const unsigned long port = std::stoul(text);
                if (port > 65535) {
                    throw std::out_of_range(text);
                }
                settings.options.port = static_cast<std::uint16_t>(port);
            } catch (const std::exception&) {
                fail("not a port: " + text);
            }
        } else if (arg == "--port-file") {
            settings.portFile = value();
        } else if (arg == "--url-host") {
            settings.options.urlHost = value();
        } else if (arg == "--tls") {
            settings.tls = true;
        } else if (arg == "--cert") {
            settings.certFile = value();
        } else if (arg == "--key") {
            settings.keyFile = value();
        } else if (arg == "--generate-tls") {
            settings.generateTlsDir = value();
        } else if (arg == "--control-document") {
            settings.options.controlDocumentFile = value();
        } else if (arg == "--agent-uuid") {
            settings.options.agentUuid = value();
        } else if (arg == "--ip-address") {
            settings.reportedIp = value();
        } else if (arg == "--fault") {
            settings.faults.push_back(value());
        } else if (arg == "--slow-delay") {
            const std::string text = value();
            try {
                settings.options.slowDelay = std::chrono::milliseconds(std::stoul(text));
            } catch (const std::exception&) {
                fail("not a number of milliseconds: " + text);
            }
        } else if (arg == "--record") {
            settings.recordFile = value();
        } else if (arg == "--print") {
            settings.printFull = true;
        } else {
            fail("unknown option " + arg);
        }
    }
    if (settings.tls && (!settings.certFile || !settings.keyFile)) {
        fail("--tls needs --cert FILE and --key FILE");
    }
    if (!settings.tls && (settings.certFile || settings.keyFile)) {
        fail("--cert and --key belong to --tls");
    }
    if (settings.tls && settings.generateTlsDir) {
        fail("--tls and --generate-tls exclude each other");
    }
    return settings;
}

void applyFault(ControllerPeer& peer, const std::string& text) {
    const auto equals = text.find('=');
    const std::string modeText = equals == std::string::npos ? text : text.substr(equals + 1);
    const auto mode = ControllerPeer::faultFromName(modeText);
    if (!mode) {
        fail("unknown fault mode '" + modeText + "'");
    }
    if (equals == std::string::npos) {
        peer.setFault(*mode);
        return;
    }
    const auto resource = ControllerPeer::resourceFromName(text.substr(0, equals));
    if (!resource) {
        fail("unknown resource '" + text.substr(0, equals) + "'");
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
    Settings settings = parse(argc, argv);

    // Block the stop signals before any server thread exists, so that only
    // the sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::unique_ptr<TestCertificates> certificates;
    try {
        if (settings.generateTlsDir) {
            certificates = std::make_unique<TestCertificates>(*settings.generateTlsDir, TestCertificates::KeepFiles{});
            settings.options.tls = certificates->server();
        } else if (settings.tls) {
            settings.options.tls = TlsIdentity{*settings.certFile, *settings.keyFile};
        }
    } catch (const std::exception& error) {
        std::cerr << "controller-peer: " << error.what() << "\n";
        return 1;
    }

    std::ofstream record;
    if (settings.recordFile) {
        record.open(*settings.recordFile, std::ios::app);
        if (!record) {
            std::cerr << "controller-peer: cannot write " << *settings.recordFile << "\n";
            return 1;
        }
    }

    std::unique_ptr<ControllerPeer> peer;
    try {
        peer = std::make_unique<ControllerPeer>(settings.options);
    } catch (const std::exception& error) {
        std::cerr << "controller-peer: " << error.what() << "\n";
        return 1;
    }
    for (const auto& fault : settings.faults) {
        applyFault(*peer, fault);
    }
    if (settings.reportedIp) {
        peer->setReportedIpAddress(*settings.reportedIp);
    }

    std::mutex outputMutex;
    peer->setObserver([&](const ControllerPeer::RecordedRequest& request, const ControllerPeer::Answer& answer) {
        std::lock_guard lock(outputMutex);
        if (settings.printFull) {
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

    if (settings.portFile) {
        std::ofstream portFile(*settings.portFile, std::ios::trunc);
        portFile << peer->port() << '\n';
    }
    std::cout << "controller-peer listening on " << peer->baseUrl() << " (port " << peer->port() << ")\n"
              << "  controller: " << peer->controllerUrl() << "\n"
              << "  collector:  " << peer->collectorUrl() << "\n"
              << "  ip echo:    " << peer->url("/ip") << "\n";
    if (certificates) {
        std::cout << "  trust:      SSL_CERT_FILE=" << certificates->caFile() << "\n";
    }
    std::cout << std::flush;

    int received = 0;
    sigwait(&stopSignals, &received);
    std::cout << "controller-peer: stopping\n" << std::flush;
    peer->stop();
    return 0;
}
