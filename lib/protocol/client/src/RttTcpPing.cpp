#include <algorithm>
#include <atomic>
#include <random>

#include "ProcedureSupport.h"
#include "StopWatch.h"
#include "protocol/ClientProtocol.h"
#include "protocol/PingPause.h"
#include "runtime/Spawn.h"
#include "shared/Log.h"

namespace protocol {

using detail::timed_out;
using runtime::Clock;

namespace {

// The tables grow as pings go out; reserving num_pings entries up front would let a large
// configured count allocate gigabytes for a series the timebox ends after a few hundred.
constexpr std::uint32_t reservedPings = 4096;

using ReceiveTable = std::vector<Clock::time_point>;

// What the pinging loop and the pong receiving task share: the number of pings handed to the
// connection so far. Both run on the connection's strand.
struct PingsIssued {
    std::atomic<std::uint32_t> count{0};
};

// Whether `pong` is the answer to ping `k`: the ping's payload, whose first byte is k's low
// 8 bits.
bool carries_payload_of(std::span<const std::uint8_t> pong, const Bytes& payload, std::uint32_t k) {
    if (pong.size() != payload.size()) {
        return false;
    }
    if (pong.empty()) {
        return true;
    }
    return pong[0] == static_cast<std::uint8_t>(k) && std::equal(pong.begin() + 1, pong.end(), payload.begin() + 1);
}

// The pong receiving task: the k-th pong read answers ping k, and is taken only once ping k has
// been sent and only with ping k's payload; anything else is forged (a pong that comes before
// its ping would read as a round trip of 0) and fails the series. Holds the read half for its
// whole life.
runtime::Task<shared::Expected<ReceiveTable>> receive_pongs(std::shared_ptr<StreamWrapper::Reader> reader,
                                                            shared::stopcondition::StopCondition stop,
                                                            std::uint32_t num_pings, Bytes payload,
                                                            std::shared_ptr<const PingsIssued> issued,
                                                            Clock::time_point deadline) {
    ZEPT_LOG(Trace, "protocol", "spawned reader task");
    auto guard = co_await lock_reader(*reader, deadline);
    if (!guard) {
        co_return shared::fail(stop.should_stop() ? textAborted : textReadTimedOut);
    }
    Bytes buffer(payload.size());
    ReceiveTable received;
    received.reserve(std::min(num_pings, reservedPings));
    std::uint32_t counter = 0;
    while (counter < num_pings) {
        if (stop.should_stop()) {
            co_return shared::fail(textAborted);
        }
        auto last = co_await (**guard)->read_data(buffer, deadline);
        if (!last) {
            if (stop.should_stop()) {
                co_return shared::fail(textAborted);
            }
            if (Clock::now() >= deadline) {
                co_return shared::fail(textReadTimedOut);
            }
            co_return shared::fail(std::move(last).error());
        }
        if (counter >= issued->count.load()) {
            co_return shared::fail("the server answered TCP ping " + std::to_string(counter) + " before it was sent");
        }
        if (!carries_payload_of(buffer, payload, counter)) {
            co_return shared::fail("the server's answer to TCP ping " + std::to_string(counter) +
                                   " does not carry the ping's payload");
        }
        received.push_back(Clock::now());
        ++counter;
        if (*last) {
            break;
        }
    }
    co_return received;
}

runtime::Task<void> report_pings(std::shared_ptr<const PingProgressCallback> callback, std::uint32_t pings_done) {
    if (*callback) {
        (*callback)(pings_done);
    }
    co_return;
}

std::size_t random_offset(std::size_t length, std::size_t payload) {
    if (length <= payload) {
        return 0;
    }
    static thread_local std::minstd_rand random{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, length - payload - 1)(random);
}

}  // namespace

Task<shared::Expected<RttTcpResult>> ClientProtocol::rtt_tcp_ping(std::uint32_t num_pings, std::uint32_t payload_size,
                                                                  Duration ping_interval, Duration timebox,
                                                                  PingProgressCallback progress_callback) {
    if (!on_strand()) {
        co_return shared::fail(textWrongStrand);
    }
    if (payload_size == 0) {
        co_return shared::fail("payload size must be at least one byte large");
    }
    // The server reads payload_size − 1 bytes and the flag per ping, so the payload keeps that
    // length whatever it is; with at least one byte, the first carries the ping's index.
    const std::size_t n = payload_size - 1;
    Bytes payload;
    {
        const auto data = co_await random_data_->read();
        if (data->bytes.size() < n) {
            co_return shared::fail("payload size exceeds preallocated buffer length");
        }
        const std::size_t offset = random_offset(data->bytes.size(), n);
        payload.assign(data->bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                       data->bytes.begin() + static_cast<std::ptrdiff_t>(offset + n));
    }

    const detail::StopWatch watch(connection_.stream(), stop_condition_, limits_.stop_poll);
    zeptproto::Msg msg;
    msg.mutable_rtt_tcp_request()->set_payload_size(payload_size);
    const auto requested = Clock::now();
    const ArmedDeadline request_step{requested, deadlines::rtt_tcp(requested, ping_interval, timebox, limits_)};
    if (auto answered = co_await request(msg, request_step, false); !answered) {
        co_return shared::fail(std::move(answered).error());
    }

    connection_.set_nodelay(true);
    const auto start = Clock::now();
    const ArmedDeadline series{start, deadlines::rtt_tcp(start, ping_interval, timebox, limits_)};
    const auto deadline = series.at;
    if (!payload.empty()) {
        payload[0] = 0;
    }
    auto issued = std::make_shared<PingsIssued>();
    auto pongs = runtime::spawn(connection_.stream().executor(),
                                receive_pongs(connection_.stream().clone_reader(), stop_condition_, num_pings, payload,
                                              issued, deadline));
    std::vector<Clock::time_point> sent;
    sent.reserve(std::min(num_pings, reservedPings));
    auto last_report = Clock::now();
    const auto interval_ms = std::chrono::duration_cast<std::chrono::milliseconds>(progress_interval_);
    const auto callback = std::make_shared<const PingProgressCallback>(std::move(progress_callback));
    const auto report_executor = connection_.stream().executor().get_inner_executor();
    PingPause pause(connection_.stream().executor(), stop_condition_, limits_.stop_poll);

    for (std::uint32_t i = 0; i < num_pings; ++i) {
        if (stopped()) {
            co_return shared::fail(textAborted);
        }
        if (!payload.empty()) {
            payload[0] = static_cast<std::uint8_t>(i);
        }
        // The pause ends at once on a stop; no pause runs past the time box, since a ping whose
        // successor would start after it is marked last.
        if (i > 0) {
            while (pause.next_slice()) {
                co_await pause.slice();
            }
            if (pause.stopped()) {
                stopped();
                co_return shared::fail(textAborted);
            }
        }
        const bool last = i == num_pings - 1 || Clock::now() - start + ping_interval > timebox;
        // The pause after this ping starts now, before its send time is taken: see PingPause.
        if (!last) {
            pause.arm(ping_interval);
        }
        const auto send_time = Clock::now();
        // Counted before the write: its pong may be read before this task resumes.
        issued->count.store(i + 1);
        auto written = co_await connection_.stream().write_data(payload, last, deadline);
        if (!written) {
            connection_.set_nodelay(false);
            co_return shared::fail(failure(std::move(written).error(), series, timed_out(series), textWriteTimedOut));
        }
        const auto now = Clock::now();
        if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last_report) >= interval_ms ||
            i == num_pings - 1) {
            runtime::spawn_detached(report_executor, report_pings(callback, i + 1));
            last_report = now;
        }
        sent.push_back(send_time);
        if (last) {
            break;
        }
    }

    auto joined = co_await pongs.join();
    connection_.set_nodelay(false);
    if (!joined) {
        co_return shared::fail("failed to retreive results from TCP pong receiving task");
    }
    if (!*joined) {
        const std::string error = std::move(*joined).error();
        co_return shared::fail(failure(error, series, error == textReadTimedOut, nullptr));
    }
    const ReceiveTable& received = **joined;
    RttTcpResult result;
    result.reserve(std::min(sent.size(), received.size()));
    for (std::size_t k = 0; k < sent.size() && k < received.size(); ++k) {
        result.emplace_back(std::max(std::chrono::duration_cast<Duration>(sent[k] - start), Duration::zero()),
                            std::max(std::chrono::duration_cast<Duration>(received[k] - sent[k]), Duration::zero()));
    }
    co_return result;
}

}  // namespace protocol
