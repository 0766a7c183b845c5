#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/Connection.h"
#include "protocol/RandomData.h"
#include "shared/Expected.h"

namespace protocol {

inline constexpr const char* textNoClientSession = "there is no active client session";

// What a client said of itself in its initialisation request.
struct ClientInfo {
    std::string protocol_version;
    Bytes uuid;
    Bytes hmac;

    friend bool operator==(const ClientInfo&, const ClientInfo&) = default;
};

// The server side of the speed-test protocol on one measurement connection: the connection,
// the run's shared random data, the announced chunk size and RTT payload limit, and the session
// of the client once one is active. Nothing in this code base answers client requests with it
// yet (the loopback test server has its own), so no session ever becomes active here.
//
// Threads: like ClientProtocol, used from the connection's strand, one operation at a time.
class ServerProtocol {
public:
    // The connection's chunk buffer is empty, with room for one payload (chunksize - 1 bytes;
    // none for a chunk size of 0 or 1), so that reading chunks never allocates.
    static ServerProtocol create(StreamWrapper stream, std::uint32_t chunksize, SharedRandomData random_data,
                                 std::uint32_t max_rtt_payload_bytes);

    ServerProtocol(ServerProtocol&&) noexcept = default;
    ServerProtocol& operator=(ServerProtocol&&) noexcept = default;

    // A copy of the active session's record. Error: textNoClientSession.
    shared::Expected<ClientInfo> get_client_info() const;

    Connection& connection() { return connection_; }
    const SharedRandomData& random_data() const { return random_data_; }
    std::uint32_t chunksize() const { return chunksize_; }
    std::uint32_t max_rtt_payload_bytes() const { return max_rtt_payload_bytes_; }

private:
    ServerProtocol(StreamWrapper stream, std::uint32_t chunksize, SharedRandomData random_data,
                   std::uint32_t max_rtt_payload_bytes);

    Connection connection_;
    SharedRandomData random_data_;
    std::uint32_t chunksize_;
    std::uint32_t max_rtt_payload_bytes_;
    bool session_active_ = false;
    ClientInfo client_info_;
};

}  // namespace protocol
