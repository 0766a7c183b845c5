#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/RunnerChannels.h"
#include "client/VarloRunner.h"
#include "protocol/ClientTransport.h"
#include "runtime/AsyncMutex.h"
#include "runtime/Spawn.h"
#include "shared/protocol/RttCalculationHelper.h"

namespace client {

using shared::client::result::ConnectionStreamInfo;

// How every runner reaches the server.
struct VarloConnectionData {
    // The configured host text: also the name the TLS handshake checks.
    std::string host;
    // "ws://ADDRESS:PORT" (an IPv6 address in brackets) when WebSocket is configured.
    std::optional<std::string> ws_url;
    // The first address that took a probe connection.
    boost::asio::ip::tcp::endpoint server_addr;
    boost::asio::ip::udp::endpoint udp_server_addr;
    bool use_tls = false;
    bool skip_certificate_validation = false;
};

// The controller's own time limits.
struct ControllerLimits {
    // The probe connection, each runner's TCP connect, its TLS handshake and its WebSocket
    // opening handshake, each on its own.
    Duration connect = std::chrono::seconds(5);
    // How long the clean-up waits for the runner tasks after Quit before it aborts them:
    // a runner ends once its QuitRequest is answered (RunnerLimits::quit_answer), so this is
    // that limit and some room.
    Duration cleanup = std::chrono::seconds(10);
};

// Where the access token came from: a token the server refuses is then told for what it is.
enum class TokenOrigin {
    Unstated,
    // Handed over ready-made.
    Given,
    // Signed by the client with the key it was given.
    SignedWithKey,
    // Signed by the client with an empty key: no key was given.
    SignedWithEmptyKey,
};

// What the client run hands to the controller.
struct ControllerSettings {
    // From the host lookup, in the resolver's order.
    std::vector<boost::asio::ip::tcp::endpoint> addresses;
    std::uint16_t udp_port = 0;
    std::string host;
    bool ipv4_only = false;
    bool ipv6_only = false;
    std::string ipv4_bind_addr = "0.0.0.0:0";
    std::string ipv6_bind_addr = "[::]:0";
    std::uint8_t downlink_connections = 4;
    std::uint8_t uplink_connections = 4;
    Duration progress_interval = std::chrono::seconds(1);
    shared::stopcondition::StopCondition stop_condition{nullptr, std::nullopt};
    bool use_websocket = false;
    bool use_tls = false;
    bool skip_certificate_validation = false;
    shared::tokenhelper::ZeptToken token;
    TokenOrigin token_origin = TokenOrigin::Unstated;
    std::uint32_t buffer_multiplier = 64;
    ControllerLimits limits;
    RunnerLimits runner_limits;
    protocol::ProcedureLimits procedure_limits;
};

// Per runner index: elapsed time → bytes, the samples of a throughput test.
using ThroughputHistory = std::map<std::uint8_t, std::map<Duration, std::uint64_t>>;

struct ThroughputCollection {
    ThroughputHistory history;
    std::uint64_t total_bytes = 0;
    std::optional<std::vector<ConnectionStreamInfo>> stream_infos;
};

struct RttTcpCollection {
    std::vector<std::pair<Duration, Duration>> pongs;
    std::optional<std::vector<ConnectionStreamInfo>> stream_infos;
};

// bytes × 8 / elapsed in bits per second (64-bit arithmetic, then 32-bit float); 0 while less
// than a whole second has passed, so that a first short sample does not read as a huge rate.
float throughput_rate(Duration elapsed, std::uint64_t bytes);

// Owns the runners of one measurement and the channels to and from them: finds the server,
// opens and initialises one connection per runner, revives runners that have ended before a
// step, and carries the steps' commands out over them (collecting their feedback).
//
// Threads: every operation is awaited from the run's body, one at a time; the runner tasks
// run on the strands of their connections. Liveness: the set-up is bounded by the connect
// limits and the initialisation exchange's limit per runner; a step ends when every runner
// that took it on has completed it or ended (each runner is bounded by its procedures'
// deadlines); clean-up by ControllerLimits::cleanup.
class VarloController {
public:
    // The controller with every runner initialised and running, or the first error. A set-up
    // that fails the way a server of another transport answers (it closes the connection at
    // the first exchange, breaks off the TLS handshake, or does not take the WebSocket
    // handshake) names the address and that likely cause after the text; a refused token,
    // where the token came from (ControllerSettings::token_origin).
    static runtime::Task<shared::Expected<std::unique_ptr<VarloController>>> create(runtime::Runtime& runtime,
                                                                                    ControllerSettings settings);
    ~VarloController();

    static runtime::Task<shared::Expected<VarloConnectionData>> setup_connection_data(
        runtime::Runtime& runtime, const ControllerSettings& settings);
    static runtime::Task<shared::Expected<boost::asio::ip::tcp::endpoint>> get_server_address(
        runtime::Runtime& runtime, std::vector<boost::asio::ip::tcp::endpoint> addresses, Duration connect_limit);

    // Replaces every runner whose task has ended by a new one on a new connection under the
    // same index. Error: the text of the first runner that could not be set up again.
    runtime::Task<shared::Expected<void>> resurrect_failed_runners();

    // The pretests: the chunk total of the runners that completed theirs.
    runtime::Task<shared::Expected<std::uint64_t>> downlink_pretest(Duration duration);
    runtime::Task<shared::Expected<std::uint64_t>> uplink_pretest(Duration duration);
    // Runner 0 pings; `progress` gets the pings done.
    runtime::Task<shared::Expected<RttTcpCollection>> rtt_tcp_ping(shared::client::RttTcpPingParams params,
                                                                  std::function<void(std::uint32_t)> progress);
    // `progress` gets the summed rate of all runners in bits per second, at most once per
    // progress interval.
    runtime::Task<shared::Expected<ThroughputCollection>> downlink_test(Duration duration,
                                                                        std::function<void(float)> progress);
    // UDP pings from one socket of its own to the server's UDP port (no runner takes part);
    // `progress` gets the index of a ping just sent, in a task of its own. The outcome of every
    // ping sent, by identifier. A stop request that ends the series early (no further ping,
    // or no further wait for an answer) fails it with protocol::textAborted.
    runtime::Task<shared::Expected<std::map<std::uint32_t, shared::protocol::UdpPingOutcome>>> rtt_udp_ping(
        std::uint32_t num_pings, Duration delay, Duration timeout, Duration receive_timeout,
        std::function<void(std::uint32_t)> progress);
    runtime::Task<shared::Expected<ThroughputCollection>> uplink_test(Duration duration,
                                                                      std::function<void(float)> progress);
    // Quit to every runner, then waits for all runner tasks (aborting those that outlast
    // ControllerLimits::cleanup).
    runtime::Task<void> cleanup();

    const VarloConnectionData& connection_data() const { return connection_data_; }
    std::uint8_t downlink_connections() const { return downlink_connections_; }
    std::uint8_t uplink_connections() const { return uplink_connections_; }
    void set_downlink_connections(std::uint8_t count) { downlink_connections_ = count; }
    void set_uplink_connections(std::uint8_t count) { uplink_connections_ = count; }
    std::chrono::steady_clock::time_point measurement_start() const { return measurement_start_; }
    Duration progress_interval() const { return progress_interval_; }
    const shared::stopcondition::StopCondition& stop_condition() const { return stop_condition_; }
    std::size_t runner_count() const { return runner_count_; }
    std::size_t command_capacity() const { return command_capacity_; }
    const std::string& ipv4_bind_addr() const { return ipv4_bind_addr_; }
    const std::string& ipv6_bind_addr() const { return ipv6_bind_addr_; }
    const protocol::SharedRandomData& random_data() const { return random_data_; }

    // How many runner tasks have been started so far (revived ones included); for tests and
    // diagnostics.
    std::uint64_t runners_started() const { return next_incarnation_; }
    runtime::Runtime& runtime() { return runtime_; }
    // The number of the last command broadcast, and a sender into the feedback queue as the
    // runners have it: for tests that put late feedback of an earlier step in the queue.
    std::uint64_t last_step() const { return next_step_; }
    FeedbackSender feedback_sender() const { return feedback_tx_; }

    struct RunnerEntry {
        runtime::JoinHandle<void> task;
        std::uint64_t incarnation = 0;
    };
    // A step from its broadcast to the end of its collection (ControllerSteps.cpp).
    class Step;

private:
    explicit VarloController(runtime::Runtime& runtime, ControllerSettings& settings);

    runtime::Task<shared::Expected<VarloRunner>> init_runner(std::uint8_t runner_id);
    RunnerEntry spawn_runner(VarloRunner runner);
    // Broadcasts `command` to `participants` runners and notes which of them are alive.
    runtime::Task<Step> start_step(std::uint8_t participants, shared::client::Command command);
    runtime::Task<shared::Expected<std::uint64_t>> pretest(bool downlink, Duration duration);
    std::string left_text(std::uint8_t runner) const;
    runtime::Task<shared::Expected<ThroughputCollection>> throughput(bool downlink, Duration duration,
                                                                     std::function<void(float)> progress);

    runtime::Runtime& runtime_;
    std::chrono::steady_clock::time_point measurement_start_;
    VarloConnectionData connection_data_;
    std::string ipv4_bind_addr_;
    std::string ipv6_bind_addr_;
    std::uint8_t downlink_connections_;
    std::uint8_t uplink_connections_;
    std::size_t runner_count_;
    std::size_t command_capacity_;
    CommandSender command_tx_;
    FeedbackSender feedback_tx_;
    FeedbackReceiver feedback_rx_;
    runtime::Mutex<std::vector<RunnerEntry>> runners_;
    protocol::SharedRandomData random_data_;
    std::uint32_t buffer_multiplier_;
    shared::tokenhelper::ZeptToken token_;
    TokenOrigin token_origin_;
    // Every runner of create() has been set up: a later failure is no sign of a server of
    // another transport.
    bool set_up_ = false;
    Duration progress_interval_;
    shared::stopcondition::StopCondition stop_condition_;
    std::shared_ptr<protocol::TlsClientContext> tls_context_;
    ControllerLimits limits_;
    RunnerLimits runner_limits_;
    protocol::ProcedureLimits procedure_limits_;
    std::uint64_t next_step_ = 0;
    std::uint64_t next_incarnation_ = 0;
};

}  // namespace client
