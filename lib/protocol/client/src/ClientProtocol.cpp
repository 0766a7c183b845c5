#include "protocol/ClientProtocol.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>

#include "ProcedureSupport.h"
#include "StopWatch.h"
#include "runtime/Queue.h"
#include "runtime/Spawn.h"
#include "shared/Log.h"

namespace protocol {

using detail::check_answer;
using detail::timed_out;
using runtime::Clock;

namespace deadlines {

namespace {
// a + b without overflow; beyond the clock's range there is no practical limit anyway.
Duration saturating_add(Duration a, Duration b) {
    const auto max = Duration::max();
    if (a > max - b) {
        return max;
    }
    return a + b;
}
Duration non_negative(Duration d) { return std::max(d, Duration::zero()); }
}  // namespace

Clock::time_point after(Clock::time_point start, Duration span) {
    span = non_negative(span);
    const auto room = std::chrono::duration_cast<Duration>(Clock::time_point::max() - start);
    if (span >= room) {
        return Clock::time_point::max();
    }
    return start + std::chrono::duration_cast<Clock::duration>(span);
}

Clock::time_point pretest(Clock::time_point start, Duration duration, const ProcedureLimits& limits) {
    const Duration d = non_negative(duration);
    return after(start, saturating_add(saturating_add(d, d), non_negative(limits.grace)));
}

Clock::time_point pretest_step(Clock::time_point start, Duration duration, Clock::time_point now,
                               const ProcedureLimits& limits) {
    const Duration d = non_negative(duration);
    const Duration span = saturating_add(saturating_add(d, d), non_negative(limits.grace));
    const auto cap = after(start, saturating_add(span, span));
    return std::max(after(start, span), std::min(after(now, limits.grace), cap));
}

Clock::time_point test(Clock::time_point start, Duration duration, const ProcedureLimits& limits) {
    return after(start, saturating_add(non_negative(duration), non_negative(limits.grace)));
}

Clock::time_point test_io(Clock::time_point start, Duration duration, const ProcedureLimits& limits) {
    const Duration grace = non_negative(limits.grace);
    return after(start, saturating_add(non_negative(duration), saturating_add(grace, grace)));
}

Clock::time_point rtt_tcp(Clock::time_point start, Duration ping_interval, Duration timebox,
                          const ProcedureLimits& limits) {
    // num_pings × interval would be a tighter bound only if writing the pings took no time.
    const Duration series = saturating_add(non_negative(timebox), non_negative(ping_interval));
    return after(start, saturating_add(series, non_negative(limits.grace)));
}

}  // namespace deadlines

namespace {

constexpr const char* textZeroMultiplier = "buffer multiplier can not be zero";
constexpr const char* textBufferTooLarge = "allocation would exceed maximum allowed buffer size, aborting";
constexpr const char* textDecodeFailed = "failed to decode proto message";

std::string chunksize_mismatch(std::uint32_t announced, std::uint32_t made_for) {
    return "chunk size " + std::to_string(announced) + " announced by the server differs from the chunk size " +
           std::to_string(made_for) + " of the shared random data";
}

// One throughput progress sample: two numbers, nothing that allocates.
struct Sample {
    Duration elapsed;
    std::uint64_t bytes;
};

std::int64_t whole_millis(Duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(d, Duration::zero())).count();
}

Duration clamp_at_zero(Clock::duration d) {
    return std::max(std::chrono::duration_cast<Duration>(d), Duration::zero());
}

// Hands every sample to the callback as soon as it is queued; ends once the test has closed the
// queue and every sample is through.
runtime::Task<void> receive_progress(runtime::Receiver<Sample> samples, ProgressCallback callback) {
    for (;;) {
        auto sample = co_await samples.recv();
        if (!sample) {
            break;
        }
        if (callback) {
            callback(sample->elapsed, sample->bytes);
        }
    }
    ZEPT_LOG(Debug, "protocol", "channel disconnected, terminating receiver task");
}

// A notification's figures against what the client knows: the server cannot have received more
// bytes than were handed to the connection, and its figures only grow.
shared::Expected<void> check_uplink_figures(const TestResult& previous, const TestResult& reported,
                                            std::uint64_t written) {
    if (reported.second > written) {
        return shared::fail("the server reported " + std::to_string(reported.second) + " bytes received of " +
                            std::to_string(written) + " bytes written");
    }
    if (reported.second < previous.second || reported.first < previous.first) {
        return shared::fail("the server's uplink figures went backwards");
    }
    return {};
}

// The uplink test's reader: the server's notifications, until the completed one, the grace
// limit, the stop condition or an error. Holds the read half for its whole life. `written`
// counts the bytes handed to the connection so far.
runtime::Task<shared::Expected<TestResult>> receive_uplink_progress(std::shared_ptr<StreamWrapper::Reader> reader,
                                                                    Clock::time_point grace_limit,
                                                                    shared::stopcondition::StopCondition stop,
                                                                    ProgressCallback callback,
                                                                    Duration message_limit,
                                                                    std::shared_ptr<const std::atomic<std::uint64_t>> written) {
    TestResult last{Duration::zero(), 0};
    auto guard = co_await lock_reader(*reader, deadlines::after(Clock::now(), message_limit));
    if (!guard) {
        co_return shared::fail(stop.should_stop() ? textAborted : textReadTimedOut);
    }
    Bytes buffer;
    for (;;) {
        if (stop.should_stop()) {
            co_return shared::fail(textAborted);
        }
        if (Clock::now() >= grace_limit) {
            co_return last;
        }
        const auto read_deadline = deadlines::after(Clock::now(), message_limit);
        auto read = co_await (**guard)->read_message(buffer, read_deadline);
        if (!read) {
            if (read.error() == runtime::deadlineElapsed) {
                ZEPT_LOG(Trace, "protocol", "timeout: no proto messagedata available");
                if (stop.should_stop()) {
                    co_return shared::fail("test aborted on user request");
                }
                if (Clock::now() >= grace_limit) {
                    co_return last;
                }
                co_return shared::fail(textReadTimedOut);
            }
            // A stop shuts the socket down under a waiting read: report the stop, not the read.
            if (stop.should_stop()) {
                co_return shared::fail(textAborted);
            }
            co_return shared::fail("error reading proto message: " + read.error());
        }
        auto msg = zeptproto::decode<zeptproto::Msg>(buffer);
        if (!msg) {
            co_return shared::fail(textDecodeFailed);
        }
        ZEPT_LOG(Trace, "protocol", zeptproto::to_debug_string(*msg));
        if (!msg->has_uplink_test_progress_notification()) {
            co_return shared::fail(textUnexpectedResponse);
        }
        const auto& notification = msg->uplink_test_progress_notification();
        const auto nanos = std::min<std::uint64_t>(notification.duration_ns(), std::numeric_limits<std::int64_t>::max());
        const TestResult reported{Duration(static_cast<std::int64_t>(nanos)), notification.bytes()};
        if (auto sound = check_uplink_figures(last, reported, written->load()); !sound) {
            co_return shared::fail(std::move(sound).error());
        }
        last = reported;
        if (callback) {
            callback(last.first, last.second);
        }
        if (notification.completed()) {
            co_return last;
        }
    }
}

}  // namespace

shared::Expected<ClientProtocol> ClientProtocol::create(StreamWrapper stream, shared::tokenhelper::ZeptToken token,
                                                        std::uint32_t buffer_multiplier, SharedRandomData random_data,
                                                        Duration progress_interval,
                                                        shared::stopcondition::StopCondition stop_condition,
                                                        ProcedureLimits limits) {
    if (buffer_multiplier == 0) {
        return shared::fail(textZeroMultiplier);
    }
    if (!random_data) {
        random_data = make_random_data();
    }
    return ClientProtocol(std::move(stream), std::move(token), buffer_multiplier, std::move(random_data),
                          progress_interval, std::move(stop_condition), limits);
}

ClientProtocol::ClientProtocol(StreamWrapper stream, shared::tokenhelper::ZeptToken token,
                               std::uint32_t buffer_multiplier, SharedRandomData random_data,
                               Duration progress_interval, shared::stopcondition::StopCondition stop_condition,
                               ProcedureLimits limits)
    : connection_(std::move(stream)),
      random_data_(std::move(random_data)),
      token_(std::move(token)),
      progress_interval_(progress_interval),
      stop_condition_(std::move(stop_condition)),
      buffer_multiplier_(buffer_multiplier),
      limits_(limits) {}

bool ClientProtocol::on_strand() const {
    return const_cast<Connection&>(connection_).stream().executor().running_in_this_thread();
}

bool ClientProtocol::stopped() {
    if (!stop_condition_.should_stop()) {
        return false;
    }
    connection_.shutdown();
    return true;
}

std::string ClientProtocol::failure(std::string text, const ArmedDeadline& step, bool timed_out,
                                    const char* timeout_text) {
    // Whatever ended the read or write, the framing of the stream is lost (and a broken
    // connection stays broken): the runner gives the connection up and is revived on a new one.
    connection_.shutdown();
    if (stop_condition_.should_stop()) {
        return textAborted;
    }
    if (timed_out) {
        timed_out_step_ = step;
        return timeout_text != nullptr ? std::string(timeout_text) : std::move(text);
    }
    return text;
}

Task<shared::Expected<void>> ClientProtocol::request(const zeptproto::Msg& msg, ArmedDeadline step, bool log_answer) {
    auto answer = co_await connection_.pb_req_resp(msg, step.at);
    if (!answer) {
        co_return shared::fail(failure(std::move(answer).error(), step, timed_out(step), nullptr));
    }
    if (log_answer) {
        ZEPT_LOG(Debug, "protocol", "Response from server: " + zeptproto::to_debug_string(*answer));
    }
    co_return check_answer(*answer);
}

Task<shared::Expected<std::optional<ConnectionInfoServer>>> ClientProtocol::measurement_init() {
    if (!on_strand()) {
        co_return shared::fail(textWrongStrand);
    }
    zeptproto::Msg msg;
    auto* init = msg.mutable_measurement_init_request();
    init->set_protocol_version("0.1.0");
    init->set_timestamp_s(token_.timestamp.count());
    init->set_uuid(std::string(token_.uuid.begin(), token_.uuid.end()));
    const auto hmac = token_.get_hmac();
    init->set_hmac(std::string(hmac.begin(), hmac.end()));

    const detail::StopWatch watch(connection_.stream(), stop_condition_, limits_.stop_poll);
    const auto requested = Clock::now();
    const ArmedDeadline step{requested, deadlines::after(requested, limits_.init_exchange)};
    auto answer = co_await connection_.pb_req_resp(msg, step.at);
    if (!answer) {
        co_return shared::fail(failure(std::move(answer).error(), step, timed_out(step), nullptr));
    }
    ZEPT_LOG(Debug, "protocol", "Response from server: " + zeptproto::to_debug_string(*answer));
    if (answer->has_generic_response()) {
        token_refused_ = answer->generic_response().status_code() == zeptproto::INVALID_TOKEN;
        co_return shared::fail(detail::refusal_text(answer->generic_response()));
    }
    if (!answer->has_measurement_init_response()) {
        co_return shared::fail(textUnexpectedResponse);
    }
    const auto& response = answer->measurement_init_response();
    {
        auto data = co_await random_data_->write();
        if (!data->filled()) {
            const std::uint64_t size = std::uint64_t(buffer_multiplier_) * response.chunksize();
            if (size > maxRandomDataSize) {
                co_return shared::fail(textBufferTooLarge);
            }
            ZEPT_LOG(Trace, "protocol", "initializing shared buffer with random data");
            data->bytes.clear();
            append_random_bytes(data->bytes, static_cast<std::size_t>(size));
            data->chunksize = response.chunksize();
        } else if (*data->chunksize != response.chunksize()) {
            // Every connection takes its chunks from the one buffer: a larger chunk would reach
            // past its end.
            co_return shared::fail(chunksize_mismatch(response.chunksize(), *data->chunksize));
        }
        if (auto fits = detail::payload_fits(*data, response.chunksize()); !fits) {
            co_return shared::fail(std::move(fits).error());
        }
        chunksize_ = response.chunksize();
        max_rtt_payload_bytes_ = response.max_rtt_payload_bytes();
        connection_.set_chunksize(chunksize_);
        initialized_ = true;
    }
    if (!response.has_connection_info()) {
        co_return std::optional<ConnectionInfoServer>{};
    }
    const auto& info = response.connection_info();
    // The message holds the ports in 32 bits: a larger number is no port, and cutting it to 16
    // bits would report another connection's port as this one's.
    for (const std::uint32_t port : {info.remote_port(), info.server_port()}) {
        if (port > std::numeric_limits<std::uint16_t>::max()) {
            ZEPT_LOG(Warn, "protocol",
                     "ignoring the server's connection info: port " + std::to_string(port) + " is out of range");
            co_return std::optional<ConnectionInfoServer>{};
        }
    }
    co_return std::optional<ConnectionInfoServer>(ConnectionInfoServer{
        info.remote_ip(), static_cast<std::uint16_t>(info.remote_port()), info.server_ip(),
        static_cast<std::uint16_t>(info.server_port())});
}

Task<shared::Expected<PretestResult>> ClientProtocol::pretest(Duration duration, PretestPass pass) {
    if (!on_strand()) {
        co_return shared::fail(textWrongStrand);
    }
    const detail::StopWatch watch(connection_.stream(), stop_condition_, limits_.stop_poll);
    const auto start = Clock::now();
    std::uint32_t count = 1;
    PretestResult completed = 0;
    while (Clock::now() - start < duration) {
        auto passed = co_await (this->*pass)(count, start, duration);
        if (!passed) {
            co_return shared::fail(std::move(passed).error());
        }
        completed = count;
        count = detail::doubled(count);
    }
    co_return completed;
}

Task<shared::Expected<PretestResult>> ClientProtocol::downlink_pretest(Duration duration) {
    return pretest(duration, &ClientProtocol::downlink_pretest_pass);
}

Task<shared::Expected<void>> ClientProtocol::downlink_pretest_pass(std::uint32_t count, Clock::time_point start,
                                                                  Duration duration) {
    const auto step = [&] { return ArmedDeadline{start, deadlines::pretest_step(start, duration, Clock::now(), limits_)}; };
    zeptproto::Msg msg;
    msg.mutable_downlink_pretest_request()->set_count(count);
    if (auto answered = co_await request(msg, step(), true); !answered) {
        co_return answered;
    }
    const auto reader = connection_.stream().clone_reader();
    const ArmedDeadline lock_step = step();
    auto guard = co_await lock_reader(*reader, lock_step.at);
    if (!guard) {
        co_return shared::fail(failure(std::move(guard).error(), lock_step, true, textReadTimedOut));
    }
    for (;;) {
        if (stopped()) {
            co_return shared::fail(textAborted);
        }
        const ArmedDeadline deadline = step();
        auto last = co_await connection_.read_data(*guard, deadline.at);
        if (!last) {
            co_return shared::fail(failure(std::move(last).error(), deadline, timed_out(deadline), textReadTimedOut));
        }
        if (*last) {
            co_return shared::Expected<void>{};
        }
    }
}

Task<shared::Expected<PretestResult>> ClientProtocol::uplink_pretest(Duration duration) {
    return pretest(duration, &ClientProtocol::uplink_pretest_pass);
}

Task<shared::Expected<void>> ClientProtocol::uplink_pretest_pass(std::uint32_t count, Clock::time_point start,
                                                                Duration duration) {
    const auto step = [&] { return ArmedDeadline{start, deadlines::pretest_step(start, duration, Clock::now(), limits_)}; };
    zeptproto::Msg msg;
    msg.mutable_uplink_pretest_request()->set_count(count);
    if (auto answered = co_await request(msg, step(), true); !answered) {
        co_return answered;
    }
    const auto data = co_await random_data_->read();
    if (auto fits = detail::payload_fits(*data, chunksize_); !fits) {
        co_return fits;
    }
    PayloadCursor payload(data->bytes, chunk_payload_length(chunksize_));
    std::array<std::span<const std::uint8_t>, detail::ChunkBatch::maxChunks> chunks;
    for (std::uint32_t sent = 0; sent < count;) {
        if (stopped()) {
            co_return shared::fail(textAborted);
        }
        const std::size_t n = std::min<std::size_t>(chunks.size(), count - sent);
        for (std::size_t i = 0; i < n; ++i) {
            chunks[i] = payload.current();
            payload.advance();
        }
        sent += static_cast<std::uint32_t>(n);
        const ArmedDeadline deadline = step();
        auto written = co_await connection_.write_chunks(std::span(chunks.data(), n), sent == count, deadline.at);
        if (!written) {
            co_return shared::fail(failure(std::move(written).error(), deadline, timed_out(deadline),
                                           textWriteTimedOut));
        }
    }
    const ArmedDeadline deadline = step();
    auto answer = co_await connection_.read_pb_message(deadline.at);
    if (!answer) {
        co_return shared::fail(failure(std::move(answer).error(), deadline, timed_out(deadline), nullptr));
    }
    ZEPT_LOG(Trace, "protocol", zeptproto::to_debug_string(*answer));
    co_return check_answer(*answer);
}

Task<shared::Expected<TestResult>> ClientProtocol::downlink_test(Duration duration, ProgressCallback progress_callback) {
    if (!on_strand()) {
        co_return shared::fail(textWrongStrand);
    }
    constexpr std::int64_t maxSeconds = std::numeric_limits<std::uint32_t>::max();
    const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
    if (whole_seconds > maxSeconds) {
        co_return shared::fail("duration in seconds must not exceed " + std::to_string(maxSeconds));
    }
    const detail::StopWatch watch(connection_.stream(), stop_condition_, limits_.stop_poll);
    zeptproto::Msg msg;
    msg.mutable_downlink_test_request()->set_seconds(static_cast<std::uint32_t>(std::max<std::int64_t>(whole_seconds, 0)));
    const auto requested = Clock::now();
    if (auto answered = co_await request(msg, {requested, deadlines::test_io(requested, duration, limits_)}, true);
        !answered) {
        co_return shared::fail(std::move(answered).error());
    }

    auto [samples, received] = runtime::unbounded_channel<Sample>();
    auto receiver = runtime::spawn(connection_.stream().executor().get_inner_executor(),
                                   receive_progress(std::move(received), std::move(progress_callback)));

    std::uint64_t bytes = 0;
    const auto start = Clock::now();
    const auto grace_limit = deadlines::test(start, duration, limits_);
    const ArmedDeadline io_step{start, deadlines::test_io(start, duration, limits_)};
    const auto io_deadline = io_step.at;
    auto last_sample = start;
    Duration elapsed = Duration::zero();
    const auto interval_ms = whole_millis(progress_interval_);
    bool reached_grace = false;

    const auto reader = connection_.stream().clone_reader();
    auto locked = co_await lock_reader(*reader, io_deadline);
    if (!locked) {
        samples.close();
        co_return shared::fail(failure(std::move(locked).error(), io_step, true, textReadTimedOut));
    }
    std::optional<StreamWrapper::Reader::Guard> guard(std::move(*locked));
    // The hot path: one read per chunk into the connection's chunk buffer, a clock reading and,
    // once per progress interval, a sample of two numbers into the queue.
    for (;;) {
        if (stop_condition_.should_stop()) {
            samples.close();
            connection_.shutdown();
            co_return shared::fail(textAborted);
        }
        auto last = co_await connection_.read_data(*guard, io_deadline);
        if (!last) {
            samples.close();
            co_return shared::fail(failure(std::move(last).error(), io_step, timed_out(io_step), textReadTimedOut));
        }
        bytes += chunksize_;
        const auto now = Clock::now();
        reached_grace = now >= grace_limit;
        if (whole_millis(now - last_sample) >= interval_ms || *last || reached_grace) {
            elapsed = clamp_at_zero(now - start);
            samples.send(Sample{elapsed, bytes});
            last_sample = now;
        }
        if (*last || reached_grace) {
            break;
        }
    }
    guard.reset();
    samples.close();
    (void)co_await receiver.join();
    if (reached_grace) {
        // Data may still be on its way: the connection is of no further use.
        connection_.shutdown();
    }
    co_return TestResult{elapsed, bytes};
}

Task<shared::Expected<TestResult>> ClientProtocol::uplink_test(Duration duration, ProgressCallback progress_callback) {
    if (!on_strand()) {
        co_return shared::fail(textWrongStrand);
    }
    const auto interval_ms = whole_millis(progress_interval_);
    if (interval_ms > std::int64_t(std::numeric_limits<std::uint32_t>::max())) {
        co_return shared::fail("progress interval exceeds allowed range");
    }
    const detail::StopWatch watch(connection_.stream(), stop_condition_, limits_.stop_poll);
    zeptproto::Msg msg;
    msg.mutable_uplink_test_request()->set_progress_update_ms(static_cast<std::uint32_t>(interval_ms));
    const auto requested = Clock::now();
    if (auto answered = co_await request(msg, {requested, deadlines::test_io(requested, duration, limits_)}, true);
        !answered) {
        co_return shared::fail(std::move(answered).error());
    }

    const auto data = co_await random_data_->read();
    if (auto fits = detail::payload_fits(*data, chunksize_); !fits) {
        co_return shared::fail(std::move(fits).error());
    }
    PayloadCursor payload(data->bytes, chunk_payload_length(chunksize_));
    const auto start = Clock::now();
    const auto grace_limit = deadlines::test(start, duration, limits_);
    const ArmedDeadline io_step{start, deadlines::test_io(start, duration, limits_)};
    const auto io_deadline = io_step.at;
    auto written = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto progress = runtime::spawn(connection_.stream().executor(),
                                   receive_uplink_progress(connection_.stream().clone_reader(), grace_limit,
                                                           stop_condition_, std::move(progress_callback),
                                                           limits_.progress_message, written));
    // The hot path: chunks are slices of the shared random data, written back to back, a batch
    // of them per write.
    detail::ChunkBatch batch;
    std::array<std::span<const std::uint8_t>, detail::ChunkBatch::maxChunks> chunks;
    const std::uint64_t chunk_bytes = payload.current().size() + 1;
    for (;;) {
        if (stopped()) {
            co_return shared::fail(textAborted);
        }
        const auto before = Clock::now();
        const bool last = before - start >= duration;
        const std::size_t n = batch.size();
        for (std::size_t i = 0; i < n; ++i) {
            chunks[i] = payload.current();
            payload.advance();
        }
        // Counted before the write (payloads and flag bytes): the server may report the bytes
        // before the write has completed here.
        written->fetch_add(n * chunk_bytes, std::memory_order_relaxed);
        auto sent = co_await connection_.write_chunks(std::span(chunks.data(), n), last, io_deadline);
        if (!sent) {
            co_return shared::fail(
                failure(std::move(sent).error(), io_step, timed_out(io_step), textWriteTimedOut));
        }
        if (last) {
            break;
        }
        batch.written(Clock::now() - before);
    }
    auto joined = co_await progress.join();
    if (!joined) {
        co_return shared::fail("failed to join progress task");
    }
    if (!*joined) {
        // The server's messages can no longer be trusted to be framed or true.
        connection_.shutdown();
    }
    co_return std::move(*joined);
}

}  // namespace protocol
