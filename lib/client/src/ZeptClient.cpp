#include "client/ZeptClient.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <system_error>
#include <thread>

#include "client/VarloController.h"
#include "client/VarloPhaser.h"
#include "runtime/Queue.h"
#include "runtime/Runtime.h"
#include "runtime/Spawn.h"
#include "shared/Log.h"
#include "shared/client/result/FailedPhases.h"

namespace client {

namespace asio = boost::asio;
using shared::client::config::ClientConfig;
using shared::client::result::MeasurementResult;
using shared::client::result::OptionDurationFormat;
using shared::client::status::MeasurementStatus;
using shared::stopcondition::StopCondition;

namespace {

constexpr const char* logTarget = "client";
constexpr const char* textAborted = "aborted on timeout or user request";
// The runtime of one run.
constexpr std::size_t workerThreads = 10;

std::string whole_seconds(Duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Whether `next` may take the place of `waiting`, a record not yet handed over: both of one
// phase, and `waiting` not the record that ends its phase. A caller slower than the records
// come thus gets the newest record of each phase and every phase-ending one, in order.
bool supersedes(const MeasurementStatus& waiting, const MeasurementStatus& next) {
    return waiting.phase == next.phase && waiting.phase_progress < 100.0f;
}

// Hands the queued records to the callback, one at a time and in order, until the queue has
// no sender left or the measurement is stopped (then what is still queued is dropped). While
// the callback runs, records pile up in the queue; before each call they are taken out and
// folded (supersedes), so the records waiting stay few however slow the callback is, and the
// run ends soon after its last phase.
runtime::Task<void> forward_status(runtime::Receiver<MeasurementStatus> receiver, ZeptClient::ProgressCallback progress,
                                   StopCondition stop) {
    std::deque<MeasurementStatus> waiting;
    for (;;) {
        if (stop.should_stop()) {
            co_return;
        }
        if (waiting.empty()) {
            auto status = co_await receiver.recv();
            if (!status) {
                co_return;
            }
            waiting.push_back(std::move(*status));
        }
        while (auto more = receiver.try_recv()) {
            if (supersedes(waiting.back(), *more)) {
                waiting.back() = std::move(*more);
            } else {
                waiting.push_back(std::move(*more));
            }
        }
        if (stop.should_stop()) {
            co_return;
        }
        const MeasurementStatus next = std::move(waiting.front());
        waiting.pop_front();
        progress(next);
    }
}

runtime::Task<shared::Expected<std::vector<asio::ip::tcp::endpoint>>> resolve(const ClientConfig& config) {
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, found] = co_await resolver.async_resolve(config.host, std::to_string(config.tcp_port),
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_return shared::fail("failed to look up [" + config.host + "] " + ec.message());
    }
    std::vector<asio::ip::tcp::endpoint> addresses;
    for (const auto& entry : found) {
        addresses.push_back(entry.endpoint());
    }
    if (addresses.empty()) {
        co_return shared::fail("failed to look up [" + config.host + "] no address");
    }
    co_return addresses;
}

TokenOrigin token_origin(const ClientConfig& config) {
    if (config.token) {
        return TokenOrigin::Given;
    }
    return config.secret_key && !config.secret_key->empty() ? TokenOrigin::SignedWithKey
                                                            : TokenOrigin::SignedWithEmptyKey;
}

ZeptClient::Outcome failed_run(std::string text) { return ZeptClient::Outcome{{}, std::move(text)}; }

shared::Expected<shared::tokenhelper::ZeptToken> make_token(const ClientConfig& config) {
    if (config.token) {
        return shared::tokenhelper::ZeptToken::from_token(*config.token);
    }
    return shared::tokenhelper::ZeptToken::from_secret(config.secret_key.value_or(std::string()));
}

}  // namespace

std::uint32_t phase_count(const ClientConfig& config) {
    std::uint32_t count = 0;
    count += (config.downlink_enabled || config.rtt_tcp_enabled) ? 1 : 0;
    count += config.downlink_enabled ? 1 : 0;
    count += config.rtt_tcp_enabled ? 1 : 0;
    count += config.rtt_udp_enabled ? 1 : 0;
    count += config.uplink_enabled ? 2 : 0;
    return std::max<std::uint32_t>(count, 1);
}

// The state of one run: its runtime, the phases and the result they fill.
struct ZeptClient::Run {
    const ClientConfig& config;
    StopCondition stop;
    runtime::Runtime& rt;
    ProgressCallback progress;

    runtime::Task<Outcome> body() {
        auto addresses = co_await resolve(config);
        if (!addresses) {
            co_return failed_run(addresses.error());
        }
        auto token = make_token(config);
        if (!token) {
            ZEPT_LOG(Error, logTarget, "Failed to set token: " + token.error());
            co_return failed_run(token.error());
        }
        std::optional<StatusSender> status_tx;
        runtime::JoinHandle<void> forwarder;
        if (progress) {
            auto [tx, rx] = runtime::unbounded_channel<MeasurementStatus>();
            status_tx = std::move(tx);
            forwarder = runtime::spawn(rt.executor(), forward_status(std::move(rx), progress, stop));
            // A first record at once: a caller may wait for one as the sign that the run has
            // begun (and a free of the client can stop it) before the connections are set up.
            status_tx->send(MeasurementStatus{});
        }
        auto outcome = co_await measure(std::move(*addresses), std::move(*token), std::move(status_tx));
        // Every sender is gone now: the forwarder delivers what is left and ends (or ends at
        // once on a stop), so the last record has been handed over before the run returns.
        if (forwarder.valid()) {
            (void)co_await forwarder.join();
        }
        co_return outcome;
    }

    runtime::Task<Outcome> measure(std::vector<asio::ip::tcp::endpoint> addresses, shared::tokenhelper::ZeptToken token,
                                   std::optional<StatusSender> status_tx) {
        ControllerSettings settings;
        settings.addresses = std::move(addresses);
        settings.udp_port = config.udp_port;
        settings.host = config.host;
        settings.ipv4_only = config.ipv4_only;
        settings.ipv6_only = config.ipv6_only;
        settings.use_websocket = config.use_websocket;
        settings.use_tls = config.use_tls;
        settings.skip_certificate_validation = config.skip_certificate_validation;
        settings.downlink_connections = config.downlink_connections;
        settings.uplink_connections = config.uplink_connections;
        settings.progress_interval = config.progress_interval;
        settings.stop_condition = stop;
        settings.token = std::move(token);
        settings.token_origin = token_origin(config);
        settings.ipv4_bind_addr = "0.0.0.0:0";
        settings.ipv6_bind_addr = "[::]:0";
        settings.buffer_multiplier = 64;
        auto controller = co_await VarloController::create(rt, std::move(settings));
        if (!controller) {
            ZEPT_LOG(Error, logTarget, "Failed to init controller: " + controller.error());
            co_return failed_run(controller.error());
        }
        ZEPT_LOG(Info, logTarget, "Connected to " + config.host + ":" + std::to_string(config.tcp_port));
        VarloPhaser phaser(std::move(*controller), std::move(status_tx), phase_count(config));
        MeasurementResult result;
        const bool completed = co_await phases(phaser, result);
        if (completed) {
            ZEPT_LOG(Info, logTarget, "Measurement completed, closing connections");
        }
        co_await phaser.cleanup();
        shared::client::result::leave_out_failed_parts(result);
        Outcome outcome{std::move(result), std::nullopt};
        if (!completed) {
            outcome.error = textAborted;
        }
        co_return outcome;
    }

    // False when a stop request ended the run before one of its phases or during one; the
    // phase it cut short keeps neither its part nor its failure, the phases before keep theirs.
    // A phase that handed back its part keeps it, also when the stop came after it completed:
    // only a phase that failed while a stop was requested counts as cut short (every step
    // fails on a stop that ends it early). A failed phase, or one its failed pretest left out,
    // leaves its part absent and its text in result.errors; when a phase failed or was
    // skipped, a closing record tells the progress callback that the run has ended.
    runtime::Task<bool> phases(VarloPhaser& phaser, MeasurementResult& result) {
        using namespace shared::client::result;
        bool pretest_ok = false;
        bool incomplete = false;
        auto failed = [&](const char* key, std::string text) {
            result.errors.emplace_back(key, std::move(text));
            incomplete = true;
        };
        // A phase its failed pretest leaves out is named too, so that "errors" names every
        // enabled phase without its part.
        auto skipped = [&](std::uint32_t phases, const char* key, const char* pretest) {
            for (std::uint32_t k = 0; k < phases; ++k) {
                phaser.progress_skip_phase();
            }
            result.errors.emplace_back(key, std::string("not run: the ") + pretest + " failed");
            incomplete = true;
        };
        // Whether the run goes on after a phase: its part kept, or its failure unless a stop
        // cut it short.
        auto settle = [&](auto& measured, auto& part, const char* key) {
            if (measured) {
                part = std::move(*measured);
                return true;
            }
            if (stop.should_stop()) {
                return false;
            }
            failed(key, measured.error());
            return true;
        };
        if (stop.should_stop()) {
            co_return false;
        }
        if (config.downlink_enabled || config.rtt_tcp_enabled) {
            ZEPT_LOG(Info, logTarget,
                     "Starting DOWNLINK_PRETEST phase (timeout: " + whole_seconds(config.downlink_pretest_duration) + "s)");
            auto pretest = co_await phaser.downlink_pretest(config.downlink_pretest_duration);
            if (pretest) {
                ZEPT_LOG(Info, logTarget, "DOWNLINK_PRETEST completed successfully");
                pretest_ok = true;
            } else if (stop.should_stop()) {
                co_return false;
            } else {
                ZEPT_LOG(Error, logTarget, "DOWNLINK_PRETEST phase error: " + pretest.error());
                phaser.progress_skip_phase();
                failed(phaseKeyDownlinkPretest, pretest.error());
            }
        }
        if (stop.should_stop()) {
            co_return false;
        }
        if (config.rtt_tcp_enabled) {
            if (pretest_ok) {
                auto measured = co_await run_rtt_tcp_phase(phaser);
                if (!settle(measured, result.rtt_tcp, phaseKeyRttTcp)) {
                    co_return false;
                }
            } else {
                ZEPT_LOG(Warn, logTarget, "Skipping RTT_TCP phase because of downlink pretest error");
                skipped(1, phaseKeyRttTcp, "download pretest");
            }
        }
        if (stop.should_stop()) {
            co_return false;
        }
        if (config.rtt_udp_enabled) {
            auto measured = co_await run_rtt_udp_phase(phaser);
            if (!settle(measured, result.rtt_udp, phaseKeyRttUdp)) {
                co_return false;
            }
        }
        if (stop.should_stop()) {
            co_return false;
        }
        if (config.downlink_enabled) {
            if (pretest_ok) {
                auto measured = co_await run_throughput_phase(phaser, true);
                if (!settle(measured, result.dl, phaseKeyDownlink)) {
                    co_return false;
                }
            } else {
                ZEPT_LOG(Warn, logTarget, "Skipping DOWNLINK phase because of downlink pretest error");
                skipped(1, phaseKeyDownlink, "download pretest");
            }
        }
        if (stop.should_stop()) {
            co_return false;
        }
        if (config.uplink_enabled) {
            ZEPT_LOG(Info, logTarget,
                     "Starting UPLINK_PRETEST phase (timeout: " + shared::format_duration(config.uplink_pretest_duration) +
                         ")");
            auto pretest = co_await phaser.uplink_pretest(config.uplink_pretest_duration);
            if (pretest) {
                ZEPT_LOG(Info, logTarget, "UPLINK_PRETEST completed successfully");
                if (stop.should_stop()) {
                    co_return false;
                }
                auto measured = co_await run_throughput_phase(phaser, false);
                if (!settle(measured, result.ul, phaseKeyUplink)) {
                    co_return false;
                }
            } else if (stop.should_stop()) {
                co_return false;
            } else {
                ZEPT_LOG(Error, logTarget, "UPLINK_PRETEST phase error: " + pretest.error());
                ZEPT_LOG(Warn, logTarget, "Skipping UPLINK phase because of uplink pretest error");
                failed(phaseKeyUplinkPretest, pretest.error());
                // Both phases count as done, so that the total progress can reach its end.
                skipped(2, phaseKeyUplink, "upload pretest");
            }
        }
        if (incomplete) {
            phaser.progress_end(last_phase());
        }
        co_return true;
    }

    // The phase of the run's last progress record when every phase succeeds.
    shared::client::status::MeasurementPhase last_phase() const {
        using shared::client::status::MeasurementPhase;
        if (config.uplink_enabled) {
            return MeasurementPhase::UplinkTest;
        }
        if (config.downlink_enabled) {
            return MeasurementPhase::DownlinkTest;
        }
        if (config.rtt_udp_enabled) {
            return MeasurementPhase::RttUdp;
        }
        return MeasurementPhase::RttTcp;
    }

    runtime::Task<shared::Expected<shared::client::result::RttTcpResult>> run_rtt_tcp_phase(VarloPhaser& phaser) {
        ZEPT_LOG(Info, logTarget,
                 "Starting RTT_TCP phase (num_pings: " + std::to_string(config.rtt_tcp_num_pings) +
                     ", delay: " + shared::format_duration(config.rtt_tcp_delay) +
                     ", timeout: " + shared::format_duration(config.rtt_tcp_timeout) + ")");
        auto measured = co_await phaser.rtt_tcp(config.rtt_tcp_num_pings, config.rtt_tcp_delay, config.rtt_tcp_timeout,
                                                config.rtt_tcp_payload_size);
        if (!measured) {
            ZEPT_LOG(Error, logTarget, "RTT_TCP phase error: " + measured.error());
            phaser.progress_skip_phase();
            co_return measured;
        }
        ZEPT_LOG(Info, logTarget,
                 "RTT_TCP phase completed after " +
                     OptionDurationFormat::to_string_formatted(measured->rtt_result->duration_info->duration_ns));
        co_return measured;
    }

    runtime::Task<shared::Expected<shared::client::result::RttUdpResult>> run_rtt_udp_phase(VarloPhaser& phaser) {
        ZEPT_LOG(Info, logTarget,
                 "Starting RTT_UDP phase (num_pings: " + std::to_string(config.rtt_udp_num_pings) +
                     ", delay: " + shared::format_duration(config.rtt_udp_delay) +
                     ", timeout: " + shared::format_duration(config.rtt_udp_timeout) + ")");
        auto measured = co_await phaser.rtt_udp(config.rtt_udp_num_pings, config.rtt_udp_delay, config.rtt_udp_timeout,
                                                config.rtt_udp_receive_timeout);
        if (!measured) {
            ZEPT_LOG(Error, logTarget, "RTT_UDP phase error: " + measured.error());
            phaser.progress_skip_phase();
            co_return measured;
        }
        ZEPT_LOG(Info, logTarget,
                 "RTT_UDP phase completed after " +
                     OptionDurationFormat::to_string_formatted(measured->rtt_result->duration_info->duration_ns));
        co_return measured;
    }

    runtime::Task<shared::Expected<shared::client::result::ThroughputResult>> run_throughput_phase(VarloPhaser& phaser,
                                                                                                bool downlink) {
        const char* name = downlink ? "DOWNLINK" : "UPLINK";
        if (downlink) {
            ZEPT_LOG(Info, logTarget,
                     "Starting DOWNLINK phase (tcp_streams: " + std::to_string(config.downlink_connections) +
                         ", duration: " + whole_seconds(config.downlink_duration) + "s)");
        } else {
            ZEPT_LOG(Info, logTarget,
                     "Starting UPLINK phase (tcp_streams: " + std::to_string(config.uplink_connections) +
                         ", duration: " + shared::format_duration(config.uplink_duration) + ")");
        }
        // One co_await per statement: GCC 12 mishandles a co_await in each arm of ?:.
        shared::Expected<shared::client::result::ThroughputResult> measured = shared::fail("not run");
        if (downlink) {
            measured = co_await phaser.downlink_test(config.downlink_duration);
        } else {
            measured = co_await phaser.uplink_test(config.uplink_duration);
        }
        if (!measured) {
            ZEPT_LOG(Error, logTarget, std::string(name) + " phase error: " + measured.error());
            phaser.progress_skip_phase();
            co_return measured;
        }
        measured->pretest_duration_ns = downlink ? config.downlink_pretest_duration : config.uplink_pretest_duration;
        ZEPT_LOG(Info, logTarget,
                 std::string(name) + " phase completed after " +
                     OptionDurationFormat::to_string_formatted(measured->duration_info->duration_ns));
        co_return measured;
    }
};

ZeptClient::ZeptClient(ClientConfig config, StopCondition stop_condition)
    : config_(std::move(config)),
      stop_condition_(std::move(stop_condition)),
      running_(std::make_shared<std::atomic<bool>>(false)) {}

shared::Expected<std::unique_ptr<ZeptClient>> ZeptClient::create(ClientConfig config, StopCondition::StopFlag stop_flag) {
    if (auto valid = config.validate(); !valid) {
        return shared::fail(valid.error());
    }
    if (stop_flag && stop_flag->load()) {
        return shared::fail("stop condition can't be true initially");
    }
    StopCondition stop(std::move(stop_flag), config.overall_timeout);
    return std::unique_ptr<ZeptClient>(new ZeptClient(std::move(config), std::move(stop)));
}

ZeptClient::~ZeptClient() {
    const auto running = running_;
    while (running->load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A run clears the flag just before it lets go of the lock.
    std::lock_guard wait_for_run(run_lock_);
}

ZeptClient::Result ZeptClient::run(ProgressCallback progress) {
    Outcome outcome = run_keeping_finished(std::move(progress));
    if (outcome.error) {
        return shared::fail(std::move(*outcome.error));
    }
    return std::move(outcome.result);
}

ZeptClient::Outcome ZeptClient::run_keeping_finished(ProgressCallback progress) {
    std::lock_guard lock(run_lock_);
    stop_condition_.reset_timer();
    running_->store(true);
    Outcome outcome = failed_run("Failed building the Runtime");
    try {
        runtime::Runtime rt(workerThreads);
        Run run{config_, stop_condition_, rt, std::move(progress)};
        outcome = rt.block_on(run.body());
        // Tasks still alive (detached progress reports) end with the runtime, before the
        // client can be released.
        rt.stop();
    } catch (const std::system_error&) {
        outcome = failed_run("Failed building the Runtime");
    } catch (const std::exception& e) {
        outcome = failed_run(e.what());
    }
    running_->store(false);
    return outcome;
}

}  // namespace client
