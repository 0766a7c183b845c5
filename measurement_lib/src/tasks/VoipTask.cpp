#include "tasks/VoipTask.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <boost/asio/buffer.hpp>
#include <algorithm>
#include <chrono>
#include <iostream>
#include <sstream>
#include <thread>

#include "QosControlConnection.h"
#include "UdpStream.h"
#include "helper/OptionValue.h"
#include "kaitai/kaitaistream.h"
#include "tasks/QosCommandWait.h"
#include "tasks/QosStreamWait.h"
#include "tasks/rtp_packet.h"

namespace tervane::measurement_library {

const std::regex VoipTask::okRegex("OK ([0-9]+)");
const std::regex VoipTask::resultRegex(
    "VOIPRESULT (-?[\\d]*) (-?[\\d]*) (-?[\\d]*) (-?[\\d]*) (-?[\\d]*) (-?[\\d]*) (-?[\\d]*) (-?[\\d]*) (-?[\\d]*) "
    "(-?[\\d]*)");

namespace {

// The highest payload type an RTP header can carry (7 bits).
constexpr std::uint32_t highestPayloadType = 127;

void printLine(const std::string& line) { std::cout << (line + "\n") << std::flush; }

// On the stream's I/O thread, for each datagram received.
void takePacket(VoipTask::IncomingPackets& incoming, const UdpStream::Datagram& bytes, std::size_t count,
                Poco::Logger& logger) {
    const std::uint64_t arrival = monotonicNs();
    auto packet = std::make_shared<MinimalRtpPacket>();
    try {
        kaitai::kstream stream(std::string(bytes.data(), count));
        rtp_packet_t parsed(&stream);
        packet->payloadType = parsed.payload_type();
        packet->sequenceNumber = parsed.sequence_number();
        packet->timestamp = parsed.timestamp();
        packet->ssrc = parsed.ssrc();
    } catch (const std::exception& e) {
        poco_debug_f2(logger, "VoIP test: a datagram of %z bytes that is no RTP packet, dropped: %s", count,
                      std::string(e.what()));
        return;
    }
    auto data = std::make_unique<RtpControlData>();
    data->packet = std::move(packet);
    data->arrivalTime = arrival;
    std::lock_guard lock(incoming.mutex);
    if (!incoming.firstArrival) {
        incoming.firstArrival = arrival;
    }
    incoming.packets[data->packet->sequenceNumber] = std::move(data);
    incoming.arrived.notify_all();
}

// Integral milliseconds without a point, others with at most six significant
// digits: the default form of a text stream.
std::string millisecondsText(double nanoseconds) {
    std::ostringstream text;
    text << nanoseconds / 1000000;
    return text.str();
}

std::uint64_t widened(std::int32_t count) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(count)); }

}  // namespace

VoipTask::VoipTask() : BaseTask("VOIP") {}

VoipTask::~VoipTask() {
    printLine("in voiptask destruct");
    running = false;
    printLine("in voiptask destruct after running false");
    rtpStream.reset();
}

Poco::Logger& VoipTask::getLogger() {
    static Poco::Logger& logger = Poco::Logger::get("VoipTask");
    return logger;
}

bool VoipTask::canHandleTestRequest(TaskConfiguration* configuration) {
    return dynamic_cast<VoipTaskConfiguration*>(configuration) != nullptr;
}

std::unique_ptr<VoipTask> VoipTask::createInstance(TaskConfiguration* configuration) {
    auto task = std::make_unique<VoipTask>();
    task->configure(configuration);
    return task;
}

bool VoipTask::hasControlServerConnection() const { return true; }

std::string VoipTask::callCommand(const VoipTaskConfiguration& voip, std::uint64_t callDurationNs,
                                  std::int64_t delayNs) {
    return "VOIPTEST " + voip.out_port + " 0 " + std::to_string(voip.sample_rate) + " " + std::to_string(voip.bps) +
           " " + millisecondsText(static_cast<double>(delayNs)) + " " +
           millisecondsText(static_cast<double>(callDurationNs)) + " 0 " + std::to_string(voip.payload) + " " +
           std::to_string(voip.buffer);
}

std::uint32_t VoipTask::rtpTimestamp(std::uint64_t index, std::uint32_t sampleRate, std::int64_t delayNs) {
    if (delayNs <= 0) {
        return 0;
    }
    // In integers wide enough for any index, so that no step is cut short.
    const unsigned __int128 samples =
        static_cast<unsigned __int128>(index) * sampleRate * static_cast<std::uint64_t>(delayNs) / 1000000000u;
    return static_cast<std::uint32_t>(samples);
}

VoipTask::RtpHeaderBytes VoipTask::rtpPacket(std::uint64_t index, std::uint8_t payloadType, std::uint32_t sampleRate,
                                             std::int64_t delayNs, std::uint32_t ssrc) {
    const auto sequence = static_cast<std::uint16_t>(index);
    const std::uint32_t timestamp = rtpTimestamp(index, sampleRate, delayNs);
    RtpHeaderBytes bytes{};
    bytes[0] = 0x80;
    bytes[1] = static_cast<std::uint8_t>((index == 0 ? 0x80 : 0x00) | (payloadType & 0x7F));
    bytes[2] = static_cast<std::uint8_t>(sequence >> 8);
    bytes[3] = static_cast<std::uint8_t>(sequence);
    for (int i = 0; i < 4; ++i) {
        bytes[4 + i] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
        bytes[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
    }
    return bytes;
}

std::unique_ptr<RtpQoSResult> VoipTask::outgoingFigures(const std::string& answer) {
    std::smatch figures;
    if (!std::regex_search(answer, figures, resultRegex)) {
        return nullptr;
    }
    auto result = std::make_unique<RtpQoSResult>();
    result->maxJitter = std::stoll(figures[1].str(), nullptr, 10);
    result->meanJitter = std::stoll(figures[2].str(), nullptr, 10);
    result->maxDelta = std::stoll(figures[3].str(), nullptr, 10);
    result->skew = std::stoll(figures[4].str(), nullptr, 10);
    result->numPackets = std::stoi(figures[5].str(), nullptr, 10);
    result->sequenceErrors = std::stoi(figures[6].str(), nullptr, 10);
    result->shortSequence = std::stoi(figures[7].str(), nullptr, 10);
    result->longSequence = std::stoi(figures[8].str(), nullptr, 10);
    result->intervalsOverBuffer = std::stoi(figures[9].str(), nullptr, 10);
    result->meanExcessOverBuffer = std::stoll(figures[10].str(), nullptr, 10);
    return result;
}

void VoipTask::doRunTask() {
    if (configuration == nullptr) {
        throw TaskException("No configuration provided");
    }
    const auto* voip = dynamic_cast<const VoipTaskConfiguration*>(configuration);
    if (voip == nullptr) {
        throw TaskException("Configuration is not a Voip Task configuration");
    }
    auto& logger = getLogger();
    const std::string uid = voip->qos_test_uid;

    std::uint64_t callLength = voip->call_duration_ns;
    if (!voip->call_duration.empty()) {
        const std::int64_t configured = std::stoll(voip->call_duration, nullptr, 10);
        if (configured < 0) {
            throw TaskException("call_duration is negative, cannot continue with VOIP task");
        }
        callLength = static_cast<std::uint64_t>(configured);
    }
    callDurationNs = callLength;
    const std::int64_t delayNs = std::stoll(voip->delay, nullptr, 10);
    if (delayNs <= 0) {
        throw TaskException("delay is not above 0, cannot continue with VOIP task");
    }
    const std::uint64_t packetCount = callLength / static_cast<std::uint64_t>(delayNs);
    if (voip->out_port.empty()) {
        throw TaskException("out_port is not set, cannot continue with VOIP task");
    }
    const std::uint16_t port = OptionValue::requirePort("out_port", voip->out_port);
    if (voip->payload > highestPayloadType) {
        throw TaskException("payload is no RTP payload type, cannot continue with VOIP task");
    }

    QosCommandHold call;
    controlConnection->sendCommand(callCommand(*voip, callLength, delayNs), uid,
                                   [wait = call.wait, uid](std::string text, std::string id) {
                                       wait->answerWith(text, [&] {
                                           poco_debug_f3(getLogger(), "[%s] Response from qos service: %s (id: %s)",
                                                         uid, text, id);
                                       });
                                   }, call.lostHandler());
    if (!call.waitForAnswer(std::stoll(voip->timeout, nullptr, 10))) {
        status = TASK_STATUS_TIMEOUT;
        return;
    }
    std::smatch callMatch;
    if (!std::regex_search(call.wait->answer, callMatch, okRegex)) {
        status = TASK_STATUS_ERROR;
        return;
    }
    const std::string callNumber = callMatch[1].str();
    const auto ssrc = static_cast<std::uint32_t>(std::stoul(callNumber, nullptr, 10));
    call.lock.unlock();

    rtpStream.reset();
    // Where the control connection went, when the test server is its server.
    rtpStream = std::make_unique<UdpStream>(controlConnection->addressFor(voip->server_addr), port);
    rtpStream->receiveCallback = [packets = incoming](UdpStream::Datagram bytes, std::size_t count) {
        takePacket(*packets, bytes, count, getLogger());
    };

    running = true;
    printLine("voip start loop " + uid + "; num packets: " + std::to_string(static_cast<std::uint32_t>(packetCount)));
    const auto payloadType = static_cast<std::uint8_t>(voip->payload);
    for (std::uint64_t i = 0; i < packetCount && running; ++i) {
        sentPackets.push_back(rtpPacket(i, payloadType, voip->sample_rate, delayNs, ssrc));
        boost::asio::const_buffer buffer(sentPackets.back().data(), sentPackets.back().size());
        rtpStream->asyncSend(buffer);
        std::this_thread::sleep_for(boundedNs(delayNs));
    }
    printLine("voip loop " + uid + " after loop, before notify, running: " + (running ? "1" : "0"));
    if (!running) {
        status = TASK_STATUS_TIMEOUT;
        return;
    }

    // The report counts what reached the server before it was asked for; the I/O thread may be
    // behind with the last packets on a busy machine.
    if (!rtpStream->flush(boundedNs(std::stoll(voip->timeout, nullptr, 10)))) {
        poco_debug_f1(logger, "[%s] Packets still unsent when the report is asked for", uid);
    }
    QosCommandHold report;
    controlConnection->sendCommand("GET VOIPRESULT " + callNumber, uid,
                                   [wait = report.wait](std::string text, std::string) {
                                       wait->answerWith(
                                           text, [&] { poco_debug_f1(getLogger(), "VOIP RESULT: %s", text); });
                                   }, report.lostHandler());
    if (!report.waitForAnswer(std::stoll(voip->timeout, nullptr, 10))) {
        status = TASK_STATUS_TIMEOUT;
        return;
    }
    outgoing = outgoingFigures(report.wait->answer);
    awaitIncomingEnd(packetCount, delayNs, voip->buffer);
    poco_debug_f2(logger, "Ending %s with qos uid %s", std::string("VOIP"), uid);
}

// The server's stream starts when our first packet reaches it and keeps its spacing from there,
// so its last packet is due here (count - 1) spacings after its first; the report's answer may
// come before that, and figures taken then would count the stream's end as lost. A packet later
// than the jitter buffer past its time counts as lost, as it would in a call.
void VoipTask::awaitIncomingEnd(std::uint64_t count, std::int64_t delayNs, std::uint64_t bufferNs) {
    if (count == 0) {
        return;
    }
    const auto lastSequence = static_cast<std::uint16_t>(count - 1);
    std::unique_lock lock(incoming->mutex);
    const std::uint64_t first = incoming->firstArrival.value_or(monotonicNs());
    const auto clamped = [](std::uint64_t ns) {
        return boundedNs(static_cast<std::int64_t>(std::min<std::uint64_t>(ns, longestWaitNs)));
    };
    // (count - 1) spacings are at most the call's length: no overflow.
    const auto due = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(first)) +
                     clamped((count - 1) * static_cast<std::uint64_t>(delayNs)) + clamped(bufferNs);
    incoming->arrived.wait_until(lock, due, [&] { return incoming->packets.count(lastSequence) != 0; });
}

std::vector<VoipTask::Arrival> VoipTask::incomingArrivals() const {
    std::lock_guard lock(incoming->mutex);
    std::vector<Arrival> arrivals;
    arrivals.reserve(incoming->packets.size());
    for (const auto& [sequence, data] : incoming->packets) {
        arrivals.push_back({*data->packet, data->arrivalTime});
    }
    return arrivals;
}

std::unique_ptr<TaskResult> VoipTask::getResult() {
    auto result = std::make_unique<VoipTaskResult>();
    fillBaseResult(result.get());
    const auto* voip = dynamic_cast<const VoipTaskConfiguration*>(configuration);
    if (voip == nullptr) {
        return result;
    }
    result->voip_objective_payload = voip->payload;
    result->voip_objective_buffer = voip->buffer;
    result->voip_objective_out_port =
        OptionValue::parsePort(voip->out_port).value_or(0);
    result->voip_objective_call_duration = callDurationNs.value_or(voip->call_duration_ns);
    result->voip_objective_bits_per_sample = voip->bps;
    result->voip_objective_sample_rate = voip->sample_rate;
    result->voip_objective_delay = static_cast<std::uint64_t>(std::stoll(voip->delay, nullptr, 10));
    result->voip_result_status = result->status;
    if (status != TASK_STATUS_OK) {
        return result;
    }
    {
        std::lock_guard lock(incoming->mutex);
        const auto in = RtpUtil::calculateQoS(&incoming->packets, voip->buffer, 0, static_cast<int>(voip->sample_rate));
        result->voip_result_in_max_jitter = in->maxJitter;
        result->voip_result_in_mean_jitter = in->meanJitter;
        result->voip_result_in_max_delta = static_cast<std::uint64_t>(in->maxDelta);
        result->voip_result_in_num_packets = widened(in->numPackets);
        result->voip_result_in_skew = in->skew;
        result->voip_result_in_sequence_error = widened(in->sequenceErrors);
        result->voip_result_in_short_seq = widened(in->shortSequence);
        result->voip_result_in_long_seq = widened(in->longSequence);
    }
    if (outgoing) {
        result->voip_result_out_max_jitter = outgoing->maxJitter;
        result->voip_result_out_mean_jitter = outgoing->meanJitter;
        result->voip_result_out_max_delta = outgoing->maxDelta;
        result->voip_result_out_num_packets = widened(outgoing->numPackets);
        result->voip_result_out_skew = outgoing->skew;
        result->voip_result_out_sequence_error = widened(outgoing->sequenceErrors);
        result->voip_result_out_short_seq = widened(outgoing->shortSequence);
        result->voip_result_out_long_seq = widened(outgoing->longSequence);
    }
    return result;
}

}  // namespace tervane::measurement_library
