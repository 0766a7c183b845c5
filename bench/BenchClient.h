#pragma once

// The client's protocol over a new connection to a benchmark's peer on 127.0.0.1.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>

#include "protocol/ClientProtocol.h"
#include "protocol/ClientTransport.h"
#include "runtime/Runtime.h"

namespace bench {

// Connects to 127.0.0.1:port with `options` and opens the protocol with the token of the secret
// "bench", a buffer multiplier of 64, progress every second and no stop condition; on failure
// prints why and gives nothing.
inline std::optional<protocol::ClientProtocol> connectClient(runtime::Runtime& rt, const runtime::Strand& strand,
                                                             int port, const protocol::ClientStreamOptions& options) {
    using namespace std::chrono_literals;
    auto stream = rt.block_on(protocol::open_client_stream(
        strand, {boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)}, options));
    if (!stream) {
        std::fprintf(stderr, "connect: %s\n", stream.error().c_str());
        return std::nullopt;
    }
    auto protocol = protocol::ClientProtocol::create(
        std::move(*stream), shared::tokenhelper::ZeptToken::from_secret("bench").value(), 64,
        protocol::make_random_data(), 1s, shared::stopcondition::StopCondition(nullptr, std::nullopt));
    if (!protocol) {
        std::fprintf(stderr, "protocol: %s\n", protocol.error().c_str());
        return std::nullopt;
    }
    return std::move(*protocol);
}

}  // namespace bench
