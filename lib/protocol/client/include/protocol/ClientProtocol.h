#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/Connection.h"
#include "protocol/RandomData.h"
#include "shared/Duration.h"
#include "shared/Expected.h"
#include "shared/stopcondition/StopCondition.h"
#include "shared/tokenhelper/ZeptToken.h"

namespace protocol {

using shared::Duration;

// Texts of the procedures' failures that callers (and tests) tell apart.
inline constexpr const char* textAborted = "aborted on timeout or user request";
inline constexpr const char* textUnexpectedResponse = "unexpected response from server";
inline constexpr const char* textReadTimedOut = "timed out while reading data";
inline constexpr const char* textWriteTimedOut = "timed out while writing data";
inline constexpr const char* textWrongStrand = "protocol used outside the strand of its connection";

// How long the procedures wait. Every read and write of a procedure has a deadline derived from
// these and from the procedure's own duration; a stalled server therefore ends a procedure with
// a time-out error instead of holding the run.
struct ProcedureLimits {
    // The initialisation exchange has no duration of its own: request and answer within this.
    Duration init_exchange = std::chrono::seconds(10);
    // How long after its configured duration a throughput test may still be moving data (its
    // grace limit is duration + grace). A read or write still waiting at the grace limit gets
    // one more grace to complete. The pretests, whose last pass may move as much data as all
    // passes before it, get twice their duration plus this, and a pass still moving data then
    // this much per step; the TCP pings their series' span plus this.
    Duration grace = std::chrono::seconds(3);
    // The uplink test's wait for one progress notification of the server.
    Duration progress_message = std::chrono::seconds(10);
    // How often a procedure looks at the stop condition while it waits for the server; when it
    // holds, the connection is shut down, which ends the waiting read or write at once.
    Duration stop_poll = std::chrono::milliseconds(10);
};

// The deadlines derived from ProcedureLimits, as plain functions of the phase (saturating: a
// duration too long for the clock gives no practical limit rather than an overflow).
namespace deadlines {
using Clock = runtime::Clock;
Clock::time_point after(Clock::time_point start, Duration span);
// Until the last completed pass of a pretest of `duration`: 2 × duration + grace.
Clock::time_point pretest(Clock::time_point start, Duration duration, const ProcedureLimits& limits);
// A step of a pretest's pass (its exchange, a chunk, a batch of chunks) that starts at `now`: the
// pretest's deadline; past it, for a pass still moving data, one grace from the step's start, but
// never past start + 2 × (2 × duration + grace). The last pass moves as much as all passes before
// it, so a rate that falls while it runs would otherwise cut a transfer that is still moving; a
// server that moves nothing for a grace has stalled.
Clock::time_point pretest_step(Clock::time_point start, Duration duration, Clock::time_point now,
                               const ProcedureLimits& limits);
// The downlink and uplink tests' grace limit: duration + grace. The test ends there.
Clock::time_point test(Clock::time_point start, Duration duration, const ProcedureLimits& limits);
// Their reads and writes: duration + 2 × grace. A chunk still on its way at the grace limit may
// complete and end the test with its values; a server that moves nothing for that long has
// stalled.
Clock::time_point test_io(Clock::time_point start, Duration duration, const ProcedureLimits& limits);
// The TCP pings: no ping starts after the timebox and the one that notices it still waits its
// interval, so the series ends by timebox + interval; its last pong may take up to grace more.
Clock::time_point rtt_tcp(Clock::time_point start, Duration ping_interval, Duration timebox,
                          const ProcedureLimits& limits);
}  // namespace deadlines

// A deadline a procedure armed for one of its steps, with the clock reading of the phase it was
// derived from (the procedure's or the series' start, the request's send).
struct ArmedDeadline {
    runtime::Clock::time_point from;
    runtime::Clock::time_point at;
};

// The server's view of the connection, from its initialisation answer.
struct ConnectionInfoServer {
    std::string remote_ip;
    std::uint16_t remote_port = 0;
    std::string server_ip;
    std::uint16_t server_port = 0;

    friend bool operator==(const ConnectionInfoServer&, const ConnectionInfoServer&) = default;
};

// The data chunks of the last completed pretest pass, 0 when none completed.
using PretestResult = std::uint32_t;
// (elapsed, bytes) of a throughput test.
using TestResult = std::pair<Duration, std::uint64_t>;
// (time since the start of the series, round-trip time) per answered ping, in ping order.
using RttTcpResult = std::vector<std::pair<Duration, Duration>>;

// Cumulative (elapsed, bytes) since the start of a throughput test.
using ProgressCallback = std::function<void(Duration elapsed, std::uint64_t bytes)>;
// The number of pings written so far.
using PingProgressCallback = std::function<void(std::uint32_t pings_done)>;

// The client side of the speed-test protocol on one measurement connection: the initialisation
// exchange and the test procedures. Owns the connection.
//
// Threads: every operation is awaited from a coroutine on the connection's strand
// (connection().stream().executor()); elsewhere it fails at once with textWrongStrand. One
// operation at a time. The tasks a procedure spawns read on the same strand; progress
// callbacks run as said at each procedure.
//
// Liveness: each operation ends within its deadline (see ProcedureLimits and the deadlines
// functions), and within about limits.stop_poll once the stop condition holds. A failed read
// or write (a time-out, a stop, a broken connection) shuts the connection down, since its
// framing is lost; the runner then gives it up. A refusing answer of the server does not.
class ClientProtocol {
public:
    // Error: "buffer multiplier can not be zero".
    static shared::Expected<ClientProtocol> create(StreamWrapper stream, shared::tokenhelper::ZeptToken token,
                                                   std::uint32_t buffer_multiplier, SharedRandomData random_data,
                                                   Duration progress_interval,
                                                   shared::stopcondition::StopCondition stop_condition,
                                                   ProcedureLimits limits = {});

    ClientProtocol(ClientProtocol&&) noexcept = default;
    ClientProtocol& operator=(ClientProtocol&&) noexcept = default;

    // The initialisation exchange. The first one of a run fills the shared random data with
    // buffer_multiplier chunks of the server's chunk size; a later one leaves it as it is and
    // refuses a server whose chunk size differs from the one the data was made for. Result:
    // the server's view of the connection when its answer carries one.
    // Errors: the answer's description (a GenericResponse, whatever its status), "unexpected
    // response from server", "allocation would exceed maximum allowed buffer size, aborting",
    // "chunk size N announced by the server differs from the chunk size M of the shared random
    // data", the connection's texts. Liveness: limits.init_exchange.
    Task<shared::Expected<std::optional<ConnectionInfoServer>>> measurement_init();

    // Passes of 1, 2, 4, ... chunks while `duration` has not passed (tested between passes).
    // Liveness: deadlines::pretest, and deadlines::pretest_step for a pass still moving data.
    Task<shared::Expected<PretestResult>> downlink_pretest(Duration duration);
    Task<shared::Expected<PretestResult>> uplink_pretest(Duration duration);

    // Reads until the server's last chunk or the first chunk at or after the grace limit (the
    // connection is then shut down and the values so far returned). `progress_callback` gets
    // every sample from a task of its own, off the connection's strand, before the test
    // returns. Error on a stalled server: textReadTimedOut. Liveness: deadlines::test_io.
    Task<shared::Expected<TestResult>> downlink_test(Duration duration, ProgressCallback progress_callback);

    // Writes chunks for `duration`; the result is the server's last progress notification.
    // `progress_callback` gets every notification on the connection's strand.
    // Liveness: deadlines::test_io for the data (textWriteTimedOut), then at most
    // limits.progress_message per notification up to the first check after the grace limit.
    Task<shared::Expected<TestResult>> uplink_test(Duration duration, ProgressCallback progress_callback);

    // `num_pings` pings of `payload_size` bytes on the wire, `ping_interval` apart, none started
    // after `timebox`; the server's pongs are paired with the pings by position. Reports go to
    // `progress_callback` in detached tasks of their own. Liveness: deadlines::rtt_tcp.
    Task<shared::Expected<RttTcpResult>> rtt_tcp_ping(std::uint32_t num_pings, std::uint32_t payload_size,
                                                      Duration ping_interval, Duration timebox,
                                                      PingProgressCallback progress_callback);

    Connection& connection() { return connection_; }
    std::uint32_t chunksize() const { return chunksize_; }
    std::uint32_t max_rtt_payload_bytes() const { return max_rtt_payload_bytes_; }
    bool initialized() const { return initialized_; }
    // The server answered the initialisation with INVALID_TOKEN: its description alone does not
    // tell a refused token from another refusal.
    bool token_refused() const { return token_refused_; }
    const ProcedureLimits& limits() const { return limits_; }
    // The step whose time-out failed the last procedure that timed out (the uplink test's wait
    // for a notification aside): when it had to end, and what that was derived from. Timers
    // never fire early, so the procedure did not end before `at`.
    const std::optional<ArmedDeadline>& timed_out_step() const { return timed_out_step_; }

private:
    ClientProtocol(StreamWrapper stream, shared::tokenhelper::ZeptToken token, std::uint32_t buffer_multiplier,
                   SharedRandomData random_data, Duration progress_interval,
                   shared::stopcondition::StopCondition stop_condition, ProcedureLimits limits);

    bool on_strand() const;
    // The stop check before a chunk or ping: shuts the connection down when the stop condition
    // holds.
    bool stopped();
    // After a failed read or write, which always shuts the connection down: the stop (whose
    // watcher ended the operation) or the time-out wins over the operation's own text.
    // A time-out (`timed_out`, not a stop) is kept as timed_out_step().
    std::string failure(std::string text, const ArmedDeadline& step, bool timed_out, const char* timeout_text);
    Task<shared::Expected<void>> request(const zeptproto::Msg& msg, ArmedDeadline step, bool log_answer);
    // One pass of `count` chunks of the pretest that began at `start`; each step is bounded by
    // deadlines::pretest_step.
    Task<shared::Expected<void>> downlink_pretest_pass(std::uint32_t count, runtime::Clock::time_point start,
                                                       Duration duration);
    Task<shared::Expected<void>> uplink_pretest_pass(std::uint32_t count, runtime::Clock::time_point start,
                                                     Duration duration);
    using PretestPass =
        Task<shared::Expected<void>> (ClientProtocol::*)(std::uint32_t, runtime::Clock::time_point, Duration);
    // Passes of doubling chunk counts until the duration has passed.
    Task<shared::Expected<PretestResult>> pretest(Duration duration, PretestPass pass);

    Connection connection_;
    SharedRandomData random_data_;
    std::uint32_t chunksize_ = 0;
    std::uint32_t max_rtt_payload_bytes_ = 0;
    bool initialized_ = false;
    bool token_refused_ = false;
    shared::tokenhelper::ZeptToken token_;
    Duration progress_interval_;
    shared::stopcondition::StopCondition stop_condition_;
    std::uint32_t buffer_multiplier_;
    ProcedureLimits limits_;
    std::optional<ArmedDeadline> timed_out_step_;
};

}  // namespace protocol
