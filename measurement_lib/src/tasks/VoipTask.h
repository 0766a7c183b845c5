#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tasks/BaseTask.h"
#include "tasks/QosTaskConfigurations.h"
#include "tasks/QosTaskResults.h"
#include "tasks/RtpUtil.h"

namespace tervane::measurement_library {

class UdpStream;

// The VoIP test ("VOIP"): announces a call to the QoS control server over the
// run's shared control connection ("VOIPTEST <port> 0 <rate> <bps> <delay ms>
// <length ms> 0 <payload> <buffer ns>", answered "OK <call>"), sends an RTP
// stream of bare 12-byte headers to UDP "out_port" of the test server while
// the server streams back to the same socket, then asks for the server's
// figures of what it received ("GET VOIPRESULT <call>"). The incoming figures
// are computed here with RtpUtil::calculateQoS.
//
// The outgoing packets carry the configured payload type and timestamps of
// the exact sample count: packet i is stamped i * "sample_rate" * "delay" /
// 1e9 (modulo 2^32), 240 apart at 8000 Hz and 30 ms.
//
// Liveness: doRunTask blocks its pool thread at most "timeout" for the call's
// answer, about N * "delay" while sending (N = call length / "delay"), and at
// most "timeout" for the report. The stream keeps receiving until the task is
// destroyed; its I/O thread never blocks anyone.
//
// Threads: doRunTask and getResult on one pool thread; the answer handlers on
// threads of the control connection, meeting the task only through a wait
// state held by shared ownership; the receive callback on the stream's I/O
// thread, storing into packets held by shared ownership under their own mutex.
// The destructor may run on another thread than doRunTask, but not while it runs.
class VoipTask : public BaseTask {
public:
    static constexpr std::size_t RTP_HEADER_SIZE = 12;
    using RtpHeaderBytes = std::array<std::uint8_t, RTP_HEADER_SIZE>;

    // "OK ([0-9]+)" and the ten numbers of "VOIPRESULT ...", searched anywhere in an answer.
    static const std::regex okRegex;
    static const std::regex resultRegex;

    VoipTask();
    ~VoipTask() override;

    // True for a non-null VoipTaskConfiguration.
    static bool canHandleTestRequest(TaskConfiguration* configuration);
    // A task named "VOIP", not run yet, configured with `configuration`.
    static std::unique_ptr<VoipTask> createInstance(TaskConfiguration* configuration);

    // TaskException: no configuration, not a VoIP configuration, no
    // "out_port", a "delay" that is not above 0, a negative "call_duration", a
    // "payload" above 127. Numbers that do not parse and a server name that
    // does not resolve are thrown too. No answer in time: status TIMEOUT; a
    // refused call: status ERROR; neither throws.
    void doRunTask() override;
    std::unique_ptr<TaskResult> getResult() override;
    bool hasControlServerConnection() const override;

    // The call command for the configuration, the call length and the spacing (ns).
    static std::string callCommand(const VoipTaskConfiguration& configuration, std::uint64_t callDurationNs,
                                   std::int64_t delayNs);
    // RTP timestamp of packet `index`: the samples before it, exactly.
    static std::uint32_t rtpTimestamp(std::uint64_t index, std::uint32_t sampleRate, std::int64_t delayNs);
    // The bytes of outgoing packet `index`: version 2, the marker on packet 0 only.
    static RtpHeaderBytes rtpPacket(std::uint64_t index, std::uint8_t payloadType, std::uint32_t sampleRate,
                                    std::int64_t delayNs, std::uint32_t ssrc);

    // The server's figures of the stream it received, from its report; null
    // when the answer carries none. A number that does not convert is thrown.
    static std::unique_ptr<RtpQoSResult> outgoingFigures(const std::string& answer);

    // The received packets, shared with the stream's receive callback.
    struct IncomingPackets {
        std::mutex mutex;
        std::condition_variable arrived;  // after each packet taken
        RtpPacketMap packets;
        std::optional<std::uint64_t> firstArrival;  // monotonicNs() of the first packet
    };

    // The packets kept of the server's stream so far, one for each sequence number (a later copy
    // replaces an earlier one), in sequence order: getResult's incoming figures are theirs.
    struct Arrival {
        MinimalRtpPacket packet;
        std::uint64_t arrivalNs = 0;  // monotonicNs()
    };
    std::vector<Arrival> incomingArrivals() const;

private:
    static Poco::Logger& getLogger();
    void awaitIncomingEnd(std::uint64_t count, std::int64_t delayNs, std::uint64_t bufferNs);

    std::atomic<bool> running{false};
    std::unique_ptr<RtpQoSResult> outgoing;
    std::shared_ptr<IncomingPackets> incoming = std::make_shared<IncomingPackets>();
    // Every packet sent, untouched until the stream is gone.
    std::deque<RtpHeaderBytes> sentPackets;
    // The call length that doRunTask used.
    std::optional<std::uint64_t> callDurationNs;
    // Destroyed first (the destructor also resets it first): its I/O thread
    // ends before anything it may still touch.
    std::unique_ptr<UdpStream> rtpStream;
};

}  // namespace tervane::measurement_library
