#pragma once

#include <cstdint>
#include <map>
#include <memory>

namespace tervane::measurement_library {

// The header fields kept of one received RTP packet.
struct MinimalRtpPacket {
    int payloadType = 0;
    std::uint16_t sequenceNumber = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
};

// One received packet with the monotonic time of its arrival in nanoseconds.
struct RtpControlData {
    std::shared_ptr<MinimalRtpPacket> packet;
    std::uint64_t arrivalTime = 0;
};

// One direction of a stream: its packets by sequence number, each number once.
using RtpPacketMap = std::map<std::uint16_t, std::unique_ptr<RtpControlData>>;

// A packet's place in the order of arrival.
struct RtpSequence {
    std::uint16_t sequenceNumber = 0;
    std::uint64_t arrivalTime = 0;
};

// The figures of one direction of a stream; durations in nanoseconds. Filled
// by calculateQoS for what this side received, and from the server's report
// for what it received.
struct RtpQoSResult {
    std::map<std::uint16_t, double> jitterBySequence;  // estimate after each packet
    std::int32_t numPackets = 0;
    std::int64_t maxJitter = 0;
    std::int64_t meanJitter = 0;
    std::int64_t skew = 0;      // sum of (timestamp interval - arrival interval)
    std::int64_t maxDelta = 0;  // largest |transit-time difference| of consecutive packets
    std::int32_t sequenceErrors = 0;
    std::int32_t shortSequence = 0;  // shortest in-order run of at least two packets
    std::int32_t longSequence = 0;   // longest in-order run
    std::int32_t intervalsOverBuffer = 0;
    std::int64_t meanExcessOverBuffer = 0;
    std::int32_t clockRate = 0;  // Hz
};

// Call-quality statistics of a received RTP stream. Keeps no state; the caller
// keeps the map unchanged while a call reads it. Time and memory are linear in
// the number of packets (at most 65536) apart from one sort.
class RtpUtil {
public:
    // The statistics of `packets` (RFC 3550 interarrival jitter, transit-time
    // differences, clock skew, arrival intervals over `buffer`, and the
    // in-order runs of the arrival order against the sequence that begins at
    // `startSequence`), at `clockRate` Hz. Sequence numbers and timestamps are
    // compared modulo their width, so a stream may wrap. The k-th packet to
    // arrive is expected to be the k-th received in sequence order, so a lost
    // packet costs one sequence error (at the packet after the gap), not one
    // for every later packet; packets that arrived at the same instant all
    // count. A clock rate of 0 turns no timestamp into time: the timing
    // figures (jitter, delta, skew) then stay 0. Null or empty `packets`: an
    // all-zero result. Every entry holds a packet.
    static std::unique_ptr<RtpQoSResult> calculateQoS(const RtpPacketMap* packets, std::uint64_t buffer,
                                                      std::uint16_t startSequence, int clockRate);

    // At the clock rate of the payload type of the packet under
    // `startSequence` (-1 when the type has no static rate).
    // std::out_of_range: a non-empty map without `startSequence`.
    static std::unique_ptr<RtpQoSResult> calculateQoS(const RtpPacketMap* packets, std::uint64_t buffer,
                                                      std::uint16_t startSequence);

    // From the stream's first sequence number: the lowest one, or, for a
    // stream that wrapped from 65535 to 0, the one after the widest gap
    // between the numbers received.
    static std::unique_ptr<RtpQoSResult> calculateQoS(const RtpPacketMap* packets, std::uint64_t buffer);
};

}  // namespace tervane::measurement_library
