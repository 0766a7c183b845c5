#include "client/VarloPhaser.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "runtime/Spawn.h"
#include "runtime/Time.h"
#include "shared/Log.h"

namespace client {

using shared::client::result::PhaseDurationInfo;
using shared::client::result::RttInfo;
using shared::client::result::RttResult;
using shared::client::result::RttTcpResult;
using shared::client::result::Statistics;
using shared::client::result::ThroughputResult;
using shared::client::result::ThroughputStreamResult;
using shared::client::status::MeasurementPhase;
using shared::client::status::MeasurementStatus;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* logTarget = "client";

float seconds_of(Duration d) {
    using namespace std::chrono;
    const auto whole = duration_cast<seconds>(d);
    return static_cast<float>(whole.count()) + static_cast<float>((d - whole).count()) / 1e9f;
}

// A rate as the result document holds it: the fraction cut off, negative values 0, values
// beyond the range the largest value.
std::uint64_t to_bps(float rate) {
    if (!(rate > 0.0f)) {
        return 0;
    }
    if (rate >= 18446744073709551615.0f) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(rate);
}

MeasurementStatus make_record(MeasurementPhase phase, std::uint32_t count, float fraction, std::uint32_t total) {
    MeasurementStatus status;
    status.phase = phase;
    status.phase_progress = fraction * 100.0f;
    status.total_progress = (static_cast<float>(count) + fraction) / static_cast<float>(total) * 100.0f;
    return status;
}

// One record per progress interval from the pretest's start while the pretest lasts.
runtime::Task<void> pretest_ticker(TickerClock clock, Clock::time_point start, Duration duration, Duration interval,
                                   std::optional<StatusSender> sender, std::uint32_t count, std::uint32_t total,
                                   MeasurementPhase phase) {
    if (!sender) {
        co_return;
    }
    // A zero interval would spin on the strand: one record per millisecond is the most.
    const Duration pause = std::max<Duration>(interval, std::chrono::milliseconds(1));
    for (;;) {
        const Duration elapsed = clock.now() - start;
        if (elapsed >= duration) {
            co_return;
        }
        const float fraction = std::min(1.0f, seconds_fraction(elapsed, duration));
        if (fraction >= 1.0f) {
            co_return;
        }
        sender->send(make_record(phase, count, fraction, total));
        co_await clock.sleep(pause);
    }
}

// The result of the TCP pings from the pong list of runner 0.
shared::Expected<RttTcpResult> rtt_tcp_result(RttTcpCollection collected, std::uint32_t num_pings,
                                              PhaseDurationInfo duration_info) {
    RttResult common;
    common.connection_stream_info = std::move(collected.stream_infos);
    common.duration_info = duration_info;
    if (collected.pongs.size() > std::numeric_limits<std::uint32_t>::max()) {
        return shared::fail("number of pings exceeds maximum allowed result value");
    }
    common.num_requested = num_pings;
    common.num_sent = static_cast<std::uint32_t>(collected.pongs.size());
    std::vector<RttInfo> rtts;
    std::vector<Duration> values;
    rtts.reserve(collected.pongs.size());
    values.reserve(collected.pongs.size());
    for (const auto& [time, rtt] : collected.pongs) {
        rtts.push_back(RttInfo{time, rtt});
        values.push_back(rtt);
    }
    common.rtt_stats = Statistics::calculate(values);
    ZEPT_LOG(Info, logTarget, "RTT TCP rtt_stats: " + common.rtt_stats->to_debug_string());
    common.jitter_stats = Statistics::calculate(Statistics::calculate_jitter(values));
    ZEPT_LOG(Info, logTarget, "RTT TCP jitter_stats: " + common.jitter_stats->to_debug_string());
    RttTcpResult result;
    result.rtt_result = std::move(common);
    result.rtts = std::move(rtts);
    return result;
}

// The result of a throughput test: the rate from the total bytes and the step's own elapsed
// time, not from the runners' rates.
std::pair<ThroughputResult, float> throughput_result(ThroughputCollection collected,
                                                     std::pair<PhaseDurationInfo, Duration> timing) {
    ThroughputResult result;
    result.connection_stream_info = std::move(collected.stream_infos);
    result.duration_info = timing.first;
    const float rate = throughput_rate(timing.second, collected.total_bytes);
    result.bps = to_bps(rate);
    result.bytes = collected.total_bytes;
    result.raw_data = VarloPhaser::history_to_raw_data(std::move(collected.history));
    return {std::move(result), rate};
}

}  // namespace

float seconds_fraction(Duration elapsed, Duration total) { return seconds_of(elapsed) / seconds_of(total); }

TickerClock TickerClock::steady() {
    return {[] { return Clock::now(); }, [](Duration pause) { return runtime::sleep(pause); }};
}

VarloPhaser::VarloPhaser(std::unique_ptr<VarloController> controller, std::optional<StatusSender> status_sender,
                         std::uint32_t total_phases, TickerClock ticker_clock)
    : controller_(std::move(controller)),
      completed_phases_(std::make_shared<CompletedPhases>()),
      status_sender_(std::move(status_sender)),
      total_phases_(std::max<std::uint32_t>(total_phases, 1)),
      ticker_clock_(std::move(ticker_clock)) {}

void VarloPhaser::send(MeasurementStatus status) const {
    if (status_sender_) {
        // A closed queue (no forwarder any more) makes the record vanish; the step goes on.
        (void)status_sender_->send(std::move(status));
    }
}

void VarloPhaser::progress_end(MeasurementPhase phase) const {
    MeasurementStatus status;
    status.phase = phase;
    status.phase_progress = 100.0f;
    status.total_progress = 100.0f;
    send(std::move(status));
}

MeasurementStatus VarloPhaser::record(MeasurementPhase phase, std::uint32_t count, float fraction) const {
    return make_record(phase, count, fraction, total_phases_);
}

std::pair<PhaseDurationInfo, Duration> VarloPhaser::gen_duration_info(Clock::time_point start) const {
    const Duration elapsed = Clock::now() - start;
    PhaseDurationInfo info;
    info.relative_start_time_ns = std::max(Duration::zero(), Duration(start - controller_->measurement_start()));
    info.duration_ns = elapsed;
    return {info, elapsed};
}

std::map<std::uint8_t, std::vector<ThroughputStreamResult>> VarloPhaser::history_to_raw_data(ThroughputHistory history) {
    std::map<std::uint8_t, std::vector<ThroughputStreamResult>> raw;
    for (auto& [runner, samples] : history) {
        auto& list = raw[runner];
        list.reserve(samples.size());
        for (const auto& [elapsed, bytes] : samples) {
            list.push_back(ThroughputStreamResult{elapsed, bytes});
        }
    }
    return raw;
}

runtime::Task<shared::Expected<void>> VarloPhaser::downlink_pretest(Duration duration) {
    co_return co_await pretest(true, duration);
}

runtime::Task<shared::Expected<void>> VarloPhaser::uplink_pretest(Duration duration) {
    co_return co_await pretest(false, duration);
}

runtime::Task<shared::Expected<void>> VarloPhaser::pretest(bool downlink, Duration duration) {
    const MeasurementPhase phase = downlink ? MeasurementPhase::DownlinkPretest : MeasurementPhase::UplinkPretest;
    const std::uint32_t count = completed_phases_->get();
    const auto start = ticker_clock_.now();
    auto ticker = runtime::spawn(controller_->runtime().executor(),
                                 pretest_ticker(ticker_clock_, start, duration, controller_->progress_interval(), status_sender_,
                                                count, total_phases_, phase));
    // No conditional expression around co_await: GCC 12 mishandles its temporaries.
    shared::Expected<std::uint64_t> chunks = shared::fail("");
    if (downlink) {
        chunks = co_await controller_->downlink_pretest(duration);
    } else {
        chunks = co_await controller_->uplink_pretest(duration);
    }
    // No ticker record follows the pretest's end, success or failure.
    ticker.abort();
    (void)co_await ticker.join();
    if (!chunks) {
        co_return shared::fail(chunks.error());
    }
    if (status_sender_) {
        send(record(phase, completed_phases_->get(), 1.0f));
        completed_phases_->increment();
    }
    if (downlink) {
        ZEPT_LOG(Trace, logTarget, "downlink pretest transmitted a total of " + std::to_string(*chunks) + " chunks");
    }
    if (*chunks < 4) {
        if (downlink) {
            controller_->set_downlink_connections(1);
            ZEPT_LOG(Info, logTarget, "downlink pretest reduced the number of connections to 1");
        } else {
            controller_->set_uplink_connections(1);
            ZEPT_LOG(Info, logTarget, "uplink pretest reduced the number of connections to 1");
        }
    }
    co_return shared::Expected<void>{};
}

std::function<void(std::uint32_t)> VarloPhaser::ping_progress(std::uint32_t count, Clock::time_point start,
                                                             std::uint32_t num_pings, Duration timebox) const {
    // The larger of the two shares counts: pings done, time spent of the time box.
    return [this, count, start, num_pings, timebox](std::uint32_t pings_done) {
        const float by_count = static_cast<float>(pings_done) / static_cast<float>(num_pings);
        const float by_time = seconds_fraction(Clock::now() - start, timebox);
        float fraction = std::isnan(by_count) ? by_time : std::max(by_count, by_time);
        fraction = std::isnan(fraction) ? 1.0f : std::min(1.0f, fraction);
        send(record(MeasurementPhase::RttTcp, count, fraction));
    };
}

runtime::Task<shared::Expected<RttTcpResult>> VarloPhaser::rtt_tcp(std::uint32_t num_pings, Duration ping_interval,
                                                                   Duration timebox, std::uint32_t payload_size) {
    const std::uint32_t count = completed_phases_->get();
    send(record(MeasurementPhase::RttTcp, count, 0.0f));
    const auto start = Clock::now();
    shared::client::RttTcpPingParams params;
    params.num_pings = num_pings;
    params.ping_interval = ping_interval;
    params.timebox = timebox;
    params.payload_size = payload_size;
    auto progress = ping_progress(count, start, num_pings, timebox);
    auto collected = co_await controller_->rtt_tcp_ping(params, std::move(progress));
    if (!collected) {
        co_return shared::fail(collected.error());
    }
    auto shaped = rtt_tcp_result(std::move(*collected), num_pings, gen_duration_info(start).first);
    if (!shaped) {
        co_return shared::fail(shaped.error());
    }
    const std::optional<Duration> avg = shaped->rtt_result->rtt_stats->avg_ns;
    if (status_sender_) {
        auto done = record(MeasurementPhase::RttTcp, completed_phases_->get(), 1.0f);
        if (avg && avg->count() >= 0) {
            done.rtt_tcp_avg_ns = shared::to_nanos(*avg);
        }
        send(std::move(done));
        completed_phases_->increment();
    }
    co_return shaped;
}

runtime::Task<shared::Expected<ThroughputResult>> VarloPhaser::downlink_test(Duration duration) {
    co_return co_await throughput(true, duration);
}

runtime::Task<shared::Expected<ThroughputResult>> VarloPhaser::uplink_test(Duration duration) {
    co_return co_await throughput(false, duration);
}

runtime::Task<shared::Expected<ThroughputResult>> VarloPhaser::throughput(bool downlink, Duration duration) {
    const MeasurementPhase phase = downlink ? MeasurementPhase::DownlinkTest : MeasurementPhase::UplinkTest;
    const std::uint32_t count = completed_phases_->get();
    send(record(phase, count, 0.0f));
    const auto start = Clock::now();
    std::function<void(float)> progress = [this, phase, count, start, duration, downlink](float sum) {
        const float fraction = std::min(1.0f, seconds_fraction(Clock::now() - start, duration));
        if (!(fraction < 1.0f)) {
            return;
        }
        auto status = record(phase, count, fraction);
        (downlink ? status.downlink_bps : status.uplink_bps) = sum;
        send(std::move(status));
    };
    shared::Expected<client::ThroughputCollection> collected = shared::fail("");
    if (downlink) {
        collected = co_await controller_->downlink_test(duration, std::move(progress));
    } else {
        collected = co_await controller_->uplink_test(duration, std::move(progress));
    }
    if (!collected) {
        co_return shared::fail(collected.error());
    }
    auto shaped = throughput_result(std::move(*collected), gen_duration_info(start));
    ThroughputResult result = std::move(shaped.first);
    const float rate = shaped.second;
    if (status_sender_) {
        auto done = record(phase, completed_phases_->get(), 1.0f);
        (downlink ? done.downlink_bps : done.uplink_bps) = rate;
        send(std::move(done));
        completed_phases_->increment();
    }
    co_return result;
}

runtime::Task<void> VarloPhaser::cleanup() { co_await controller_->cleanup(); }

}  // namespace client
