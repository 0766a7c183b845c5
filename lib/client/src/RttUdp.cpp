// The UDP round trips: one connected socket, a sender and a receiver task on its strand, and
// the per-ping outcomes turned into the result's list, loss and order counts.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "client/VarloController.h"
#include "client/VarloPhaser.h"
#include "protocol/PingPause.h"
#include "runtime/Spawn.h"
#include "runtime/StampedDatagram.h"
#include "runtime/Time.h"
#include "shared/Duration.h"
#include "shared/FloatText.h"
#include "shared/Log.h"
#include "shared/protocol/RttCalculationHelper.h"
#include "shared_protocol/UdpHelper.h"

namespace client {

namespace asio = boost::asio;
using shared::client::result::RttInfo;
using shared::client::result::RttResult;
using shared::client::result::RttUdpInfo;
using shared::client::result::RttUdpResult;
using shared::client::result::Statistics;
using shared::client::status::MeasurementPhase;
using shared::protocol::RttCalculationHelper;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* logTarget = "client";
constexpr std::size_t datagramRoom = 64;
// A stop request is looked at this often, in the pauses between pings and while the receiver
// waits for an answer.
constexpr Duration stopPoll = std::chrono::milliseconds(50);

using Socket = asio::ip::udp::socket;

std::int64_t whole_millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The tables grow as pings go out and answers come in: reserving room for the configured count
// up front would let a careless count (4294967295) ask for tens of gigabytes at once.
constexpr std::uint32_t reservedPings = 4096;

// What the sender and the receiver of one series share (both run on the socket's strand): the
// number of pings handed to the socket so far. An answer is taken only for an identifier below
// it; one for a ping not yet sent can only be forged.
struct SeriesState {
    std::atomic<std::uint32_t> issued{0};
    std::atomic<bool> sending_done{false};
};

struct SenderArgs {
    std::shared_ptr<Socket> socket;
    std::shared_ptr<SeriesState> state;
    Clock::time_point ping_start;
    std::uint32_t num_pings;
    Duration delay;
    Duration timebox;
    Duration progress_interval;
    std::function<void(std::uint32_t)> progress;
    shared::stopcondition::StopCondition stop;
};

runtime::Task<shared::Expected<RttCalculationHelper::SentMap>> send_pings(SenderArgs args) {
    RttCalculationHelper::SentMap sent;
    sent.reserve(std::min(args.num_pings, reservedPings));
    std::vector<std::uint8_t> buffer;
    buffer.reserve(datagramRoom);
    auto last_report = Clock::now();
    const auto timebox_end = args.ping_start + std::chrono::duration_cast<Clock::duration>(args.timebox);
    protocol::PingPause pause(args.socket->get_executor(), args.stop, stopPoll);
    // Whether the pause before ping k runs: one that would end after the time box is not armed,
    // and ping k is not sent.
    bool paused = false;
    for (std::uint32_t k = 0; k < args.num_pings; ++k) {
        if (Clock::now() - args.ping_start > args.timebox) {
            ZEPT_LOG(Debug, logTarget, "aborting UDP ping: not sending more pings, timebox limit reached");
            break;
        }
        // A stop cuts the series short: what it measured so far is no series of the pings asked for.
        if (args.stop.should_stop()) {
            co_return shared::fail(protocol::textAborted);
        }
        if (k > 0) {
            // No ping goes out after the time box: one whose pause would end beyond it is not
            // sent, and the pause itself ends at a stop.
            if (!paused) {
                ZEPT_LOG(Debug, logTarget, "aborting UDP ping: not sending more pings, timebox limit reached");
                break;
            }
            while (pause.next_slice()) {
                co_await pause.slice();
            }
            if (pause.stopped()) {
                co_return shared::fail(protocol::textAborted);
            }
        }
        if (auto encoded = shared_protocol::UdpHelper::rtt_udp_encode_request(buffer, k); !encoded) {
            co_return shared::fail("aborting UDP ping: " + encoded.error());
        }
        // The pause after this ping starts now, before its send instant is taken: see PingPause.
        paused = k + 1 < args.num_pings &&
                 Clock::now() + std::chrono::duration_cast<Clock::duration>(args.delay) <= timebox_end;
        if (paused) {
            pause.arm(args.delay);
        }
        // The table's entry is made before the send instant is taken: its allocation is no part
        // of the round trip (a failed send fails the series, table and all).
        auto& sent_at = sent[k];
        const auto sending_instant = Clock::now();
        sent_at = sending_instant;
        // Counted before the send: the answer may be read before this task resumes.
        args.state->issued.store(k + 1);
        // The ping leaves in the call itself (the socket does not block): a send through the
        // reactor would pass its completion through the scheduler once more before this task
        // goes to wait for the next ping's time, while the answer is on its way to this thread.
        // Without pauses the sends go through the reactor, whose completions let the receiver
        // take the answers in between.
        boost::system::error_code ec = asio::error::would_block;
        if (args.delay > Duration::zero()) {
            args.socket->send(asio::buffer(buffer), 0, ec);
        }
        if (ec == asio::error::would_block || ec == asio::error::interrupted) {
            auto [later, n] = co_await args.socket->async_send(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            (void)n;
            ec = later;
        }
        if (ec) {
            co_return shared::fail(ec.message());
        }
        if (args.progress && (whole_millis(Clock::now() - last_report) >= whole_millis(args.progress_interval) ||
                              k == args.num_pings - 1)) {
            // In line (the callback only queues a record): every record of the phase is out
            // before the phase ends, so none trails into the next phase.
            args.progress(k);
            last_report = Clock::now();
        }
    }
    co_return sent;
}

struct ReceiverArgs {
    std::shared_ptr<Socket> socket;
    std::shared_ptr<SeriesState> state;
    Clock::time_point ping_start;
    std::uint32_t num_pings;
    Duration timebox;
    Duration receive_timeout;
    shared::stopcondition::StopCondition stop;
};

// Ends the receiver's wait for an answer from outside it: on a stop once the sender is done,
// and when the wait's own limit has passed. The receiver waits for the socket to become readable
// alone, with no timer beside it for each answer (a race of the two would make frames, a timer
// and a cancellation per answer); this watcher looks every `stopPoll` and cancels just that wait. It runs on the socket's
// strand, as the receiver does, so it finds the receiver either waiting or not started yet.
class ReceiveWatch {
public:
    ReceiveWatch(std::shared_ptr<Socket> socket, std::shared_ptr<const SeriesState> state,
                 shared::stopcondition::StopCondition stop)
        : shared_(std::make_shared<Shared>(socket->get_executor(), std::move(state), std::move(stop))) {
        tick(shared_);
    }
    ~ReceiveWatch() {
        shared_->done = true;
        shared_->timer.cancel();
    }
    ReceiveWatch(const ReceiveWatch&) = delete;
    ReceiveWatch& operator=(const ReceiveWatch&) = delete;

    // Starts one wait, which ends at `wait_end` at the latest; the wait is to be bound to slot().
    void begin(Clock::time_point wait_end) {
        shared_->wait_end = wait_end;
        shared_->stopped = false;
        shared_->timed_out = false;
        shared_->waiting = true;
    }
    void end() { shared_->waiting = false; }
    asio::cancellation_slot slot() { return shared_->signal.slot(); }
    bool stopped() const { return shared_->stopped; }
    bool timed_out() const { return shared_->timed_out; }

private:
    struct Shared {
        Shared(const Socket::executor_type& executor, std::shared_ptr<const SeriesState> state,
               shared::stopcondition::StopCondition stop)
            : timer(executor), state(std::move(state)), stop(std::move(stop)) {}
        asio::steady_timer timer;
        asio::cancellation_signal signal;
        std::shared_ptr<const SeriesState> state;
        shared::stopcondition::StopCondition stop;
        Clock::time_point wait_end = Clock::time_point::max();
        bool waiting = false;
        bool stopped = false;
        bool timed_out = false;
        bool done = false;
    };

    static void tick(const std::shared_ptr<Shared>& shared) {
        auto& s = *shared;
        const auto now = Clock::now();
        if (s.waiting) {
            if (s.stop.should_stop() && s.state->sending_done.load()) {
                s.stopped = true;
            } else if (now >= s.wait_end) {
                s.timed_out = true;
            }
            if (s.stopped || s.timed_out) {
                s.waiting = false;
                s.signal.emit(asio::cancellation_type::terminal);
            }
        }
        s.timer.expires_at(s.waiting ? std::min(s.wait_end, now + stopPoll) : now + stopPoll);
        s.timer.async_wait([weak = std::weak_ptr(shared)](boost::system::error_code) {
            if (auto locked = weak.lock(); locked && !locked->done) {
                tick(locked);
            }
        });
    }

    std::shared_ptr<Shared> shared_;
};

// The answers taken; a stop while it waits for one cuts the series short and fails it. An answer
// is timed and boxed by when it arrived, not by when this task got round to reading it, and the
// answers already in the socket when the series ends are read before it does: a busy or held
// client neither lengthens a round trip nor loses an answer it had.
runtime::Task<shared::Expected<RttCalculationHelper::ReceivedMap>> receive_pongs(ReceiverArgs args) {
    RttCalculationHelper::ReceivedMap received;
    received.reserve(std::min(args.num_pings, reservedPings));
    std::array<std::uint8_t, datagramRoom> buffer{};
    ReceiveWatch watch(args.socket, args.state, args.stop);
    const auto timebox_end = args.ping_start + std::chrono::duration_cast<Clock::duration>(args.timebox);
    // Answers taken: each ping's first answer, in order of arrival.
    std::uint32_t count = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t unsent = 0;
    const auto take = [&](const runtime::StampedDatagram& datagram) {
        // The number of pings sent at the read: a ping sent after it must not be matched with it.
        const std::uint32_t issued = args.state->issued.load();
        const auto arrived = datagram.arrived(args.ping_start);
        auto identifier = shared_protocol::UdpHelper::rtt_udp_decode_response(
            std::span<const std::uint8_t>(buffer.data(), datagram.size));
        if (!identifier) {
            ZEPT_LOG(Warn, logTarget, "failed to decode UDP ping response");
            return;
        }
        // A second answer to a ping is a duplicate, not a further ping: it takes no arrival
        // index, so it neither shifts the positions of later answers nor counts toward the end.
        if (*identifier >= issued) {
            ++unsent;
            ZEPT_LOG(Debug, logTarget, "ignoring an answer to UDP ping " + std::to_string(*identifier) +
                                           ", which was not sent");
            return;
        }
        // One that came after the time box is none of the series'.
        if (arrived > timebox_end) {
            return;
        }
        if (!received.try_emplace(*identifier, RttCalculationHelper::Answer{count, arrived, datagram.read}).second) {
            ++duplicates;
            ZEPT_LOG(Debug, logTarget, "ignoring a duplicate answer to UDP ping " + std::to_string(*identifier));
            return;
        }
        ++count;
        ZEPT_LOG(Trace, logTarget, "counter: " + std::to_string(count));
    };
    // What already sits in the socket, read without waiting; false on a read error.
    const auto drain = [&] {
        runtime::StampedDatagram datagram;
        while (count < args.num_pings) {
            const auto ec = runtime::receive_stamped(args.socket->native_handle(), buffer, MSG_DONTWAIT, datagram);
            if (ec == std::errc::resource_unavailable_try_again || ec == std::errc::operation_would_block) {
                return true;
            }
            if (ec) {
                ZEPT_LOG(Error, logTarget, "failed to read from UDP socket: " + ec.message());
                return false;
            }
            take(datagram);
        }
        return true;
    };
    for (;;) {
        if (!drain() || count >= args.num_pings) {
            break;
        }
        if (Clock::now() > timebox_end) {
            ZEPT_LOG(Debug, logTarget, "stopping pong reception, timebox limit reached");
            drain();
            break;
        }
        watch.begin(Clock::now() + std::chrono::duration_cast<Clock::duration>(args.receive_timeout));
        auto [ec] = co_await args.socket->async_wait(
            Socket::wait_read, asio::bind_cancellation_slot(watch.slot(), asio::as_tuple(asio::use_awaitable)));
        watch.end();
        if (ec == asio::error::operation_aborted && watch.stopped()) {
            co_return shared::fail(protocol::textAborted);
        }
        if (ec == asio::error::operation_aborted && watch.timed_out()) {
            if (!args.state->sending_done.load()) {
                continue;
            }
            ZEPT_LOG(Warn, logTarget, "aborting UDP packet reception, timeout!");
            drain();
            break;
        }
        if (ec) {
            ZEPT_LOG(Error, logTarget, "failed to read from UDP socket: " + ec.message());
            break;
        }
    }
    if (duplicates > 0 || unsent > 0) {
        ZEPT_LOG(Warn, logTarget,
                 "RTT UDP answers ignored: " + std::to_string(duplicates) + " duplicates, " + std::to_string(unsent) +
                     " for pings not sent");
    }
    co_return received;
}

}  // namespace

runtime::Task<shared::Expected<std::map<std::uint32_t, shared::protocol::UdpPingOutcome>>> VarloController::rtt_udp_ping(
    std::uint32_t num_pings, Duration delay, Duration timeout, Duration receive_timeout,
    std::function<void(std::uint32_t)> progress) {
    if (num_pings == 0) {
        co_return shared::fail("number of pings must be > 0");
    }
    // n pings need n - 1 pauses: a count that cannot be met within the time box is refused
    // instead of being cut short without a word. (A time box of 0 sends no ping at all.)
    if (delay > Duration::zero() && timeout > Duration::zero() &&
        std::uint64_t(num_pings - 1) > std::uint64_t(timeout.count() / delay.count())) {
        co_return shared::fail(std::to_string(num_pings) + " UDP pings with a delay of " +
                               shared::format_duration(delay) + " cannot be sent within the timeout of " +
                               shared::format_duration(timeout));
    }
    const auto ping_start = Clock::now();
    const auto& server = connection_data_.udp_server_addr;
    const std::string& bind_text = server.address().is_v6() ? ipv6_bind_addr_ : ipv4_bind_addr_;
    auto strand = runtime_.make_strand();
    auto socket = std::make_shared<Socket>(strand);
    {
        boost::system::error_code ec;
        const auto bind_endpoint = server.address().is_v6()
                                       ? asio::ip::udp::endpoint(asio::ip::udp::v6(), 0)
                                       : asio::ip::udp::endpoint(asio::ip::udp::v4(), 0);
        socket->open(bind_endpoint.protocol(), ec);
        if (!ec) {
            socket->bind(bind_endpoint, ec);
        }
        if (ec) {
            co_return shared::fail("Could not bind UdpSocket on uri " + bind_text + " -> " + ec.message());
        }
        socket->connect(server, ec);
        if (!ec) {
            // Only the sender's direct sends see this mode (they get would_block in place of a
            // wait); Asio's asynchronous operations work the same either way.
            socket->non_blocking(true, ec);
        }
        if (ec) {
            co_return shared::fail(ec.message());
        }
        // Each answer carries the kernel's receive stamp; where the kernel refuses, answers are
        // timed by their reads.
        (void)runtime::enable_receive_stamps(socket->native_handle());
    }
    auto state = std::make_shared<SeriesState>();
    auto receiver = runtime::spawn(strand, receive_pongs(ReceiverArgs{socket, state, ping_start, num_pings, timeout,
                                                                      receive_timeout, stop_condition_}));
    auto sender = runtime::spawn(strand, send_pings(SenderArgs{socket, state, ping_start, num_pings, delay, timeout,
                                                               progress_interval_, std::move(progress), stop_condition_}));
    auto sent = co_await sender.join();
    state->sending_done.store(true);
    if (!sent) {
        co_return shared::fail("failed to retrieve results from UDP ping sending task");
    }
    if (!*sent) {
        // The receiver ends by its own limits; what it gathers is not used.
        co_return shared::fail(sent->error());
    }
    auto received = co_await receiver.join();
    if (!received) {
        co_return shared::fail("failed to retreive results from UDP pong receiving task");
    }
    if (!*received) {
        co_return shared::fail(received->error());
    }
    co_return RttCalculationHelper::calculate_udp_rtts(ping_start, **sent, **received);
}

runtime::Task<shared::Expected<RttUdpResult>> VarloPhaser::rtt_udp(std::uint32_t num_pings, Duration delay,
                                                                   Duration timeout, Duration receive_timeout) {
    send(record(MeasurementPhase::RttUdp, completed_phases_->get(), 0.0f));
    auto progress_flag = std::make_shared<std::atomic<bool>>(true);
    const std::uint32_t count = completed_phases_->get();
    const auto phase_start = Clock::now();
    std::function<void(std::uint32_t)> progress;
    if (status_sender_) {
        // Runs as a task of its own, possibly after the phase has ended: it holds only copies.
        progress = [sender = *status_sender_, progress_flag, count, total = total_phases_, phase_start, num_pings,
                    timeout](std::uint32_t index) {
            const float by_count = static_cast<float>(index + 1) / static_cast<float>(num_pings);
            const float by_time = seconds_fraction(Clock::now() - phase_start, timeout);
            float fraction = std::isnan(by_count) ? by_time : std::max(by_count, by_time);
            fraction = std::isnan(fraction) ? 1.0f : std::min(1.0f, fraction);
            shared::client::status::MeasurementStatus status;
            status.phase = MeasurementPhase::RttUdp;
            status.phase_progress = fraction * 100.0f;
            status.total_progress = (static_cast<float>(count) + fraction) / static_cast<float>(total) * 100.0f;
            (void)sender.send(std::move(status));
            if (fraction == 1.0f) {
                progress_flag->store(false);
            }
        };
    }
    auto outcomes = co_await controller_->rtt_udp_ping(num_pings, delay, timeout, receive_timeout, std::move(progress));
    if (!outcomes) {
        co_return shared::fail(outcomes.error());
    }
    const auto duration_info = gen_duration_info(phase_start).first;
    if (outcomes->size() > std::numeric_limits<std::uint32_t>::max()) {
        co_return shared::fail("number of pings exceeds maximum allowed result value");
    }
    RttResult common;
    common.duration_info = duration_info;
    common.num_requested = num_pings;
    const auto num_sent = static_cast<std::uint32_t>(outcomes->size());
    common.num_sent = num_sent;
    std::uint32_t lost = 0;
    std::uint32_t out_of_order = 0;
    std::vector<RttUdpInfo> rtts;
    std::vector<Duration> values;
    rtts.reserve(outcomes->size());
    values.reserve(outcomes->size());
    for (const auto& [k, outcome] : *outcomes) {
        RttUdpInfo info;
        if (!outcome.arrival_position) {
            ++lost;
            ZEPT_LOG(Debug, logTarget, "Packet " + std::to_string(k) + " was lost");
            info.l = true;
            rtts.push_back(info);
            continue;
        }
        const std::uint32_t p = *outcome.arrival_position;
        ZEPT_LOG(Trace, logTarget, "Packet " + std::to_string(k) + " was received at " + std::to_string(p));
        if (p != k) {
            ++out_of_order;
            ZEPT_LOG(Debug, logTarget,
                     "Packet " + std::to_string(k) + " was received out of order at " + std::to_string(p));
            info.o = true;
        }
        const Duration rtt = outcome.rtt.value_or(Duration::zero());
        info.rtt_info = RttInfo{outcome.time, rtt};
        info.i = p;
        values.push_back(rtt);
        rtts.push_back(info);
    }
    RttUdpResult result;
    result.rtts = std::move(rtts);
    result.num_lost = lost;
    result.num_out_of_order = out_of_order;
    if (num_sent > 0) {
        result.packet_loss = static_cast<float>(lost) / static_cast<float>(num_sent);
    }
    ZEPT_LOG(Info, logTarget,
             "RTT UDP sent/received/lost/ooo: " + std::to_string(num_sent) + "/" + std::to_string(num_sent - lost) +
                 "/" + std::to_string(lost) + "/" + std::to_string(out_of_order));
    if (shared::log::enabled(shared::log::Level::Info)) {
        const float loss_percent = result.packet_loss ? *result.packet_loss * 100.0f : 0.0f;
        const float order_percent =
            num_sent > 0 ? static_cast<float>(out_of_order) / static_cast<float>(num_sent) * 100.0f : 0.0f;
        shared::log::write(shared::log::Level::Info, logTarget,
                           "RTT UDP packet loss: " + shared::float_to_text(loss_percent) +
                               "%, out of order: " + shared::float_to_text(order_percent) + "%");
    }
    common.rtt_stats = Statistics::calculate(values);
    ZEPT_LOG(Info, logTarget, "RTT UDP rtt_stats: " + common.rtt_stats->to_debug_string());
    common.jitter_stats = Statistics::calculate(Statistics::calculate_jitter(values));
    ZEPT_LOG(Info, logTarget, "RTT UDP jitter_stats: " + common.jitter_stats->to_debug_string());
    result.rtt_result = std::move(common);
    if (status_sender_) {
        if (progress_flag->load()) {
            send(record(MeasurementPhase::RttUdp, completed_phases_->get(), 1.0f));
        }
        completed_phases_->increment();
    }
    co_return result;
}

}  // namespace client
