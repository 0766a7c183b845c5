#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shared/Expected.h"
#include "shared/client/config/ClientConfig.h"
#include "shared/client/result/MeasurementResult.h"
#include "shared/client/status/MeasurementStatus.h"
#include "shared/stopcondition/StopCondition.h"

namespace client {

class VarloPhaser;

// The speed-test client: one validated configuration and the stop flag it shares with its
// owner. run() performs one whole measurement on a runtime of its own, built for that run.
//
// Threads: run() blocks its caller; runs of one client follow one another. The stop flag may
// be set from any thread; a running measurement winds down at its next check. The destructor
// waits until no run uses the client any more.
class ZeptClient {
public:
    using ProgressCallback = std::function<void(const shared::client::status::MeasurementStatus&)>;
    using Result = shared::Expected<shared::client::result::MeasurementResult>;

    static shared::Expected<std::unique_ptr<ZeptClient>> create(shared::client::config::ClientConfig config,
                                                                shared::stopcondition::StopCondition::StopFlag stop_flag);
    ~ZeptClient();
    ZeptClient(const ZeptClient&) = delete;
    ZeptClient& operator=(const ZeptClient&) = delete;

    shared::stopcondition::StopCondition::StopFlag get_stop_flag() const { return stop_condition_.get_stop_flag(); }
    const shared::client::config::ClientConfig& config() const { return config_; }
    bool running() const { return running_->load(); }

    // One whole measurement. `progress` (may be empty) is called on a worker thread, one record
    // at a time and in order; every call has returned when run() returns.
    Result run(ProgressCallback progress);

    // What a run that may end early measured: the parts of the phases that finished (a phase
    // cut short by a stop leaves none), and why the run ended early, if it did (a stop, or a
    // failure before the phases).
    struct Outcome {
        shared::client::result::MeasurementResult result;
        std::optional<std::string> error;
    };
    // run(), keeping the finished phases when the run is stopped.
    Outcome run_keeping_finished(ProgressCallback progress);

private:
    ZeptClient(shared::client::config::ClientConfig config, shared::stopcondition::StopCondition stop_condition);

    struct Run;

    shared::client::config::ClientConfig config_;
    shared::stopcondition::StopCondition stop_condition_;
    std::shared_ptr<std::atomic<bool>> running_;
    std::mutex run_lock_;
};

// The number of phases a run with `config` performs: the divisor of its total progress.
std::uint32_t phase_count(const shared::client::config::ClientConfig& config);

}  // namespace client
