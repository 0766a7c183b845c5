#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "client/VarloController.h"
#include "runtime/Queue.h"
#include "shared/client/result/MeasurementResult.h"
#include "shared/client/status/MeasurementStatus.h"

namespace client {

using StatusSender = runtime::Sender<shared::client::status::MeasurementStatus>;

// The time a pretest ticker reads and waits on: in a run the steady clock and the runtime's
// timers; a test hands in a clock of its own, so that it knows where each ticker record falls.
struct TickerClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<runtime::Task<void>(Duration)> sleep;

    static TickerClock steady();
};

// The number of phases finished or counted as done; shared by the steps of one run.
class CompletedPhases {
public:
    std::uint32_t get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void increment() {
        std::lock_guard lock(mutex_);
        ++value_;
    }

private:
    mutable std::mutex mutex_;
    std::uint32_t value_ = 0;
};

// Runs the measurement steps of one run over the controller's runners and makes their progress
// records: each record goes into the unbounded status queue without waiting, so a slow
// consumer never slows a step.
//
// Threads: the steps are awaited from the run's body, one at a time; the pretest tickers run
// as tasks of their own. Liveness: as the controller's steps (VarloController).
class VarloPhaser {
public:
    VarloPhaser(std::unique_ptr<VarloController> controller, std::optional<StatusSender> status_sender,
                std::uint32_t total_phases, TickerClock ticker_clock = TickerClock::steady());

    void progress_skip_phase() { completed_phases_->increment(); }
    // The record that closes a run in which phases failed or were skipped: `phase` at 100 %,
    // total progress 100 %, no measured value.
    void progress_end(shared::client::status::MeasurementPhase phase) const;

    // (relative start and duration of a step begun at `start`, the duration once more).
    std::pair<shared::client::result::PhaseDurationInfo, Duration> gen_duration_info(
        std::chrono::steady_clock::time_point start) const;
    static std::map<std::uint8_t, std::vector<shared::client::result::ThroughputStreamResult>> history_to_raw_data(
        ThroughputHistory history);

    // A weak pretest (fewer than 4 chunks over all runners) lets its direction's test run on
    // runner 0 alone.
    runtime::Task<shared::Expected<void>> downlink_pretest(Duration duration);
    runtime::Task<shared::Expected<void>> uplink_pretest(Duration duration);
    runtime::Task<shared::Expected<shared::client::result::RttTcpResult>> rtt_tcp(std::uint32_t num_pings,
                                                                                  Duration ping_interval,
                                                                                  Duration timebox,
                                                                                  std::uint32_t payload_size);
    // The UDP round trips: every ping sent is in the result, an unanswered one as lost.
    runtime::Task<shared::Expected<shared::client::result::RttUdpResult>> rtt_udp(std::uint32_t num_pings,
                                                                                  Duration delay, Duration timeout,
                                                                                  Duration receive_timeout);
    runtime::Task<shared::Expected<shared::client::result::ThroughputResult>> downlink_test(Duration duration);
    runtime::Task<shared::Expected<shared::client::result::ThroughputResult>> uplink_test(Duration duration);
    // Every runner task has ended when it returns.
    runtime::Task<void> cleanup();

    VarloController& controller() { return *controller_; }
    std::uint32_t completed_phases() const { return completed_phases_->get(); }
    const std::shared_ptr<CompletedPhases>& completed_phases_counter() const { return completed_phases_; }
    std::uint32_t total_phases() const { return total_phases_; }

private:
    void send(shared::client::status::MeasurementStatus status) const;
    shared::client::status::MeasurementStatus record(shared::client::status::MeasurementPhase phase,
                                                     std::uint32_t count, float fraction) const;
    std::function<void(std::uint32_t)> ping_progress(std::uint32_t count, std::chrono::steady_clock::time_point start,
                                                     std::uint32_t num_pings, Duration timebox) const;
    runtime::Task<shared::Expected<void>> pretest(bool downlink, Duration duration);
    runtime::Task<shared::Expected<shared::client::result::ThroughputResult>> throughput(bool downlink,
                                                                                         Duration duration);

    std::unique_ptr<VarloController> controller_;
    std::shared_ptr<CompletedPhases> completed_phases_;
    std::optional<StatusSender> status_sender_;
    std::uint32_t total_phases_;
    TickerClock ticker_clock_;
};

// The share of a step done, as the progress records carry it: elapsed / total in seconds,
// 32-bit floats.
float seconds_fraction(Duration elapsed, Duration total);

}  // namespace client
