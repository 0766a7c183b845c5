#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "shared/Expected.h"

namespace shared_protocol {

// The UDP round-trip datagrams: each one is exactly one encoded Msg, nothing around it.
// Requests carry RttUdpRequest with the ping identifier, responses RttUdpResponse with the
// same identifier.
struct UdpHelper {
    // Empties `buffer` and encodes the request for `identifier` into it, without allocating
    // once the buffer has room for a few bytes. `max_size` bounds the buffer's size.
    // Error: "could not encode msg".
    static shared::Expected<void> rtt_udp_encode_request(std::vector<std::uint8_t>& buffer, std::uint32_t identifier,
                                                         std::size_t max_size = SIZE_MAX);

    // The identifier of a response datagram; its message_id is ignored.
    // Errors: "failed to decode proto message", "unexpected message" (another alternative or none).
    static shared::Expected<std::uint32_t> rtt_udp_decode_response(std::span<const std::uint8_t> bytes);

    // Server side: turns the request datagram in `buffer` into its response, in place.
    // Errors: "failed to decode proto message", "unexpected message" (buffer left unchanged),
    // "could not encode msg".
    static shared::Expected<void> rtt_udp_convert_request_to_response(std::vector<std::uint8_t>& buffer,
                                                                      std::size_t max_size = SIZE_MAX);
};

}  // namespace shared_protocol
