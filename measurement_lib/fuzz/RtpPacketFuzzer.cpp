// libFuzzer entry: any bytes as one datagram through the RTP parser, and as a
// stream of packets through the statistics. A refused datagram is the
// expected answer to bad input; a crash, a sanitizer report, or a parse that
// does not account for every byte is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "tasks/RtpUtil.h"
#include "tasks/rtp_packet.h"

namespace {

using tervane::measurement_library::MinimalRtpPacket;
using tervane::measurement_library::RtpControlData;
using tervane::measurement_library::RtpPacketMap;
using tervane::measurement_library::RtpUtil;

void parseDatagram(const std::uint8_t* data, std::size_t size) {
    kaitai::kstream stream(std::string(reinterpret_cast<const char*>(data), size));
    try {
        rtp_packet_t packet(&stream);
        const std::size_t headers = 12 + (packet.has_extension() ? 4 : 0);
        if (headers + packet.data().size() + packet.padding().size() != size ||
            packet.padding().size() != packet.len_padding() || stream.pos() != size) {
            std::abort();
        }
    } catch (const kaitai::end_of_stream_error&) {
    } catch (const kaitai::validation_error&) {
    }
}

// Every 14 bytes one received packet: sequence number, timestamp, arrival
// time (16 bits, 32 bits, 64 bits); the first bytes choose buffer, start and
// clock rate.
void computeStatistics(const std::uint8_t* data, std::size_t size) {
    if (size < 8) {
        return;
    }
    std::uint16_t start = 0;
    std::int16_t clockRate = 0;
    std::uint32_t buffer = 0;
    std::memcpy(&start, data, 2);
    std::memcpy(&clockRate, data + 2, 2);
    std::memcpy(&buffer, data + 4, 4);
    RtpPacketMap packets;
    for (std::size_t at = 8; at + 14 <= size; at += 14) {
        auto packet = std::make_shared<MinimalRtpPacket>();
        std::memcpy(&packet->sequenceNumber, data + at, 2);
        std::memcpy(&packet->timestamp, data + at + 2, 4);
        packet->payloadType = data[at + 2] & 0x7F;
        auto received = std::make_unique<RtpControlData>();
        std::memcpy(&received->arrivalTime, data + at + 6, 8);
        received->packet = packet;
        packets[packet->sequenceNumber] = std::move(received);
    }
    const auto result = RtpUtil::calculateQoS(&packets, buffer, start, clockRate);
    if (result->numPackets != static_cast<std::int32_t>(packets.size()) ||
        result->longSequence > result->numPackets || result->sequenceErrors > result->numPackets) {
        std::abort();
    }
    (void)RtpUtil::calculateQoS(&packets, buffer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    parseDatagram(data, size);
    computeStatistics(data, size);
    return 0;
}
