#include "client/VarloController.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <exception>
#include <utility>

#include "runtime/Time.h"
#include "shared/Log.h"

namespace client {

namespace asio = boost::asio;
using asio::ip::tcp;
using shared::client::result::ConnectionStreamInfoParameter;

namespace {

constexpr const char* logTarget = "client";

std::string seconds_text(Duration limit) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", std::chrono::duration<double>(limit).count());
    return text;
}

// A runner task: the runner's command loop to its end, whatever the outcome, then the notice
// that tells a step still waiting for this runner to stop waiting.
runtime::Task<void> run_runner(VarloRunner runner, FeedbackSender notices, std::uint64_t incarnation) {
    const std::uint8_t id = runner.runner_id();
    try {
        auto ended = co_await runner.run();
        if (!ended) {
            ZEPT_LOG(Debug, logTarget, "runner " + std::to_string(id) + " ended: " + ended.error());
        }
    } catch (const std::exception& e) {
        ZEPT_LOG(Debug, logTarget, "runner " + std::to_string(id) + " ended: " + e.what());
    }
    notices.send(RunnerFeedback{0, id, incarnation, std::nullopt});
}

ConnectionStreamInfoParameter client_side(const protocol::AddrData& addresses) {
    ConnectionStreamInfoParameter side;
    side.local_ip = addresses.local_addr.address().to_string();
    side.local_port = addresses.local_addr.port();
    side.remote_ip = addresses.peer_addr.address().to_string();
    side.remote_port = addresses.peer_addr.port();
    return side;
}

// The transport's name in a cause.
std::string transport_text(const VarloConnectionData& data) {
    if (data.ws_url) {
        return data.use_tls ? "WebSocket over TLS" : "WebSocket";
    }
    return data.use_tls ? "TLS" : "plain TCP";
}

bool starts_with(const std::string& text, std::string_view start) { return text.rfind(start, 0) == 0; }

// The likely cause of a first set-up that failed the way a server of another transport makes
// it fail, after the text; nothing for any other failure. `exchanged`: the stream was set up
// and the initialisation exchange failed.
std::string transport_cause(const VarloConnectionData& data, const std::string& text, bool exchanged) {
    const std::string address = protocol::endpoint_text(data.server_addr);
    if (exchanged) {
        // Over WebSocket the handshake has shown a WebSocket server; the exchange's failure
        // has another cause.
        const bool broke = (starts_with(text, "failed to read proto message: ") &&
                            text.find(runtime::deadlineElapsed) == std::string::npos) ||
                           starts_with(text, "failed to write proto message: ") ||
                           text == "failed to decode proto message";
        if (data.ws_url || !broke) {
            return {};
        }
        return " (no answer of the speed-test protocol from " + address + " over " + transport_text(data) +
               (data.use_tls ? "; the server may expect WebSocket over TLS)" : "; the server may expect TLS or WebSocket)");
    }
    if (starts_with(text, "failed to establish WebSocket connection")) {
        return " (no WebSocket answer from " + address + (data.use_tls ? " over TLS" : "") +
               (data.use_tls ? "; the server may not speak WebSocket)" : "; the server may not speak WebSocket, or may expect TLS)");
    }
    // The TLS library's reasons when the other end closes or answers with something else.
    if (starts_with(text, "failed to establish TLS session: ")) {
        for (const char* reason : {"stream truncated", "wrong version number", "packet length too long", "unexpected eof"}) {
            if (text.find(reason) != std::string::npos) {
                return " (" + address + " broke off the TLS handshake; the server may not speak TLS)";
            }
        }
    }
    return {};
}

std::string token_cause(TokenOrigin origin) {
    switch (origin) {
        case TokenOrigin::Unstated: return {};
        case TokenOrigin::Given: return " (the server refused the access token given)";
        case TokenOrigin::SignedWithKey: return " (the server refused the token signed with the key given)";
        case TokenOrigin::SignedWithEmptyKey:
            return " (no key was given and the server checks tokens: the token was signed with an empty key)";
    }
    return {};
}

}  // namespace

VarloController::VarloController(runtime::Runtime& runtime, ControllerSettings& settings)
    : runtime_(runtime),
      measurement_start_(std::chrono::steady_clock::now()),
      ipv4_bind_addr_(std::move(settings.ipv4_bind_addr)),
      ipv6_bind_addr_(std::move(settings.ipv6_bind_addr)),
      downlink_connections_(settings.downlink_connections),
      uplink_connections_(settings.uplink_connections),
      runner_count_(std::max(settings.downlink_connections, settings.uplink_connections)),
      // With no runner at all (only the UDP pings configured) the channel still gets room for
      // one item; no runner receives it.
      command_capacity_(std::max<std::size_t>(1, 4 * runner_count_)),
      command_tx_(runtime::broadcast_channel<RunnerCommand>(command_capacity_)),
      random_data_(protocol::make_random_data()),
      buffer_multiplier_(settings.buffer_multiplier),
      token_(std::move(settings.token)),
      token_origin_(settings.token_origin),
      progress_interval_(settings.progress_interval),
      stop_condition_(settings.stop_condition),
      limits_(settings.limits),
      runner_limits_(settings.runner_limits),
      procedure_limits_(settings.procedure_limits) {
    auto [tx, rx] = runtime::unbounded_channel<RunnerFeedback>();
    feedback_tx_ = std::move(tx);
    feedback_rx_ = std::move(rx);
}

VarloController::~VarloController() = default;

runtime::Task<shared::Expected<std::unique_ptr<VarloController>>> VarloController::create(runtime::Runtime& runtime,
                                                                                           ControllerSettings settings) {
    std::unique_ptr<VarloController> controller(new VarloController(runtime, settings));
    // Held through the whole set-up, as every later user of the list expects.
    auto runners = controller->runners_.try_lock();
    auto data = co_await setup_connection_data(runtime, settings);
    if (!data) {
        co_return shared::fail(data.error());
    }
    controller->connection_data_ = std::move(*data);
    ZEPT_LOG(Trace, logTarget, "connecting to " + protocol::endpoint_text(controller->connection_data_.server_addr));
    for (std::size_t index = 0; index < controller->runner_count_; ++index) {
        auto runner = co_await controller->init_runner(static_cast<std::uint8_t>(index));
        if (!runner) {
            co_return shared::fail(runner.error());
        }
        (*runners)->push_back(controller->spawn_runner(std::move(*runner)));
    }
    controller->set_up_ = true;
    runners.reset();
    co_return std::move(controller);
}

runtime::Task<shared::Expected<VarloConnectionData>> VarloController::setup_connection_data(
    runtime::Runtime& runtime, const ControllerSettings& settings) {
    std::vector<tcp::endpoint> filtered;
    for (const auto& address : settings.addresses) {
        if (settings.ipv4_only ? address.address().is_v4()
                               : (settings.ipv6_only ? address.address().is_v6() : true)) {
            filtered.push_back(address);
        }
    }
    auto server = co_await get_server_address(runtime, std::move(filtered), settings.limits.connect);
    if (!server) {
        co_return shared::fail(server.error());
    }
    VarloConnectionData data;
    data.host = settings.host;
    data.server_addr = *server;
    if (settings.use_websocket) {
        data.ws_url = "ws://" + protocol::endpoint_text(*server);
    }
    data.udp_server_addr = asio::ip::udp::endpoint(server->address(), settings.udp_port);
    data.use_tls = settings.use_tls;
    data.skip_certificate_validation = settings.skip_certificate_validation;
    co_return data;
}

runtime::Task<shared::Expected<tcp::endpoint>> VarloController::get_server_address(runtime::Runtime& runtime,
                                                                                    std::vector<tcp::endpoint> addresses,
                                                                                    Duration connect_limit) {
    // Each address's cause, so that a refused port, an unreachable host and a silent one
    // read differently.
    std::string causes;
    const auto note = [&causes](const std::string& cause) { causes += (causes.empty() ? "" : "; ") + cause; };
    for (const auto& address : addresses) {
        const std::string text = protocol::endpoint_text(address);
        ZEPT_LOG(Info, logTarget, "trying to connect to " + text);
        tcp::socket probe(runtime.make_strand());
        auto connected = co_await runtime::timeout(
            connect_limit, [](tcp::socket& socket, tcp::endpoint server) -> runtime::Task<boost::system::error_code> {
                auto [ec] = co_await socket.async_connect(server, asio::as_tuple(asio::use_awaitable));
                co_return ec;
            }(probe, address));
        if (!connected) {
            ZEPT_LOG(Warn, logTarget, "timeout while connecting to " + text + ": " + runtime::deadlineElapsed);
            note(text + ": no answer within " + seconds_text(connect_limit));
            continue;
        }
        if (*connected) {
            ZEPT_LOG(Warn, logTarget, "failed to connect to " + text + ": " + connected->message());
            note(text + ": " + connected->message());
            continue;
        }
        // Only a probe: closed before the runners connect.
        boost::system::error_code ignored;
        probe.shutdown(tcp::socket::shutdown_both, ignored);
        probe.close(ignored);
        co_return address;
    }
    if (causes.empty()) {
        co_return shared::fail("failed to connect to server: no address to try");
    }
    co_return shared::fail("failed to connect to server (" + causes + ")");
}

runtime::Task<shared::Expected<VarloRunner>> VarloController::init_runner(std::uint8_t runner_id) {
    CommandReceiver commands = command_tx_.subscribe();
    protocol::ClientStreamOptions options;
    options.host = connection_data_.host;
    options.use_tls = connection_data_.use_tls;
    options.ws_url = connection_data_.ws_url;
    options.connect_timeout = limits_.connect;
    options.tls_handshake_timeout = limits_.connect;
    options.ws_handshake_timeout = limits_.connect;
    if (options.use_tls) {
        // One TLS client for every connection of the run: the settings are the same for all.
        if (!tls_context_) {
            auto made = protocol::TlsClientContext::create(connection_data_.skip_certificate_validation);
            if (!made) {
                co_return shared::fail(made.error());
            }
            tls_context_ = std::move(*made);
        }
        options.tls_context = tls_context_;
    }
    auto stream = co_await protocol::open_client_stream(runtime_.make_strand(), connection_data_.server_addr,
                                                        std::move(options));
    if (!stream) {
        co_return shared::fail(stream.error() +
                               (set_up_ ? std::string() : transport_cause(connection_data_, stream.error(), false)));
    }
    ConnectionStreamInfo info;
    info.client = client_side(stream->addr_data());
    auto runner = VarloRunner::create(runner_id, token_, std::move(*stream), std::move(commands), feedback_tx_,
                                      buffer_multiplier_, random_data_, progress_interval_, stop_condition_,
                                      runner_limits_, procedure_limits_);
    if (!runner) {
        co_return shared::fail(runner.error());
    }
    // The exchange runs on the connection's strand; the runner travels into that task and back,
    // so that nothing there refers to this frame.
    using Initialised = std::pair<VarloRunner, shared::Expected<std::optional<protocol::ConnectionInfoServer>>>;
    auto strand = runner->executor();
    auto exchange = runtime::spawn(strand, [](VarloRunner r) -> runtime::Task<Initialised> {
        auto init = co_await r.protocol().measurement_init();
        co_return Initialised(std::move(r), std::move(init));
    }(std::move(*runner)));
    auto joined = co_await exchange.join();
    if (!joined) {
        co_return shared::fail(joined.error().to_string());
    }
    VarloRunner ready = std::move(joined->first);
    if (!joined->second) {
        const std::string& text = joined->second.error();
        if (ready.protocol().token_refused()) {
            co_return shared::fail(text + token_cause(token_origin_));
        }
        // A server that takes the connection and then stalls: the text alone names neither.
        if (text.find(runtime::deadlineElapsed) != std::string::npos) {
            co_return shared::fail(text + " (no answer from " + protocol::endpoint_text(connection_data_.server_addr) +
                                   " to the initialisation within " + seconds_text(procedure_limits_.init_exchange) +
                                   ")");
        }
        co_return shared::fail(text + (set_up_ ? std::string() : transport_cause(connection_data_, text, true)));
    }
    if (const auto& server = joined->second.value()) {
        ConnectionStreamInfoParameter side;
        side.local_ip = server->server_ip;
        side.local_port = server->server_port;
        side.remote_ip = server->remote_ip;
        side.remote_port = server->remote_port;
        info.server = std::move(side);
    }
    ready.set_connection_info(std::move(info));
    co_return std::move(ready);
}

VarloController::RunnerEntry VarloController::spawn_runner(VarloRunner runner) {
    const std::uint64_t incarnation = ++next_incarnation_;
    runner.set_incarnation(incarnation);
    auto strand = runner.executor();
    return RunnerEntry{runtime::spawn(strand, run_runner(std::move(runner), feedback_tx_, incarnation)), incarnation};
}

runtime::Task<shared::Expected<void>> VarloController::resurrect_failed_runners() {
    auto runners = co_await runners_.lock();
    for (std::size_t index = 0; index < runners->size(); ++index) {
        auto& entry = (*runners)[index];
        if (!entry.task.is_finished()) {
            continue;
        }
        auto runner = co_await init_runner(static_cast<std::uint8_t>(index));
        if (!runner) {
            co_return shared::fail(runner.error());
        }
        entry = spawn_runner(std::move(*runner));
    }
    co_return shared::Expected<void>{};
}

runtime::Task<void> VarloController::cleanup() {
    auto runners = co_await runners_.lock();
    (void)command_tx_.send(RunnerCommand{static_cast<std::uint8_t>(std::min<std::size_t>(runners->size(), 255)), ++next_step_,
                                   shared::client::Command{shared::client::Command::Quit{}}});
    const auto deadline = runtime::deadline_after(limits_.cleanup);
    for (auto& entry : *runners) {
        auto joined = co_await runtime::timeout_at(deadline, entry.task.join());
        if (!joined) {
            ZEPT_LOG(Warn, logTarget, "runner task outlasted the clean-up limit; aborting it");
            entry.task.abort();
            (void)co_await entry.task.join();
        }
    }
}

}  // namespace client
