#include "tasks/UdpTask.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <boost/asio/buffer.hpp>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <regex>
#include <unordered_map>

#include "QosControlConnection.h"
#include "UdpStream.h"
#include "helper/OptionValue.h"
#include "tasks/QosStreamWait.h"

namespace tervane::measurement_library {

namespace {

// How long the test waits, after it stopped waiting for echoes, for the
// sender to see that and close its stream. The sender's own steps take
// microseconds; only the system's name look-up of the server can take longer,
// and a sender still in it afterwards sends nothing and changes only the
// shared state.
constexpr std::chrono::seconds senderStopGrace{5};

const std::regex resultRegex("RCV ([\\d]*) ([\\d]*)( (\\{.*\\}))?");

// What the task, its two answer handlers and the stream's receive callback
// share; each holds it, so it outlives whichever ends last.
struct UdpTestState {
    std::mutex mutex;
    std::condition_variable changed;
    // Set by the task when it stops waiting for echoes (all came back, the
    // time-out passed, or the test failed): the sender stops and closes its
    // stream, and no echo is taken from then on.
    bool finished = false;
    // Set when doRunTask returns: a later answer is dropped without a word.
    // The handlers log only under the mutex and only before this, so that
    // nothing they do races with what outlives the test (the loggers, at the
    // end of the process, among them).
    bool over = false;
    bool senderRunning = false;
    std::uint64_t expected = 0;
    std::uint64_t received = 0;  // echoes of datagrams sent, copies included
    bool echoesComplete = false;
    bool reported = false;
    std::uint64_t reportedCount = UdpTask::NO_REPORTED_COUNT;
    // Why the control connection can answer nothing more.
    std::optional<std::string> lost;
    // Send time of every datagram sent -> its full sequence number. Send
    // times are made unique, so an echo's send time names its datagram.
    std::unordered_map<std::uint64_t, std::uint32_t> sequenceBySendTime;
    std::map<std::uint32_t, std::uint64_t> roundTrips;
};

// The configuration as the sending handler needs it, copied: the handler may
// run after the task and its configuration are gone.
struct UdpSending {
    std::string uid;
    std::string serverAddr;
    std::string outPort;
    std::string outNumPackets;
    std::string delay;
    std::string clientId;
};

Poco::Logger& logger() {
    static Poco::Logger& udpLogger = Poco::Logger::get("UdpTask");
    return udpLogger;
}

void printPacketLine(const char* what, std::uint64_t sequence, const UdpTestPayload& payload) {
    // One write per line, so that lines of the two threads do not interleave.
    // The payload's client identifier is the agent's, which identifies the
    // user's device: it stays off the console.
    std::cout << (std::string(what) + " packet #" + std::to_string(sequence) + ", ts: " +
                  std::to_string(payload.sendTime) + "\n")
              << std::flush;
}

// On the stream's I/O thread, for each datagram received.
void takeEcho(UdpTestState& state, const UdpStream::Datagram& bytes, std::size_t count) {
    const std::uint64_t arrival = monotonicNs();
    const auto echo = UdpTestPayload::decode(bytes.data(), count);
    if (!echo) {
        return;
    }
    std::uint32_t sequence = 0;
    {
        std::unique_lock lock(state.mutex);
        if (state.finished) {
            return;
        }
        const auto sent = state.sequenceBySendTime.find(echo->sendTime);
        if (sent == state.sequenceBySendTime.end() || static_cast<std::uint8_t>(sent->second) != echo->packetIndex) {
            poco_debug_f1(logger(), "UDP test: a datagram that is no echo of ours, index %d, dropped",
                          static_cast<int>(echo->packetIndex));
            return;
        }
        sequence = sent->second;
        state.roundTrips[sequence] = arrival > echo->sendTime ? arrival - echo->sendTime : 0;
        if (++state.received >= state.expected && !state.echoesComplete) {
            state.echoesComplete = true;
            state.changed.notify_all();
        }
    }
    printPacketLine("RECV", sequence, *echo);
}

// On a thread of the control connection, with the server's answer to the
// test: when it agreed, sends the datagrams through a stream of its own and
// keeps the stream until the task stops waiting for echoes.
void sendDatagrams(const std::shared_ptr<UdpTestState>& state, const UdpSending& sending, const std::string& text,
                   const std::string& id) {
    int count = 0;
    int port = 0;
    std::int64_t spacingNs = UdpTask::DEFAULT_DELAY_NS;
    {
        std::lock_guard lock(state->mutex);
        if (state->finished) {
            return;  // the task has given up already
        }
        poco_debug_f3(logger(), "[%s] Response from qos service: %s (id: %s)", sending.uid, text, id);
        if (text != "OK") {
            return;
        }
        try {
            count = std::stoi(sending.outNumPackets, nullptr, 10);
            port = OptionValue::requirePort("out_port", sending.outPort);
            if (!sending.delay.empty()) {
                spacingNs = std::stoll(sending.delay, nullptr, 10);
            }
        } catch (const std::exception& e) {
            poco_error_f2(logger(), "[%s] UDP test not started, a configured number is not one: %s", sending.uid,
                          std::string(e.what()));
            return;
        }
        state->expected = count > 0 ? static_cast<std::uint64_t>(count) : 0;
        state->received = 0;
        state->senderRunning = true;
    }
    // Declared first, so that it runs last: after the stream is gone.
    struct EndMark {
        UdpTestState& state;
        ~EndMark() {
            std::lock_guard lock(state.mutex);
            state.senderRunning = false;
            state.changed.notify_all();
        }
    } endMark{*state};

    // Every datagram stays here, untouched, until the stream is gone.
    std::deque<std::array<std::uint8_t, UdpTestPayload::SIZE>> datagrams;
    std::unique_ptr<UdpStream> stream;
    try {
        stream = std::make_unique<UdpStream>(sending.serverAddr, port);
    } catch (const std::exception& e) {
        // The name look-up may have outlasted the test (and its grace).
        std::lock_guard lock(state->mutex);
        if (!state->over) {
            poco_error_f3(logger(), "[%s] UDP test: no stream to %s: %s", sending.uid, sending.serverAddr,
                          std::string(e.what()));
        }
        return;
    }
    stream->receiveCallback = [state](UdpStream::Datagram bytes, std::size_t received) {
        takeEcho(*state, bytes, received);
    };

    const auto spacing = boundedNs(spacingNs);
    std::uint64_t lastSendTime = 0;
    std::unique_lock lock(state->mutex);
    for (int sequence = 0; sequence < count && !state->finished; ++sequence) {
        const std::uint64_t sendTime = std::max(monotonicNs(), lastSendTime + 1);
        lastSendTime = sendTime;
        state->sequenceBySendTime[sendTime] = static_cast<std::uint32_t>(sequence);
        lock.unlock();

        const auto payload = UdpTestPayload::make(static_cast<std::uint64_t>(sequence), sending.clientId, sendTime);
        datagrams.push_back(payload.encode());
        printPacketLine("SEND", static_cast<std::uint64_t>(sequence), payload);
        boost::asio::const_buffer buffer(datagrams.back().data(), datagrams.back().size());
        stream->asyncSend(buffer);

        lock.lock();
        state->changed.wait_for(lock, spacing, [&] { return state->finished; });
    }
    // Echoes are taken for as long as the task waits for them.
    state->changed.wait(lock, [&] { return state->finished; });
    lock.unlock();
    stream.reset();
}

// Ends the sending, whichever way the test ends: no echo is taken from now
// on, and the sender closes its stream before the test goes on.
void finishSending(UdpTestState& state, std::unique_lock<std::mutex>& lock) {
    if (!lock.owns_lock()) {
        lock.lock();
    }
    state.finished = true;
    state.changed.notify_all();
    if (!state.changed.wait_for(lock, senderStopGrace, [&] { return !state.senderRunning; })) {
        poco_warning(logger(), "UDP test: the sender has not stopped yet; it will send nothing more");
    }
}

}  // namespace

UdpTestPayload UdpTestPayload::make(std::uint64_t sequence, const std::string& clientIdentifier,
                                    std::uint64_t sendTime) {
    UdpTestPayload payload;
    payload.packetIndex = static_cast<std::uint8_t>(sequence % 256);
    std::copy_n(clientIdentifier.begin(), std::min(clientIdentifier.size(), CLIENT_ID_SIZE), payload.clientId.begin());
    payload.sendTime = sendTime;
    return payload;
}

std::array<std::uint8_t, UdpTestPayload::SIZE> UdpTestPayload::encode() const {
    std::array<std::uint8_t, SIZE> bytes{};
    bytes[0] = type;
    bytes[1] = packetIndex;
    std::copy(clientId.begin(), clientId.end(), bytes.begin() + 2);
    for (int i = 0; i < 8; ++i) {
        bytes[38 + i] = static_cast<std::uint8_t>(sendTime >> (56 - 8 * i));
    }
    return bytes;
}

std::optional<UdpTestPayload> UdpTestPayload::decode(const char* bytes, std::size_t count) {
    if (bytes == nullptr || count < SIZE) {
        return std::nullopt;
    }
    UdpTestPayload payload;
    payload.type = static_cast<std::uint8_t>(bytes[0]);
    payload.packetIndex = static_cast<std::uint8_t>(bytes[1]);
    std::copy_n(bytes + 2, CLIENT_ID_SIZE, payload.clientId.begin());
    payload.sendTime = 0;
    for (int i = 0; i < 8; ++i) {
        payload.sendTime = (payload.sendTime << 8) | static_cast<std::uint8_t>(bytes[38 + i]);
    }
    return payload;
}

std::string UdpTestPayload::clientIdText() const {
    const auto end = std::find(clientId.begin(), clientId.end(), '\0');
    return std::string(clientId.begin(), end);
}

UdpTask::UdpTask() : BaseTask("UDP") {}

UdpTask::~UdpTask() = default;

Poco::Logger& UdpTask::getLogger() { return logger(); }

bool UdpTask::canHandleTestRequest(TaskConfiguration* configuration) {
    return dynamic_cast<UdpTaskConfiguration*>(configuration) != nullptr;
}

std::unique_ptr<UdpTask> UdpTask::createInstance(TaskConfiguration* configuration) {
    auto task = std::make_unique<UdpTask>();
    task->configure(configuration);
    return task;
}

bool UdpTask::hasControlServerConnection() const { return true; }

std::uint64_t UdpTask::reportedCountOf(const std::string& answer) {
    std::smatch match;
    if (!std::regex_search(answer, match, resultRegex)) {
        return NO_REPORTED_COUNT;
    }
    return std::stoull(match[1].str(), nullptr, 10);
}

void UdpTask::doRunTask() {
    if (configuration == nullptr) {
        throw TaskException("No configuration provided");
    }
    const auto* udp = dynamic_cast<const UdpTaskConfiguration*>(configuration);
    if (udp == nullptr) {
        throw TaskException("Configuration is not a Udp Task configuration");
    }
    const std::string uid = udp->qos_test_uid;

    auto state = std::make_shared<UdpTestState>();
    std::unique_lock lock(state->mutex);
    // Whichever way doRunTask ends, the sender has stopped by then, and later
    // answers are dropped.
    struct SendingGuard {
        UdpTestState& state;
        std::unique_lock<std::mutex>& lock;
        ~SendingGuard() {
            finishSending(state, lock);
            state.over = true;
        }
    } guard{*state, lock};

    if (!udp->out_port.empty() && !udp->out_num_packets.empty()) {
        // Where the control connection went, when the test server is its server.
        const UdpSending sending{uid, controlConnection->addressFor(udp->server_addr), udp->out_port,
                                 udp->out_num_packets, udp->delay, udp->agent_uuid};
        const auto lostHandler = [state](const std::string& reason) {
            {
                std::lock_guard lostLock(state->mutex);
                if (state->over) {
                    return;
                }
                state->lost = reason;
            }
            state->changed.notify_all();
        };
        controlConnection->sendCommand("UDPTEST OUT " + udp->out_port + " " + udp->out_num_packets, uid,
                                       [state, sending](std::string text, std::string id) {
                                           sendDatagrams(state, sending, text, id);
                                       },
                                       lostHandler);

        const bool complete = waitAtMost(state->changed, lock, std::stoll(udp->timeout, nullptr, 10),
                                         [&] { return state->echoesComplete || state->lost.has_value(); }) &&
                              state->echoesComplete;
        finishSending(*state, lock);
        roundTrips = state->roundTrips;
        if (!complete && state->lost) {
            throw TaskException(*state->lost);
        }
        if (!complete) {
            throw TaskTimeoutException("Timeout while sending UDP packets");
        }

        controlConnection->sendCommand("GET UDPRESULT OUT " + udp->out_port, uid,
                                       [state, uid](std::string text, std::string id) {
                                           std::lock_guard reportLock(state->mutex);
                                           if (state->over) {
                                               return;
                                           }
                                           poco_debug_f3(logger(), "[%s] Response from qos service: %s (id: %s)",
                                                         uid, text, id);
                                           try {
                                               state->reportedCount = reportedCountOf(text);
                                               state->reported = true;
                                               state->changed.notify_all();
                                           } catch (const std::exception& e) {
                                               // The test then ends by its time-out.
                                               poco_error_f2(logger(), "[%s] UDP result not read: %s", uid,
                                                             std::string(e.what()));
                                           }
                                       },
                                       lostHandler);
        waitAtMost(state->changed, lock, std::stoll(udp->timeout, nullptr, 10),
                   [&] { return state->reported || state->lost.has_value(); });
        if (!state->reported && state->lost) {
            throw TaskException(*state->lost);
        }
        if (!state->reported) {
            throw TaskTimeoutException("Timeout waiting for QoS server result");
        }
        reportedCount = state->reportedCount;
        outgoingResult = "OK";
    }
    poco_debug_f2(logger(), "Ending %s with qos uid %s", std::string("UDP"), uid);
}

std::unique_ptr<TaskResult> UdpTask::getResult() {
    auto result = std::make_unique<UdpTaskResult>();
    fillBaseResult(result.get());
    if (!outgoingResult.empty()) {
        result->status = outgoingResult;
    } else if (!incomingResult.empty()) {
        result->status = incomingResult;
    } else {
        result->status = "ERROR";
    }
    const auto* udp = dynamic_cast<const UdpTaskConfiguration*>(configuration);
    if (udp == nullptr) {
        return result;
    }
    if (outgoingResult == "OK") {
        const std::uint64_t sent = std::stoull(udp->out_num_packets, nullptr, 10);
        const std::uint64_t returned = roundTrips.size();
        std::uint64_t sum = 0;
        for (const auto& [sequence, nanoseconds] : roundTrips) {
            sum += nanoseconds;
            result->udp_result_out_rtts[std::to_string(sequence)] = nanoseconds;
        }
        result->udp_result_out_num_packets = reportedCount;
        result->udp_result_out_response_num_packets = returned;
        if (sent != 0) {
            result->udp_result_out_packet_loss_rate = static_cast<std::uint64_t>(
                static_cast<double>(sent - returned) / static_cast<double>(sent) * 100);
        }
        if (returned != 0) {
            result->udp_result_out_rtt_avg_ns =
                static_cast<std::uint64_t>(static_cast<double>(sum) / static_cast<double>(returned));
        }
    }
    result->udp_objective_delay =
        udp->delay.empty() ? DEFAULT_DELAY_NS : static_cast<std::uint64_t>(std::stoll(udp->delay, nullptr, 10));
    result->udp_objective_timeout = static_cast<std::uint64_t>(std::stoll(udp->timeout, nullptr, 10));
    result->udp_objective_out_num_packets =
        udp->out_num_packets.empty() ? 0 : std::stoull(udp->out_num_packets, nullptr, 10);
    result->udp_objective_out_port =
        OptionValue::parsePort(udp->out_port).value_or(0);
    return result;
}

}  // namespace tervane::measurement_library
