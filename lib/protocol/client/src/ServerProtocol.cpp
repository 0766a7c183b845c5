#include "protocol/ServerProtocol.h"

namespace protocol {

ServerProtocol ServerProtocol::create(StreamWrapper stream, std::uint32_t chunksize, SharedRandomData random_data,
                                      std::uint32_t max_rtt_payload_bytes) {
    return ServerProtocol(std::move(stream), chunksize, std::move(random_data), max_rtt_payload_bytes);
}

ServerProtocol::ServerProtocol(StreamWrapper stream, std::uint32_t chunksize, SharedRandomData random_data,
                               std::uint32_t max_rtt_payload_bytes)
    : connection_(std::move(stream)),
      random_data_(std::move(random_data)),
      chunksize_(chunksize),
      max_rtt_payload_bytes_(max_rtt_payload_bytes) {
    connection_.reserve_chunk_buffer(chunksize);
}

shared::Expected<ClientInfo> ServerProtocol::get_client_info() const {
    if (!session_active_) {
        return shared::fail(textNoClientSession);
    }
    return client_info_;
}

}  // namespace protocol
