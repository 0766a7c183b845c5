#pragma once

// Shared pieces of the engine's tests: the loopback measurement server, the controller's
// settings for it, and running the engine's coroutines from the test thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/VarloController.h"
#include "peers/MeasurementPeer.h"
#include "peers/TrustedTestCertificates.h"
#include "runtime/Runtime.h"
#include "support/TimeFactor.h"
#include "shared/client/config/ClientConfig.h"

namespace engine_test {

using namespace std::chrono_literals;
using tervane::testing::MeasurementPeer;
using tervane::testing::TrustedTestCertificates;
using Transport = MeasurementPeer::Transport;
using Fault = MeasurementPeer::Fault;
using Request = MeasurementPeer::Request;
using shared::Duration;

inline constexpr std::uint32_t chunkSize = 8192;
inline constexpr const char* secret = "engine-test-secret";

inline bool isWs(Transport t) { return t == Transport::Ws || t == Transport::Wss; }
inline bool isTls(Transport t) { return t == Transport::Tls || t == Transport::Wss; }

inline MeasurementPeer::Options peerOptions(Transport transport = Transport::Tcp) {
    MeasurementPeer::Options options;
    options.transport = transport;
    options.chunkSize = chunkSize;
    options.secret = secret;
    options.threads = 4;
    if (isTls(transport)) {
        options.tls = TrustedTestCertificates::certificates().server();
    }
    return options;
}

inline boost::asio::ip::tcp::endpoint endpointOf(const MeasurementPeer& peer) {
    return {boost::asio::ip::make_address(peer.listenAddress()), peer.port()};
}

// Settings that reach `peer` with its transport; the grace of the procedures is short so that
// a stalled server ends a test soon.
inline client::ControllerSettings settingsFor(const MeasurementPeer& peer, std::uint8_t downlink = 4,
                                              std::uint8_t uplink = 4) {
    client::ControllerSettings settings;
    settings.addresses = {endpointOf(peer)};
    settings.udp_port = peer.udpPort();
    settings.host = "localhost";
    settings.downlink_connections = downlink;
    settings.uplink_connections = uplink;
    settings.progress_interval = 100ms;
    settings.stop_condition = shared::stopcondition::StopCondition(std::make_shared<std::atomic<bool>>(false), std::nullopt);
    settings.use_tls = isTls(peer.transport());
    settings.use_websocket = isWs(peer.transport());
    settings.token = shared::tokenhelper::ZeptToken::from_secret(secret).value();
    settings.procedure_limits.grace = 1s;
    settings.procedure_limits.init_exchange = 2s;
    return settings;
}

// A whole run against `peer` with short phases.
inline shared::client::config::ClientConfig quickConfig(const MeasurementPeer& peer) {
    shared::client::config::ClientConfig c;
    c.host = isTls(peer.transport()) ? "localhost" : peer.listenAddress();
    c.tcp_port = peer.port();
    c.udp_port = peer.udpPort();
    c.use_tls = isTls(peer.transport());
    c.use_websocket = isWs(peer.transport());
    c.progress_interval = 100ms;
    c.rtt_tcp_num_pings = 5;
    c.rtt_udp_num_pings = 20;
    c.rtt_udp_delay = 2ms;
    // The wait for an answer once every ping has gone out: room for a loaded machine, which a
    // series whose answers all come does not wait out (300 ms lost all 20 answers under load,
    // and an unscaled 2 s did so once beside three whole builds). Capped: a series whose answers
    // never come waits it out, within the 20 s in which the tests stop a run that hangs.
    c.rtt_udp_receive_timeout = tervane::testing::scaled(2s, 6s);
    c.downlink_pretest_duration = 1s;
    c.downlink_duration = 1s;
    c.uplink_pretest_duration = 1s;
    c.uplink_duration = 1s;
    c.secret_key = secret;
    return c;
}

inline std::vector<nlohmann::json> recordsOf(const MeasurementPeer& peer, const std::string& event,
                                             const std::string& request = {}) {
    std::vector<nlohmann::json> found;
    for (const auto& r : peer.records()) {
        if (r["event"] == event && (request.empty() || r.value("request", "") == request)) {
            found.push_back(r);
        }
    }
    return found;
}

inline std::unique_ptr<client::VarloController> makeController(runtime::Runtime& rt, client::ControllerSettings settings) {
    auto made = rt.block_on(client::VarloController::create(rt, std::move(settings)));
    if (!made) {
        ADD_FAILURE() << "controller: " << made.error();
        return nullptr;
    }
    return std::move(*made);
}

inline std::string setupError(runtime::Runtime& rt, client::ControllerSettings settings) {
    auto made = rt.block_on(client::VarloController::create(rt, std::move(settings)));
    return made ? std::string("(no error)") : made.error();
}

}  // namespace engine_test
