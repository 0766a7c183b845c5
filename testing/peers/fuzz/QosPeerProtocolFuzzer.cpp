// What the QoS peer reads from its clients, fed arbitrary bytes: a control
// line (tag split, command, token, time-out request), a SIP request head
// (its lines), and a datagram as an RTP packet, which then joins a stream
// whose figures are computed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "peers/QosPeerProtocol.h"

namespace qp = tervane::testing::qos_peer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto request = qp::splitRequestId(text)) {
        const qp::Command command = qp::parseCommand(request->command);
        (void)command;
    }
    (void)qp::parseCommand(text);
    (void)qp::tokenLineWellFormed(text);
    (void)qp::parseConnTimeout(text);
    (void)qp::parseRequestSelector(text.substr(0, 64));
    (void)qp::parseEchoAlteration(text);

    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size() && lines.size() <= qp::maxSipHeadLines) {
        const auto end = text.find('\n', start);
        lines.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    if (const auto request = qp::parseSipRequestHead(lines)) {
        (void)qp::sipResponse(qp::sipTrying, *request);
    }

    std::vector<qp::RtpArrival> arrivals;
    for (std::size_t offset = 0; offset + 12 <= size; offset += 12) {
        if (const auto header = qp::parseRtpPacket(data + offset, size - offset)) {
            arrivals.push_back({*header, static_cast<std::int64_t>(offset) * 1000});
        }
    }
    const std::uint32_t rate = size > 0 ? data[0] * 100u : 8000u;
    (void)qp::computeRtpFigures(arrivals, rate, 100000000, size > 1 ? data[1] : 0);
    return 0;
}
