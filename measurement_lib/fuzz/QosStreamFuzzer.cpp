// libFuzzer entry: any bytes as what the test server sends to the datagram
// tests. As a datagram (at most the stream's buffer) through the UDP port
// test's echo reader, which must give back what it read; as an answer line of
// the control server (at most maxAnswerLength bytes) through the readers of
// the UDP port test's report and the VoIP test's report. A number that does
// not convert is the expected refusal; a crash, a sanitizer report, another
// exception or an echo that does not survive its own round trip is a finding.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "QosControlConnection.h"
#include "UdpStream.h"
#include "tasks/UdpTask.h"
#include "tasks/VoipTask.h"

using namespace tervane::measurement_library;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), std::min(size, UdpStream::receiveBufferSize));
    if (const auto echo = UdpTestPayload::decode(bytes.data(), bytes.size())) {
        const auto again = echo->encode();
        if (!std::equal(again.begin(), again.end(), data)) {
            std::abort();
        }
    }

    const std::string line(reinterpret_cast<const char*>(data), std::min(size, QosControlConnection::maxAnswerLength));
    try {
        UdpTask::reportedCountOf(line);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    try {
        if (const auto figures = VoipTask::outgoingFigures(line)) {
            if (!figures->jitterBySequence.empty() || figures->clockRate != 0) {
                std::abort();
            }
        }
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    return 0;
}
