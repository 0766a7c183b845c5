#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tasks/BaseTask.h"
#include "tasks/QosTaskConfigurations.h"
#include "tasks/QosTaskResults.h"

namespace tervane::measurement_library {

// One test datagram of the UDP port test, as it goes out and as its echo comes
// back: type, packet index, client identifier, send time, back to back.
struct UdpTestPayload {
    static constexpr std::size_t SIZE = 46;
    static constexpr std::size_t CLIENT_ID_SIZE = 36;
    static constexpr std::uint8_t TYPE = 3;  // the only type the test sends

    std::uint8_t type = TYPE;
    std::uint8_t packetIndex = 0;  // the datagram's sequence number modulo 256
    // The client identifier's first 36 bytes; a shorter one is filled up with zero bytes.
    std::array<char, CLIENT_ID_SIZE> clientId{};
    std::uint64_t sendTime = 0;  // monotonic clock, nanoseconds; big-endian on the wire

    static UdpTestPayload make(std::uint64_t sequence, const std::string& clientIdentifier, std::uint64_t sendTime);
    std::array<std::uint8_t, SIZE> encode() const;
    // Nothing for fewer than SIZE bytes; the type and the identifier are not tested.
    static std::optional<UdpTestPayload> decode(const char* bytes, std::size_t count);
    // The identifier bytes up to the first zero byte.
    std::string clientIdText() const;
};

// The UDP port test ("UDP"): asks the QoS control server over the run's shared
// control connection to expect "out_num_packets" datagrams on UDP "out_port"
// ("UDPTEST OUT <port> <n>"), and when it agrees, sends them "delay"
// nanoseconds apart through a UdpStream, times the echoes, and then asks the
// server how many it received ("GET UDPRESULT OUT <port>", answered
// "RCV <received> <echoed>"). Only the outgoing direction exists.
//
// Echoes are keyed by the datagram's full sequence number (its index byte
// holds only the number modulo 256): the sender keeps the send time of every
// datagram, and an echo counts only when its index byte and send time belong
// to a datagram it sent. Echoes are taken until all have come back or the
// time-out has passed, whichever is first.
//
// Liveness: doRunTask blocks its pool thread at most "timeout" for the echoes
// (the control server's answer and the sending included), then at most
// "timeout" for the server's report, plus a short grace for the sender to stop.
//
// Threads: doRunTask and getResult on one pool thread. The sending handler
// runs on a thread of the control connection and owns the stream; the receive
// callback runs on the stream's I/O thread. They meet the task only through a
// state held by shared ownership, and copy what they need of the
// configuration, so a handler that comes late (after the task has given up or
// is gone) touches nothing of the task; it then sends nothing.
class UdpTask : public BaseTask {
public:
    static constexpr std::uint64_t NO_REPORTED_COUNT = std::numeric_limits<std::uint64_t>::max();
    static constexpr std::int64_t DEFAULT_DELAY_NS = 100000000;

    UdpTask();
    ~UdpTask() override;

    // True for a non-null UdpTaskConfiguration.
    static bool canHandleTestRequest(TaskConfiguration* configuration);
    // A task named "UDP", not run yet, configured with `configuration`.
    static std::unique_ptr<UdpTask> createInstance(TaskConfiguration* configuration);

    // TaskException: no configuration, not a UDP configuration;
    // TaskTimeoutException "Timeout while sending UDP packets" (fewer echoes
    // than datagrams, a refusal, a stream that could not be opened) and
    // "Timeout waiting for QoS server result"; a "timeout" that is no number.
    // "out_port" or "out_num_packets" empty: nothing is sent.
    void doRunTask() override;
    std::unique_ptr<TaskResult> getResult() override;
    bool hasControlServerConnection() const override;

    // The count the server received, from its report ("RCV <received>
    // <echoed>" found anywhere in the answer); NO_REPORTED_COUNT without one.
    // std::invalid_argument or std::out_of_range: a count that does not convert.
    static std::uint64_t reportedCountOf(const std::string& answer);

private:
    static Poco::Logger& getLogger();

    std::string incomingResult;
    std::string outgoingResult;
    std::uint64_t reportedCount = NO_REPORTED_COUNT;
    // Full sequence number of each datagram whose echo came back -> round-trip
    // time of its last echo, nanoseconds.
    std::map<std::uint32_t, std::uint64_t> roundTrips;
};

}  // namespace tervane::measurement_library
